#pragma once
// The daemon's socket mark: the policy rules send packets of sockets that carry it through the
// main table, never into the overlay, so the daemon's own DNS and the local proxy's upstream
// connections leave the host outside the overlay the node may route everything through.

#include <chrono>
#include <cstdint>

#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>

#include "base/error.hpp"
#include "base/socket_addr.hpp"

namespace qv {

inline constexpr std::uint32_t kDaemonSocketMark = 0x7176;

// SO_MARK on `fd`; the system's error otherwise (it needs CAP_NET_ADMIN).
Status socket_set_daemon_mark(int fd);

// One TCP connection to `to` from a marked socket, with TCP_NODELAY; a failed mark, connect or
// option is the error. `limit` bounds the connect ("timed out" past it).
asio::awaitable<Result<asio::ip::tcp::socket>> connect_marked(SocketAddr to, std::chrono::milliseconds limit);

asio::ip::tcp::endpoint tcp_endpoint_of(const SocketAddr& a);

}  // namespace qv
