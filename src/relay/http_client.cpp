#include "relay/http_client.hpp"

#include <sys/socket.h>

#include <array>

#include <asio/experimental/as_tuple.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "base/socket_mark.hpp"
#include "relay/address.hpp"
#include "relay/protocol.hpp"

namespace qv::relay {

namespace {

constexpr auto kTuple = asio::experimental::as_tuple(asio::use_awaitable);

// What the deadline cuts: the connection attempts, then the connection's descriptor (the
// lookup of the host has the same limit of its own). Read
// only on the exchange's executor, and only while the exchange is under way.
struct Cut {
    bool done = false;
    bool fired = false;
    asio::ip::tcp::socket* connecting = nullptr;  // the connect reopens its socket per address
    int fd = -1;                                  // the connection's, once made
};

}  // namespace

asio::awaitable<std::expected<HttpAnswer, HttpFailure>> http_exchange(HttpExchange x) {
    auto ex = co_await asio::this_coro::executor;
    auto cut = std::make_shared<Cut>();
    asio::steady_timer timer(ex, x.timeout);
    timer.async_wait([cut](const asio::error_code& ec) {
        if (ec || cut->done) return;
        cut->fired = true;
        asio::error_code ignored;
        if (cut->connecting) cut->connecting->close(ignored);
        if (cut->fd >= 0) ::shutdown(cut->fd, SHUT_RDWR);
    });
    std::unique_ptr<Stream> stream;
    asio::ip::tcp::socket sock(ex);
    // Destroyed first: the deadline no longer touches what goes after it.
    struct Done {
        std::shared_ptr<Cut> cut;
        asio::steady_timer& timer;
        ~Done() {
            cut->done = true;
            timer.cancel();
        }
    } done{cut, timer};
    bool in_body = false;
    auto late = [&](Error e) {
        if (cut->fired) e = Error(fmt::format("no answer in {} ms", x.timeout.count()));
        return std::unexpected(HttpFailure{in_body, std::move(e)});
    };

    std::vector<SocketAddr> targets;
    if (x.addresses.empty()) {
        auto resolved = co_await tcp_via_resolve(x.via, x.host, x.port, x.timeout);
        if (!resolved) co_return late(std::move(resolved).error());
        targets = std::move(*resolved);
    } else {
        for (const auto& a : x.addresses) targets.push_back(from_asio(a, x.port));
    }
    if (cut->fired) co_return late(Error());
    cut->connecting = &sock;
    Error last("no address");
    bool reached = false;
    for (const auto& t : targets) {
        if (x.via.proxy) {
            auto through = co_await proxy_tunnel(sock, *x.via.proxy, t);
            if (through) reached = true;
            else last = std::move(through).error();
        } else {
            auto [cec] = co_await sock.async_connect(tcp_endpoint_of(t), kTuple);
            if (!cec) reached = true;
            else last = Error(fmt::format("connecting to {}: {}", x.host_header, cec.message()));
        }
        if (reached || cut->fired) break;
        asio::error_code ignored;
        sock.close(ignored);
    }
    cut->connecting = nullptr;
    if (!reached || cut->fired) co_return late(std::move(last));
    cut->fd = sock.native_handle();
    // The request and the TLS handshake's flights are small writes: no waiting on delayed ACKs.
    asio::error_code nodelay_ec;
    sock.set_option(asio::ip::tcp::no_delay(true), nodelay_ec);
    if (x.tls) {
        if (!x.roots) {
            auto cred = TlsClientCredentials::load(std::nullopt);
            if (!cred) co_return late(std::move(cred).error());
            x.roots = *cred;
        }
        auto s = co_await tls_client_stream(std::move(sock), std::move(x.roots), x.host);
        if (!s) co_return late(std::move(s).error());
        stream = std::move(*s);
    } else {
        stream = plain_stream(std::move(sock));
    }
    if (auto w = co_await stream->write(as_bytes(x.request)); !w) co_return late(std::move(w).error());

    std::string got;
    std::array<std::uint8_t, 4096> buf;
    std::optional<std::size_t> head_len;
    while (!(head_len = http_head_length(got))) {
        if (got.size() > kMaxHttpHead) co_return late(Error(fmt::format("{} head is over 8 KiB", x.what)));
        auto n = co_await stream->read_some(buf);
        if (!n) co_return late(std::move(n).error());
        if (*n == 0) co_return late(Error("the service closed the connection before it answered"));
        got.append(reinterpret_cast<const char*>(buf.data()), *n);
    }
    auto head = parse_response_head(std::string_view(got).substr(0, *head_len));
    if (!head) co_return late(std::move(head).error());
    in_body = true;
    HttpAnswer a;
    a.status = head->status;
    a.body.assign(got.begin() + static_cast<std::ptrdiff_t>(*head_len), got.end());
    const std::size_t want = head->content_length.value_or(x.max_body + 1);
    if (head->content_length && want > x.max_body)
        co_return late(
            Error(fmt::format("{} is {} bytes, over the {} it may have", x.what, want, x.max_body)));
    // Without a length the body ends with the connection, and must fit the same bound.
    while (a.body.size() < want) {
        auto n = co_await stream->read_some(buf);
        if (!n) co_return late(std::move(n).error());
        if (*n == 0) break;
        append(a.body, ByteView(buf.data(), *n));
        if (a.body.size() > x.max_body)
            co_return late(Error(fmt::format("{} is over the {} bytes it may have", x.what, x.max_body)));
    }
    if (head->content_length && a.body.size() != want)
        co_return late(Error(fmt::format("{} is cut short", x.what)));
    co_return a;
}

}  // namespace qv::relay
