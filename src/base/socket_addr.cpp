#include "base/socket_addr.hpp"

namespace qv {

std::optional<SocketAddr> SocketAddr::parse(std::string_view text) {
    auto colon = text.rfind(':');
    if (colon == std::string_view::npos) return std::nullopt;
    std::string_view host = text.substr(0, colon);
    std::string_view digits = text.substr(colon + 1);
    if (digits.empty() || digits.size() > 5) return std::nullopt;
    unsigned port = 0;
    for (char c : digits) {
        if (c < '0' || c > '9') return std::nullopt;
        port = port * 10 + static_cast<unsigned>(c - '0');
    }
    if (port > 65535) return std::nullopt;
    std::optional<IpAddr> ip;
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
        ip = IpAddr::parse(host.substr(1, host.size() - 2));
        if (!ip || !ip->is_v6()) return std::nullopt;
    } else {
        ip = IpAddr::parse(host);
        if (!ip || !ip->is_v4()) return std::nullopt;
    }
    return SocketAddr{*ip, static_cast<std::uint16_t>(port)};
}

std::string SocketAddr::to_string() const {
    return ip.is_v6() ? fmt::format("[{}]:{}", ip.to_string(), port) : fmt::format("{}:{}", ip.to_string(), port);
}

}  // namespace qv
