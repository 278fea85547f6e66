/*
 * Marks sockets and opens TCP connections from marked ones. connect_marked makes a plain
 * descriptor, marks it, hands it to an asio socket and races the connect against a timer; a step
 * that fails ends the coroutine with its error.
 */
#include "base/socket_mark.hpp"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

namespace qv {

Status socket_set_daemon_mark(int fd) {
    const int mark = static_cast<int>(kDaemonSocketMark);
    if (::setsockopt(fd, SOL_SOCKET, SO_MARK, &mark, sizeof mark) != 0)
        return fail_os(errno, "setting the socket mark");
    return {};
}

asio::ip::tcp::endpoint tcp_endpoint_of(const SocketAddr& a) {
    if (a.ip.is_v4()) return {asio::ip::address_v4(a.ip.v4_bytes()), a.port};
    return {asio::ip::address_v6(a.ip.v6_bytes(), a.scope), a.port};
}

asio::awaitable<Result<asio::ip::tcp::socket>> connect_marked(SocketAddr to,
                                                              std::chrono::milliseconds limit) {
    using namespace asio::experimental::awaitable_operators;
    auto ex = co_await asio::this_coro::executor;
    const bool v6 = to.ip.is_v6();
    const int fd = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) co_return fail_os(errno, "making a socket");
    // The mark must be on before the connect, so that the first handshake packet already carries
    // it. Until the assign below succeeds no object owns fd, so the error paths close it by hand.
    if (auto marked = socket_set_daemon_mark(fd); !marked) {
        ::close(fd);
        co_return std::unexpected(std::move(marked).error());
    }
    asio::ip::tcp::socket socket(ex);
    asio::error_code ec;
    socket.assign(v6 ? asio::ip::tcp::v6() : asio::ip::tcp::v4(), fd, ec);
    if (ec) {
        ::close(fd);
        co_return fail("adopting a socket: {}", ec.message());
    }
    asio::steady_timer timer(ex, limit);
    // Errors come back as values: a refused connect then ends the race at once, while a thrown one
    // would leave || waiting for the timer.
    constexpr auto kTuple = asio::experimental::as_tuple(asio::use_awaitable);
    auto attempt = socket.async_connect(tcp_endpoint_of(to), kTuple);
    auto done = co_await (std::move(attempt) || timer.async_wait(kTuple));
    // Index 1 is the timer. From here on the socket's destructor closes the descriptor on an error
    // return.
    if (done.index() == 1) co_return fail("timed out");
    if (auto [cec] = std::get<0>(done); cec) co_return fail("{}", cec.message());
    socket.set_option(asio::ip::tcp::no_delay(true), ec);
    if (ec) co_return fail("setting TCP_NODELAY: {}", ec.message());
    co_return std::move(socket);
}

}  // namespace qv
