#pragma once
// Between asio's endpoints and our SocketAddr.

#include <asio/ip/tcp.hpp>
#include <asio/ip/udp.hpp>

#include "base/socket_addr.hpp"

namespace qv::relay {

asio::ip::address to_asio(const IpAddr& ip, std::uint32_t scope = 0);
// An IPv4-mapped IPv6 address comes back as IPv4.
SocketAddr from_asio(const asio::ip::address& ip, std::uint16_t port);

template <class Endpoint>
Endpoint to_endpoint(const SocketAddr& a) {
    return Endpoint(to_asio(a.ip, a.scope), a.port);
}
template <class Endpoint>
SocketAddr from_endpoint(const Endpoint& e) {
    return from_asio(e.address(), e.port());
}

}  // namespace qv::relay
