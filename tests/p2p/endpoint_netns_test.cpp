// Two endpoints in two network namespaces joined by a veth pair (root).

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "p2p/detail/impl.hpp"
#include "p2p/support/blackout.hpp"
#include "p2p/support/harness.hpp"
#include "p2p/support/netns.hpp"
#include "p2p/support/scenarios.hpp"

namespace qv::p2p::testing {
namespace {

const std::vector<std::string> kLabels{"test/1", "test/2"};

std::shared_ptr<Endpoint> endpoint_in(asio::io_context& io, const std::string& ns, const std::string& ip,
                                      std::uint8_t key, std::shared_ptr<AdmissionHooks> hooks = {}) {
    NetnsPair::Inside inside(ns);
    EndpointConfig cfg{key_from(key), {}, 0, std::nullopt, {}, {}, std::move(hooks)};
    cfg.bind.emplace_back(asio::ip::make_address(ip), 0);
    for (auto& a : kLabels) cfg.alpns.push_back(label(a));
    auto ep = Endpoint::bind(io.get_executor(), std::move(cfg));
    EXPECT_TRUE(ep.has_value()) << (ep ? "" : ep.error().joined());
    return ep ? *ep : nullptr;
}

template <class F>
void across(F scenario, bool v6 = false, int mtu = 0) {
    QV_NETNS_PAIR(pair, mtu);
    run_async([&](asio::io_context& io) -> asio::awaitable<void> {
        auto a = endpoint_in(io, pair.a, v6 ? pair.addr6('a') : pair.addr4('a'), 1);
        auto b = endpoint_in(io, pair.b, v6 ? pair.addr6('b') : pair.addr4('b'), 2);
        CO_REQUIRE(a && b);
        co_await scenario(*a, *b, addr_of(*a));
        a->close();
        b->close();
    });
}

TEST(EndpointNetns, MutualAuthentication) { across(scenario_mutual_auth); }
TEST(EndpointNetns, MutualAuthenticationOverIpv6) { across(scenario_mutual_auth, true); }
TEST(EndpointNetns, DiallerRefusesAWrongKey) { across(scenario_wrong_key); }
TEST(EndpointNetns, LabelDispatch) { across(scenario_labels); }
TEST(EndpointNetns, DatagramsUpToTheMaximum) { across(scenario_datagrams); }
TEST(EndpointNetns, DatagramsOfMixedSizes) { across(scenario_mixed_sizes); }
TEST(EndpointNetns, CloseCodeAndReason) { across(scenario_close); }
TEST(EndpointNetns, PathAndRtt) { across(scenario_path); }
TEST(EndpointNetns, LargeStreamBothWays) {
    across([](Endpoint& a, Endpoint& b, NodeAddr to) { return scenario_stream(a, b, to, 24u << 20); });
}

// On links under 1500 bytes the path MTU found is never more than the link carries, and
// datagrams of the largest size the connection offers get through, both ways of counting
// headers (IPv4 28 bytes, IPv6 48).
TEST(EndpointNetns, PathMtuOnSmallLinks) {
    struct Case {
        int mtu;
        bool v6;
    };
    const Case cases[] = {{1280, false}, {1420, false}, {1280, true}, {1420, true}};
    for (const auto& k : cases) {
        SCOPED_TRACE(::testing::Message() << "MTU " << k.mtu << (k.v6 ? " IPv6" : " IPv4"));
        const std::size_t payload = static_cast<std::size_t>(k.mtu) - (k.v6 ? 48 : 28);
        across(
            [payload](Endpoint& a, Endpoint& b, NodeAddr to_a) -> asio::awaitable<void> {
                auto ex = co_await asio::this_coro::executor;
                std::shared_ptr<Connection> server;
                asio::co_spawn(
                    ex, [&]() -> asio::awaitable<void> { server = co_await accept_one(a); }, asio::detached);
                auto c = co_await b.connect(to_a, label("test/1"));
                CO_REQUIRE_OK(c);
                for (int i = 0; i < 100 && !server; ++i) co_await sleep_for(std::chrono::milliseconds(10));
                CO_REQUIRE(server);
                auto& conn = **c;
                // Long enough for path-MTU discovery to probe every size it tries.
                for (int i = 0; i < 300; ++i) {
                    auto p = conn.path();
                    CO_REQUIRE(p.has_value());
                    EXPECT_LE(p->stats.mtu, payload) << "after " << i << " datagrams";
                    if (p->stats.mtu > payload) co_return;
                    Bytes d(conn.max_datagram_size(), static_cast<std::uint8_t>(i));
                    auto id = conn.send_datagram(d);
                    CO_REQUIRE(id.has_value());
                    // Several in a row, so that trains form.
                    for (int j = 0; j < 8; ++j) CO_REQUIRE(conn.send_datagram(d).has_value());
                    auto got = co_await server->read_datagram();
                    CO_REQUIRE(got.has_value());
                    auto fate = co_await conn.datagram_fate(*id);
                    EXPECT_EQ(fate, DatagramFate::acked) << "datagram of " << d.size() << " bytes";
                }
                EXPECT_FALSE(conn.close_reason().has_value());
            },
            k.v6, k.mtu);
    }
}

// A train whose segments the link cannot carry (the path shrank under it): the packets that
// fit still go, one by one, and trains that fit keep going as trains.
TEST(EndpointNetns, ATrainTooBigForTheLinkIsSplit) {
    QV_NETNS_PAIR(pair, 1280);
    asio::io_context io;
    std::unique_ptr<detail::UdpSocket> tx;
    std::optional<asio::ip::udp::socket> rx;
    {
        NetnsPair::Inside in(pair.a);
        rx.emplace(io, SocketAddr(asio::ip::make_address(pair.addr4('a')), 0));
    }
    {
        NetnsPair::Inside in(pair.b);
        auto s = detail::UdpSocket::open(io.get_executor(),
                                         SocketAddr(asio::ip::make_address(pair.addr4('b')), 0), {});
        ASSERT_TRUE(s.has_value()) << s.error().joined();
        tx = std::move(*s);
    }
    rx->non_blocking(true);
    sockaddr_storage to{};
    socklen_t tolen = detail::to_sockaddr(rx->local_endpoint(), to);
    auto send = [&](std::vector<std::size_t> sizes, std::size_t segment) {
        Bytes buf;
        for (auto n : sizes) buf.insert(buf.end(), n, static_cast<std::uint8_t>(n & 0xff));
        tx->send(reinterpret_cast<const sockaddr*>(&to), tolen, buf.data(), buf.size(), segment);
    };
    auto received = [&] {
        std::vector<std::size_t> got;
        std::array<std::uint8_t, 65536> b;
        for (int i = 0; i < 200; ++i) {
            asio::error_code ec;
            std::size_t n = rx->receive(asio::buffer(b), 0, ec);
            if (ec == asio::error::would_block) {
                if (!got.empty() && i > 20) break;
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
                continue;
            }
            if (ec) break;
            got.push_back(n);
        }
        return got;
    };
    send({1300, 1300, 200}, 1300);  // a UDP payload of 1300 does not fit 1280
    EXPECT_EQ(received(), (std::vector<std::size_t>{200}));
    send({1000, 1000, 500}, 1000);
    EXPECT_EQ(received(), (std::vector<std::size_t>{1000, 1000, 500}));
}

// The link goes dark for 2 s while datagrams flow one way: a whole window of them is lost.
// Once it is back, datagrams flow again on the same connection.
TEST(EndpointNetns, DatagramsFlowAgainAfterABlackout) {
    QV_NETNS_PAIR(pair);
    run_async([&](asio::io_context& io) -> asio::awaitable<void> {
        auto a = endpoint_in(io, pair.a, pair.addr4('a'), 1);
        auto b = endpoint_in(io, pair.b, pair.addr4('b'), 2);
        CO_REQUIRE(a && b);
        auto ex = co_await asio::this_coro::executor;
        std::shared_ptr<Connection> server;
        asio::co_spawn(
            ex, [&]() -> asio::awaitable<void> { server = co_await accept_one(*a); }, asio::detached);
        auto c = co_await b->connect(addr_of(*a), label("test/1"));
        CO_REQUIRE_OK(c);
        for (int i = 0; i < 100 && !server; ++i) co_await sleep_for(std::chrono::milliseconds(10));
        CO_REQUIRE(server);
        std::size_t received = 0;
        bool stop = false;
        asio::co_spawn(
            ex,
            [&, server]() -> asio::awaitable<void> {
                while (!stop) {
                    auto d = co_await server->read_datagram();
                    if (!d) co_return;
                    ++received;
                }
            },
            asio::detached);
        asio::co_spawn(
            ex,
            [&, conn = *c]() -> asio::awaitable<void> {
                Bytes d(1000, 7);
                while (!stop) {
                    for (int i = 0; i < 50; ++i)
                        if (!conn->send_datagram(d)) co_return;
                    co_await sleep_for(std::chrono::milliseconds(1));
                }
            },
            asio::detached);
        for (int i = 0; i < 500 && received < 1000; ++i) co_await sleep_for(std::chrono::milliseconds(2));
        CO_REQUIRE(received >= 1000);
        {
            Blackout dark(pair.b);
            CO_REQUIRE(dark.ok());
            co_await sleep_for(std::chrono::seconds(2));
        }
        const std::size_t before = received;
        const auto back = std::chrono::steady_clock::now();
        for (int i = 0; i < 800 && received < before + 1000; ++i)
            co_await sleep_for(std::chrono::milliseconds(10));
        EXPECT_GE(received, before + 1000) << "datagrams did not flow again";
        std::printf("datagrams flowed again %lld ms after the link came back\n",
                    static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                               std::chrono::steady_clock::now() - back)
                                               .count()));
        EXPECT_FALSE((*c)->close_reason().has_value());
        stop = true;
        a->close();
        b->close();
    });
}

// Datagrams sent into a dark link, with nothing after them: once the link is back they are
// found lost, on a live connection. Every packet of them is lost, and so is what the probe
// timeout sends while the link is dark.
TEST(EndpointNetns, DatagramsLostInTheDarkAreFoundLost) {
    for (int burst : {1, 2, 20}) {  // all within the first congestion window
        SCOPED_TRACE(fmt::format("{} datagrams", burst));
        QV_NETNS_PAIR(pair);
        run_async([&](asio::io_context& io) -> asio::awaitable<void> {
            auto a = endpoint_in(io, pair.a, pair.addr4('a'), 1);
            auto b = endpoint_in(io, pair.b, pair.addr4('b'), 2);
            CO_REQUIRE(a && b);
            auto ex = co_await asio::this_coro::executor;
            std::shared_ptr<Connection> server;
            asio::co_spawn(
                ex, [&]() -> asio::awaitable<void> { server = co_await accept_one(*a); }, asio::detached);
            auto c = co_await b->connect(addr_of(*a), label("test/1"));
            CO_REQUIRE_OK(c);
            for (int i = 0; i < 100 && !server; ++i) co_await sleep_for(std::chrono::milliseconds(10));
            CO_REQUIRE(server);
            // One acknowledged first, so that the connection has an RTT and an idle path.
            auto first = (*c)->send_datagram(Bytes(500, 1));
            CO_REQUIRE(first.has_value());
            CO_REQUIRE((co_await (*c)->datagram_fate(*first)) == DatagramFate::acked);
            std::uint64_t last = 0;
            {
                Blackout dark(pair.b);
                CO_REQUIRE(dark.ok());
                for (int i = 0; i < burst; ++i) {
                    auto id = (*c)->send_datagram(Bytes(500, 2));
                    CO_REQUIRE(id.has_value());
                    last = *id;
                }
                co_await sleep_for(std::chrono::milliseconds(300));
            }
            EXPECT_EQ(co_await (*c)->datagram_fate(last), DatagramFate::lost);
            EXPECT_FALSE((*c)->close_reason().has_value());
            a->close();
            b->close();
        });
    }
}

// Whole windows of datagrams lost, again and again, one way or both: after each blackout the
// datagrams flow again, and the last one sent in the dark has its fate on a live connection.
TEST(EndpointNetns, DatagramsSurviveRepeatedBlackouts) {
    for (bool both_ways : {false, true}) {
        SCOPED_TRACE(both_ways ? "both ways" : "one way");
        QV_NETNS_PAIR(pair);
        run_async(
            [&](asio::io_context& io) -> asio::awaitable<void> {
                auto a = endpoint_in(io, pair.a, pair.addr4('a'), 1);
                auto b = endpoint_in(io, pair.b, pair.addr4('b'), 2);
                CO_REQUIRE(a && b);
                auto ex = co_await asio::this_coro::executor;
                std::shared_ptr<Connection> server;
                asio::co_spawn(
                    ex, [&]() -> asio::awaitable<void> { server = co_await accept_one(*a); }, asio::detached);
                auto c = co_await b->connect(addr_of(*a), label("test/1"));
                CO_REQUIRE_OK(c);
                for (int i = 0; i < 100 && !server; ++i) co_await sleep_for(std::chrono::milliseconds(10));
                CO_REQUIRE(server);
                bool stop = false;
                std::size_t received = 0;
                std::uint64_t last_sent = 0;
                auto reader = [&](std::shared_ptr<Connection> conn,
                                  std::size_t* count) -> asio::awaitable<void> {
                    while (!stop) {
                        auto d = co_await conn->read_datagram();
                        if (!d) co_return;
                        if (count) ++*count;
                    }
                };
                auto sender = [&](std::shared_ptr<Connection> conn,
                                  std::uint64_t* last) -> asio::awaitable<void> {
                    Bytes d(1000, 7);
                    while (!stop) {
                        for (int i = 0; i < 50; ++i) {
                            auto id = conn->send_datagram(d);
                            if (!id) co_return;
                            if (last) *last = *id;
                        }
                        co_await sleep_for(std::chrono::milliseconds(1));
                    }
                };
                asio::co_spawn(ex, reader(server, &received), asio::detached);
                asio::co_spawn(ex, sender(*c, &last_sent), asio::detached);
                if (both_ways) {
                    asio::co_spawn(ex, reader(*c, nullptr), asio::detached);
                    asio::co_spawn(ex, sender(server, nullptr), asio::detached);
                }
                for (int round = 0; round < 5; ++round) {
                    SCOPED_TRACE(fmt::format("blackout {}", round + 1));
                    const std::size_t flowing = received;
                    for (int i = 0; i < 500 && received < flowing + 500; ++i)
                        co_await sleep_for(std::chrono::milliseconds(2));
                    CO_REQUIRE(received >= flowing + 500);
                    std::uint64_t in_the_dark = 0;
                    {
                        Blackout dark(pair.b);
                        CO_REQUIRE(dark.ok());
                        co_await sleep_for(std::chrono::milliseconds(400));
                        in_the_dark = last_sent;
                    }
                    const std::size_t before = received;
                    for (int i = 0; i < 800 && received < before + 500; ++i)
                        co_await sleep_for(std::chrono::milliseconds(10));
                    CO_REQUIRE(received >= before + 500);
                    const auto fate = co_await (*c)->datagram_fate(in_the_dark);
                    CO_REQUIRE(fate != DatagramFate::connection_lost);
                }
                EXPECT_FALSE((*c)->close_reason().has_value());
                stop = true;
                a->close();
                b->close();
            },
            std::chrono::seconds(60));
    }
}

// Packets lost on the path are counted, whether they carried datagrams or stream data.
TEST(EndpointNetns, LostPacketsAreCounted) {
    for (bool stream : {false, true}) {
        SCOPED_TRACE(stream ? "stream data" : "datagrams");
        QV_NETNS_PAIR(pair);
        run_async([&](asio::io_context& io) -> asio::awaitable<void> {
            auto a = endpoint_in(io, pair.a, pair.addr4('a'), 1);
            auto b = endpoint_in(io, pair.b, pair.addr4('b'), 2);
            CO_REQUIRE(a && b);
            auto ex = co_await asio::this_coro::executor;
            std::shared_ptr<Connection> server;
            asio::co_spawn(
                ex,
                [&]() -> asio::awaitable<void> {
                    server = co_await accept_one(*a);
                    if (!server) co_return;
                    auto s = co_await server->accept_stream();
                    if (s) (void)co_await (*s)->read_to_end(8u << 20);
                },
                asio::detached);
            auto c = co_await b->connect(addr_of(*a), label("test/1"));
            CO_REQUIRE_OK(c);
            // Packets from b are dropped on their way into a, one by one: b's link cuts its
            // trains into single packets, so that the rule counts what the endpoint counts.
            CO_REQUIRE(std::system(
                           fmt::format("ip -n {} link set {} gso_max_segs 1", pair.b, pair.vb).c_str()) == 0);
            Blackout lossy(pair.a, 10, true);
            CO_REQUIRE(lossy.ok());
            // The count only grows, sampled while the data flows and until nothing is in flight.
            std::uint64_t lost = 0;
            bool shrank = false;
            auto sample = [&] {
                if (auto q = (*c)->path()) {
                    shrank = shrank || q->stats.lost_packets < lost;
                    lost = q->stats.lost_packets;
                }
            };
            if (stream) {
                auto s = co_await (*c)->open_stream();
                CO_REQUIRE_OK(s);
                CO_REQUIRE((co_await (*s)->write(Bytes(2u << 20, 9))).has_value());
                CO_REQUIRE((*s)->finish().has_value());
                auto si = detail::stream_impl_of(**s);
                for (int i = 0; i < 2000 && si->send.held() > 0; ++i) {
                    sample();
                    co_await sleep_for(std::chrono::milliseconds(5));
                }
                CO_REQUIRE(si->send.held() == 0);
            } else {
                std::uint64_t last = 0;
                for (int i = 0; i < 2000; ++i) {
                    auto id = (*c)->send_datagram(Bytes(500, 1));
                    CO_REQUIRE(id.has_value());
                    last = *id;
                    if (i % 50 == 49) {
                        sample();
                        co_await sleep_for(std::chrono::milliseconds(1));
                    }
                }
                // Acknowledged or declared lost, on a live connection: a tail of datagrams lost
                // with nothing after them must still be found lost, not left to the idle timeout.
                const auto fate = co_await (*c)->datagram_fate(last);
                EXPECT_NE(fate, DatagramFate::connection_lost) << "the last datagram's fate never came";
            }
            auto impl = detail::conn_impl_of(**c);
            auto in_flight = [&] {
                ngtcp2_conn_stat st;
                ngtcp2_conn_get_conn_stat(impl->conn, &st);
                return st.bytes_in_flight;
            };
            // A lost path-MTU probe with nothing after it stays in flight: the wait is bounded.
            CO_REQUIRE(impl->conn);
            for (int i = 0; i < 400 && in_flight() > 0; ++i) {
                sample();
                co_await sleep_for(std::chrono::milliseconds(5));
            }
            sample();
            EXPECT_FALSE(shrank) << "the lost-packet count went down";
            // Nearly every packet the rule dropped carried something to acknowledge and is found
            // lost once. The count may miss a dropped acknowledgement, or a packet whose frames
            // went into a probe before it was found lost, and may take a late packet for lost.
            const std::uint64_t dropped = lossy.dropped();
            auto p = (*c)->path();
            CO_REQUIRE(p.has_value());
            std::printf("lost %llu, dropped %llu, sent %llu\n", static_cast<unsigned long long>(lost),
                        static_cast<unsigned long long>(dropped),
                        static_cast<unsigned long long>(p->stats.sent_packets));
            EXPECT_GT(dropped, 50u);
            EXPECT_LE(std::max(lost, dropped) - std::min(lost, dropped), dropped / 10 + 2);
            EXPECT_LT(lost, p->stats.sent_packets);
            a->close();
            b->close();
        });
    }
}

struct RefuseAll : AdmissionHooks {
    std::optional<Refusal> after_handshake(const HandshakeInfo&,
                                           const std::shared_ptr<Connection>&) override {
        return Refusal{1, "not a member"};
    }
};

TEST(EndpointNetns, AdmissionRefusalReasonReachesTheDialler) {
    QV_NETNS_PAIR(pair);
    run_async([&](asio::io_context& io) -> asio::awaitable<void> {
        auto a = endpoint_in(io, pair.a, pair.addr4('a'), 1, std::make_shared<RefuseAll>());
        auto b = endpoint_in(io, pair.b, pair.addr4('b'), 2);
        CO_REQUIRE(a && b);
        auto c = co_await b->connect(addr_of(*a), label("test/1"));
        CO_REQUIRE(!c.has_value());
        EXPECT_THAT(c.error().joined(), ::testing::HasSubstr("closed by the peer: not a member (code 1)"));
        a->close();
        b->close();
    });
}

// Sockets carry the configured mark (which needs the privileges these tests have).
TEST(EndpointNetns, SocketMark) {
    QV_NETNS_PAIR(pair);
    run_async([&](asio::io_context& io) -> asio::awaitable<void> {
        auto a = endpoint_in(io, pair.a, pair.addr4('a'), 1);
        std::shared_ptr<Endpoint> b;
        {
            NetnsPair::Inside inside(pair.b);
            EndpointConfig cfg{key_from(2), {}, 0, 0x2a, {}, {}, {}};
            cfg.bind.emplace_back(asio::ip::make_address(pair.addr4('b')), 0);
            auto ep = Endpoint::bind(io.get_executor(), std::move(cfg));
            CO_REQUIRE_OK(ep);
            b = *ep;
        }
        CO_REQUIRE(a && b);
        co_await scenario_mutual_auth(*a, *b, addr_of(*a));
        a->close();
        b->close();
    });
}

}  // namespace
}  // namespace qv::p2p::testing
