// Flooding over a gossip topic of N nodes on loopback, all on one thread (so the figures are
// what one core does for the whole overlay): the time for one message to reach every node, and
// the rate at which a stream of small and of large messages reaches every node, the sender
// keeping at most a window of messages ahead of the slowest node (the service drops beyond its
// per-neighbour queue bound, which is not what this measures).
//
//   bench_gossip_flood [nodes] [small messages] [large messages]
//
// A message lost on the way (a queue bound) shows as INCOMPLETE.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>

#include "build_info.hpp"
#include "gossip/gossip.hpp"

using namespace qv;
using namespace std::chrono_literals;
using SteadyClock = std::chrono::steady_clock;

namespace {

struct Node {
    std::shared_ptr<p2p::Endpoint> ep;
    std::shared_ptr<gossip::Gossip> g;
    std::optional<gossip::Subscription> sub;
    std::uint64_t received = 0;
    std::uint64_t last_seq = 0;  // the sequence number in the newest message received
    std::size_t lagged = 0;
};

crypto::SecretKey key(std::uint8_t n) {
    crypto::Seed s{};
    s.fill(n);
    return crypto::SecretKey::from_seed(s);
}

asio::awaitable<void> sleep_for(std::chrono::microseconds d) {
    asio::steady_timer t(co_await asio::this_coro::executor, d);
    co_await t.async_wait(asio::use_awaitable);
}

Bytes message(std::uint64_t seq, std::size_t size) {
    Bytes b(std::max<std::size_t>(size, 8), 0);
    for (int i = 0; i < 8; ++i) b[i] = static_cast<std::uint8_t>(seq >> (8 * i));
    return b;
}

std::uint64_t seq_of(const Bytes& b) {
    std::uint64_t v = 0;
    for (int i = 0; i < 8 && i < static_cast<int>(b.size()); ++i) v |= std::uint64_t(b[i]) << (8 * i);
    return v;
}

struct Bench {
    asio::io_context& io;
    std::vector<std::shared_ptr<Node>> nodes;
    std::uint64_t seq = 0;

    std::uint64_t slowest() const {
        std::uint64_t m = UINT64_MAX;
        for (std::size_t i = 1; i < nodes.size(); ++i) m = std::min(m, nodes[i]->received);
        return m;
    }

    // Sends `count` messages of `size` bytes from node 0, at most `window` ahead of the slowest.
    asio::awaitable<void> stream(const char* name, std::size_t count, std::size_t size,
                                 std::uint64_t window) {
        const std::uint64_t base = slowest();
        const auto t0 = SteadyClock::now();
        const auto give_up = SteadyClock::now() + 60s;
        for (std::size_t i = 0; i < count && SteadyClock::now() < give_up; ++i) {
            while (i - (slowest() - base) >= window && SteadyClock::now() < give_up) co_await sleep_for(50us);
            auto r = nodes[0]->sub->sender.broadcast(message(++seq, size));
            if (!r) std::printf("broadcast failed: %s\n", r.error().joined().c_str());
        }
        const auto deadline = SteadyClock::now() + 30s;
        while (slowest() - base < count && SteadyClock::now() < deadline) co_await sleep_for(100us);
        const double secs = std::chrono::duration<double>(SteadyClock::now() - t0).count();
        const std::uint64_t got = slowest() - base;
        std::printf(
            "%-6s %6zu messages of %6zu bytes: %8.0f messages/s at every node, %7.1f Mbit/s of content"
            " per node, %.3f s%s\n",
            name, count, size, static_cast<double>(got) / secs,
            static_cast<double>(got) * static_cast<double>(size) * 8 / secs / 1e6, secs,
            got < count ? " (INCOMPLETE)" : "");
    }

    // One message at a time: how long until every node has it.
    asio::awaitable<void> spread_times(std::size_t rounds) {
        std::vector<double> us;
        for (std::size_t r = 0; r < rounds; ++r) {
            const std::uint64_t base = slowest();
            const auto t0 = SteadyClock::now();
            (void)nodes[0]->sub->sender.broadcast(message(++seq, 200));
            while (slowest() == base) co_await sleep_for(10us);
            us.push_back(std::chrono::duration<double, std::micro>(SteadyClock::now() - t0).count());
        }
        std::sort(us.begin(), us.end());
        std::printf(
            "spread of one 200-byte message to all nodes: median %.0f us, 90th %.0f us, worst %.0f us"
            " (%zu rounds)\n",
            us[us.size() / 2], us[us.size() * 9 / 10], us.back(), rounds);
    }
};

// The yardstick: one stream between two endpoints, 200 bytes out and echoed back, one at a time.
asio::awaitable<void> stream_echo(asio::io_context& io, std::size_t rounds) {
    const Bytes label{'e', 'c', 'h', 'o'};
    std::vector<std::shared_ptr<p2p::Endpoint>> eps;
    for (std::uint8_t k : {200, 201}) {
        p2p::EndpointConfig cfg{key(k), {}, 0, std::nullopt, {label}, {}, {}};
        cfg.bind.push_back(p2p::SocketAddr(asio::ip::address_v4::loopback(), 0));
        eps.push_back(*p2p::Endpoint::bind(io.get_executor(), std::move(cfg)));
    }
    asio::co_spawn(
        io,
        [a = eps[0]]() -> asio::awaitable<void> {
            auto in = co_await a->accept();
            if (!in) co_return;
            auto s = co_await in->connection->accept_stream();
            if (!s) co_return;
            std::array<std::uint8_t, 200> buf{};
            for (;;) {
                std::size_t got = 0;
                while (got < buf.size()) {
                    auto n = co_await (*s)->read(std::span(buf).subspan(got));
                    if (!n || *n == 0) co_return;
                    got += *n;
                }
                if (!co_await (*s)->write(buf)) co_return;
            }
        },
        asio::detached);
    p2p::NodeAddr to{eps[0]->id(), eps[0]->bound_sockets(), std::nullopt};
    auto c = co_await eps[1]->connect(to, label);
    if (!c) co_return;
    auto s = co_await (*c)->open_stream();
    if (!s) co_return;
    std::array<std::uint8_t, 200> buf{};
    std::vector<double> us;
    for (std::size_t r = 0; r < rounds; ++r) {
        const auto t0 = SteadyClock::now();
        if (!co_await (*s)->write(buf)) break;
        std::size_t got = 0;
        while (got < buf.size()) {
            auto n = co_await (*s)->read(std::span(buf).subspan(got));
            if (!n || *n == 0) co_return;
            got += *n;
        }
        us.push_back(std::chrono::duration<double, std::micro>(SteadyClock::now() - t0).count());
    }
    std::sort(us.begin(), us.end());
    std::printf(
        "yardstick, one stream, 200 bytes there and back: median %.0f us, 90th %.0f us (%zu rounds)\n",
        us[us.size() / 2], us[us.size() * 9 / 10], us.size());
    for (auto& e : eps) e->close();
}

}  // namespace

int main(int argc, char** argv) {
    bench::print_build_info();
    const std::size_t n = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 8;
    const std::size_t small = argc > 2 ? std::strtoul(argv[2], nullptr, 10) : 20000;
    const std::size_t large = argc > 3 ? std::strtoul(argv[3], nullptr, 10) : 500;
    if (n < 2 || n > 200) {
        std::fprintf(stderr, "nodes must be from 2 to 200\n");
        return 2;
    }
    asio::io_context io;
    Bench b{io, {}};
    // The neighbours' rate limits (1000 messages a second by default) are far above what the
    // membership sends, and would be what this measured: lifted here.
    gossip::Settings settings;
    settings.peer_message_rate = 1'000'000;
    settings.peer_message_burst = 1'000'000;
    gossip::TopicId topic{};
    topic.fill(1);
    for (std::size_t i = 0; i < n; ++i) {
        auto node = std::make_shared<Node>();
        p2p::EndpointConfig cfg{
            key(static_cast<std::uint8_t>(i + 1)), {}, 0, std::nullopt, {gossip::alpn()}, {}, {}};
        cfg.bind.push_back(p2p::SocketAddr(asio::ip::address_v4::loopback(), 0));
        auto ep = p2p::Endpoint::bind(io.get_executor(), std::move(cfg));
        if (!ep) {
            std::fprintf(stderr, "bind: %s\n", ep.error().joined().c_str());
            return 1;
        }
        node->ep = *ep;
        node->g = *gossip::Gossip::create(node->ep, settings);
        for (auto& o : b.nodes) {
            o->ep->address_book().set(p2p::NodeAddr{node->ep->id(), node->ep->bound_sockets(), std::nullopt});
            node->ep->address_book().set(p2p::NodeAddr{o->ep->id(), o->ep->bound_sockets(), std::nullopt});
        }
        asio::co_spawn(
            io,
            [node]() -> asio::awaitable<void> {
                for (;;) {
                    auto in = co_await node->ep->accept();
                    if (!in) co_return;
                    (void)co_await node->g->handle_connection(in->connection);
                }
            },
            asio::detached);
        std::vector<p2p::NodeId> boot;
        if (i > 0) boot.push_back(b.nodes[0]->ep->id());
        if (i > 1) boot.push_back(b.nodes[i - 1]->ep->id());
        node->sub.emplace(*node->g->subscribe(topic, boot));
        asio::co_spawn(
            io,
            [node]() -> asio::awaitable<void> {
                for (;;) {
                    auto e = co_await node->sub->receiver.next();
                    if (!e) co_return;
                    if (!*e) continue;
                    if (auto* r = std::get_if<gossip::Received>(&**e)) {
                        ++node->received;
                        node->last_seq = seq_of(r->content);
                    } else if (std::holds_alternative<gossip::Lagged>(**e)) {
                        ++node->lagged;
                    }
                }
            },
            asio::detached);
        b.nodes.push_back(node);
    }
    bool done = false;
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
            // Settle: every node has its view, or as much of it as the others allow.
            const std::size_t want = std::min<std::size_t>(settings.active_view_size, n - 1);
            const auto deadline = SteadyClock::now() + 10s;
            while (SteadyClock::now() < deadline &&
                   !std::all_of(b.nodes.begin(), b.nodes.end(),
                                [&](auto& x) { return x->sub->receiver.neighbors().size() >= want; }))
                co_await sleep_for(1ms);
            double degree = 0;
            for (auto& x : b.nodes) degree += static_cast<double>(x->sub->receiver.neighbors().size());
            std::printf("%zu nodes, %.1f neighbours each on average\n", n, degree / static_cast<double>(n));
            co_await stream_echo(io, 200);
            co_await b.spread_times(200);
            co_await b.stream("small", small, 200, 1000);
            co_await b.stream("large", large, 60000, 8);
            std::size_t lagged = 0;
            for (auto& x : b.nodes) lagged += x->lagged;
            std::printf("lagged events: %zu\n", lagged);
            for (auto& x : b.nodes) {
                x->g->shutdown();
                x->ep->close();
            }
            done = true;
        },
        asio::detached);
    io.run_for(300s);
    return done ? 0 : 1;
}
