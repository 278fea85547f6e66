// Endpoints in two homes behind NATs, with a relay on the public side between them: relayed
// paths where no hole can be punched, direct ones where it can, and what mapping expiry and
// loss do to them. Each home proves the path with its own counters.

#include <gtest/gtest.h>

#include <future>
#include <random>
#include <thread>

#include <asio/co_spawn.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/use_future.hpp>

#include "base/log.hpp"
#include "p2p/support/harness.hpp"
#include "p2p/support/nat_lab.hpp"
#include "relay/server.hpp"

namespace qv::p2p::testing {
namespace {

using namespace std::chrono_literals;

// An io_context on its own thread inside one namespace.
struct Side {
    explicit Side(const std::string& ns) {
        std::promise<bool> entered;
        auto fut = entered.get_future();
        thread = std::thread([&, ns] {
            NatLab::Inside in(ns);
            entered.set_value(in.ok);
            io.run();
        });
        ok = fut.get();
    }
    ~Side() {
        guard.reset();
        io.stop();
        thread.join();
    }
    template <class F>
    auto call(F f) {
        std::packaged_task<decltype(f())()> task(std::move(f));
        auto fut = task.get_future();
        asio::post(io, [&] { task(); });
        return fut.get();
    }
    template <class F>
    bool eventually(F pred, int tries = 1000) {
        for (int i = 0; i < tries; ++i) {
            if (call(pred)) return true;
            std::this_thread::sleep_for(10ms);
        }
        return false;
    }
    asio::io_context io;
    asio::executor_work_guard<asio::io_context::executor_type> guard{io.get_executor()};
    std::thread thread;
    bool ok = false;
};

struct Run {
    bool ok = false;
    std::string error;
    std::vector<std::string> kinds;  // the dialler's path kinds, at the start and at the end
    std::uint64_t path_changes = 0;  // the dialler's path changes
};

// The relay in pub and one endpoint in each home (or both in home a, with `b_home` 0), with the
// relay as home; with `v6`, the relay and the endpoints on IPv6 alone.
class NatPeers {
public:
    explicit NatPeers(NatLab& lab, std::chrono::milliseconds punch = 5s,
                      std::array<std::chrono::milliseconds, 2> punch_delay = {0ms, 0ms},
                      std::chrono::milliseconds keep_alive = 5s, int b_home = 1, bool v6 = false)
        : lab_(lab), pub_(lab.pub), a_(lab.home[0]), b_(lab.home[b_home]) {
        log::init();  // QUORVANET_LOG=debug shows the relay and the punching
        if (!pub_.ok || !a_.ok || !b_.ok) return;
        const std::string relay_ip = v6 ? lab.relay_ip6() : lab.relay_ip();
        url_ = v6 ? fmt::format("http://[{}]:8080/", relay_ip) : fmt::format("http://{}:8080/", relay_ip);
        const bool served = pub_.call([&] {
            relay::ServerOptions o;
            o.names = {relay_ip, fmt::format("[{}]", relay_ip)};
            server_ = std::make_unique<relay::Server>(pub_.io.get_executor(), o);
            auto ip = *IpAddr::parse(relay_ip);
            return server_->listen(qv::SocketAddr{ip, 8080}).has_value() &&
                   server_->listen_discovery(qv::SocketAddr{ip, relay::kDiscoveryPort}).has_value();
        });
        if (!served) return;
        for (int side = 0; side < 2; ++side) {
            Side& s = side == 0 ? a_ : b_;
            auto& ep = side == 0 ? ep_a_ : ep_b_;
            const bool bound = s.call([&] {
                EndpointConfig cfg{
                    key_from(static_cast<std::uint8_t>(side + 1)), {}, 0, std::nullopt, {}, {}, nullptr};
                cfg.alpns.push_back(label("test/1"));
                if (v6) cfg.bind.emplace_back(asio::ip::address_v6::any(), 0);
                else cfg.bind.emplace_back(asio::ip::address_v4::any(), 0);
                cfg.transport.keep_alive = keep_alive;
                RelayConfig rc;
                rc.relays = std::vector{url_};
                rc.punch_timeout = punch;
                rc.punch_delay = punch_delay[static_cast<std::size_t>(side)];
                auto e = Endpoint::bind(s.io.get_executor(), std::move(cfg), std::move(rc));
                if (e) ep = *e;
                return e.has_value();
            });
            if (!bound) return;
        }
        // Both at home, each with the public address its NAT gave it.
        ok = a_.eventually([&] { return ep_a_->home_relay() && !ep_a_->node_addr().direct.empty(); }) &&
             b_.eventually([&] { return ep_b_->home_relay() && !ep_b_->node_addr().direct.empty(); });
    }
    ~NatPeers() {
        if (ep_a_)
            a_.call([&] {
                ep_a_->close();
                ep_a_.reset();
                return 0;
            });
        if (ep_b_)
            b_.call([&] {
                ep_b_->close();
                ep_b_.reset();
                return 0;
            });
        if (server_)
            pub_.call([&] {
                server_->stop();
                server_.reset();
                return 0;
            });
    }

    // B dials A (at A's public address and relay), waits `settle` (and, with `until_direct`,
    // until the path is direct or punching is over), writes `size` bytes on a stream, pauses for
    // `idle` halfway, and reads them back from A's echo.
    Run stream(std::size_t size, std::chrono::milliseconds idle = 0ms, std::chrono::milliseconds settle = 0ms,
               bool until_direct = false, bool direct_at_end = false) {
        Run run;
        NodeAddr to_a = a_.call([&] { return ep_a_->node_addr(); });
        // A: echo each stream back.
        a_.call([&] {
            asio::co_spawn(a_.io, echo_accept(ep_a_), asio::detached);
            return 0;
        });
        auto fut = b_.call([&] {
            return asio::co_spawn(b_.io,
                                  dial_and_echo(ep_b_, to_a, size, idle, settle, until_direct, direct_at_end),
                                  asio::use_future);
        });
        return fut.get();
    }

    // Coroutines of their own, not lambdas: a lambda's captures die with the lambda, before the
    // coroutine it started ends.
    static asio::awaitable<void> echo_conn(std::shared_ptr<Connection> conn) {
        auto s = co_await conn->accept_stream();
        if (!s) co_return;
        std::vector<std::uint8_t> buf(64 * 1024);
        for (;;) {
            auto n = co_await (*s)->read(buf);
            if (!n || *n == 0) break;
            if (!co_await (*s)->write(ByteView(buf.data(), *n))) co_return;
        }
        (void)(*s)->finish();
        co_await conn->closed();
    }
    static asio::awaitable<void> echo_accept(std::shared_ptr<Endpoint> ep) {
        for (;;) {
            auto in = co_await ep->accept();
            if (!in) co_return;
            asio::co_spawn(co_await asio::this_coro::executor, echo_conn(in->connection), asio::detached);
        }
    }
    struct Reading {
        Bytes back;
        bool ok = false, done = false;
        std::string error;
    };
    static asio::awaitable<void> read_all(std::shared_ptr<Stream> s, std::size_t limit,
                                          std::shared_ptr<Reading> r) {
        auto all = co_await s->read_to_end(limit);
        if (all) r->back = std::move(*all);
        else r->error = all.error().joined();
        r->ok = all.has_value();
        r->done = true;
    }

    static asio::awaitable<Run> dial_and_echo(std::shared_ptr<Endpoint> ep, NodeAddr to, std::size_t size,
                                              std::chrono::milliseconds idle,
                                              std::chrono::milliseconds settle, bool until_direct,
                                              bool direct_at_end) {
        Run run;
        auto c = co_await ep->connect(to, label("test/1"));
        if (!c) {
            run.error = c.error().joined();
            co_return run;
        }
        auto conn = *c;
        // The path's generation counts its changes; read here and at the end, not from the
        // change events, whose reader may not have run yet when the end is read.
        std::uint64_t first_generation = 0;
        if (auto p = conn->path()) {
            run.kinds.emplace_back(p->kind());
            first_generation = p->generation;
        }
        if (settle.count() > 0) co_await sleep_for(settle);
        // Bounded by the punching time and a little more.
        for (int i = 0; until_direct && i < 1000; ++i) {
            auto p = conn->path();
            if (!p || !p->relayed()) break;
            co_await sleep_for(10ms);
        }
        auto s = co_await conn->open_stream();
        if (!s) {
            run.error = s.error().joined();
            co_return run;
        }
        Bytes data(size);
        std::mt19937 rng(5);
        for (auto& x : data) x = static_cast<std::uint8_t>(rng());
        auto reading = std::make_shared<Reading>();
        asio::co_spawn(co_await asio::this_coro::executor, read_all(*s, size + 1, reading), asio::detached);
        const std::size_t half = size / 2;
        auto w = co_await (*s)->write(ByteView(data.data(), half));
        if (w && idle.count() > 0) {
            // Let the first half be delivered and acknowledged, then stay silent.
            co_await sleep_for(1s);
            co_await sleep_for(idle);
        }
        if (w) w = co_await (*s)->write(ByteView(data.data() + half, size - half));
        if (w) w = (*s)->finish();
        if (!w) {
            run.error = w.error().joined();
            co_return run;
        }
        for (int i = 0; i < 60000 && !reading->done; ++i) co_await sleep_for(5ms);
        for (int i = 0; direct_at_end && i < 1000; ++i) {
            auto p = conn->path();
            if (!p || !p->relayed()) break;
            co_await sleep_for(10ms);
        }
        if (auto p = conn->path()) {
            run.kinds.emplace_back(p->kind());
            run.path_changes = p->generation - first_generation;
        }
        run.ok = reading->ok && reading->back == data;
        if (!run.ok)
            run.error = reading->ok ? fmt::format("{} bytes came back, not the same", reading->back.size())
                                    : reading->error;
        conn->close(0, "done");
        co_return run;
    }

    PunchStats punches(int side) {
        Side& s = side == 0 ? a_ : b_;
        auto& ep = side == 0 ? ep_a_ : ep_b_;
        return s.call([&] { return ep->punch_stats(); });
    }
    Side& side(int n) { return n == 0 ? a_ : b_; }
    std::string relay_counts() {
        auto a = a_.call(
            [&] { return std::make_pair(ep_a_->relayed_packets_out(), ep_a_->relayed_packets_in()); });
        auto b = b_.call(
            [&] { return std::make_pair(ep_b_->relayed_packets_out(), ep_b_->relayed_packets_in()); });
        auto st = pub_.call([&] { return server_->stats(); });
        return fmt::format(
            "relayed out/in: a {}/{}, b {}/{}; relay forwarded {}, dropped queue {} rate {}, unknown {}",
            a.first, a.second, b.first, b.second, st.forwarded_packets, st.dropped_queue, st.dropped_rate,
            st.unknown_destination);
    }
    std::shared_ptr<Endpoint>& endpoint(int n) { return n == 0 ? ep_a_ : ep_b_; }

    bool ok = false;

private:
    NatLab& lab_;
    Side pub_, a_, b_;
    std::string url_;
    std::unique_ptr<relay::Server> server_;
    std::shared_ptr<Endpoint> ep_a_, ep_b_;
};

// Symmetric NATs: no hole can be punched, the traffic goes through the relay, no direct UDP
// reaches either home, and punching gives up within its time.
void relay_only(NatKind a, NatKind b) {
    QV_NAT_LAB(lab, NatLabOptions{a, b});
    NatPeers peers(lab, 2s);
    ASSERT_TRUE(peers.ok);
    auto run = peers.stream(1 << 20, 0ms, 3s);
    ASSERT_TRUE(run.ok) << run.error << "; " << peers.relay_counts();
    EXPECT_EQ(run.kinds, (std::vector<std::string>{"relay", "relay"}));
    EXPECT_EQ(lab.counter(0, "direct"), 0);
    EXPECT_EQ(lab.counter(1, "direct"), 0);
    EXPECT_GT(lab.counter(0, "relayed"), 0);
    EXPECT_GT(lab.counter(1, "relayed"), 0);
    auto p = peers.punches(1);
    EXPECT_GE(p.gave_up, 1u);
    EXPECT_EQ(p.succeeded, 0u);
    // Given up at its deadline, by the endpoint's own clock (a probe round late at most).
    EXPECT_LE(p.longest_ms, 2000u + 500u);
}

TEST(EndpointNat, SymmetricBothSidesGoesThroughTheRelay) {
    relay_only(NatKind::symmetric, NatKind::symmetric);
}
TEST(EndpointNat, SymmetricOneSideGoesThroughTheRelay) { relay_only(NatKind::symmetric, NatKind::cone); }

// Cone NATs: the connection starts on the relay and moves to a direct path, which each home's
// counter of UDP from outside the relay's addresses sees; one path event per move. Run with each
// side given a 1 s head start in its probing: the first side's probes are dropped by the other's
// NAT until the other side's own probes open it.
void cone(int head_start_side) {
    QV_NAT_LAB(lab);
    std::array<std::chrono::milliseconds, 2> delay{1s, 1s};
    delay[static_cast<std::size_t>(head_start_side)] = 0ms;
    NatPeers peers(lab, 5s, delay);
    ASSERT_TRUE(peers.ok);
    auto run = peers.stream(1 << 20, 0ms, 0ms, /*until_direct=*/true);
    ASSERT_TRUE(run.ok) << run.error << "; " << peers.relay_counts();
    ASSERT_EQ(run.kinds.size(), 2u);
    EXPECT_EQ(run.kinds[0], "relay");
    EXPECT_EQ(run.kinds[1], "direct");
    EXPECT_EQ(run.path_changes, 1u);
    EXPECT_GT(lab.counter(0, "direct"), 0);
    EXPECT_GT(lab.counter(1, "direct"), 0);
    EXPECT_TRUE(
        peers.side(1).eventually([&] { return peers.endpoint(1)->punch_stats().succeeded == 1; }, 200));
    EXPECT_EQ(peers.punches(1).gave_up, 0u);
}

TEST(EndpointNat, ConeBothSidesMovesToDirectListenerFirst) { cone(0); }
TEST(EndpointNat, ConeBothSidesMovesToDirectDiallerFirst) { cone(1); }

// Two nodes behind one NAT, which does not carry packets between two of its own mappings: they
// find each other at the addresses of their own interfaces, which punching offers besides the
// public ones.
TEST(EndpointNat, TwoNodesInOneHomeMoveToTheirLanAddresses) {
    QV_NAT_LAB(lab);
    NatPeers peers(lab, 5s, {0ms, 0ms}, 5s, /*b_home=*/0);
    ASSERT_TRUE(peers.ok);
    auto run = peers.stream(1 << 20, 0ms, 0ms, /*until_direct=*/true);
    ASSERT_TRUE(run.ok) << run.error << "; " << peers.relay_counts();
    EXPECT_EQ(run.kinds, (std::vector<std::string>{"relay", "direct"}));
    EXPECT_GT(lab.counter(0, "direct"), 0);
    EXPECT_EQ(lab.counter(1, "direct"), 0);
    EXPECT_TRUE(
        peers.side(1).eventually([&] { return peers.endpoint(1)->punch_stats().succeeded == 1; }, 200));
}

// IPv6 behind home routers that only filter: no address is translated, but new flows from outside
// are dropped until a probe from inside opened them; the path becomes direct all the same.
TEST(EndpointNat, Ipv6BehindFirewallsMovesToDirect) {
    QV_NAT_LAB(lab, NatLabOptions{.ipv6 = true});
    NatPeers peers(lab, 5s, {0ms, 1s}, 5s, /*b_home=*/1, /*v6=*/true);
    ASSERT_TRUE(peers.ok);
    auto run = peers.stream(1 << 20, 0ms, 0ms, /*until_direct=*/true);
    ASSERT_TRUE(run.ok) << run.error << "; " << peers.relay_counts();
    EXPECT_EQ(run.kinds, (std::vector<std::string>{"relay", "direct"}));
    EXPECT_EQ(run.path_changes, 1u);
    EXPECT_GT(lab.counter(0, "direct"), 0);
    EXPECT_GT(lab.counter(1, "direct"), 0);
    EXPECT_TRUE(
        peers.side(1).eventually([&] { return peers.endpoint(1)->punch_stats().succeeded == 1; }, 200));
}

// NATs that forget a UDP flow after 5 s (10 s once it saw both ways): after 15 s of silence on
// the direct path, the rest of the stream still arrives.
void after_expiry(std::chrono::milliseconds keep_alive) {
    QV_NAT_LAB(lab, NatLabOptions{.udp_timeout = 5, .udp_timeout_stream = 10});
    NatPeers peers(lab, 5s, {0ms, 0ms}, keep_alive);
    ASSERT_TRUE(peers.ok);
    auto run = peers.stream(256 << 10, 15s, 0ms, /*until_direct=*/true);
    ASSERT_TRUE(run.ok) << run.error << "; " << peers.relay_counts();
    ASSERT_EQ(run.kinds.size(), 2u);
    EXPECT_EQ(run.kinds[0], "relay");
    EXPECT_GT(lab.counter(0, "direct"), 0);
    EXPECT_GT(lab.counter(1, "direct"), 0);
}

TEST(EndpointNat, KeepAlivesHoldTheMappingsThroughAnIdleGap) { after_expiry(5s); }

// Without keep-alives of the application's, the direct path's own (15 s) come after the NATs
// forgot the mappings: the connection falls back to the relay and punches a new direct path.
TEST(EndpointNat, AnExpiredMappingIsPunchedAgain) {
    QV_NAT_LAB(lab, NatLabOptions{.udp_timeout = 5, .udp_timeout_stream = 10});
    NatPeers peers(lab, 5s, {0ms, 0ms}, 0ms);
    ASSERT_TRUE(peers.ok);
    auto run = peers.stream(256 << 10, 15s, 0ms, /*until_direct=*/true, /*direct_at_end=*/true);
    ASSERT_TRUE(run.ok) << run.error << "; " << peers.relay_counts();
    EXPECT_EQ(run.kinds, (std::vector<std::string>{"relay", "direct"}));
    // relay, direct, relay again, direct again.
    EXPECT_GE(run.path_changes, 3u);
    // Counted at the punching's next round.
    EXPECT_TRUE(
        peers.side(1).eventually([&] { return peers.endpoint(1)->punch_stats().succeeded >= 2; }, 200));
}

// 5 % of the UDP crossing the public side is lost: a 10 MiB stream still arrives intact, and the
// connection still moves to the direct path.
TEST(EndpointNat, TenMebibytesIntactUnderFivePercentLoss) {
    QV_NAT_LAB(lab, NatLabOptions{.loss_percent = 5});
    NatPeers peers(lab, 10s);
    ASSERT_TRUE(peers.ok);
    auto run = peers.stream(10 << 20, 0ms, 0ms, /*until_direct=*/true, /*direct_at_end=*/true);
    ASSERT_TRUE(run.ok) << run.error << "; " << peers.relay_counts();
    ASSERT_FALSE(run.kinds.empty());
    EXPECT_EQ(run.kinds.back(), "direct");
    EXPECT_GT(lab.counter(1, "direct"), 0);
}

}  // namespace
}  // namespace qv::p2p::testing
