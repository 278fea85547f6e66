#pragma once
// The sockets of the DNS server and of the forwarder: made by hand so that the device binding
// and the options come before the bind, then handed to Asio.

#include <cstdint>
#include <optional>
#include <string>

#include <asio/ip/tcp.hpp>
#include <asio/ip/udp.hpp>

#include "base/error.hpp"
#include "base/socket_addr.hpp"

namespace qv::dns {

asio::ip::address asio_address(const IpAddr& ip);
template <class Endpoint>
Endpoint asio_endpoint(const SocketAddr& a) {
    return Endpoint(asio_address(a.ip), a.port);
}
template <class Endpoint>
SocketAddr socket_addr_of(const Endpoint& e) {
    const auto a = e.address();
    SocketAddr out;
    out.port = e.port();
    if (a.is_v4()) {
        out.ip = IpAddr::v4(a.to_v4().to_bytes());
    } else if (a.to_v6().is_v4_mapped()) {
        out.ip = IpAddr::v4(asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6()).to_bytes());
    } else {
        out.ip = IpAddr::v6(a.to_v6().to_bytes());
    }
    return out;
}

// One non-blocking socket of `type` (SOCK_DGRAM or SOCK_STREAM) for the family of `v6`, bound to
// `device` when given; the server's also IPv6-only and free-binding. The descriptor, or errno.
Result<int> dns_server_socket(bool v6, const std::string& device, int type);
Result<int> dns_client_socket(bool v6, const std::optional<std::string>& device, int type);

}  // namespace qv::dns
