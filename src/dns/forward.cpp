/*
 * Sends one encoded question to one server and returns the raw reply. dns_forward_query chooses
 * the transport; both paths open their socket through dns_target_socket, hand the descriptor to
 * asio in adopt and close it by leaving the coroutine. UDP passes over datagrams with another id
 * and keeps listening, while TCP reads a single framed message and fails if its id differs. Errors
 * from asio are turned into the program's own by stream_error.
 */
#include "dns/forward.hpp"

#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <chrono>

#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "base/endian.hpp"
#include "base/socket_mark.hpp"
#include "crypto/random.hpp"
#include "dns/framing.hpp"
#include "dns/socket.hpp"

namespace qv::dns {
namespace {

constexpr auto kResend = std::chrono::milliseconds(700);
// No UDP datagram is longer, so a receive never cuts one short.
constexpr std::size_t kReceiveBuffer = 65535;

asio::awaitable<Result<Bytes>> dns_udp_exchange(asio::ip::udp::socket& socket, Bytes& buffer,
                                                std::uint16_t id) {
    for (;;) {
        auto [ec, n] = co_await socket.async_receive(asio::buffer(buffer),
                                                     asio::experimental::as_tuple(asio::use_awaitable));
        if (ec) co_return std::unexpected(stream_error(ec));
        // The length comes first: a shorter datagram would be judged by bytes left in the buffer
        // from an earlier one.
        if (n < 2 || load_be16(buffer.data()) != id) continue;
        co_return Bytes(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(n));
    }
}

// On success the socket owns the descriptor; until then it is this function's to close. The
// protocol is returned because the UDP path needs the family for its bind.
template <class Socket>
Result<typename Socket::protocol_type> adopt(Socket& socket, const Target& target, int type) {
    const bool v6 = target.address.ip.is_v6();
    QV_TRY(const int fd, dns_target_socket(target, type));
    const auto protocol = v6 ? Socket::protocol_type::v6() : Socket::protocol_type::v4();
    asio::error_code ec;
    socket.assign(protocol, fd, ec);
    if (ec) {
        ::close(fd);
        return std::unexpected(stream_error(ec));
    }
    return protocol;
}

asio::awaitable<Result<Bytes>> over_udp(const Bytes& request, const Target& target, std::uint16_t id) {
    using namespace asio::experimental::awaitable_operators;
    auto ex = co_await asio::this_coro::executor;
    asio::ip::udp::socket socket(ex);
    auto protocol = adopt(socket, target, SOCK_DGRAM);
    if (!protocol) co_return std::unexpected(std::move(protocol).error());
    asio::error_code ec;
    socket.bind(asio::ip::udp::endpoint(*protocol, 0), ec);
    if (!ec) socket.connect(asio_endpoint<asio::ip::udp::endpoint>(target.address), ec);
    if (ec) co_return std::unexpected(stream_error(ec));
    Bytes buffer(kReceiveBuffer);
    for (;;) {
        auto [sent, n] = co_await socket.async_send(asio::buffer(request),
                                                    asio::experimental::as_tuple(asio::use_awaitable));
        if (sent) co_return std::unexpected(stream_error(sent));
        if (!target.device) co_return co_await dns_udp_exchange(socket, buffer, id);
        // Over the overlay a first datagram can be lost while a connection is made: sent again.
        asio::steady_timer timer(ex, kResend);
        // Whichever ends first cancels the other. A receive error ends the race as well, since it
        // comes back as a value. After a timeout the same socket and id are used again, so a late
        // reply to an earlier send still counts.
        auto got = co_await (dns_udp_exchange(socket, buffer, id) ||
                             timer.async_wait(asio::experimental::as_tuple(asio::use_awaitable)));
        if (got.index() == 0) co_return std::move(std::get<0>(got));
    }
}

asio::awaitable<Result<Bytes>> over_tcp(const Bytes& request, const Target& target, std::uint16_t id) {
    auto ex = co_await asio::this_coro::executor;
    asio::ip::tcp::socket socket(ex);
    if (auto protocol = adopt(socket, target, SOCK_STREAM); !protocol)
        co_return std::unexpected(std::move(protocol).error());
    auto [ec] = co_await socket.async_connect(asio_endpoint<asio::ip::tcp::endpoint>(target.address),
                                              asio::experimental::as_tuple(asio::use_awaitable));
    if (ec) co_return std::unexpected(stream_error(ec));
    if (auto w = co_await dns_tcp_write_message(socket, request); !w)
        co_return std::unexpected(std::move(w).error());
    auto reply = co_await dns_tcp_read_message(socket);
    if (!reply) co_return std::unexpected(std::move(reply).error());
    // The stream ended before a length prefix, which the reader reports as no message and not as
    // an error.
    if (!*reply) co_return std::unexpected(Error(fmt::format("{} closed the connection", target.address)));
    Bytes& bytes = **reply;
    if (bytes.size() < 2 || load_be16(bytes.data()) != id)
        co_return std::unexpected(Error("the answer is to another question"));
    co_return std::move(bytes);
}

}  // namespace

Error stream_error(const asio::error_code& ec) {
    // Only system errors keep their number; others, such as asio's end of file, are passed on as
    // text.
    if (ec.category() == asio::system_category()) return Error::from_os(ec.value());
    return Error(ec.message());
}

Result<int> dns_target_socket(const Target& target, int type) {
    QV_TRY(const int fd, dns_client_socket(target.address.ip.is_v6(), target.device, type));
    // The mark is set while the socket is still unconnected, so it holds from the first packet on.
    if (target.marked) {
        if (auto st = socket_set_daemon_mark(fd); !st) {
            ::close(fd);
            return std::unexpected(std::move(st).error());
        }
    }
    return fd;
}

std::uint16_t random_query_id() {
    std::array<std::uint8_t, 2> b{};
    crypto::random_bytes(b);
    return load_be16(b.data());
}

// Request and target are taken by value because both paths refer to them in this coroutine's frame
// until they finish.
asio::awaitable<Result<Bytes>> dns_forward_query(Bytes request, Target target, std::uint16_t id,
                                                 Transport transport) {
    if (transport == Transport::udp) co_return co_await over_udp(request, target, id);
    co_return co_await over_tcp(request, target, id);
}

}  // namespace qv::dns
