/*
 * Converts addresses between the project's own type and Asio's endpoint, in both directions. IPv6
 * keeps its zone, without which a link-local address names no interface; IPv4 has none, so its
 * scope becomes 0.
 */
#include "p2p/socket_addr.hpp"

namespace qv::p2p {

asio::ip::udp::endpoint to_udp_endpoint(const qv::SocketAddr& a) {
    if (a.ip.is_v4()) return {asio::ip::address_v4(a.ip.v4_bytes()), a.port};
    return {asio::ip::address_v6(a.ip.v6_bytes(), a.scope), a.port};
}

qv::SocketAddr to_socket_addr(const asio::ip::udp::endpoint& e) {
    const auto ip = e.address();
    if (ip.is_v4()) return {IpAddr::v4(ip.to_v4().to_bytes()), e.port(), 0};
    const auto v6 = ip.to_v6();
    return {IpAddr::v6(v6.to_bytes()), e.port(), static_cast<std::uint32_t>(v6.scope_id())};
}

std::string socket_addr_text(const asio::ip::udp::endpoint& e) { return to_socket_addr(e).to_string(); }

}  // namespace qv::p2p
