// The listener under hostile or careless dialling: forged and flooded first packets, dials
// without a label, connections that die in the accept queue. Loopback only.

#include <netinet/in.h>
#include <sys/socket.h>

#include <cstring>
#include <map>
#include <random>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/support/manual_clock.hpp"
#include "p2p/support/hostile.hpp"
#include "p2p/support/scenarios.hpp"

namespace qv::p2p::testing {
namespace {

const std::vector<std::string> kLabels{"test/1", "test/2"};

// A genuine first packet passes the protection check; any damage fails it.
TEST(FirstPacket, ProtectionCheck) {
    run_async([](asio::io_context& io) -> asio::awaitable<void> {
        auto b = loopback_impl(io, 2, kLabels);
        CO_REQUIRE(b);
        asio::ip::udp::socket relay(io, SocketAddr(asio::ip::address_v4::loopback(), 0));
        auto got = co_await genuine_first_packets(b, key_from(1).public_key(), relay, 1);
        CO_REQUIRE(got.size() == 1u);
        const Bytes genuine = got[0];
        struct Case {
            const char* what;
            std::function<void(Bytes&)> change;
            bool ok;
        };
        const Case cases[] = {
            {"as sent", [](Bytes&) {}, true},
            {"a payload byte flipped", [](Bytes& p) { p[p.size() / 2] ^= 1; }, false},
            {"the last byte of the tag flipped", [](Bytes& p) { p.back() ^= 0x80; }, false},
            {"a byte of the destination id flipped", [](Bytes& p) { p[6] ^= 1; }, false},
            {"the reserved flag bits changed", [](Bytes& p) { p[0] ^= 0x0c; }, false},
            {"cut to 100 bytes", [](Bytes& p) { p.resize(100); }, false},
            {"cut after the version", [](Bytes& p) { p.resize(5); }, false},
            {"version 2",
             [](Bytes& p) {
                 p[1] = 0x6b;
                 p[2] = 0x33;
                 p[3] = 0x43;
                 p[4] = 0xcf;
             },
             false},
        };
        std::vector<std::uint8_t> scratch;
        for (const auto& k : cases) {
            Bytes p = genuine;
            k.change(p);
            ngtcp2_pkt_hd hd;
            bool accepted = ngtcp2_accept(&hd, p.data(), p.size()) == 0;
            bool ok = accepted && detail::first_packet_protection_ok(p.data(), p.size(), hd, scratch);
            EXPECT_EQ(ok, k.ok) << k.what;
        }
        Endpoint(b).close();
    });
}

// Every byte of a first packet is covered by its protection, and no cut reads past the data:
// each truncation and each single-bit change of a genuine packet fails the check.
TEST(FirstPacket, EveryCutAndEveryFlippedBitFails) {
    run_async([](asio::io_context& io) -> asio::awaitable<void> {
        auto b = loopback_impl(io, 2, kLabels);
        CO_REQUIRE(b);
        asio::ip::udp::socket relay(io, SocketAddr(asio::ip::address_v4::loopback(), 0));
        auto got = co_await genuine_first_packets(b, key_from(1).public_key(), relay, 1);
        CO_REQUIRE(got.size() == 1u);
        const Bytes& genuine = got[0];
        std::vector<std::uint8_t> scratch;
        auto passes = [&](const Bytes& p) {
            // A copy of exactly the packet's size, so that a read past it is caught by sanitizers.
            auto exact = std::make_unique<std::uint8_t[]>(std::max<std::size_t>(p.size(), 1));
            if (!p.empty()) std::memcpy(exact.get(), p.data(), p.size());
            ngtcp2_pkt_hd hd;
            return ngtcp2_accept(&hd, exact.get(), p.size()) == 0 &&
                   detail::first_packet_protection_ok(exact.get(), p.size(), hd, scratch);
        };
        CO_REQUIRE(passes(genuine));
        for (std::size_t len = 0; len < genuine.size(); ++len) {
            Bytes cut(genuine.begin(), genuine.begin() + static_cast<std::ptrdiff_t>(len));
            EXPECT_FALSE(passes(cut)) << "cut to " << len << " bytes";
        }
        std::mt19937 rng(21);
        for (std::size_t at = 0; at < genuine.size(); ++at) {
            Bytes p = genuine;
            p[at] ^= static_cast<std::uint8_t>(1u << (rng() % 8));
            EXPECT_FALSE(passes(p)) << "a bit of byte " << at << " changed";
        }
        Endpoint(b).close();
    });
}

// A listener (key 1, its internals at hand for settings made before it serves), a dialler
// (key 2), and genuine first packets of dials from a third endpoint (key 3), captured for replay.
struct FloodedListener {
    std::shared_ptr<detail::EndpointImpl> a_impl, flooder;
    std::shared_ptr<Endpoint> b;
    std::shared_ptr<Endpoint> a;  // made by serve()

    void serve() { a = std::make_shared<Endpoint>(a_impl); }
    asio::awaitable<std::vector<Bytes>> first_packets(asio::io_context& io, std::size_t n) {
        asio::ip::udp::socket relay(io, SocketAddr(asio::ip::address_v4::loopback(), 0));
        co_return co_await genuine_first_packets(flooder, a->id(), relay, n);
    }
    void close() {
        a->close();
        b->close();
        Endpoint(flooder).close();
    }
};

FloodedListener flooded_listener(asio::io_context& io) {
    return {loopback_impl(io, 1, kLabels),
            loopback_impl(io, 3, kLabels),
            loopback_endpoint(io, 2, kLabels),
            {}};
}

// Forged first packets (a valid header, a payload that does not decrypt) build no connection:
// each is counted as dropped and the listener still serves a real dial.
TEST(FirstPacket, ForgedOnesBuildNothing) {
    run_async([](asio::io_context& io) -> asio::awaitable<void> {
        auto f = flooded_listener(io);
        CO_REQUIRE(f.a_impl && f.flooder && f.b);
        f.serve();
        auto& a = f.a;
        auto got = co_await f.first_packets(io, 1);
        CO_REQUIRE(got.size() == 1u);
        asio::ip::udp::socket spoof(io, SocketAddr(asio::ip::address_v4::loopback(), 0));
        std::mt19937 rng(9);
        constexpr int kForged = 200;
        for (int i = 0; i < kForged; ++i) {
            Bytes p = got[0];
            for (std::size_t j = 6; j < 6 + 8; ++j) p[j] = static_cast<std::uint8_t>(rng());  // a new id
            co_await spoof.async_send_to(asio::buffer(p), a->bound_sockets().front(), asio::use_awaitable);
        }
        // The dial's packets queue behind the forged ones on the listener's socket.
        co_await scenario_mutual_auth(*a, *f.b, addr_of(*a));
        EXPECT_GE(a->dropped_packets(), std::uint64_t{kForged});
        f.close();
    });
}

// A dialler whose hello carries no ALPN extension selects no label: the listener refuses it
// in the handshake (no_application_protocol) and accepts nothing.
TEST(Listener, RefusesADialWithoutLabels) {
    run_async([](asio::io_context& io) -> asio::awaitable<void> {
        auto a_impl = loopback_impl(io, 1, kLabels);
        auto b_impl = loopback_impl(io, 2, kLabels);
        CO_REQUIRE(a_impl && b_impl);
        auto a = std::make_shared<Endpoint>(a_impl);
        auto c = raw_dial(b_impl, a->id(), a->bound_sockets().front(), {});
        CO_REQUIRE(c);
        while (c->state == detail::ConnImpl::State::handshaking) co_await c->sig.wait();
        EXPECT_NE(c->state, detail::ConnImpl::State::up);
        CO_REQUIRE(c->reason.has_value());
        EXPECT_EQ(c->reason->kind, CloseReason::Kind::transport);
        EXPECT_EQ(c->reason->code, 0x178u);  // the TLS alert no_application_protocol
        EXPECT_TRUE(a_impl->accepted.empty());
        a->close();
        Endpoint(b_impl).close();
    });
}

// After Endpoint::close a connection says that its endpoint closed; the peer reads an
// application close with the endpoint's reason.
TEST(Listener, CloseReasonAfterEndpointClose) {
    run_async([](asio::io_context& io) -> asio::awaitable<void> {
        auto a = loopback_endpoint(io, 1, kLabels);
        auto b = loopback_endpoint(io, 2, kLabels);
        CO_REQUIRE(a && b);
        auto to = addr_of(*a);
        auto c = co_await b->connect(to, label("test/1"));
        CO_REQUIRE_OK(c);
        auto in = co_await a->accept();
        CO_REQUIRE(in.has_value());
        a->close("shutting down");
        struct Case {
            const char* side;
            std::shared_ptr<Connection> conn;
            CloseReason want;
        };
        const Case cases[] = {
            {"the closing side",
             in->connection,
             {CloseReason::Kind::endpoint_closed, false, 0, "shutting down"}},
            {"its peer", *c, {CloseReason::Kind::application, true, 0, "shutting down"}},
        };
        for (const auto& k : cases) {
            auto why = co_await k.conn->closed();
            EXPECT_EQ(why, k.want) << k.side << ": " << why.text();
        }
        b->close();
    });
}

// Connections that die while they wait in the accept queue are not handed out, and do not
// count toward the queue's bound of 256.
TEST(Listener, AcceptQueueDropsTheDead) {
    struct Case {
        const char* what;
        int dead;
    };
    const Case cases[] = {{"one dead ahead of a live one", 1}, {"a full queue of dead ones", 256}};
    for (const auto& k : cases) {
        run_async(
            [&](asio::io_context& io) -> asio::awaitable<void> {
                auto a = loopback_endpoint(io, 1, kLabels);
                auto dead = loopback_endpoint(io, 2, kLabels);
                auto live = loopback_endpoint(io, 3, kLabels);
                CO_REQUIRE(a && dead && live);
                auto to = addr_of(*a);
                for (int i = 0; i < k.dead; ++i) {
                    auto c = co_await dead->connect(to, label("test/1"));
                    CO_REQUIRE_OK(c);
                    (*c)->close(5, "gone");
                }
                // The live dial's packets reach the listener after every close before them.
                auto c = co_await live->connect(to, label("test/2"));
                CO_REQUIRE_OK(c);
                EXPECT_FALSE((*c)->close_reason().has_value())
                    << k.what << ": " << (*c)->close_reason()->text();
                auto in = co_await a->accept();
                CO_REQUIRE(in.has_value());
                EXPECT_EQ(in->connection->remote_id(), live->id()) << k.what;
                EXPECT_FALSE(in->connection->close_reason().has_value()) << k.what;
                a->close();
                dead->close();
                live->close();
            },
            std::chrono::seconds(60));
    }
}

// Sends each packet from its own socket (a source of its own) and returns the sockets, which
// receive the listener's answers and never reply.
asio::awaitable<std::vector<std::unique_ptr<asio::ip::udp::socket>>> replay_from_many(
    asio::io_context& io, const std::vector<Bytes>& packets, const SocketAddr& to) {
    std::vector<std::unique_ptr<asio::ip::udp::socket>> out;
    for (auto& p : packets) {
        out.push_back(
            std::make_unique<asio::ip::udp::socket>(io, SocketAddr(asio::ip::address_v4::loopback(), 0)));
        co_await out.back()->async_send_to(asio::buffer(p), to, asio::use_awaitable);
    }
    co_return out;
}

// First packets from unproven sources build handshakes up to the threshold; past it each is
// answered with a Retry and builds nothing.
TEST(Listener, RetryPastTheThreshold) {
    run_async([](asio::io_context& io) -> asio::awaitable<void> {
        auto a_impl = loopback_impl(io, 1, kLabels);
        auto b_impl = loopback_impl(io, 2, kLabels);
        CO_REQUIRE(a_impl && b_impl);
        a_impl->retry_threshold = 4;
        auto a = std::make_shared<Endpoint>(a_impl);
        asio::ip::udp::socket relay(io, SocketAddr(asio::ip::address_v4::loopback(), 0));
        auto packets = co_await genuine_first_packets(b_impl, a->id(), relay, 8);
        CO_REQUIRE(packets.size() == 8u);
        for (std::size_t i = 0; i < packets.size(); ++i) {
            std::vector<Bytes> one{packets[i]};
            auto socks = co_await replay_from_many(io, one, a->bound_sockets().front());
            std::array<std::uint8_t, 2048> buf;
            SocketAddr from;
            auto n = co_await socks[0]->async_receive_from(asio::buffer(buf), from, asio::use_awaitable);
            CO_REQUIRE(n > 0);
            const bool retry = (buf[0] & 0xf0) == 0xf0;  // long header, type Retry (version 1)
            EXPECT_EQ(retry, i >= 4) << "first packet " << i;
            EXPECT_EQ(a_impl->handshaking, std::min<std::size_t>(i + 1, 4)) << "first packet " << i;
        }
        EXPECT_EQ(a_impl->retries_sent, 4u);
        a->close();
        Endpoint(b_impl).close();
    });
}

// Counts the first packets the listener asks about.
struct CountingHooks : AdmissionHooks {
    std::size_t asked = 0;
    std::optional<Refusal> before_handshake(const SocketAddr&) override {
        ++asked;
        return std::nullopt;
    }
};

// A flood of genuine first packets from sources that never answer does not keep a real
// dialler out: past the threshold it proves its address with a Retry token; with address
// checks off, the oldest half-open handshake makes room for it.
TEST(Listener, DialSucceedsDuringAFloodOfFirstPackets) {
    struct Case {
        const char* what;
        std::size_t flood, threshold, max_half_open;
        bool evicts;
    };
    const Case cases[] = {
        {"Retry past 128 handshakes", 1100, 128, 1024, false},
        {"no Retry, 16 half-open at most", 40, SIZE_MAX, 16, true},
    };
    for (const auto& k : cases) {
        run_async([&](asio::io_context& io) -> asio::awaitable<void> {
            auto f = flooded_listener(io);
            CO_REQUIRE(f.a_impl && f.flooder && f.b);
            auto& a_impl = f.a_impl;
            auto& b = f.b;
            a_impl->retry_threshold = k.threshold;
            a_impl->max_half_open = k.max_half_open;
            auto hooks = std::make_shared<CountingHooks>();
            a_impl->cfg.hooks = hooks;
            f.serve();
            auto& a = f.a;
            auto packets = co_await f.first_packets(io, k.flood);
            CO_REQUIRE(packets.size() == k.flood);
            auto socks = co_await replay_from_many(io, packets, a->bound_sockets().front());
            auto to = addr_of(*a);
            // Within less than the flood's handshakes live (3 s unproven, 10 s proven): the dial
            // must not just wait for them to time out.
            auto c = co_await b->connect(to, label("test/1"), {}, {}, std::chrono::seconds(2));
            EXPECT_TRUE(c.has_value()) << k.what << ": " << (c ? "" : c.error().joined());
            EXPECT_LE(a_impl->handshaking, k.max_half_open) << k.what;
            if (k.evicts) {
                EXPECT_GT(a_impl->evicted, 0u) << k.what;
            } else {
                EXPECT_GT(a_impl->retries_sent, 0u) << k.what;
                // The flood's first packets past the threshold, answered with a Retry, and the
                // dial's own before its Retry, are not asked about.
                EXPECT_EQ(hooks->asked, k.threshold + 1) << k.what;
            }
            if (c) {
                auto in = co_await a->accept();
                CO_REQUIRE(in.has_value());
                EXPECT_EQ(in->connection->remote_id(), b->id()) << k.what;
            }
            f.close();
        });
    }
}

// A node that restarts on the same port with the same key answers its old connections'
// packets with a stateless reset their peers recognise: they end at once, as reset, not at
// their idle timeout.
TEST(Listener, RestartedNodeResetsOldConnections) {
    run_async([](asio::io_context& io) -> asio::awaitable<void> {
        auto a_impl = loopback_impl(io, 1, kLabels);
        auto b = loopback_endpoint(io, 2, kLabels);
        CO_REQUIRE(a_impl && b);
        auto a = std::make_shared<Endpoint>(a_impl);
        const auto port = a->bound_sockets().front().port();
        auto to = addr_of(*a);
        TransportSettings ts;
        ts.idle_timeout = std::chrono::seconds(20);
        auto c = co_await b->connect(to, label("test/1"), {}, ts);
        CO_REQUIRE_OK(c);
        auto in = co_await a->accept();
        CO_REQUIRE(in.has_value());
        vanish(*a_impl);
        auto again = loopback_impl(io, 1, kLabels, port);
        CO_REQUIRE(again);
        CO_REQUIRE((*c)->send_datagram(Bytes(100, 7)).has_value());
        auto why = co_await (*c)->closed();
        EXPECT_EQ(why.kind, CloseReason::Kind::reset) << why.text();
        EXPECT_TRUE(why.by_peer);
        EXPECT_GE(again->resets_sent, 1u);  // one per packet the peer sent before it heard the first
        b->close();
        Endpoint(again).close();
        in->connection.reset();
    });
}

// Packets too short to be answered by a shorter reset get none.
TEST(Listener, NoResetForShortPackets) {
    run_async([](asio::io_context& io) -> asio::awaitable<void> {
        auto a_impl = loopback_impl(io, 1, kLabels);
        CO_REQUIRE(a_impl);
        auto a = std::make_shared<Endpoint>(a_impl);
        asio::ip::udp::socket peer(io, SocketAddr(asio::ip::address_v4::loopback(), 0));
        struct Case {
            std::size_t len;
            bool reset;
        };
        const Case cases[] = {{42, false}, {43, true}, {1200, true}};
        std::uint64_t resets = 0;
        for (const auto& k : cases) {
            Bytes p(k.len, 0x5a);
            p[0] = 0x40;  // a short header
            const auto before = a->dropped_packets();
            co_await peer.async_send_to(asio::buffer(p), a->bound_sockets().front(), asio::use_awaitable);
            // A long-header packet behind it that the listener drops: it has read both then.
            Bytes garbage(10, 0);
            co_await peer.async_send_to(asio::buffer(garbage), a->bound_sockets().front(),
                                        asio::use_awaitable);
            while (a->dropped_packets() < before + 2) co_await sleep_for(std::chrono::milliseconds(2));
            resets += k.reset;
            EXPECT_EQ(a_impl->resets_sent, resets) << k.len << " bytes";
            if (k.reset) {
                std::array<std::uint8_t, 2048> buf;
                SocketAddr from;
                auto n = co_await peer.async_receive_from(asio::buffer(buf), from, asio::use_awaitable);
                EXPECT_LT(n, k.len);
                EXPECT_GE(n, 21u);
                EXPECT_EQ(buf[0] & 0xc0, 0x40);  // looks like a short-header packet
            }
        }
        a->close();
    });
}

// A handshake from an unproven address is given up after 3 s; one whose address a Retry token
// proved keeps the usual 10 s. Time is the listener's clock, moved by hand.
TEST(Listener, UnprovenHandshakesEndSooner) {
    struct Case {
        const char* what;
        bool proven;
        std::chrono::milliseconds alive_at, gone_at;
    };
    const Case cases[] = {
        {"unproven", false, std::chrono::milliseconds(2900), std::chrono::milliseconds(3100)},
        {"proven by a Retry token", true, std::chrono::milliseconds(9900), std::chrono::milliseconds(10100)},
    };
    for (const auto& k : cases) {
        run_async([&](asio::io_context& io) -> asio::awaitable<void> {
            auto a_impl = loopback_impl(io, 1, kLabels);
            auto dialler = loopback_impl(io, 2, kLabels);
            CO_REQUIRE(a_impl && dialler);
            auto clock = std::make_shared<base::testing::RunningClock>();
            a_impl->clock = std::make_shared<detail::QuicClock>(clock);
            if (k.proven) a_impl->retry_threshold = 0;
            auto a = std::make_shared<Endpoint>(a_impl);
            const auto to = a->bound_sockets().front();
            // dialler <-> relay <-> out <-> a: the relay passes the dialler's first two packets
            // and the Retry between them, then nothing from the listener.
            asio::ip::udp::socket relay(io, SocketAddr(asio::ip::address_v4::loopback(), 0));
            asio::ip::udp::socket out(io, SocketAddr(asio::ip::address_v4::loopback(), 0));
            auto c = raw_dial(dialler, a->id(), relay.local_endpoint(), {label("test/1")});
            CO_REQUIRE(c);
            std::array<std::uint8_t, 2048> buf;
            SocketAddr from, client;
            auto n = co_await relay.async_receive_from(asio::buffer(buf), client, asio::use_awaitable);
            co_await out.async_send_to(asio::buffer(buf.data(), n), to, asio::use_awaitable);
            if (k.proven) {
                n = co_await out.async_receive_from(asio::buffer(buf), from, asio::use_awaitable);
                CO_REQUIRE((buf[0] & 0xf0) == 0xf0);  // a Retry
                co_await relay.async_send_to(asio::buffer(buf.data(), n), client, asio::use_awaitable);
                n = co_await relay.async_receive_from(asio::buffer(buf), client, asio::use_awaitable);
                co_await out.async_send_to(asio::buffer(buf.data(), n), to, asio::use_awaitable);
            }
            // The listener's answer means the handshake is under way.
            n = co_await out.async_receive_from(asio::buffer(buf), from, asio::use_awaitable);
            CO_REQUIRE((buf[0] & 0xf0) != 0xf0);
            CO_REQUIRE(a_impl->handshaking == 1u);
            EXPECT_EQ(a_impl->half_open.front().lock()->validated, k.proven) << k.what;
            clock->advance(k.alive_at);
            a_impl->run_due_timers();
            EXPECT_EQ(a_impl->handshaking, 1u) << k.what << " at " << k.alive_at.count() << " ms";
            clock->advance(k.gone_at - k.alive_at);
            a_impl->run_due_timers();
            EXPECT_EQ(a_impl->handshaking, 0u) << k.what << " at " << k.gone_at.count() << " ms";
            c->destroy();
            a->close();
            Endpoint(dialler).close();
        });
    }
}

// A dial that the listener answers with a Retry comes back with its token and is admitted as
// proven, over either address family.
TEST(Listener, DialThroughARetry) {
    for (bool v6 : {false, true}) {
        run_async([&](asio::io_context& io) -> asio::awaitable<void> {
            auto a_impl = loopback_impl(io, 1, kLabels, 0, v6);
            auto b_impl = loopback_impl(io, 2, kLabels, 0, v6);
            CO_REQUIRE(a_impl && b_impl);
            a_impl->retry_threshold = 0;
            auto a = std::make_shared<Endpoint>(a_impl);
            auto b = std::make_shared<Endpoint>(b_impl);
            auto to = addr_of(*a);
            auto c = co_await b->connect(to, label("test/1"), {}, {}, std::chrono::seconds(5));
            CO_REQUIRE_OK(c);
            auto in = co_await a->accept();
            CO_REQUIRE(in.has_value());
            EXPECT_EQ(in->connection->remote_id(), b->id()) << (v6 ? "IPv6" : "IPv4");
            EXPECT_EQ(a_impl->retries_sent, 1u) << (v6 ? "IPv6" : "IPv4");
            EXPECT_TRUE(detail::conn_impl_of(*in->connection)->validated) << (v6 ? "IPv6" : "IPv4");
            // The connection carries data as any other.
            Bytes d{1, 2, 3};
            CO_REQUIRE((*c)->send_datagram(d).has_value());
            auto got = co_await in->connection->read_datagram();
            CO_REQUIRE(got.has_value());
            EXPECT_EQ(got->size(), 3u);
            a->close();
            b->close();
        });
    }
}

// A Retry token proves one address: the dialler's answer to a Retry starts a handshake from
// the address the Retry went to, and is dropped from any other or when its token is altered.
TEST(Listener, RetryTokenHoldsForItsAddressOnly) {
    struct Case {
        const char* what;
        bool other_port, alter_token;
        bool admitted;
    };
    const Case cases[] = {
        {"from the address the Retry went to", false, false, true},
        {"from another port", true, false, false},
        {"with a token byte changed", false, true, false},
    };
    for (const auto& k : cases) {
        run_async([&](asio::io_context& io) -> asio::awaitable<void> {
            auto a_impl = loopback_impl(io, 1, kLabels);
            auto dialler = loopback_impl(io, 2, kLabels);
            CO_REQUIRE(a_impl && dialler);
            a_impl->retry_threshold = 0;
            auto a = std::make_shared<Endpoint>(a_impl);
            const auto to = a->bound_sockets().front();
            asio::ip::udp::socket relay(io, SocketAddr(asio::ip::address_v4::loopback(), 0));
            asio::ip::udp::socket out(io, SocketAddr(asio::ip::address_v4::loopback(), 0));
            asio::ip::udp::socket other(io, SocketAddr(asio::ip::address_v4::loopback(), 0));
            auto c = raw_dial(dialler, a->id(), relay.local_endpoint(), {label("test/1")});
            CO_REQUIRE(c);
            std::array<std::uint8_t, 2048> buf;
            SocketAddr from, client;
            auto n = co_await relay.async_receive_from(asio::buffer(buf), client, asio::use_awaitable);
            co_await out.async_send_to(asio::buffer(buf.data(), n), to, asio::use_awaitable);
            n = co_await out.async_receive_from(asio::buffer(buf), from, asio::use_awaitable);
            CO_REQUIRE((buf[0] & 0xf0) == 0xf0);
            co_await relay.async_send_to(asio::buffer(buf.data(), n), client, asio::use_awaitable);
            n = co_await relay.async_receive_from(asio::buffer(buf), client, asio::use_awaitable);
            ngtcp2_pkt_hd hd;
            CO_REQUIRE(ngtcp2_accept(&hd, buf.data(), n) == 0 && hd.token.len > 0);
            if (k.alter_token) {
                // The token's bytes sit right before the length field; change its last one.
                std::size_t at = static_cast<std::size_t>(hd.token.base - buf.data()) + hd.token.len - 1;
                buf[at] ^= 1;
            }
            const auto dropped = a->dropped_packets();
            auto& via = k.other_port ? other : out;
            co_await via.async_send_to(asio::buffer(buf.data(), n), to, asio::use_awaitable);
            // Garbage behind it: once it is counted, the listener has read the answer too.
            Bytes garbage(10, 0);
            co_await via.async_send_to(asio::buffer(garbage), to, asio::use_awaitable);
            const std::uint64_t want = k.admitted ? 1 : 2;
            while (a->dropped_packets() < dropped + want) co_await sleep_for(std::chrono::milliseconds(2));
            EXPECT_EQ(a_impl->handshaking, k.admitted ? 1u : 0u) << k.what;
            EXPECT_EQ(a->dropped_packets(), dropped + want) << k.what;
            c->destroy();
            a->close();
            Endpoint(dialler).close();
        });
    }
}

}  // namespace
}  // namespace qv::p2p::testing
