#pragma once
// Bytes both ways between a TCP connection and a peer-to-peer stream, shared by the SOCKS gate
// and the stream exit. When one side's reading half ends, the other side's writing half is shut
// (the stream finished, the socket shut down for sending); the relay ends once both directions
// have, or at the first error, which stops the other direction. No idle limit.

#include <cstdint>
#include <memory>
#include <span>

#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>

#include "base/error.hpp"
#include "p2p/endpoint.hpp"

namespace qv::streams {

inline constexpr std::string_view kProxyLabel = "quorvanet/proxy/1";

// What a relay carried: from the socket into the stream, and from the stream to the socket.
struct Carried {
    std::uint64_t to_stream = 0;
    std::uint64_t to_socket = 0;
};

asio::awaitable<Result<Carried>> relay_socket_stream(asio::ip::tcp::socket& socket, p2p::Stream& stream);

// Reads exactly buf.size() bytes from the stream; an end before that fails.
asio::awaitable<Status> stream_read_exact(p2p::Stream& stream, std::span<std::uint8_t> buf);

}  // namespace qv::streams
