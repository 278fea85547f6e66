#pragma once
// The address-discovery socket's datagrams with the address each was sent to. A relay host with
// several addresses that binds the wildcard would otherwise answer from whichever address routing
// picks, and a client accepts an answer only from the address it asked: asked on an address that
// is not the host's outgoing one, the relay would go unanswered.

#include <cstddef>
#include <optional>
#include <span>

#include <asio/ip/udp.hpp>

#include "base/error.hpp"

namespace qv::relay {

// Asks the kernel to say, with each datagram, the address it was sent to (both families on a
// dual-stack socket).
Status discovery_socket_prepare(asio::ip::udp::socket& socket);

struct DiscoveryDatagram {
    std::size_t size = 0;
    asio::ip::udp::endpoint from;
    // The address the datagram was sent to, when the kernel said; the answer leaves from it.
    std::optional<asio::ip::address> to;
    unsigned interface = 0;  // where it came in; an IPv6 link-local answer must leave there
};

// One datagram already queued on the (non-blocking) socket; nullopt when none is, or on an error.
std::optional<DiscoveryDatagram> discovery_receive(asio::ip::udp::socket& socket,
                                                   std::span<std::uint8_t> buf);

// Sends `data` to `datagram.from`, from the address the datagram was sent to where known.
bool discovery_answer(asio::ip::udp::socket& socket, const DiscoveryDatagram& datagram,
                      std::span<const std::uint8_t> data);

}  // namespace qv::relay
