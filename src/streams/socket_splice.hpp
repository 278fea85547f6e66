#pragma once
// Bytes both ways between two TCP sockets on this host, moved by the kernel: each direction
// splices from its reading socket into a pipe of its own and from the pipe into the writing
// socket, so the payload never crosses into user space. When a direction's reading side ends,
// the other socket's writing half is shut; the first error ends both directions. Where no pipe
// can be had (the descriptor limit), the direction copies through a buffer instead.

#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>

#include "base/error.hpp"

namespace qv::streams {

asio::awaitable<Status> splice_both(asio::ip::tcp::socket& a, asio::ip::tcp::socket& b);

}  // namespace qv::streams
