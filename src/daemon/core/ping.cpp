/*
 * A ping starts outside the network strand: ping_request takes the engine from the current
 * network, then runs the rest as a task on d.net, where the peer is looked up in a fresh snapshot.
 * ping_engine_peer gets a connection and sends datagrams one at a time, each with a watcher
 * coroutine that reports its fate through a shared Round. An acknowledgement ends the loop with a
 * report, a lost datagram starts another round, and a closed connection or the deadline ends it
 * with an error that carries the peer's name.
 */
#include "daemon/core/ping.hpp"

#include <algorithm>
#include <cctype>
#include <limits>
#include <optional>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/dispatch.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "base/hex.hpp"
#include "daemon/core/handler.hpp"
#include "daemon/core/reports_peers.hpp"
#include "dataplane/p2p_link.hpp"
#include "dataplane/report.hpp"

namespace qv::daemon::core {
namespace {

// A negative duration becomes 0; cast directly, -1 would turn into a huge unsigned number.
std::uint64_t micros_of(std::chrono::microseconds d) {
    return d.count() < 0 ? 0 : static_cast<std::uint64_t>(d.count());
}

Error ping_error(const std::string& peer, const dataplane::PingError& e) {
    return e.to_error().context(peer);
}

// What became of one ping datagram, set by its watcher.
struct Round {
    // The waiter and its watcher share one Round by shared pointer, because the waiter may return
    // at the deadline while the watcher is still suspended and will write here later.
    explicit Round(asio::any_io_executor ex) : timer(std::move(ex)) {}
    std::optional<p2p::DatagramFate> fate;
    asio::steady_timer timer;
};

}  // namespace

Result<std::size_t> ping_peer_find(const std::vector<dataplane::PeerSnapshot>& peers, std::string_view text) {
    // Exact names go first and are case-sensitive, so a peer whose name looks like an address or
    // an id prefix is still found by that name.
    for (std::size_t i = 0; i < peers.size(); ++i)
        if (peers[i].name == text) return i;
    if (auto ip = IpAddr::parse(text)) {
        for (std::size_t i = 0; i < peers.size(); ++i) {
            const auto& own = ip->is_v4() ? peers[i].ipv4 : peers[i].ipv6;
            if (own && *own == *ip) return i;
        }
        // Text that parses as an address is settled here and is not tried as an id prefix.
        return fail("no peer has address {}", ip->to_string());
    }
    std::string lower(text);
    std::ranges::transform(lower, lower.begin(),
                           [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    // Three digits such as "abc" are refused as an unknown peer even if an id starts with them.
    const bool prefix = lower.size() >= 4 &&
                        std::ranges::all_of(lower, [](unsigned char c) { return std::isxdigit(c) != 0; });
    if (!prefix) return fail("unknown peer {}", lower);
    std::optional<std::size_t> found;
    for (std::size_t i = 0; i < peers.size(); ++i) {
        if (!to_hex(peers[i].id).starts_with(lower)) continue;
        // A second match ends the search with an error, so a prefix shared by two peers picks
        // neither.
        if (found) return fail("endpoint id prefix {} is ambiguous", lower);
        found = i;
    }
    if (!found) return fail("unknown peer {}", lower);
    return *found;
}

std::chrono::milliseconds ping_limit(std::uint64_t timeout_ms) {
    // The comparison is made unsigned, before the cast, so a value too large for a signed 64-bit
    // integer is capped and cannot become negative. The cap is 600000 ms: 5000 stays 5 seconds,
    // 700000 becomes 600000.
    return timeout_ms >= static_cast<std::uint64_t>(kPingLimitMost.count())
               ? kPingLimitMost
               : std::chrono::milliseconds(static_cast<std::int64_t>(timeout_ms));
}

asio::awaitable<Result<ipc::PingInfo>> ping_engine_peer(std::shared_ptr<dataplane::Engine> engine,
                                                        dataplane::PeerSnapshot peer,
                                                        std::chrono::milliseconds limit) {
    const auto ex = co_await asio::this_coro::executor;
    // Fixed before the dial, so time spent connecting counts against the limit, and every round
    // shares this one deadline.
    const auto deadline = std::chrono::steady_clock::now() + limit;
    auto got =
        co_await engine->peer_connection(peer.id, dataplane::WaitMode::dial_now, engine->now() + limit);
    if (!got) co_return std::unexpected(ping_error(peer.name, got.error()));
    auto link = std::dynamic_pointer_cast<dataplane::P2pLink>(got->link);
    if (!link)
        co_return std::unexpected(
            ping_error(peer.name, dataplane::PingError::unreachable("the connection carries no datagrams")));
    const std::shared_ptr<p2p::Connection> conn = link->connection();

    static constexpr std::uint8_t kPingDatagram[] = {0x02};
    for (;;) {
        // Each round sends a new datagram and watches the id it got, so an answer is matched to
        // this send alone.
        auto sent = conn->send_datagram(ByteView(kPingDatagram, sizeof kPingDatagram));
        if (!sent)
            co_return std::unexpected(ping_error(peer.name, dataplane::PingError::unreachable(std::string(
                                                                p2p::datagram_error_text(sent.error())))));
        // The endpoint tells when the peer acknowledges this datagram, when it is declared lost
        // and when the connection ends; the watcher wakes this wait with what it heard.
        auto round = std::make_shared<Round>(ex);
        asio::co_spawn(
            ex,
            [conn, id = *sent, round]() -> asio::awaitable<void> {
                round->fate = co_await conn->datagram_fate(id);
                round->timer.cancel();
            },
            asio::detached);
        // The watcher may already have finished. Cancelling a timer nobody waits on wakes no one,
        // so the fate is checked before the wait begins.
        if (!round->fate) {
            round->timer.expires_at(deadline);
            // A cancelled wait reports an error, which would be thrown without the redirect. The
            // code itself is ignored: whether fate is set tells an answer from the deadline.
            asio::error_code ec;
            co_await round->timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
        }
        if (!round->fate)
            co_return std::unexpected(ping_error(peer.name, dataplane::PingError::no_answer(limit)));
        if (*round->fate == p2p::DatagramFate::acked) break;
        if (*round->fate == p2p::DatagramFate::connection_lost) {
            const auto why = conn->close_reason();
            co_return std::unexpected(
                ping_error(peer.name,
                           dataplane::PingError::unreachable(
                               fmt::format("closed: {}", why ? dataplane::escape_control(why->text())
                                                             : std::string("closed")))));
        }
        // Lost (or too old to be known): the peer never saw it; another goes while time is left.
        if (std::chrono::steady_clock::now() >= deadline)
            co_return std::unexpected(ping_error(peer.name, dataplane::PingError::no_answer(limit)));
    }

    ipc::PingInfo info;
    info.peer = peer.name;
    info.ipv4 = peer.ipv4;
    // The time reported is the connection's own round-trip figure, not one measured here around
    // the send.
    if (const auto rtt = conn->rtt()) info.rtt_us = micros_of(*rtt);
    if (const auto report = dataplane::connection_path_info(*conn)) info.path = path_info_from(*report);
    info.connected_now = got->fresh;
    co_return info;
}

asio::awaitable<Result<ipc::PingInfo>> ping_request(const Node& d, std::string peer,
                                                    std::uint64_t timeout_ms) {
    // This copy of the pointer keeps the engine alive through the ping, even if the network slot
    // changes meanwhile.
    std::shared_ptr<dataplane::Engine> engine;
    if (auto current = current_network(d); !current) co_return std::unexpected(current.error());
    else engine = (*current)->member_engine;
    if (!engine) co_return std::unexpected(Error(std::string(kNoTunGate)));
    // The engine and its connections belong to the endpoint's strand: the ping is a task there,
    // with its timers and its watchers.
    auto on_strand = [](std::shared_ptr<dataplane::Engine> engine, std::string peer,
                        std::uint64_t timeout_ms) -> asio::awaitable<Result<ipc::PingInfo>> {
        auto peers = engine->peer_snapshots();
        auto found = ping_peer_find(peers, peer);
        if (!found) co_return std::unexpected(std::move(found).error());
        co_return co_await ping_engine_peer(engine, std::move(peers[*found]), ping_limit(timeout_ms));
    };
    // The task runs on d.net, and this coroutine resumes on its own executor when the result is
    // there.
    co_return co_await asio::co_spawn(d.net, on_strand(std::move(engine), std::move(peer), timeout_ms),
                                      asio::use_awaitable);
}

}  // namespace qv::daemon::core
