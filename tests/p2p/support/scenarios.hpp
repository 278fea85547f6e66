#pragma once
// Scenarios run both on loopback and between two network namespaces. Each takes a listener
// `a` (accepting the labels "test/1" and "test/2") and a dialler `b`, with the address where
// `b` reaches `a`.

#include <memory>
#include <random>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <gmock/gmock.h>

#include "p2p/endpoint.hpp"
#include "p2p/support/harness.hpp"

namespace qv::p2p::testing {

inline asio::awaitable<std::shared_ptr<Connection>> accept_one(Endpoint& a) {
    auto in = co_await a.accept();
    EXPECT_TRUE(in.has_value());
    co_return in ? in->connection : nullptr;
}

// Both sides learn each other's id; the label is the one asked for.
inline asio::awaitable<void> scenario_mutual_auth(Endpoint& a, Endpoint& b, NodeAddr to_a) {
    auto ex = co_await asio::this_coro::executor;
    std::shared_ptr<Connection> server;
    asio::co_spawn(
        ex, [&]() -> asio::awaitable<void> { server = co_await accept_one(a); }, asio::detached);
    auto c = co_await b.connect(to_a, label("test/2"));
    EXPECT_TRUE(c.has_value()) << (c ? "" : c.error().joined());
    if (!c) co_return;
    for (int i = 0; i < 100 && !server; ++i) co_await sleep_for(std::chrono::milliseconds(10));
    EXPECT_TRUE(server);
    if (!server) co_return;
    EXPECT_EQ((*c)->remote_id(), a.id());
    EXPECT_EQ(server->remote_id(), b.id());
    EXPECT_EQ((*c)->alpn(), label("test/2"));
    EXPECT_EQ(server->alpn(), label("test/2"));
    EXPECT_TRUE((*c)->dialled());
    EXPECT_FALSE(server->dialled());
}

// A listener that holds another key than the one dialled is refused by the dialler.
inline asio::awaitable<void> scenario_wrong_key(Endpoint& a, Endpoint& b, NodeAddr to_a) {
    to_a.id = key_from(99).public_key();
    auto c = co_await b.connect(to_a, label("test/1"), {}, {}, std::chrono::seconds(5));
    CO_REQUIRE(!(c.has_value()));
    EXPECT_THAT(c.error().joined(), ::testing::HasSubstr("the peer's key is not the node id dialled"));
    (void)a;
}

// The first label of the dialler's list that the listener accepts wins; none fails at once.
inline asio::awaitable<void> scenario_labels(Endpoint& a, Endpoint& b, NodeAddr to_a) {
    auto ex = co_await asio::this_coro::executor;
    std::vector<std::shared_ptr<Connection>> accepted;
    bool stop = false;
    asio::co_spawn(
        ex,
        [&]() -> asio::awaitable<void> {
            while (!stop) {
                auto in = co_await a.accept();
                if (!in) co_return;
                accepted.push_back(in->connection);
            }
        },
        asio::detached);
    std::vector<Bytes> extra1{label("test/1")};
    auto c1 = co_await b.connect(to_a, label("other/9"), extra1);
    EXPECT_TRUE(c1.has_value()) << (c1 ? "" : c1.error().joined());
    if (c1) {
        EXPECT_EQ((*c1)->alpn(), label("test/1"));
    }
    std::vector<Bytes> extra2{label("test/3")};
    auto c2 = co_await b.connect(to_a, label("unknown/1"), extra2);
    CO_REQUIRE(!(c2.has_value()));
    EXPECT_THAT(c2.error().joined(), ::testing::HasSubstr("accepts none of the protocol labels"));
    // A label that only extends an accepted one is a different label.
    auto c3 = co_await b.connect(to_a, label("test/1x"));
    EXPECT_FALSE(c3.has_value());
    for (int i = 0; i < 100 && accepted.empty(); ++i) co_await sleep_for(std::chrono::milliseconds(10));
    CO_REQUIRE((accepted.size()) == (1u));
    EXPECT_EQ(accepted[0]->alpn(), label("test/1"));
    stop = true;
}

// Datagrams of every size up to the maximum arrive intact; one byte more is refused.
inline asio::awaitable<void> scenario_datagrams(Endpoint& a, Endpoint& b, NodeAddr to_a) {
    auto ex = co_await asio::this_coro::executor;
    std::shared_ptr<Connection> server;
    asio::co_spawn(
        ex, [&]() -> asio::awaitable<void> { server = co_await accept_one(a); }, asio::detached);
    auto c = co_await b.connect(to_a, label("test/1"));
    CO_REQUIRE_OK(c);
    for (int i = 0; i < 100 && !server; ++i) co_await sleep_for(std::chrono::milliseconds(10));
    CO_REQUIRE(server);
    auto& conn = **c;
    EXPECT_GE(conn.max_datagram_size(), 1100u);
    EXPECT_LE(conn.max_datagram_size(), 1452u);
    std::mt19937 rng(7);
    auto exchange = [&](std::size_t n) -> asio::awaitable<void> {
        Bytes d(n);
        for (auto& x : d) x = static_cast<std::uint8_t>(rng());
        auto id = conn.send_datagram(d);
        CO_REQUIRE(id.has_value());
        auto got = co_await server->read_datagram();
        CO_REQUIRE(got.has_value());
        EXPECT_EQ(Bytes(got->view().begin(), got->view().end()), d) << "size " << n;
        // Exactly sized and the reader's alone, so it may be parsed and cut down in place.
        EXPECT_EQ(got->capacity(), n);
        EXPECT_TRUE(got->unique());
        auto fate = co_await conn.datagram_fate(*id);
        EXPECT_EQ(fate, DatagramFate::acked);
    };
    for (std::size_t n : {0, 1, 2, 100}) co_await exchange(n);
    // The limit grows when path-MTU discovery ends, which may happen at any point here: sizes at
    // the limit are read from it at the moment of sending.
    co_await exchange(conn.max_datagram_size() - 1);
    co_await exchange(conn.max_datagram_size());
    Bytes big(conn.max_datagram_size() + 1);
    auto r = conn.send_datagram(big);
    CO_REQUIRE(!(r.has_value()));
    EXPECT_EQ(r.error(), DatagramError::too_large);
    EXPECT_EQ(datagram_error_text(r.error()), "datagram too large");
    // The other way too.
    Bytes back{1, 2, 3};
    CO_REQUIRE(server->send_datagram(back).has_value());
    auto got = co_await conn.read_datagram();
    CO_REQUIRE(got.has_value());
    EXPECT_EQ(Bytes(got->view().begin(), got->view().end()), back);
}

// Bursts of datagrams of random sizes: packets of mixed sizes go out together, and they
// arrive (nearly all: datagrams may be lost, but not most of them).
inline asio::awaitable<void> scenario_mixed_sizes(Endpoint& a, Endpoint& b, NodeAddr to_a) {
    auto ex = co_await asio::this_coro::executor;
    std::shared_ptr<Connection> server;
    asio::co_spawn(
        ex, [&]() -> asio::awaitable<void> { server = co_await accept_one(a); }, asio::detached);
    auto c = co_await b.connect(to_a, label("test/1"));
    CO_REQUIRE_OK(c);
    for (int i = 0; i < 100 && !server; ++i) co_await sleep_for(std::chrono::milliseconds(10));
    CO_REQUIRE(server);
    auto& conn = **c;
    std::size_t received = 0;
    bool reading = true;
    asio::co_spawn(
        ex,
        [&, server]() -> asio::awaitable<void> {
            while (reading) {
                auto d = co_await server->read_datagram();
                if (!d) co_return;
                ++received;
            }
        },
        asio::detached);
    std::mt19937 rng(23);
    constexpr int kBursts = 100, kBurst = 64;
    for (int burst = 0; burst < kBursts; ++burst) {
        for (int i = 0; i < kBurst; ++i) {
            Bytes d(1 + rng() % conn.max_datagram_size(), static_cast<std::uint8_t>(i));
            auto id = conn.send_datagram(d);
            CO_REQUIRE(id.has_value());
        }
        for (int i = 0; i < 500 && conn.queued_datagrams() > 0; ++i)
            co_await sleep_for(std::chrono::milliseconds(1));
    }
    const std::size_t total = kBursts * kBurst;
    for (int i = 0; i < 500 && received < total; ++i) co_await sleep_for(std::chrono::milliseconds(2));
    EXPECT_GE(received, total * 9 / 10) << "of " << total;
    EXPECT_FALSE(conn.close_reason().has_value());
    reading = false;
    conn.close(0, "");
}

// A large transfer each way on one stream, with half-close, checked byte for byte.
inline asio::awaitable<void> scenario_stream(Endpoint& a, Endpoint& b, NodeAddr to_a, std::size_t size) {
    auto ex = co_await asio::this_coro::executor;
    Bytes data(size);
    std::mt19937 rng(11);
    for (auto& x : data) x = static_cast<std::uint8_t>(rng());
    bool server_done = false;
    // Shared: the server's frame may outlive this one when a hang ends the run.
    auto server_ended = std::make_shared<bool>(false);
    asio::co_spawn(
        ex,
        [&, server_ended]() -> asio::awaitable<void> {
            // However the server side ends, the dialler stops waiting for it.
            struct Ended {
                std::shared_ptr<bool> flag;
                ~Ended() { *flag = true; }
            } ended{server_ended};
            auto conn = co_await accept_one(a);
            if (!conn) co_return;
            auto s = co_await conn->accept_stream();
            EXPECT_TRUE(s.has_value());
            if (!s) co_return;
            auto all = co_await (*s)->read_to_end(size + 1);
            EXPECT_TRUE(all.has_value());
            if (!all) co_return;
            EXPECT_EQ(all->size(), data.size());
            EXPECT_TRUE(*all == data);
            // Echo it back reversed, then end.
            Bytes rev(all->rbegin(), all->rend());
            auto w = co_await (*s)->write(rev);
            EXPECT_TRUE(w.has_value());
            EXPECT_TRUE((*s)->finish().has_value());
            co_await conn->closed();
            server_done = true;
        },
        asio::detached);
    auto c = co_await b.connect(to_a, label("test/1"));
    CO_REQUIRE_OK(c);
    auto s = co_await (*c)->open_stream();
    CO_REQUIRE(s.has_value());
    auto w = co_await (*s)->write(data);
    CO_REQUIRE_OK(w);
    CO_REQUIRE((*s)->finish().has_value());
    auto back = co_await (*s)->read_to_end(size + 1);
    CO_REQUIRE_OK(back);
    Bytes expect(data.rbegin(), data.rend());
    EXPECT_EQ(back->size(), expect.size());
    EXPECT_TRUE(*back == expect);
    (*c)->close(0, "done");
    // No deadline of its own: a server that never ends is a hang, which the harness reports.
    while (!*server_ended) co_await sleep_for(std::chrono::milliseconds(10));
    EXPECT_TRUE(server_done);
}

// Close codes and reasons reach the other side; both sides keep the reason once closed.
inline asio::awaitable<void> scenario_close(Endpoint& a, Endpoint& b, NodeAddr to_a) {
    auto ex = co_await asio::this_coro::executor;
    std::shared_ptr<Connection> server;
    asio::co_spawn(
        ex, [&]() -> asio::awaitable<void> { server = co_await accept_one(a); }, asio::detached);
    auto c = co_await b.connect(to_a, label("test/1"));
    CO_REQUIRE_OK(c);
    for (int i = 0; i < 100 && !server; ++i) co_await sleep_for(std::chrono::milliseconds(10));
    CO_REQUIRE(server);
    EXPECT_FALSE((*c)->close_reason().has_value());
    server->close(7, "going away");
    auto why = co_await (*c)->closed();
    EXPECT_EQ(why.kind, CloseReason::Kind::application);
    EXPECT_TRUE(why.by_peer);
    EXPECT_EQ(why.code, 7u);
    EXPECT_EQ(why.reason, "going away");
    auto mine = server->close_reason();
    CO_REQUIRE(mine.has_value());
    EXPECT_FALSE(mine->by_peer);
    EXPECT_EQ(mine->code, 7u);
    // After the close nothing more goes out.
    EXPECT_EQ((*c)->send_datagram(Bytes{1}).error(), DatagramError::connection_lost);
    auto rd = co_await (*c)->read_datagram();
    EXPECT_FALSE(rd.has_value());
}

// The selected path names the listener's address and has a round-trip time.
inline asio::awaitable<void> scenario_path(Endpoint& a, Endpoint& b, NodeAddr to_a) {
    auto ex = co_await asio::this_coro::executor;
    std::shared_ptr<Connection> server;
    asio::co_spawn(
        ex, [&]() -> asio::awaitable<void> { server = co_await accept_one(a); }, asio::detached);
    auto c = co_await b.connect(to_a, label("test/1"));
    CO_REQUIRE_OK(c);
    auto p = (*c)->path();
    CO_REQUIRE(p.has_value());
    EXPECT_EQ(p->remote, to_a.direct.front());
    EXPECT_GT(p->rtt.count(), 0);
    EXPECT_GT(p->stats.cwnd, 0u);
    EXPECT_GE(p->stats.mtu, 1200u);
    EXPECT_GT(p->stats.sent_packets, 0u);
    // The first path event is the current path.
    auto ev = co_await (*c)->path_event(0);
    CO_REQUIRE(ev.has_value());
    EXPECT_EQ(ev->remote, p->remote);
    (*c)->close(0, "");
    auto end = co_await (*c)->path_event(ev->generation);
    EXPECT_FALSE(end.has_value());
}

}  // namespace qv::p2p::testing
