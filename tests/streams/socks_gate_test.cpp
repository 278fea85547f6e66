// The SOCKS gate on loopback, its exit an endpoint on loopback: the stream exit itself, or a
// scripted one for the answers a real exit does not give.

#include "streams/socks_gate.hpp"

#include <poll.h>
#include <sys/resource.h>

#include <algorithm>

#include <gtest/gtest.h>

#include "streams/support/streams.hpp"

namespace qv::streams::testing {
namespace {

using p2p::testing::addr_of;
using p2p::testing::loopback_endpoint;
using p2p::testing::run_async;
using namespace std::chrono_literals;

// A gate on endpoint 1 whose `via` is "b", the member on endpoint 2.
struct GateNet {
    std::shared_ptr<p2p::Endpoint> gate_ep, exit_ep;
    std::shared_ptr<Slot> slot = std::make_shared<Slot>();
    std::shared_ptr<int> accepted = std::make_shared<int>(0);
    std::shared_ptr<TableResolver> resolver = std::make_shared<TableResolver>();
    std::unique_ptr<SocksGate> gate;

    GateNet(asio::io_context& io, GateLimits limits, std::string via = "b", bool real_exit = true) {
        gate_ep = loopback_endpoint(io, 1, {std::string(kProxyLabel)});
        exit_ep = loopback_endpoint(io, 2, {std::string(kProxyLabel)});
        gate_ep->address_book().set(addr_of(*exit_ep));
        auto d = definition_with(exit_ep->id(), "b", {prefix("127.0.0.0/8")});
        control::Node a;
        a.id = gate_ep->id();
        a.name = "a";
        d.nodes.push_back(a);
        resolver->names = {{"web.test", {*IpAddr::parse("127.0.0.1")}}};
        slot->set(StreamExit{exit_ep->id(), [d] { return d; }, resolver, {}});
        if (real_exit) asio::co_spawn(io, exit_accept_loop(exit_ep, slot, accepted), asio::detached);
        auto started = socks_gate_start(
            SocksSettings{*SocketAddr::parse("127.0.0.1:0"), std::move(via)}, gate_ep, [d] { return d; },
            std::nullopt, limits);
        EXPECT_TRUE(started) << started.error().joined();
        if (started) gate = std::move(*started);
    }
    ~GateNet() {
        if (gate) gate->stop();
        gate_ep->close();
        exit_ep->close();
    }
    SocksGateState& state() { return *gate->state(); }
    tcp::endpoint at() const { return {asio::ip::address_v4::loopback(), gate->bound().port}; }

    // Sends `bytes` (then shuts its sending side when `shut`) and reads until the gate closes.
    asio::awaitable<Received> exchange(Bytes bytes, bool shut = false, std::chrono::milliseconds limit = 5s) {
        tcp::socket s(co_await asio::this_coro::executor);
        auto [ec] = co_await s.async_connect(at(), kTuple);
        if (ec) co_return Received{};
        co_await asio::async_write(s, asio::buffer(bytes), kTuple);
        if (shut) s.shutdown(tcp::socket::shutdown_send);
        co_return co_await read_until_close(s, limit);
    }
    asio::awaitable<void> until_idle() {
        for (int i = 0; i < 500 && state().open.load() != 0; ++i) co_await sleep_for(10ms);
    }
};

Bytes cat(Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

const Bytes kChosen{5, 0};

TEST(SocksGate, ClientsThatLie) {
    struct Case {
        std::string what;
        Bytes in;
        Bytes out;
    };
    const std::vector<Case> cases = {
        {"version 4", {4, 1, 0}, {}},
        {"only method 02", {5, 1, 2}, {5, 0xff}},
        {"no methods", {5, 0}, {5, 0xff}},
        {"BIND", {5, 1, 0, 5, 2, 0, 1, 1, 2, 3, 4, 0, 80}, cat(kChosen, reply_bytes(7))},
        {"UDP ASSOCIATE", {5, 1, 0, 5, 3, 0, 1, 1, 2, 3, 4, 0, 80}, cat(kChosen, reply_bytes(7))},
        {"address type 2", {5, 1, 0, 5, 1, 0, 2}, cat(kChosen, reply_bytes(8))},
        {"empty name", {5, 1, 0, 5, 1, 0, 3, 0}, cat(kChosen, reply_bytes(8))},
        {"name not UTF-8", {5, 1, 0, 5, 1, 0, 3, 2, 0xc3, 0x28, 0, 80}, cat(kChosen, reply_bytes(8))},
        {"request version 4", {5, 1, 0, 4, 1, 0, 1}, kChosen},
        // Silent halfway: closed at the handshake's limit.
        {"five methods, two sent", {5, 5, 0, 1}, {}},
        {"request cut after its address type", {5, 1, 0, 5, 1, 0, 1}, kChosen},
    };
    run_async([&](asio::io_context& io) -> asio::awaitable<void> {
        GateNet net(io, GateLimits{.handshake = 300ms});
        CO_REQUIRE(net.gate);
        for (const auto& k : cases) {
            auto r = co_await net.exchange(k.in);
            EXPECT_TRUE(r.closed) << k.what;
            EXPECT_EQ(r.bytes, k.out) << k.what;
        }
        EXPECT_EQ(net.state().connections.load(), 0u);
        EXPECT_EQ(*net.accepted, 0);
        // Every one of them has ended: nothing is held.
        for (int i = 0; i < 100 && net.state().clients.load() != 0; ++i) co_await sleep_for(10ms);
        EXPECT_EQ(net.state().clients.load(), 0u);
    });
}

TEST(SocksGate, CarriesBytesAndCountsThem) {
    run_async([](asio::io_context& io) -> asio::awaitable<void> {
        GateNet net(io, GateLimits{});
        CO_REQUIRE(net.gate);
        const Bytes up = pattern(100, 1), down = pattern(2000, 2);
        TcpServer web(io, [&](tcp::socket s) -> asio::awaitable<void> {
            auto got = co_await read_until_close(s, 10s);
            if (got.bytes == up) co_await asio::async_write(s, asio::buffer(down), kTuple);
        });
        auto r = co_await net.exchange(cat(socks_connect_name("web.test", web.port()), up), true);
        EXPECT_TRUE(r.closed);
        EXPECT_EQ(r.bytes, cat(cat(kChosen, reply_bytes(0)), down));
        co_await net.until_idle();
        auto& s = net.state();
        EXPECT_EQ(s.connections.load(), 1u);
        EXPECT_EQ(s.by_name.load(), 1u);
        EXPECT_EQ(s.open.load(), 0u);
        EXPECT_EQ(s.failed.load(), 0u);
        EXPECT_EQ(s.sent.load(), 100u);
        EXPECT_EQ(s.received.load(), 2000u);

        // An address written as a name is no name; a refusal counts as failed.
        r = co_await net.exchange(cat(socks_connect_name("127.0.0.1", web.port()), up), true);
        EXPECT_EQ(r.bytes, cat(cat(kChosen, reply_bytes(0)), down));
        tcp::acceptor gone(io, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
        const auto shut = gone.local_endpoint().port();
        gone.close();
        r = co_await net.exchange(socks_connect_name("127.0.0.1", shut));
        EXPECT_EQ(r.bytes, cat(kChosen, reply_bytes(5)));
        const Bytes v4{5, 1, 0, 5, 1, 0, 1, 10, 99, 0, 5, 0, 80};
        r = co_await net.exchange(v4);
        EXPECT_EQ(r.bytes, cat(kChosen, reply_bytes(2)));
        co_await net.until_idle();
        EXPECT_EQ(s.connections.load(), 4u);
        EXPECT_EQ(s.by_name.load(), 1u);
        EXPECT_EQ(s.failed.load(), 2u);
        EXPECT_EQ(s.sent.load(), 200u);
        EXPECT_EQ(s.received.load(), 4000u);
        EXPECT_EQ(*net.accepted, 1) << "every client on the one cached connection";
        EXPECT_NE(socks_gate_view(s).exit, nullptr);
    });
}

// A client that resets its connection mid-relay ends the exit's side too, and the gate counts it
// closed.
TEST(SocksGate, AClientsResetEndsTheRelayAtTheExit) {
    run_async([](asio::io_context& io) -> asio::awaitable<void> {
        GateNet net(io, GateLimits{});
        CO_REQUIRE(net.gate);
        const Bytes hello = pattern(50, 3);
        std::optional<Received> at_web;
        TcpServer web(io, [&](tcp::socket s) -> asio::awaitable<void> {
            Bytes first(hello.size());
            co_await asio::async_read(s, asio::buffer(first), kTuple);
            co_await asio::async_write(s, asio::buffer(pattern(10, 4)), kTuple);
            at_web = co_await read_until_close(s, 10s);
        });
        tcp::socket c(co_await asio::this_coro::executor);
        co_await c.async_connect(net.at(), asio::use_awaitable);
        co_await asio::async_write(c, asio::buffer(cat(socks_connect_name("web.test", web.port()), hello)),
                                   asio::use_awaitable);
        Bytes got(kChosen.size() + 10 + 10);
        co_await asio::async_read(c, asio::buffer(got), asio::use_awaitable);
        EXPECT_EQ(got, cat(cat(kChosen, reply_bytes(0)), pattern(10, 4)));
        c.set_option(asio::socket_base::linger(true, 0));
        c.close();
        for (int i = 0; i < 500 && !at_web; ++i) co_await sleep_for(10ms);
        CO_REQUIRE(at_web);
        EXPECT_TRUE(at_web->closed) << "the exit's connection to the server still open";
        co_await net.until_idle();
        EXPECT_EQ(net.state().open.load(), 0u);
    });
}

TEST(SocksGate, ClientsAtOnceShareTheExitConnection) {
    run_async([](asio::io_context& io) -> asio::awaitable<void> {
        GateNet net(io, GateLimits{});
        CO_REQUIRE(net.gate);
        // The server answers each client at once and holds the connection until the client goes.
        TcpServer web(io, [](tcp::socket s) -> asio::awaitable<void> {
            const Bytes hello{'h', 'i'};
            co_await asio::async_write(s, asio::buffer(hello), kTuple);
            (void)co_await read_until_close(s, 10s);
        });
        std::vector<std::unique_ptr<tcp::socket>> held;
        for (int i = 0; i < 3; ++i) {
            auto s = std::make_unique<tcp::socket>(io);
            co_await s->async_connect(net.at(), kTuple);
            const auto req = socks_connect_name("web.test", web.port());
            co_await asio::async_write(*s, asio::buffer(req), kTuple);
            std::array<std::uint8_t, 14> got{};
            auto [ec, n] = co_await asio::async_read(*s, asio::buffer(got), kTuple);
            EXPECT_FALSE(ec);
            EXPECT_EQ(Bytes(got.begin(), got.end()), cat(cat(kChosen, reply_bytes(0)), {'h', 'i'}));
            held.push_back(std::move(s));
        }
        EXPECT_EQ(net.state().open.load(), 3u);
        EXPECT_EQ(*net.accepted, 1);
        held.clear();
        co_await net.until_idle();
        EXPECT_EQ(net.state().open.load(), 0u);
    });
}

TEST(SocksGate, AViaThatNamesNoMember) {
    run_async([](asio::io_context& io) -> asio::awaitable<void> {
        GateNet net(io, GateLimits{}, "nobody");
        CO_REQUIRE(net.gate);
        for (std::uint64_t i = 1; i <= 2; ++i) {
            auto r = co_await net.exchange(socks_connect_name("web.test", 80));
            EXPECT_EQ(r.bytes, cat(kChosen, reply_bytes(3)));
            EXPECT_EQ(net.state().failed.load(), i);
            EXPECT_EQ(net.state().connections.load(), i);
        }
    });
}

// Idle clients beyond the cap are closed as they are accepted; served ones are not held up.
TEST(SocksGate, ClientsBeyondTheCapAreClosedAtAccept) {
    run_async([](asio::io_context& io) -> asio::awaitable<void> {
        GateNet net(io, GateLimits{.handshake = 10s, .clients = 2});
        CO_REQUIRE(net.gate);
        std::vector<std::unique_ptr<tcp::socket>> idle;
        for (int i = 0; i < 2; ++i) {
            idle.push_back(std::make_unique<tcp::socket>(io));
            co_await idle.back()->async_connect(net.at(), kTuple);
        }
        for (int i = 0; i < 100 && net.state().clients.load() != 2; ++i) co_await sleep_for(10ms);
        const Bytes greeting{5, 1, 0}, type2{5, 1, 0, 5, 1, 0, 2};
        auto r = co_await net.exchange(greeting, false, 2s);
        EXPECT_TRUE(r.closed);
        EXPECT_EQ(r.bytes, Bytes{});
        idle.clear();
        for (int i = 0; i < 200 && net.state().clients.load() != 0; ++i) co_await sleep_for(10ms);
        r = co_await net.exchange(type2, false, 2s);
        EXPECT_EQ(r.bytes, cat(kChosen, reply_bytes(8)));
    });
}

// Three thousand idle clients at the default cap: the cap's worth are held until their handshake
// limit and the rest are closed as they come; after that a client is served as before.
TEST(SocksGate, ThreeThousandIdleClientsAtTheDefaultCap) {
    constexpr std::size_t kIdle = 3000;
    const GateLimits limits{.handshake = 2s * p2p::testing::time_scale()};
    rlimit nofile{};
    ::getrlimit(RLIMIT_NOFILE, &nofile);
    const rlimit saved = nofile;
    const rlim_t needed = kIdle + limits.clients + 512;
    if (nofile.rlim_max < needed) GTEST_SKIP() << "needs " << needed << " descriptors";
    nofile.rlim_cur = std::max(nofile.rlim_cur, needed);
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &nofile), 0);
    run_async([&](asio::io_context& io) -> asio::awaitable<void> {
        GateNet net(io, limits);
        CO_REQUIRE(net.gate);
        std::vector<tcp::socket> idle;
        idle.reserve(kIdle);
        for (std::size_t i = 0; i < kIdle; ++i) {
            idle.emplace_back(io);
            auto [ec] = co_await idle.back().async_connect(net.at(), kTuple);
            CO_REQUIRE(!ec);
        }
        // A client closed by the gate reads its end; a held one has nothing to read.
        auto closed = [&] {
            std::vector<pollfd> fds;
            for (auto& s : idle) fds.push_back({s.native_handle(), POLLIN, 0});
            ::poll(fds.data(), fds.size(), 0);
            return std::ranges::count_if(fds, [](const pollfd& p) { return p.revents != 0; });
        };
        const auto beyond = static_cast<std::ptrdiff_t>(kIdle - limits.clients);
        for (int i = 0; i < 200 && closed() != beyond; ++i) co_await sleep_for(10ms);
        EXPECT_EQ(closed(), beyond);
        EXPECT_EQ(net.state().clients.load(), limits.clients);
        // The held ones go at their handshake limit.
        const auto until =
            std::chrono::steady_clock::now() + limits.handshake + 5s * p2p::testing::time_scale();
        while (net.state().clients.load() != 0 && std::chrono::steady_clock::now() < until)
            co_await sleep_for(10ms);
        EXPECT_EQ(closed(), static_cast<std::ptrdiff_t>(kIdle));
        CO_REQUIRE(net.state().clients.load() == 0);
        const Bytes down = pattern(2000, 5);
        TcpServer web(io, [&](tcp::socket s) -> asio::awaitable<void> {
            co_await asio::async_write(s, asio::buffer(down), kTuple);
        });
        auto r = co_await net.exchange(socks_connect_name("web.test", web.port()), true);
        EXPECT_EQ(r.bytes, cat(cat(kChosen, reply_bytes(0)), down));
    });
    ::setrlimit(RLIMIT_NOFILE, &saved);
}

// Answers by the host asked for: "nine" the status 9, "ends" nothing and finishes, any other
// nothing at all, noting whether the gate then resets the stream.
asio::awaitable<void> scripted_exit(std::shared_ptr<p2p::Endpoint> ep, std::shared_ptr<bool> reset) {
    auto in = co_await ep->accept();
    if (!in) co_return;
    for (;;) {
        auto s = co_await in->connection->accept_stream();
        if (!s) co_return;
        auto req = co_await exit_request_read(**s, 5s);
        if (!req) continue;
        if (req->host == "nine") {
            const std::uint8_t nine = 9;
            co_await (*s)->write(ByteView(&nine, 1));
            (void)(*s)->finish();
        } else if (req->host == "ends") {
            (void)(*s)->finish();
        } else {
            std::array<std::uint8_t, 1> b{};
            auto r = co_await (*s)->read(b);
            *reset = !r;
        }
    }
}

// An exit that answers with a status it has no name for, says nothing, or ends the stream.
TEST(SocksGate, WhatTheExitAnswers) {
    run_async([](asio::io_context& io) -> asio::awaitable<void> {
        GateNet net(io, GateLimits{.status = 300ms}, "b", false);
        CO_REQUIRE(net.gate);
        auto reset_seen = std::make_shared<bool>(false);
        asio::co_spawn(io, scripted_exit(net.exit_ep, reset_seen), asio::detached);
        struct Case {
            std::string host;
            std::uint8_t reply;
            std::uint64_t failed;
        };
        const std::vector<Case> cases{{"nine", 1, 1}, {"silent", 6, 1}, {"ends", 1, 1}};
        for (const Case& k : cases) {
            auto r = co_await net.exchange(socks_connect_name(k.host, 80));
            EXPECT_EQ(r.bytes, cat(kChosen, reply_bytes(k.reply))) << k.host;
            EXPECT_EQ(net.state().failed.load(), k.failed) << k.host;
        }
        for (int i = 0; i < 100 && !*reset_seen; ++i) co_await sleep_for(10ms);
        EXPECT_TRUE(*reset_seen) << "the stream of a status that came too late is reset";
    });
}

// Stopped, the gate frees its address at once: a new one binds it again.
TEST(SocksGate, StopFreesTheAddress) {
    run_async([](asio::io_context& io) -> asio::awaitable<void> {
        GateNet net(io, GateLimits{});
        CO_REQUIRE(net.gate);
        const auto at = net.gate->bound();
        net.gate->stop();
        auto again =
            socks_gate_start(SocksSettings{at, "b"}, net.gate_ep, [] { return control::Definition{}; });
        CO_REQUIRE_OK(again);
        auto taken =
            socks_gate_start(SocksSettings{at, "b"}, net.gate_ep, [] { return control::Definition{}; });
        EXPECT_FALSE(taken);
        (*again)->stop();
        co_return;
    });
}

}  // namespace
}  // namespace qv::streams::testing
