#pragma once
// The endpoint works with Asio's UDP endpoints; every other layer with qv::SocketAddr. These two
// convert at the endpoint's edge (configuration in, reported paths out), keeping the IPv6 zone.

#include <asio/ip/udp.hpp>

#include "base/socket_addr.hpp"

namespace qv::p2p {

asio::ip::udp::endpoint to_udp_endpoint(const qv::SocketAddr& a);
qv::SocketAddr to_socket_addr(const asio::ip::udp::endpoint& e);
// As logs and errors print it: "192.0.2.1:7000", "[2001:db8::1]:7000", "[fe80::1%3]:7000" (an
// IPv6 address in brackets, so its last group is not read as the port).
std::string socket_addr_text(const asio::ip::udp::endpoint& e);

}  // namespace qv::p2p
