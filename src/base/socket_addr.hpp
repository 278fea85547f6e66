#pragma once
// An IP address with a port, and for IPv6 a zone (scope) number: "1.2.3.4:80", "[2001:db8::1]:80"
// and "[fe80::1%3]:80" as text. The one socket address of every layer; the endpoint converts it to
// its own at its edge.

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
    std::uint32_t scope = 0;  // IPv6 only; 0: none

    // IPv4 as "a.b.c.d:port", IPv6 in brackets "[addr]:port" or "[addr%zone]:port" with the zone
    // in decimal (1 to 4294967295; 0 is no zone); the port in decimal, 0 to 65535. Printed alike,
    // the zone only when there is one.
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
