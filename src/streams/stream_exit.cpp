/*
 * Serves the exit's side of proxied connections. For each peer connection,
 * stream_exit_serve_connection takes a copy of the settings from the Slot and spawns a
 * stream_exit_serve_stream for each stream it accepts. That coroutine reads the request within a
 * time limit, has connect_out resolve the host and connect to addresses this node's routes cover,
 * answers with one status byte, and relays if the connection was made. Failures before the relay
 * become status values, while errors on the stream are only logged.
 */
#include "streams/stream_exit.hpp"

#include <array>
#include <mutex>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "base/hex.hpp"
#include "base/log.hpp"
#include "control/rules.hpp"
#include "streams/relay.hpp"

namespace qv::streams {
namespace {

constexpr std::string_view kTarget = "quorvanetd::stream_exit";
constexpr auto kTuple = asio::experimental::as_tuple(asio::use_awaitable);

asio::ip::tcp::endpoint tcp_endpoint(const IpAddr& ip, std::uint16_t port) {
    if (ip.is_v4()) return {asio::ip::address_v4(ip.v4_bytes()), port};
    return {asio::ip::address_v6(ip.v6_bytes()), port};
}

// The fixed header gives the body's length, and the body is parsed together with it. Exact reads
// leave whatever follows the request on the stream for the relay.
asio::awaitable<std::expected<proto::ConnectRequest, std::string>> request_read(p2p::Stream& stream) {
    std::array<std::uint8_t, proto::connect_request_header_size> header{};
    if (auto r = co_await stream_read_exact(stream, header); !r)
        co_return std::unexpected(r.error().joined());
    auto body_size = proto::read_connect_request_header(header);
    if (!body_size) co_return std::unexpected(body_size.error().text());
    Bytes body(*body_size);
    if (auto r = co_await stream_read_exact(stream, body); !r) co_return std::unexpected(r.error().joined());
    auto request = proto::read_connect_request_body(header, body);
    if (!request) co_return std::unexpected(request.error().text());
    co_return std::move(*request);
}

// The socket is set exactly when connect_out returns Connected; stream_exit_serve_stream relies on
// that when it dereferences it.
struct Outcome {
    ExitStatus status = ExitStatus::Connected;
    std::optional<asio::ip::tcp::socket> socket;
};

// Steps from the routes to the connection: the status, and the socket when it is Connected.
asio::awaitable<Outcome> connect_out(const StreamExit& exit, const proto::ConnectRequest& request) {
    using namespace asio::experimental::awaitable_operators;
    auto ex = co_await asio::this_coro::executor;
    const auto definition = exit.membership ? exit.membership() : control::Definition{};
    const auto* me = control::definition_node_by_id(definition, exit.me);
    // Without an entry or routes for this node nothing could be allowed, so the request is refused
    // before any name lookup.
    if (!me || me->routes.empty()) co_return Outcome{ExitStatus::NotAllowed, {}};

    std::vector<IpAddr> resolved;
    if (auto literal = IpAddr::parse(request.host)) {
        // A literal address skips the resolver but still passes the route check below.
        resolved.push_back(*literal);
    } else {
        if (!exit.resolver) co_return Outcome{ExitStatus::NoSuchName, {}};
        asio::steady_timer limit(ex, exit.limits.lookup);
        auto lookup = resolver_lookup_ip(*exit.resolver, request.host);
        auto got = co_await (std::move(lookup) || limit.async_wait(asio::use_awaitable));
        auto* answer = std::get_if<0>(&got);
        // Three cases end here: the timer won, so get_if gives null; the lookup failed; or it
        // found no address. The order matters, since each test dereferences what the one before
        // has checked.
        if (!answer || !*answer || (*answer)->empty()) co_return Outcome{ExitStatus::NoSuchName, {}};
        resolved = std::move(**answer);
    }
    // The routes are checked against the resolved addresses, not the name, and the connection uses
    // this same list with no second lookup, so a changed DNS answer cannot get round the check.
    const auto allowed = exit_allowed_addresses(me->routes, resolved);
    if (allowed.empty()) co_return Outcome{ExitStatus::NotAllowed, {}};

    // Holds the result of the latest attempt: if the first address refuses and the second times
    // out, the status is TimedOut.
    ExitStatus last = ExitStatus::Unreachable;
    for (const auto& ip : allowed) {
        // Every address gets a fresh socket and the full time limit, so three silent addresses can
        // take three times limits.connect.
        asio::ip::tcp::socket socket(ex);
        asio::steady_timer limit(ex, exit.limits.connect);
        auto attempt = socket.async_connect(tcp_endpoint(ip, request.port), kTuple);
        auto done = co_await (std::move(attempt) || limit.async_wait(asio::use_awaitable));
        if (done.index() == 1) {
            last = ExitStatus::TimedOut;
            continue;
        }
        const auto [ec] = std::get<0>(done);
        if (ec == asio::error::connection_refused) {
            last = ExitStatus::Refused;
            continue;
        }
        if (ec) {
            last = ExitStatus::Unreachable;
            continue;
        }
        asio::error_code nodelay;
        socket.set_option(asio::ip::tcp::no_delay(true), nodelay);
        if (nodelay) co_return Outcome{ExitStatus::Unreachable, {}};
        co_return Outcome{ExitStatus::Connected, std::move(socket)};
    }
    co_return Outcome{last, {}};
}

}  // namespace

// Returns a copy made under the shared lock, so readers do not exclude one another and a later
// set() does not change what they hold.
std::optional<StreamExit> Slot::get() const {
    std::shared_lock lock(mutex_);
    return held_;
}

void Slot::set(std::optional<StreamExit> exit) {
    std::optional<StreamExit> old;
    {
        std::unique_lock lock(mutex_);
        old = std::exchange(held_, std::move(exit));
    }
    // The old content goes outside the lock.
}

void membership_cell_set(Slot& slot, std::optional<StreamExit> exit) { slot.set(std::move(exit)); }

// Keeps the order of the addresses and takes each at most once per listing. If two routes cover A
// and none covers B, the addresses A, B give just A, because the break stops at the first match.
std::vector<IpAddr> exit_allowed_addresses(std::span<const IpPrefix> routes,
                                           std::span<const IpAddr> addresses) {
    std::vector<IpAddr> out;
    for (const auto& a : addresses)
        for (const auto& r : routes)
            if (control::prefix_covers_address(r, a)) {
                out.push_back(a);
                break;
            }
    return out;
}

asio::awaitable<std::expected<proto::ConnectRequest, std::string>> exit_request_read(
    p2p::Stream& stream, std::chrono::milliseconds limit) {
    using namespace asio::experimental::awaitable_operators;
    asio::steady_timer timer(co_await asio::this_coro::executor, limit);
    auto read = request_read(stream);
    // The losing side is cancelled, so a read that is too slow does not stay pending on the
    // stream.
    auto got = co_await (std::move(read) || timer.async_wait(asio::use_awaitable));
    if (got.index() == 1) co_return std::unexpected(std::string("no request in time"));
    co_return std::move(std::get<0>(got));
}

// Runs detached, so it takes the settings and the stream by value and keeps them alive itself.
asio::awaitable<void> stream_exit_serve_stream(StreamExit exit, p2p::NodeId peer,
                                               std::shared_ptr<p2p::Stream> stream) {
    const std::string peer_text = to_hex(peer);
    auto request = co_await exit_request_read(*stream, exit.limits.request);
    Outcome outcome;
    std::string why;
    if (!request) {
        outcome.status = ExitStatus::BadRequest;
        why = request.error();
    } else {
        outcome = co_await connect_out(exit, *request);
        why = fmt::format("{}:{}", request->host, request->port);
    }
    // A named local, because the views passed to write point at it and it must last until the
    // write completes.
    const std::uint8_t byte = static_cast<std::uint8_t>(outcome.status);
    if (outcome.status != ExitStatus::Connected) {
        log::debug(kTarget, "proxy request refused",
                   {log::field("status", exit_status_name(outcome.status)), log::field("why", why)});
        Status sent = co_await stream->write(ByteView(&byte, 1));
        // Finishing after the byte lets the peer read the status and then a clean end; it is tried
        // only if the write succeeded.
        if (sent) sent = stream->finish();
        if (!sent)
            log::debug(kTarget, "proxied connection ended",
                       {log::field("peer", peer_text), log::field("err", sent.error().joined())});
        co_return;
    }
    // Sent before the relay starts, so the status is the first byte the peer reads and cannot mix
    // with payload.
    Status sent = co_await stream->write(ByteView(&byte, 1));
    if (!sent) {
        log::debug(kTarget, "proxied connection ended",
                   {log::field("peer", peer_text), log::field("err", sent.error().joined())});
        co_return;
    }
    auto relayed = co_await relay_socket_stream(*outcome.socket, *stream);
    if (!relayed)
        log::debug(kTarget, "proxied connection ended",
                   {log::field("peer", peer_text), log::field("err", relayed.error().joined())});
}

asio::awaitable<void> stream_exit_serve_connection(std::shared_ptr<Slot> slot,
                                                   std::shared_ptr<p2p::Connection> connection) {
    // One copy for the whole connection, whatever the slot holds later.
    const auto exit = slot->get();
    // With an empty slot the whole connection is closed at once, before any stream is accepted.
    if (!exit) {
        connection->close(kCloseNotServing, "not serving");
        co_return;
    }
    const auto ex = co_await asio::this_coro::executor;
    const auto peer = connection->remote_id();
    for (;;) {
        auto stream = co_await connection->accept_stream();
        // A failed accept ends only this loop; streams already spawned go on by themselves until
        // they end or fail.
        if (!stream) {
            log::debug(kTarget, "proxy connection ended",
                       {log::field("peer", to_hex(peer)), log::field("err", stream.error().joined())});
            co_return;
        }
        // Each stream gets its own copy of the settings, since it may outlive this coroutine. It
        // is not awaited, so a slow request does not delay the next accept.
        asio::co_spawn(ex, stream_exit_serve_stream(*exit, peer, std::move(*stream)), asio::detached);
    }
}

}  // namespace qv::streams
