#pragma once
// One question to one upstream server and its reply, over UDP or TCP, on a socket of its own that
// is connected to the server (the kernel then drops datagrams from anyone else). Replies are
// matched by id only; there is no time limit here: the caller bounds the call, and abandoning it
// closes the socket.

#include <cstdint>
#include <optional>
#include <string>

#include <asio/awaitable.hpp>

#include "base/bytes.hpp"
#include "base/error.hpp"
#include "base/socket_addr.hpp"

namespace qv::dns {

enum class Transport : std::uint8_t { udp, tcp };

struct Target {
    SocketAddr address;
    std::optional<std::string> device;  // SO_BINDTODEVICE; with one, UDP resends every 700 ms
    bool marked = false;                // the daemon's socket mark: kept outside the overlay
};

asio::awaitable<Result<Bytes>> dns_forward_query(Bytes request, Target target, std::uint16_t id,
                                                 Transport transport);

// A non-blocking socket of `type` for the target: its family, device and mark; or errno.
Result<int> dns_target_socket(const Target& target, int type);

// A random 16-bit message id from the system's source.
std::uint16_t random_query_id();

}  // namespace qv::dns
