/*
 * Accepts SOCKS5 clients and carries each one over a stream to the exit. socks_gate_start binds
 * the listener and spawns listen_loop, which spawns one serve_client per admitted socket;
 * client_exchange then does the handshake, gets a stream, sends the request, awaits the status
 * byte, replies and relays. The coroutines share SocksGateState through shared pointers, so it
 * outlives the SocksGate while clients are still served. Its counters are relaxed atomics that
 * socks_gate_view reads, and the cached connection is read and replaced under exit_mutex.
 */
#include "streams/socks_gate.hpp"

#include <algorithm>
#include <array>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/dispatch.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/read.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>
#include <fmt/format.h>

#include "base/log.hpp"
#include "base/text.hpp"
#include "proto/connect_request.hpp"
#include "streams/relay.hpp"

namespace qv::streams {
namespace {

constexpr std::string_view kTarget = "quorvanetd::socks_gate";
constexpr auto kTuple = asio::experimental::as_tuple(asio::use_awaitable);
using asio::ip::tcp;

// The host is either a name as the client sent it or an address turned into text; the port is in
// host byte order.
struct SocksRequest {
    std::string host;
    std::uint16_t port = 0;
};
// A CONNECT request to carry; none when the exchange ended with a reply already sent.
using Handshake = Result<std::optional<SocksRequest>>;

// Fills the whole buffer or fails; a close partway through gets the same message as one before the
// first byte.
asio::awaitable<Status> read_exact(tcp::socket& socket, std::span<std::uint8_t> buf) {
    auto [ec, n] = co_await asio::async_read(socket, asio::buffer(buf.data(), buf.size()), kTuple);
    if (ec == asio::error::eof) co_return fail("the client closed the connection");
    if (ec) co_return fail("reading from the client: {}", ec.message());
    co_return Status{};
}

asio::awaitable<Status> write_all(tcp::socket& socket, ByteView bytes) {
    auto [ec, n] = co_await asio::async_write(socket, asio::buffer(bytes.data(), bytes.size()), kTuple);
    if (ec) co_return fail("writing to the client: {}", ec.message());
    co_return Status{};
}

// Every reply: version, code, reserved, IPv4, 0.0.0.0, port 0.
asio::awaitable<Status> reply(tcp::socket& socket, std::uint8_t code) {
    const std::array<std::uint8_t, 10> r{5, code, 0, 1, 0, 0, 0, 0, 0, 0};
    co_return co_await write_all(socket, r);
}

// Reads in pieces of exact size, since each length is known only from the piece before. Nothing
// past the request is consumed, so bytes a client sends early stay in the socket for the relay.
asio::awaitable<Handshake> socks_handshake(tcp::socket& socket) {
    std::array<std::uint8_t, 2> greeting{};
    if (auto r = co_await read_exact(socket, greeting); !r) co_return std::unexpected(std::move(r).error());
    if (greeting[0] != 5) co_return fail("SOCKS version {}", greeting[0]);
    // The second byte counts the methods, 0 to 255. A greeting of 5, 2, 0, 2 offers methods 0 and
    // 2, and the search below finds 0; a count of 0 leaves the list empty and ends in the refusal.
    std::vector<std::uint8_t> methods(greeting[1]);
    if (!methods.empty())
        if (auto r = co_await read_exact(socket, methods); !r)
            co_return std::unexpected(std::move(r).error());
    if (std::find(methods.begin(), methods.end(), 0) == methods.end()) {
        const std::array<std::uint8_t, 2> none{5, 0xff};
        if (auto r = co_await write_all(socket, none); !r) co_return std::unexpected(std::move(r).error());
        co_return fail("the client offers no method without authentication");
    }
    const std::array<std::uint8_t, 2> chosen{5, 0};
    if (auto r = co_await write_all(socket, chosen); !r) co_return std::unexpected(std::move(r).error());

    std::array<std::uint8_t, 4> head{};
    if (auto r = co_await read_exact(socket, head); !r) co_return std::unexpected(std::move(r).error());
    if (head[0] != 5) co_return fail("SOCKS version {}", head[0]);
    // Once the reply is out the result is an empty optional, not an error, so the caller ends the
    // exchange without replying twice. A reply that cannot be written is an error.
    auto refuse = [&](std::uint8_t code) -> asio::awaitable<Handshake> {
        if (auto r = co_await reply(socket, code); !r) co_return std::unexpected(std::move(r).error());
        co_return std::nullopt;
    };
    SocksRequest request;
    switch (head[3]) {
    case 1: {
        std::array<std::uint8_t, 4> a{};
        if (auto r = co_await read_exact(socket, a); !r) co_return std::unexpected(std::move(r).error());
        request.host = IpAddr::v4(a).to_string();
        break;
    }
    case 4: {
        std::array<std::uint8_t, 16> a{};
        if (auto r = co_await read_exact(socket, a); !r) co_return std::unexpected(std::move(r).error());
        request.host = IpAddr::v6(a).to_string();
        break;
    }
    case 3: {
        // A name comes after a single length byte, so it has 1 to 255 bytes and no terminator;
        // length 0 is refused before any name is read.
        std::array<std::uint8_t, 1> n{};
        if (auto r = co_await read_exact(socket, n); !r) co_return std::unexpected(std::move(r).error());
        if (n[0] == 0) co_return co_await refuse(socks_reply::address_type_not_supported);
        std::string name(n[0], '\0');
        if (auto r = co_await read_exact(socket, std::span(reinterpret_cast<std::uint8_t*>(name.data()),
                                                           name.size()));
            !r)
            co_return std::unexpected(std::move(r).error());
        if (!is_utf8(name)) co_return co_await refuse(socks_reply::address_type_not_supported);
        request.host = std::move(name);
        break;
    }
    default: co_return co_await refuse(socks_reply::address_type_not_supported);
    }
    std::array<std::uint8_t, 2> port{};
    if (auto r = co_await read_exact(socket, port); !r) co_return std::unexpected(std::move(r).error());
    // The port arrives high byte first: 1 and 187 give 1 * 256 + 187 = 443.
    request.port = static_cast<std::uint16_t>(port[0] << 8 | port[1]);
    // The command is judged only after the address and port have been read, because closing a
    // socket with unread input can reset the connection and lose the reply. An unsupported address
    // type is therefore reported ahead of an unsupported command.
    if (head[1] != 1) co_return co_await refuse(socks_reply::command_not_supported);
    co_return request;
}

// A stream on the cached exit connection, or on a new one that then replaces it.
asio::awaitable<Result<std::shared_ptr<p2p::Stream>>> exit_stream(SocksGateState& s) {
    std::shared_ptr<p2p::Connection> cached;
    {
        std::lock_guard lock(s.exit_mutex);
        // This copy keeps the connection alive while a stream is opened on it, even if another
        // client replaces s.exit meanwhile.
        cached = s.exit;
    }
    if (cached) {
        // A failure here is not reported: the cached connection is taken as unusable and a new one
        // is made below.
        auto stream = co_await cached->open_stream();
        if (stream) co_return std::move(*stream);
        cached.reset();
    }
    // The membership is asked anew for each new connection, so a changed definition counts from
    // the next connect; a cached connection is used without looking `via` up again.
    const auto definition = s.membership ? s.membership() : control::Definition{};
    const auto* node = control::definition_node_by_name(definition, s.via);
    if (!node) co_return fail("the network has no member {}", s.via);
    const p2p::NodeAddr addr{node->id, {}, std::nullopt};
    const Bytes label(kProxyLabel.begin(), kProxyLabel.end());
    auto connection = co_await s.endpoint->connect(addr, label, {}, s.transport, s.limits.connect);
    if (!connection) co_return std::unexpected(std::move(connection).error());
    auto stream = co_await (*connection)->open_stream();
    if (!stream) co_return std::unexpected(std::move(stream).error());
    {
        std::lock_guard lock(s.exit_mutex);
        // Reached only after the connection has given a stream, so one that could not is never
        // cached. Clients that find no usable connection at the same moment each make their own,
        // and the last to get here stays cached.
        s.exit = *connection;
    }
    co_return std::move(*stream);
}

asio::awaitable<Status> client_exchange(tcp::socket& socket, SocksGateState& s) {
    using namespace asio::experimental::awaitable_operators;
    const auto ex = co_await asio::this_coro::executor;
    asio::error_code ec;
    // Without this, small writes to the client could wait for earlier ones to be acknowledged,
    // which slows interactive traffic.
    socket.set_option(tcp::no_delay(true), ec);
    if (ec) co_return fail("setting TCP_NODELAY: {}", ec.message());

    asio::steady_timer handshake_limit(ex, s.limits.handshake);
    auto handshake = socks_handshake(socket);
    // The first to succeed wins and the other is cancelled: index 0 is the handshake, index 1 the
    // timer. A failed handshake returns its error as a value, so it also ends the wait at once.
    auto got = co_await (std::move(handshake) || handshake_limit.async_wait(asio::use_awaitable));
    if (got.index() == 1) co_return fail("no SOCKS request within {} ms", s.limits.handshake.count());
    auto request = std::move(std::get<0>(got));
    if (!request) co_return std::unexpected(std::move(request).error());
    // The refusal has already been sent, so this is a normal end, and the client is not counted in
    // `connections`.
    if (!*request) co_return Status{};
    const SocksRequest& want = **request;

    s.connections.fetch_add(1, std::memory_order_relaxed);
    if (!IpAddr::parse(want.host)) s.by_name.fetch_add(1, std::memory_order_relaxed);
    auto stream = co_await exit_stream(s);
    if (!stream) {
        log::warn(kTarget, fmt::format("cannot reach the exit: {}", stream.error().joined()),
                  {log::field("via", s.via)});
        s.failed.fetch_add(1, std::memory_order_relaxed);
        co_return co_await reply(socket, socks_reply::network_unreachable);
    }
    auto& exit = **stream;
    auto bytes = proto::write_connect_request(want.host, want.port);
    if (!bytes) co_return std::unexpected(bytes.error().to_error());
    if (auto w = co_await exit.write(*bytes); !w) co_return w;

    // Exactly one byte is read, because what follows it on the stream is payload that the relay
    // must deliver to the client.
    std::array<std::uint8_t, 1> status{};
    asio::steady_timer status_limit(ex, s.limits.status);
    auto read = stream_read_exact(exit, status);
    auto answered = co_await (std::move(read) || status_limit.async_wait(asio::use_awaitable));
    if (answered.index() == 1) {
        exit.reset(0);
        exit.stop(0);
        co_return co_await reply(socket, socks_reply::ttl_expired);
    }
    if (auto& r = std::get<0>(answered); !r) {
        (void)co_await reply(socket, socks_reply::general_failure);
        // The stream's error is the one returned; whether the failure reply reached the client
        // does not matter by then.
        co_return std::unexpected(std::move(r).error().context("reading the exit's status"));
    }
    const std::uint8_t code = socks_reply_for_status(status[0]);
    if (code != socks_reply::succeeded) {
        s.failed.fetch_add(1, std::memory_order_relaxed);
        co_return co_await reply(socket, code);
    }
    // The success reply goes out before the relay starts, so the client sees it ahead of any
    // payload.
    if (auto r = co_await reply(socket, socks_reply::succeeded); !r) co_return r;

    // Counts a running relay for as long as the object lives, so `open` also drops when the relay
    // leaves by an exception. The inner block ends that life as soon as the relay is over.
    struct Open {
        SocksGateState& s;
        explicit Open(SocksGateState& st) : s(st) { s.open.fetch_add(1, std::memory_order_relaxed); }
        ~Open() { s.open.fetch_sub(1, std::memory_order_relaxed); }
    };
    Result<Carried> relayed;
    {
        Open open(s);
        relayed = co_await relay_socket_stream(socket, exit);
    }
    if (!relayed) co_return std::unexpected(std::move(relayed).error());
    // The totals are added once, after a relay that ended without error, so traffic of a relay
    // still running does not show in the view.
    s.sent.fetch_add(relayed->to_stream, std::memory_order_relaxed);
    s.received.fetch_add(relayed->to_socket, std::memory_order_relaxed);
    co_return Status{};
}

// Owns the socket and a share of the state for the client's whole life, since nobody awaits this
// coroutine. Held gives back the place that listen_loop took before the spawn, however the
// exchange ends.
asio::awaitable<void> serve_client(tcp::socket socket, std::shared_ptr<SocksGateState> s) {
    struct Held {
        SocksGateState& s;
        ~Held() { s.clients.fetch_sub(1, std::memory_order_relaxed); }
    } held{*s};
    if (auto ended = co_await client_exchange(socket, *s); !ended)
        log::debug(kTarget, "SOCKS connection ended", {log::field("err", ended.error().joined())});
}

asio::awaitable<void> listen_loop(std::shared_ptr<tcp::acceptor> acceptor,
                                  std::shared_ptr<SocksGateState> s) {
    const auto ex = acceptor->get_executor();
    for (;;) {
        auto [ec, socket] = co_await acceptor->async_accept(kTuple);
        // stop() closes the acceptor, which aborts a pending accept. The is_open() test also
        // catches an accept that had completed just before the close.
        if (!acceptor->is_open() || ec == asio::error::operation_aborted) co_return;
        if (ec) {
            log::warn(kTarget, "the SOCKS gate cannot take a connection", {log::field("err", ec.message())});
            // When descriptors run out, accept can fail again immediately; the pause keeps the
            // loop from spinning and flooding the log.
            asio::steady_timer pause(ex, std::chrono::milliseconds(100));
            co_await pause.async_wait(kTuple);
            continue;
        }
        // Only this loop adds to `clients`, so the test and the later add cannot push it past the
        // limit. With a limit of 1024, a client arriving at 1023 is served and the next is closed
        // unless one has left.
        if (s->clients.load(std::memory_order_relaxed) >= s->limits.clients) {
            asio::error_code ignored;
            socket.close(ignored);
            continue;
        }
        // Counted here and not in the coroutine, so that the next accept sees this client even if
        // its coroutine has not begun.
        s->clients.fetch_add(1, std::memory_order_relaxed);
        asio::co_spawn(ex, serve_client(std::move(socket), s), asio::detached);
    }
}

tcp::endpoint tcp_endpoint_of(const SocketAddr& a) {
    if (a.ip.is_v4()) return {asio::ip::address_v4(a.ip.v4_bytes()), a.port};
    // The scope goes along because a link-local IPv6 address is ambiguous without its interface.
    return {asio::ip::address_v6(a.ip.v6_bytes(), a.scope), a.port};
}

}  // namespace

// Each counter is loaded on its own, so the values may come from slightly different moments.
SocksGateView socks_gate_view(SocksGateState& s) {
    SocksGateView v;
    v.via = s.via;
    v.connections = s.connections.load(std::memory_order_relaxed);
    v.by_name = s.by_name.load(std::memory_order_relaxed);
    v.open = s.open.load(std::memory_order_relaxed);
    v.failed = s.failed.load(std::memory_order_relaxed);
    v.sent = s.sent.load(std::memory_order_relaxed);
    v.received = s.received.load(std::memory_order_relaxed);
    // Trying the lock keeps the report from ever waiting, so an empty `exit` can also mean that
    // the lock was busy.
    std::unique_lock lock(s.exit_mutex, std::try_to_lock);
    if (lock.owns_lock() && s.exit && !s.exit->close_reason()) v.exit = s.exit;
    return v;
}

SocksGate::SocksGate(SocketAddr listen, std::shared_ptr<SocksGateState> state,
                     std::shared_ptr<asio::ip::tcp::acceptor> acceptor)
    : listen_(listen), state_(std::move(state)), acceptor_(std::move(acceptor)) {}

SocksGate::~SocksGate() { stop(); }

SocketAddr SocksGate::bound() const {
    asio::error_code ec;
    const auto at = acceptor_->local_endpoint(ec);
    // After stop() the acceptor has no local address, and the configured one is returned, with
    // port 0 if that was asked for.
    if (ec) return listen_;
    SocketAddr out = listen_;
    out.port = at.port();
    return out;
}

// The handler holds its own share of the acceptor, so it may run after the gate is destroyed. A
// second call, as from the destructor after an explicit stop, closes an acceptor that is already
// closed, which does nothing.
void SocksGate::stop() {
    // At once when called on the acceptor's executor, so that the address is free on return.
    asio::dispatch(acceptor_->get_executor(), [a = acceptor_] {
        asio::error_code ignored;
        a->close(ignored);
    });
}

Result<std::unique_ptr<SocksGate>> socks_gate_start(SocksSettings settings,
                                                    std::shared_ptr<p2p::Endpoint> endpoint,
                                                    DefinitionSource membership,
                                                    std::optional<p2p::TransportSettings> transport,
                                                    GateLimits limits) {
    // Taken before `endpoint` is moved into the state below.
    const auto ex = endpoint->executor();
    auto acceptor = std::make_shared<tcp::acceptor>(ex);
    const auto at = tcp_endpoint_of(settings.listen);
    asio::error_code ec;
    acceptor->open(at.protocol(), ec);
    // Each step runs only if the one before it succeeded, so `ec` ends up holding the first error.
    // The option must be set before bind to have an effect on it; it lets a restarted daemon bind
    // while old connections linger in TIME_WAIT.
    if (!ec) acceptor->set_option(tcp::acceptor::reuse_address(true), ec);
    if (!ec) acceptor->bind(at, ec);
    if (!ec) acceptor->listen(asio::socket_base::max_listen_connections, ec);
    if (ec) return std::unexpected(Error(ec.message(), ec.value()));
    log::info(kTarget, "SOCKS gate listening",
              {log::field("listen", settings.listen), log::field("via", settings.via)});
    auto state = std::make_shared<SocksGateState>();
    state->via = settings.via;
    state->endpoint = std::move(endpoint);
    state->membership = std::move(membership);
    state->transport = std::move(transport);
    state->limits = limits;
    // The loop receives copies of both pointers, so this has to come before they are moved into
    // the gate.
    asio::co_spawn(ex, listen_loop(acceptor, state), asio::detached);
    return std::make_unique<SocksGate>(settings.listen, std::move(state), std::move(acceptor));
}

}  // namespace qv::streams
