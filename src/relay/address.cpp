/*
 * Converts addresses between asio and the program's own types, keeping the IPv6 scope both ways.
 */
#include "relay/address.hpp"

namespace qv::relay {

asio::ip::address to_asio(const IpAddr& ip, std::uint32_t scope) {
    if (ip.is_v4()) return asio::ip::address_v4(ip.v4_bytes());
    return asio::ip::address_v6(ip.v6_bytes(), scope);
}

SocketAddr from_asio(const asio::ip::address& ip, std::uint16_t port) {
    SocketAddr a;
    a.port = port;
    // Mapped addresses are unwrapped so that an IPv4 peer compares equal whether it was seen
    // through an IPv4 or a dual-stack socket.
    if (ip.is_v4()) {
        a.ip = IpAddr::v4(ip.to_v4().to_bytes());
    } else if (ip.to_v6().is_v4_mapped()) {
        a.ip = IpAddr::v4(asio::ip::make_address_v4(asio::ip::v4_mapped, ip.to_v6()).to_bytes());
    } else {
        a.ip = IpAddr::v6(ip.to_v6().to_bytes());
        a.scope = static_cast<std::uint32_t>(ip.to_v6().scope_id());
    }
    return a;
}

}  // namespace qv::relay
