/*
 * Turns address text into a SocketAddr and back. parse takes the port off the end, then lets the
 * brackets decide which IP version the host must be; to_string picks among the same three forms.
 */
#include "base/socket_addr.hpp"

namespace qv {

std::optional<SocketAddr> SocketAddr::parse(std::string_view text) {
    // The last colon is the port's, as an IPv6 host has colons of its own: "[fe80::1%3]:80" splits
    // into "[fe80::1%3]" and "80".
    auto colon = text.rfind(':');
    if (colon == std::string_view::npos) return std::nullopt;
    std::string_view host = text.substr(0, colon);
    std::string_view digits = text.substr(colon + 1);
    // Five digits reach 99999 at most, so the sum cannot overflow before the range check.
    if (digits.empty() || digits.size() > 5) return std::nullopt;
    unsigned port = 0;
    for (char c : digits) {
        if (c < '0' || c > '9') return std::nullopt;
        port = port * 10 + static_cast<unsigned>(c - '0');
    }
    if (port > 65535) return std::nullopt;
    std::optional<IpAddr> ip;
    std::uint32_t scope = 0;
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
        std::string_view inside = host.substr(1, host.size() - 2);
        if (auto pct = inside.find('%'); pct != std::string_view::npos) {
            const std::string_view zone = inside.substr(pct + 1);
            if (zone.empty() || zone.size() > 10) return std::nullopt;
            // Ten digits can exceed 32 bits, hence the wider sum and the check after it.
            std::uint64_t v = 0;
            for (char c : zone) {
                if (c < '0' || c > '9') return std::nullopt;
                v = v * 10 + static_cast<unsigned>(c - '0');
            }
            if (v > 0xffffffffu) return std::nullopt;
            scope = static_cast<std::uint32_t>(v);
            inside = inside.substr(0, pct);
        }
        ip = IpAddr::parse(inside);
        if (!ip || !ip->is_v6()) return std::nullopt;
    } else {
        ip = IpAddr::parse(host);
        // An IPv6 address without brackets ends here: "::1:80" leaves the host "::1", which is not
        // IPv4.
        if (!ip || !ip->is_v4()) return std::nullopt;
    }
    return SocketAddr{*ip, static_cast<std::uint16_t>(port), scope};
}

std::string SocketAddr::to_string() const {
    if (ip.is_v4()) return fmt::format("{}:{}", ip.to_string(), port);
    if (scope != 0) return fmt::format("[{}%{}]:{}", ip.to_string(), scope, port);
    return fmt::format("[{}]:{}", ip.to_string(), port);
}

}  // namespace qv
