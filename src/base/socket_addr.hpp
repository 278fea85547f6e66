#pragma once
// An IP address with a port: "1.2.3.4:80" and "[2001:db8::1]:80" as text.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "base/ip.hpp"

namespace qv {

struct SocketAddr {
    IpAddr ip;
    std::uint16_t port = 0;

    // IPv4 as "a.b.c.d:port", IPv6 in brackets "[addr]:port"; the port in decimal, 0 to 65535.
    static std::optional<SocketAddr> parse(std::string_view text);
    std::string to_string() const;

    friend bool operator==(const SocketAddr&, const SocketAddr&) = default;
    friend std::strong_ordering operator<=>(const SocketAddr&, const SocketAddr&) = default;
};

}  // namespace qv

template <>
struct fmt::formatter<qv::SocketAddr> : fmt::formatter<std::string_view> {
    auto format(const qv::SocketAddr& a, fmt::format_context& ctx) const {
        return fmt::formatter<std::string_view>::format(a.to_string(), ctx);
    }
};
