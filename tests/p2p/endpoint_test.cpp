// Two endpoints on loopback.

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <random>

#include <asio/redirect_error.hpp>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sodium.h>

#include "base/hex.hpp"
#include "base/support/manual_clock.hpp"
#include "p2p/detail/impl.hpp"
#include "p2p/support/harness.hpp"
#include "p2p/support/hostile.hpp"
#include "p2p/support/mixed_key.hpp"
#include "p2p/support/scenarios.hpp"

namespace qv::p2p::testing {
namespace {

// Both endpoints of a pair are built with these labels, and the dials here mostly ask for
// "test/1". Tests that need a label of their own, such as the controller test, build their config
// by hand instead.
const std::vector<std::string> kLabels{"test/1", "test/2"};

// Builds endpoints from keys 1 and 2, hands the scenario both of them plus the address of the
// first, then closes both. The coroutine lambda captures scenario and v6 by reference, so
// run_async has to be done with it before with_pair returns.
template <class F>
void with_pair(F scenario, bool v6 = false) {
    run_async([&](asio::io_context& io) -> asio::awaitable<void> {
        auto a = loopback_endpoint(io, 1, kLabels, {}, v6);
        auto b = loopback_endpoint(io, 2, kLabels, {}, v6);
        CO_REQUIRE(a && b);
        // The scenario is awaited to its end before either close, so what it checks is not cut
        // short by the endpoints going away.
        co_await scenario(*a, *b, addr_of(*a));
        a->close();
        b->close();
    });
}

TEST(Endpoint, MutualAuthentication) { with_pair(scenario_mutual_auth); }
TEST(Endpoint, MutualAuthenticationOverIpv6) { with_pair(scenario_mutual_auth, true); }
TEST(Endpoint, DiallerRefusesAWrongKey) { with_pair(scenario_wrong_key); }
TEST(Endpoint, LabelDispatch) { with_pair(scenario_labels); }
TEST(Endpoint, DatagramsUpToTheMaximum) { with_pair(scenario_datagrams); }
TEST(Endpoint, DatagramsOfMixedSizes) { with_pair(scenario_mixed_sizes); }
TEST(Endpoint, CloseCodeAndReason) { with_pair(scenario_close); }
TEST(Endpoint, PathAndRtt) { with_pair(scenario_path); }
TEST(Endpoint, LargeStreamBothWays) {
    // 24u << 20 is 24 * 1,048,576 = 25,165,824. The lambda exists only to bind this fourth
    // argument, since with_pair passes three.
    with_pair([](Endpoint& a, Endpoint& b, NodeAddr to) { return scenario_stream(a, b, to, 24u << 20); });
}

// A dialler presenting its key plus a torsion point (one secret, another id), with a handshake
// signature that checks out under that key, is refused by the listener; nothing is accepted.
TEST(Endpoint, ListenerRefusesAMixedOrderKey) {
    run_async([](asio::io_context& io) -> asio::awaitable<void> {
        // The listener is built from its implementation object, not through loopback_endpoint,
        // because the last check looks straight into its queue of accepted connections.
        auto a_impl = loopback_impl(io, 1, kLabels);
        CO_REQUIRE(a_impl);
        auto a = std::make_shared<Endpoint>(a_impl);
        auto key = key_from(2);
        // The point of order 2, (0, -1).
        NodeId torsion{};
        // Ed25519 encodes a point as y in little-endian order, with the sign of x in the top bit.
        // Here y is -1 modulo 2^255 - 19, which is 2^255 - 20: low byte 0xec, then 0xff
        // throughout, and 0x7f at the top because x is 0 and its sign bit stays clear.
        torsion.fill(0xff);
        torsion[0] = 0xec;
        torsion[31] = 0x7f;
        NodeId mixed;
        auto pub = key.public_key();
        // The sum still lies on the curve and differs from the real public key only by the order-2
        // part, so the same secret belongs to both ids. libsodium returns 0 only when both inputs
        // decode to curve points, which makes this also a check on the bytes set above.
        CO_REQUIRE(crypto_core_ed25519_add(mixed.data(), pub.data(), torsion.data()) == 0);
        // Guards the premise of the test: were the mixed point of prime order, a refusal below
        // would have to come from something else.
        EXPECT_FALSE(crypto::is_prime_order_point(mixed));
        EndpointConfig cfg{key, {SocketAddr(asio::ip::address_v4::loopback(), 0)}, 0, std::nullopt, {}, {},
                           {}};
        auto impl = std::make_shared<detail::EndpointImpl>(io.get_executor(), std::move(cfg));
        CO_REQUIRE(impl->start().has_value());
        MixedOrderSigner signer;
        auto forged = mixed_order_identity(key.seed(), mixed, signer);
        CO_REQUIRE_OK(forged);
        // The forged identity goes in after start() has succeeded and before the dial, so the
        // handshake below presents the mixed key in place of the one in the config.
        impl->tls = std::move(*forged);
        auto b = std::make_shared<Endpoint>(impl);
        // Without the check the handshake succeeds and the listener learns the forged id.
        NodeAddr to = addr_of(*a);
        auto c = co_await b->connect(to, label("test/1"), {}, {}, std::chrono::seconds(3));
        CO_REQUIRE(!c.has_value());
        // QUIC carries a TLS alert as transport error 0x100 plus the alert number. Alert 42 is
        // 0x2a, hence 0x12a. Matching the code rules out a timeout or another failure passing for
        // the refusal.
        EXPECT_THAT(c.error().joined(), ::testing::HasSubstr("transport error 0x12a"));  // bad_certificate
        // The dialler's error alone would not show that the listener's application was spared the
        // connection, so the listener's own queue is checked too.
        EXPECT_TRUE(a_impl->accepted.empty());
        a->close();
        b->close();
        co_await sleep_for(std::chrono::milliseconds(1));
    });
}

// Refuses every id but one, with the reason the admission table gives.
struct OnlyOne : AdmissionHooks {
    // Set by the test before the hooks are handed to the endpoint. The id compared with it is the
    // one the handshake has established, since the decision is taken in after_handshake.
    NodeId allowed;
    int refused = 0;
    // An empty optional admits the peer. A Refusal carries the code and text that the dialler is
    // expected to see, so both must match what the test looks for in the error. The connection
    // handle is not needed for this decision.
    std::optional<Refusal> after_handshake(const HandshakeInfo& info,
                                           const std::shared_ptr<Connection>&) override {
        if (info.remote_id == allowed) return std::nullopt;
        ++refused;
        return Refusal{1, "not a member"};
    }
};

TEST(Endpoint, AdmissionRefusalReasonReachesTheDialler) {
    run_async([](asio::io_context& io) -> asio::awaitable<void> {
        auto hooks = std::make_shared<OnlyOne>();
        // Key 3 is the member and key 2 is the stranger. The hooks object stays shared with the
        // test, which reads its counter after the dial.
        hooks->allowed = key_from(3).public_key();
        auto a = loopback_endpoint(io, 1, kLabels, hooks);
        auto b = loopback_endpoint(io, 2, kLabels);
        auto ok = loopback_endpoint(io, 3, kLabels);
        CO_REQUIRE(a && b && ok);
        auto c = co_await b->connect(addr_of(*a), label("test/1"));
        // The refusal comes after the handshake, yet connect() itself must fail: the dialler is
        // not given a connection that closes a moment later.
        CO_REQUIRE(!c.has_value());
        EXPECT_THAT(c.error().joined(), ::testing::HasSubstr("closed by the peer: not a member (code 1)"));
        EXPECT_EQ(hooks->refused, 1);
        auto c2 = co_await ok->connect(addr_of(*a), label("test/1"));
        EXPECT_TRUE(c2.has_value());
        // The refused dial came first, so a listener that queued it would hand it out here.
        // Getting the id of key 3 from the first accept shows that only the admitted connection
        // was queued.
        auto in = co_await a->accept();
        CO_REQUIRE(in.has_value());
        EXPECT_EQ(in->connection->remote_id(), hooks->allowed);
        a->close();
        b->close();
        ok->close();
    });
}

TEST(Endpoint, DialUsesTheAddressBook) {
    run_async([](asio::io_context& io) -> asio::awaitable<void> {
        auto a = loopback_endpoint(io, 1, kLabels);
        auto b = loopback_endpoint(io, 2, kLabels);
        CO_REQUIRE(a && b);
        const NodeAddr id_only{a->id(), {}, {}};  // named: see Endpoint::connect
        // With no direct address in the NodeAddr and nothing in the book, the dial must fail with
        // an error that says so. This first attempt also shows that the success below comes from
        // the book entry and not from something learned earlier.
        auto none = co_await b->connect(id_only, label("test/1"));
        CO_REQUIRE(!none.has_value());
        EXPECT_THAT(none.error().joined(), ::testing::HasSubstr("no address known for node"));
        // The same id_only value is dialled again after this. Only the book has changed, and it is
        // looked up by the node id.
        b->address_book().set(addr_of(*a));
        auto c = co_await b->connect(id_only, label("test/1"));
        EXPECT_TRUE(c.has_value());
        a->close();
        b->close();
    });
}

// A dead address first: the staggered second attempt wins.
TEST(Endpoint, DialTriesTheNextAddress) {
    run_async([](asio::io_context& io) -> asio::awaitable<void> {
        auto a = loopback_endpoint(io, 1, kLabels);
        auto b = loopback_endpoint(io, 2, kLabels);
        CO_REQUIRE(a && b);
        auto to = addr_of(*a);
        // Nothing in this test listens on port 9. The entry goes to the front because the order of
        // direct is what puts the dead address ahead of the real one.
        to.direct.insert(to.direct.begin(), SocketAddr(asio::ip::address_v4::loopback(), 9));
        auto c = co_await b->connect(to, label("test/1"));
        CO_REQUIRE_OK(c);
        // A successful connect would not tell which address won, so the path is compared with the
        // listener's real socket.
        EXPECT_EQ((*c)->path()->remote, a->bound_sockets().front());
        a->close();
        b->close();
    });
}

TEST(Endpoint, DialTimesOut) {
    run_async([](asio::io_context& io) -> asio::awaitable<void> {
        auto b = loopback_endpoint(io, 2, kLabels);
        CO_REQUIRE(b);
        // The id is well formed but no endpoint with key 1 exists in this test, and the one
        // address has no listener, so the 300 ms limit given to connect is what has to end the
        // dial.
        NodeAddr to{key_from(1).public_key(), {SocketAddr(asio::ip::address_v4::loopback(), 9)}, {}};
        auto c = co_await b->connect(to, label("test/1"), {}, {}, std::chrono::milliseconds(300));
        CO_REQUIRE(!c.has_value());
        // Exactly: the data plane tells its time limit from other failures by this text.
        EXPECT_EQ(c.error().joined(), "timed out");
        b->close();
    });
}

// Garbage on the listener's port is dropped, and the endpoint keeps working.
TEST(Endpoint, GarbageUdpIsDropped) {
    run_async([](asio::io_context& io) -> asio::awaitable<void> {
        auto a = loopback_endpoint(io, 1, kLabels);
        auto b = loopback_endpoint(io, 2, kLabels);
        CO_REQUIRE(a && b);
        // A plain socket is used so that bytes reach the listener's port without any QUIC code
        // shaping them first.
        int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(a->bound_sockets().front().port());
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // The fixed seed makes each run send the same sequence, so a failure can be reproduced.
        std::mt19937 rng(5);
        for (int i = 0; i < 300; ++i) {
            std::uint8_t buf[1500];
            // The length runs from 0 to 1499, so empty datagrams may be sent as well and the
            // buffer is never overrun.
            std::size_t n = rng() % sizeof buf;
            for (std::size_t j = 0; j < n; ++j) buf[j] = static_cast<std::uint8_t>(rng());
            // Some look like long-header Initials of version 1.
            if (i % 3 == 0 && n > 8) {
                // 0xc0 sets the long-header and fixed bits with packet type Initial, the next four
                // bytes are version 1, and 8 is the length of the destination connection id. The
                // condition n > 8 keeps all six bytes inside what is sent. Such packets get past a
                // first look at the header and have to fail later.
                buf[0] = 0xc0;
                buf[1] = 0;
                buf[2] = 0;
                buf[3] = 0;
                buf[4] = 1;
                buf[5] = 8;
            }
            ::sendto(fd, buf, n, 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
        }
        ::close(fd);
        // The sending loop never suspends, so this pause gives the endpoint time to read what has
        // piled up on its socket.
        co_await sleep_for(std::chrono::milliseconds(100));
        // Only "some were dropped" is required, not 300: UDP gives no delivery guarantee, and a
        // burst may overflow the socket's receive buffer before the endpoint reads it.
        EXPECT_GT(a->dropped_packets(), 0u);
        // The same listener then has to complete an ordinary exchange, which shows that the
        // garbage left no state behind that blocks real peers.
        co_await scenario_mutual_auth(*a, *b, addr_of(*a));
        a->close();
        b->close();
    });
}

// The dialler vanishes in the middle of the handshake: its first packet reaches the listener
// through a relay socket of the test, and nothing after it. The listener keeps serving others.
TEST(Endpoint, PeerVanishesMidHandshake) {
    run_async([](asio::io_context& io) -> asio::awaitable<void> {
        auto a = loopback_endpoint(io, 1, kLabels);
        auto b = loopback_endpoint(io, 2, kLabels);
        CO_REQUIRE(a && b);
        // The dialler is given the address of relay, while the listener sees forward as its peer.
        // With two sockets the test decides packet by packet what crosses, and it passes on
        // exactly one.
        asio::ip::udp::socket relay(io, SocketAddr(asio::ip::address_v4::loopback(), 0));
        asio::ip::udp::socket forward(io, SocketAddr(asio::ip::address_v4::loopback(), 0));
        auto ex = co_await asio::this_coro::executor;
        NodeAddr via{a->id(), {relay.local_endpoint()}, {}};
        // The spawned dial uses b and this flag by reference. The wait on the flag further down
        // therefore does two jobs: it lets the dial run into its 500 ms limit, and it keeps these
        // locals alive until the dial's coroutine is done with them.
        bool dial_done = false;
        asio::co_spawn(
            ex,
            [&, via]() -> asio::awaitable<void> {
                auto r = co_await b->connect(via, label("test/1"), {}, {}, std::chrono::milliseconds(500));
                EXPECT_FALSE(r.has_value());
                dial_done = true;
            },
            asio::detached);
        std::array<std::uint8_t, 2048> buf;
        SocketAddr from;
        // One receive takes one datagram. Whatever the dialler sends again later stays unread on
        // relay, which is how it vanishes from the listener's point of view.
        auto n = co_await relay.async_receive_from(asio::buffer(buf), from, asio::use_awaitable);
        co_await forward.async_send_to(asio::buffer(buf.data(), n), a->bound_sockets().front(),
                                       asio::use_awaitable);
        // The listener answers `forward`, which never replies.
        n = co_await forward.async_receive_from(asio::buffer(buf), from, asio::use_awaitable);
        // An answer proves that the listener took the packet as the start of a handshake. Without
        // this check the test could pass with the packet simply ignored, and no half-open
        // handshake would exist.
        EXPECT_GT(n, 0u);
        while (!dial_done) co_await sleep_for(std::chrono::milliseconds(20));
        // A third endpoint with its own key is used, so the exchange owes nothing to the failed
        // dial of b.
        auto c = loopback_endpoint(io, 3, kLabels);
        co_await scenario_mutual_auth(*a, *c, addr_of(*a));
        a->close();
        b->close();
        c->close();
    });
}

// The listener closes while a large stream is under way: the writer gets an error.
TEST(Endpoint, PeerClosesMidStream) {
    run_async([](asio::io_context& io) -> asio::awaitable<void> {
        auto a = loopback_endpoint(io, 1, kLabels);
        auto b = loopback_endpoint(io, 2, kLabels);
        CO_REQUIRE(a && b);
        auto ex = co_await asio::this_coro::executor;
        asio::co_spawn(
            ex,
            [&]() -> asio::awaitable<void> {
                // The accepting side runs in its own coroutine because the main one is held inside
                // write(). It reads once, at most 4096 bytes, so that the stream is known to be
                // flowing, and then closes the whole connection with code 3.
                auto conn = co_await accept_one(*a);
                if (!conn) co_return;
                auto s = co_await conn->accept_stream();
                if (!s) co_return;
                std::vector<std::uint8_t> buf(4096);
                (void)co_await (*s)->read(buf);
                conn->close(3, "enough");
            },
            asio::detached);
        auto c = co_await b->connect(addr_of(*a), label("test/1"));
        CO_REQUIRE_OK(c);
        auto s = co_await (*c)->open_stream();
        CO_REQUIRE_OK(s);
        // 64u << 20 is 67,108,864 bytes, against at most 4096 that the other side reads. The write
        // therefore cannot have finished when the close arrives, and it has to come back with an
        // error instead of waiting for room for good.
        Bytes big(64u << 20, 0x5a);
        auto w = co_await (*s)->write(big);
        EXPECT_FALSE(w.has_value());
        // The failed write only shows that something ended. closed() gives the peer's own code and
        // text, which must arrive unchanged.
        auto why = co_await (*c)->closed();
        EXPECT_EQ(why.code, 3u);
        EXPECT_EQ(why.reason, "enough");
        a->close();
        b->close();
    });
}

TEST(Endpoint, DroppingTheLastHandleClosesWithCodeZero) {
    run_async([](asio::io_context& io) -> asio::awaitable<void> {
        auto a = loopback_endpoint(io, 1, kLabels);
        auto b = loopback_endpoint(io, 2, kLabels);
        CO_REQUIRE(a && b);
        auto ex = co_await asio::this_coro::executor;
        asio::co_spawn(
            ex,
            [&]() -> asio::awaitable<void> {
                // conn is the only handle the application holds on this connection. It lives
                // through the sleep and is destroyed when the coroutine ends, with no call to
                // close() anywhere.
                auto conn = co_await accept_one(*a);
                co_await sleep_for(std::chrono::milliseconds(50));  // dropped here
            },
            asio::detached);
        auto c = co_await b->connect(addr_of(*a), label("test/1"));
        CO_REQUIRE_OK(c);
        auto why = co_await (*c)->closed();
        // by_peer separates a close that the other side sent from a local one or a timeout. This
        // is why tests that need an accepted connection to last must keep its handle.
        EXPECT_TRUE(why.by_peer);
        EXPECT_EQ(why.code, 0u);
        a->close();
        b->close();
    });
}

// Two loopback endpoints on one clock that the test moves by hand.
struct ClockedPair {
    // Both endpoints share this one clock, so a single advance moves time equally on the two sides
    // and their timers stay comparable.
    std::shared_ptr<base::testing::RunningClock> clock = std::make_shared<base::testing::RunningClock>();
    std::shared_ptr<detail::EndpointImpl> ia, ib;
    std::shared_ptr<Endpoint> a, b;

    // If either side fails to start, a and b both stay null. A test has to check them before it
    // calls advance, impl_of or close, which use the pointers without looking.
    explicit ClockedPair(asio::io_context& io) {
        ia = make(io, 1);
        ib = make(io, 2);
        if (ia && ib) {
            a = std::make_shared<Endpoint>(ia);
            b = std::make_shared<Endpoint>(ib);
        }
    }
    std::shared_ptr<detail::EndpointImpl> make(asio::io_context& io, std::uint8_t key) {
        EndpointConfig cfg{
            key_from(key), {SocketAddr(asio::ip::address_v4::loopback(), 0)}, 0, std::nullopt, {}, {}, {}};
        // The labels are added after the config is built because label() turns each string into
        // the byte form that alpns holds.
        for (auto& l : kLabels) cfg.alpns.push_back(label(l));
        auto impl = std::make_shared<detail::EndpointImpl>(io.get_executor(), std::move(cfg));
        // The clock is replaced before start(), so nothing the endpoint sets up while starting is
        // measured against a different one.
        impl->clock = std::make_shared<detail::QuicClock>(clock);
        auto st = impl->start();
        // The failure is recorded here with its text, and the null return then lets the
        // constructor leave the pair empty.
        EXPECT_TRUE(st.has_value()) << (st ? "" : st.error().joined());
        return st ? impl : nullptr;
    }
    // Moves time on and runs what became due on both sides.
    void advance(std::chrono::milliseconds d) {
        // The clock moves first, then each side handles the deadlines that the jump has passed.
        // Without the two explicit calls the test would depend on when the event loop next looks
        // at its timers. Packets these timers send are not yet delivered when advance returns,
        // which needs the coroutine to suspend.
        clock->advance(d);
        ia->run_due_timers();
        ib->run_due_timers();
    }
    // The internals behind a connection handle of either side.
    std::shared_ptr<detail::ConnImpl> impl_of(const std::shared_ptr<Connection>& c) const {
        // Searches both sides, since the caller need not know which one owns the handle. A
        // connection can be listed under several connection ids, and the first match is enough. c
        // must not be null, because an expired weak handle also locks to null and would compare
        // equal.
        for (auto* e : {ia.get(), ib.get()})
            for (auto& [k, ci] : e->by_cid)
                if (ci->handle.lock() == c) return ci;
        return nullptr;
    }
    void close() {
        a->close();
        b->close();
    }
};

// Waits (bounded) until the peer has acknowledged everything `c` sent.
asio::awaitable<bool> settled(const std::shared_ptr<detail::ConnImpl>& c) {
    // Polls 500 times with 2 ms between, so about one second of real time at most. Both a
    // connection whose library object is gone and a run out of tries give false. Callers wait for
    // this before they move the clock, or packets under way would look long overdue after the
    // jump.
    for (int i = 0; i < 500; ++i) {
        if (!c->conn) co_return false;
        ngtcp2_conn_stat st;
        ngtcp2_conn_get_conn_stat(c->conn, &st);
        if (st.bytes_in_flight == 0) co_return true;
        co_await sleep_for(std::chrono::milliseconds(2));
    }
    co_return false;
}

// Keep-alive holds a quiet connection past the idle timeout; without it the connection ends
// as timed out, once the idle timeout has passed and not before.
TEST(Endpoint, KeepAliveAndIdleTimeout) {
    run_async([](asio::io_context& io) -> asio::awaitable<void> {
        ClockedPair p(io);
        CO_REQUIRE(p.a && p.b);
        TransportSettings alive;
        // The keep-alive interval of 100 ms is a third of the 300 ms idle timeout, so the lively
        // connection has several chances to show itself before it would expire. The second
        // connection differs only in having keep-alive set to zero, which turns it off.
        alive.idle_timeout = std::chrono::milliseconds(300);
        alive.keep_alive = std::chrono::milliseconds(100);
        auto c1 = co_await p.b->connect(addr_of(*p.a), label("test/1"), {}, alive);
        CO_REQUIRE_OK(c1);
        TransportSettings quiet = alive;
        quiet.keep_alive = std::chrono::milliseconds(0);
        auto c2 = co_await p.b->connect(addr_of(*p.a), label("test/1"), {}, quiet);
        CO_REQUIRE_OK(c2);
        // The accepted handles are held for the whole test. Were they dropped, the listener would
        // close both connections with code 0 and neither the timeout nor the keep-alive would be
        // seen.
        auto in1 = co_await p.a->accept();
        auto in2 = co_await p.a->accept();
        CO_REQUIRE(in1 && in2);
        auto i1 = p.impl_of(*c1), i2 = p.impl_of(*c2);
        CO_REQUIRE(i1 && i2);
        // Both connections must be quiet before the clock is touched, so that the leftovers of the
        // handshake neither count as traffic nor turn into losses at the first jump.
        CO_REQUIRE(co_await settled(i1));
        CO_REQUIRE(co_await settled(i2));
        // The idle timeout is at least three probe timeouts, which a loaded machine's round
        // trips can stretch past 300 ms: go on until the quiet one ends, within 4 s.
        for (int step = 1; step <= 40 && !(*c2)->close_reason(); ++step) {
            // Each step moves time by one keep-alive interval. The settled() call after it waits
            // in real time until the packet sent for i1 is acknowledged, so the next jump finds
            // nothing outstanding.
            p.advance(std::chrono::milliseconds(100));
            CO_REQUIRE(co_await settled(i1));
            EXPECT_FALSE((*c1)->close_reason().has_value()) << "kept alive, at " << step * 100 << " ms";
            // Steps 1 and 2 stand for 100 and 200 ms of idleness, both short of 300, so the quiet
            // connection must still be open. From step 3 on it may end, and the loop stops once it
            // has.
            if (step <= 2) {
                EXPECT_FALSE((*c2)->close_reason().has_value()) << "idle for " << step * 100 << " ms only";
            }
        }
        auto why = (*c2)->close_reason();
        CO_REQUIRE(why.has_value());
        // The kind is checked, not just the presence of a reason, since a close by either side
        // would also have ended the loop.
        EXPECT_EQ(why->kind, CloseReason::Kind::timed_out);
        p.close();
    });
}

// A dial that gets no answer ends when its handshake timeout has passed on the endpoint's
// clock, however little real time went by.
TEST(Endpoint, DialEndsAtItsHandshakeTimeout) {
    run_async([](asio::io_context& io) -> asio::awaitable<void> {
        ClockedPair p(io);
        CO_REQUIRE(p.a && p.b);
        // This socket is open but never replies. The dial thus gets silence and not a refusal, and
        // the test can read the first packet from it to learn that the dial has started.
        asio::ip::udp::socket silent(io, SocketAddr(asio::ip::address_v4::loopback(), 0));
        NodeAddr to{p.a->id(), {silent.local_endpoint()}, {}};
        auto ex = co_await asio::this_coro::executor;
        // The outer optional is empty while the dial is running, and the Result inside tells
        // success from failure. That is why the check before the timeout looks only at the outer
        // one.
        std::optional<Result<std::shared_ptr<Connection>>> got;
        asio::co_spawn(
            ex,
            [&]() -> asio::awaitable<void> {
                got = co_await p.b->connect(to, label("test/1"), {}, {}, std::chrono::seconds(20));
            },
            asio::detached);
        std::array<std::uint8_t, 2048> buf;
        SocketAddr from;
        co_await silent.async_receive_from(asio::buffer(buf), from,
                                           asio::use_awaitable);  // the dial is under way
        // The limit is 20 s, so 19 s must leave the dial running, and the 2 s added later bring
        // the total to 21 s and must end it. The jump waits for the first packet, since otherwise
        // it could fall before the dial takes its start time.
        p.advance(std::chrono::seconds(19));
        co_await sleep_for(std::chrono::milliseconds(5));
        EXPECT_FALSE(got.has_value()) << "ended before its timeout";
        p.advance(std::chrono::seconds(2));
        // The timers have run inside advance(), but the dial's coroutine still needs turns of the
        // event loop to resume. It gets up to 200 * 5 ms, one second of real time.
        for (int i = 0; i < 200 && !got; ++i) co_await sleep_for(std::chrono::milliseconds(5));
        CO_REQUIRE(got.has_value());
        CO_REQUIRE(!got->has_value());
        EXPECT_THAT(got->error().joined(), ::testing::HasSubstr("timed out"));
        p.close();
    });
}

// The dialler's address changes under a connection (a NAT rebinding, made here by a relay that
// switches its outgoing socket): the listener validates the new path and reports it.
TEST(Endpoint, PathChangeIsReported) {
    run_async([](asio::io_context& io) -> asio::awaitable<void> {
        auto a = loopback_endpoint(io, 1, kLabels);
        auto b = loopback_endpoint(io, 2, kLabels);
        CO_REQUIRE(a && b);
        auto ex = co_await asio::this_coro::executor;
        const auto lo = asio::ip::address_v4::loopback();
        asio::ip::udp::socket front(io, SocketAddr(lo, 0));  // what b dials
        asio::ip::udp::socket out1(io, SocketAddr(lo, 0)), out2(io, SocketAddr(lo, 0));
        // The relay loop reads this pointer anew for each datagram, so assigning it later is all
        // it takes to move the dialler to another source address as the listener sees it.
        asio::ip::udp::socket* out = &out1;
        // Written by the front loop before it forwards anything, so it is set by the time the
        // listener has something to answer. The reply loops send to it.
        SocketAddr client;
        bool stop = false;
        // b -> front -> out -> a, and back the same way.
        asio::co_spawn(
            ex,
            [&]() -> asio::awaitable<void> {
                std::array<std::uint8_t, 65536> buf;
                while (!stop) {
                    SocketAddr from;
                    asio::error_code ec;
                    std::size_t n =
                        co_await front.async_receive_from(asio::buffer(buf), from,
                                                          asio::redirect_error(asio::use_awaitable, ec));
                    // A receive that fails ends the loop without an exception. Closing the sockets
                    // at the end of the test relies on this.
                    if (ec) co_return;
                    client = from;
                    out->send_to(asio::buffer(buf.data(), n), a->bound_sockets().front());
                }
            },
            asio::detached);
        std::vector<asio::ip::udp::socket*> outs;
        outs.push_back(&out1);
        outs.push_back(&out2);
        // Replies are relayed from both outgoing sockets from the start. After the switch the
        // listener probes the new address, and those packets must reach the dialler, or the new
        // path could not be validated. s is captured by value because each coroutine outlives its
        // turn of the loop.
        for (auto* s : outs) {
            asio::co_spawn(
                ex,
                [&, s]() -> asio::awaitable<void> {
                    std::array<std::uint8_t, 65536> buf;
                    while (!stop) {
                        SocketAddr from;
                        asio::error_code ec;
                        std::size_t n =
                            co_await s->async_receive_from(asio::buffer(buf), from,
                                                           asio::redirect_error(asio::use_awaitable, ec));
                        if (ec) co_return;
                        // Replies leave through front whichever socket they came in on, so the
                        // dialler sees one unchanged remote address and only the listener notices
                        // a change.
                        front.send_to(asio::buffer(buf.data(), n), client);
                    }
                },
                asio::detached);
        }
        NodeAddr via{a->id(), {}, {}};
        via.direct.push_back(front.local_endpoint());
        auto c = co_await b->connect(via, label("test/1"));
        CO_REQUIRE_OK(c);
        auto in = co_await a->accept();
        CO_REQUIRE(in.has_value());
        auto server = in->connection;
        auto first = server->path();
        CO_REQUIRE(first.has_value());
        // Confirms the starting point: without it, a path that had been wrong from the beginning
        // could pass for a change.
        EXPECT_EQ(first->remote, out1.local_endpoint());
        out = &out2;
        asio::co_spawn(
            ex,
            [&]() -> asio::awaitable<void> {
                // The listener can learn of the new address only from packets that arrive from it.
                // Up to 50 small datagrams, 10 ms apart, supply about half a second of them, and
                // the send results are ignored because a lost one does not matter.
                for (int i = 0; i < 50 && !stop; ++i) {
                    (void)(*c)->send_datagram(Bytes(10, 1));
                    co_await sleep_for(std::chrono::milliseconds(10));
                }
            },
            asio::detached);
        // Passing the generation seen before asks for a path newer than that one, so a change that
        // happened before this call is not missed.
        auto ev = co_await server->path_event(first->generation);
        CO_REQUIRE(ev.has_value());
        EXPECT_EQ(ev->remote, out2.local_endpoint());
        EXPECT_GT(ev->generation, first->generation);
        // The flag alone would not end the relay loops, which are suspended in a receive. Closing
        // their sockets below makes those receives fail, and the loops then return.
        stop = true;
        a->close();
        b->close();
        front.close();
        out1.close();
        out2.close();
    });
}

// Every controller the settings can name runs a connection; "none" is recorded as asked and
// runs the nearest one the library has.
TEST(Endpoint, CongestionControllerPerConnection) {
    struct Case {
        // asked is what settings() must still report, and runs is what congestion() must report.
        // They differ in the last row, where none runs as cubic.
        CongestionControl asked, runs;
    };
    const Case cases[] = {{CongestionControl::reno, CongestionControl::reno},
                          {CongestionControl::cubic, CongestionControl::cubic},
                          {CongestionControl::bbr, CongestionControl::bbr},
                          {CongestionControl::bbr2, CongestionControl::bbr2},
                          {CongestionControl::none, CongestionControl::cubic}};
    for (const auto& k : cases) {
        run_async([&](asio::io_context& io) -> asio::awaitable<void> {
            auto a = loopback_endpoint(io, 1, kLabels);
            auto b = loopback_endpoint(io, 2, kLabels);
            CO_REQUIRE(a && b);
            TransportSettings ts;
            ts.congestion = k.asked;
            auto c = co_await b->connect(addr_of(*a), label("test/1"), {}, ts);
            CO_REQUIRE_OK(c);
            EXPECT_EQ((*c)->settings().congestion, k.asked);
            EXPECT_EQ((*c)->congestion(), k.runs);
            auto in = co_await a->accept();
            CO_REQUIRE(in.has_value());
            Bytes d(500, 9);
            // 50 datagrams of 500 bytes are queued without a pause in between, and all of them
            // must be read on the other side. This shows that the chosen controller really lets
            // traffic through and is not merely recorded.
            for (int i = 0; i < 50; ++i) CO_REQUIRE((*c)->send_datagram(d).has_value());
            for (int i = 0; i < 50; ++i) {
                auto got = co_await in->connection->read_datagram();
                CO_REQUIRE(got.has_value());
            }
            a->close();
            b->close();
        });
    }
}

// An accepted connection runs the controller of the label its dialler's hello offers, read from
// the first packet before the connection exists: the label the handshake selects (the dialler's
// first that the listener accepts, whatever the listener's own order), else the listener's own.
TEST(Endpoint, AcceptedConnectionsRunTheirLabelsController) {
    // label is the one dialled and extra follows it, so together they give the dialler's order of
    // preference. In the third row both are known to the listener and the first wins. In the
    // fourth "test/none" is not on the listener's list, so the choice falls to "test/wire".
    const struct Case {
        const char* what;
        std::string label;
        std::vector<std::string> extra;
        std::string selected;
        CongestionControl runs;
    } cases[] = {
        {"the wire's label", "test/wire", {}, "test/wire", CongestionControl::bbr},
        {"another label", "test/1", {}, "test/1", CongestionControl::reno},
        {"the wire's label offered second", "test/1", {"test/wire"}, "test/1", CongestionControl::reno},
        {"an unknown label offered first", "test/none", {"test/wire"}, "test/wire", CongestionControl::bbr},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.what);
        run_async([&](asio::io_context& io) -> asio::awaitable<void> {
            EndpointConfig cfg{key_from(1),
                               {SocketAddr(asio::ip::address_v4::loopback(), 0)},
                               0,
                               std::nullopt,
                               {label("test/1"), label("test/wire")},
                               {},
                               nullptr};
            // The listener's own controller and the one set for "test/wire" differ on purpose:
            // reno in a result means the fallback was used, and bbr means the label was read from
            // the hello.
            cfg.transport.congestion = CongestionControl::reno;
            cfg.label_congestion = {{label("test/wire"), CongestionControl::bbr}};
            auto a = Endpoint::bind(io.get_executor(), std::move(cfg));
            CO_REQUIRE(a.has_value());
            auto b = loopback_endpoint(io, 2, kLabels);
            CO_REQUIRE(b);
            std::vector<Bytes> extra;
            for (const auto& e : k.extra) extra.push_back(label(e));
            auto c = co_await b->connect(addr_of(**a), label(k.label), std::move(extra));
            CO_REQUIRE_OK(c);
            auto in = co_await (*a)->accept();
            CO_REQUIRE(in.has_value());
            // The selected label is checked beside the controller. A controller taken from one
            // label while the handshake settles on another would be caught here.
            EXPECT_EQ(in->connection->alpn(), label(k.selected));
            EXPECT_EQ(in->connection->congestion(), k.runs);
            (*a)->close();
            b->close();
        });
    }
}

// The labels read from a first packet's plaintext: only a hello that lies whole, in order, in
// its CRYPTO frames gives them; anything else gives none (the listener's own controller then).
TEST(Endpoint, FirstPacketLabelsOnlyFromAWholeHello) {
    // Starts with two bytes for the list length, then each name with a length byte before it. The
    // names take 1 + 11 and 1 + 3 bytes, so the whole is 18 bytes and the length written into
    // alpn[1] is 16, which leaves out the two length bytes themselves.
    Bytes alpn{0, 0};
    for (std::string_view l : {"quorvanet/2", "x/1"}) {
        alpn.push_back(static_cast<std::uint8_t>(l.size()));
        alpn.insert(alpn.end(), l.begin(), l.end());
    }
    alpn[1] = static_cast<std::uint8_t>(alpn.size() - 2);
    // Two TLS extensions: supported_versions (0x002b) offering 0x0304, which is TLS 1.3, and the
    // label list (0x0010) with its length of 18. A second extension in front means the reader has
    // to step over one to find the labels. The block comes to 11 + 18 = 29 bytes.
    Bytes exts{
        0x00, 0x2b, 0x00, 0x03, 0x02, 0x03, 0x04, 0x00, 0x10, 0x00, static_cast<std::uint8_t>(alpn.size())};
    exts.insert(exts.end(), alpn.begin(), alpn.end());
    Bytes body{0x03, 0x03};
    body.insert(body.end(), 32, 7);                                       // random
    body.insert(body.end(), {0x00, 0x00, 0x02, 0x13, 0x01, 0x01, 0x00});  // no session id, one suite, null
    body.push_back(static_cast<std::uint8_t>(exts.size() >> 8));
    body.push_back(static_cast<std::uint8_t>(exts.size()));
    body.insert(body.end(), exts.begin(), exts.end());
    // A handshake message of type 1, ClientHello, with a three-byte length. The body is 2 + 32 + 7
    // + 2 + 29 = 72 bytes, so the low byte alone can hold the length and the full hello is 76
    // bytes.
    Bytes hello{0x01, 0x00, 0x00, static_cast<std::uint8_t>(body.size())};
    hello.insert(hello.end(), body.begin(), body.end());
    // Wraps bytes from..to of the hello in a CRYPTO frame: type 0x06, the offset as a one-byte
    // varint, which needs from below 64, and the length as a two-byte varint marked by 0x40. For
    // the second half, crypto(38, 76), the header is 06 26 40 26. hello is captured by reference,
    // so a later change to it changes what this builds.
    const auto crypto = [&](std::size_t from, std::size_t to) {
        Bytes f{0x06, static_cast<std::uint8_t>(from), 0x40, static_cast<std::uint8_t>(to - from)};
        f.insert(f.end(), hello.begin() + static_cast<std::ptrdiff_t>(from),
                 hello.begin() + static_cast<std::ptrdiff_t>(to));
        return f;
    };
    const auto cat = [](std::initializer_list<Bytes> parts) {
        Bytes out;
        for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
        return out;
    };
    const std::size_t half = hello.size() / 2;
    Bytes broken = hello;
    // The list is the last thing in the hello, so this index is 76 - 18 + 1 = 59, the low byte of
    // the list length. It goes from 16 to 17 while the extension around it still says 18, which
    // leaves the list one byte too long.
    broken[broken.size() - alpn.size() + 1] += 1;  // the label list runs past its extension
    const std::vector<Bytes> both{label("quorvanet/2"), label("x/1")};
    // PING (0x01) and padding (0x00) may surround the hello. An ACK (0x02) in front, halves out of
    // order, a missing half, or a frame that claims 255 bytes and holds one all give an empty
    // list. The payloads are built here by value, before hello is altered.
    const struct {
        const char* what;
        Bytes payload;
        std::vector<Bytes> labels;
    } cases[] = {
        {"whole", crypto(0, hello.size()), both},
        {"with padding and a ping", cat({{0x01}, crypto(0, hello.size()), Bytes(40, 0)}), both},
        {"in two frames, in order", cat({crypto(0, half), crypto(half, hello.size())}), both},
        {"in two frames, the later first", cat({crypto(half, hello.size()), crypto(0, half)}), {}},
        {"the first half only (the rest in a later packet)", cat({crypto(0, half), Bytes(40, 0)}), {}},
        {"an acknowledgement first", cat({{0x02, 0x00, 0x00, 0x00, 0x00}, crypto(0, hello.size())}), {}},
        {"a frame longer than the packet", Bytes{0x06, 0x00, 0x40, 0xff, 0x01}, {}},
    };
    for (const auto& k : cases) EXPECT_EQ(detail::first_packet_alpns(k.payload), k.labels) << k.what;
    // crypto now reads the altered hello through its reference. The frame around it is well
    // formed, so only the length inside the label list can make the result empty.
    hello = broken;
    EXPECT_TRUE(detail::first_packet_alpns(crypto(0, hello.size())).empty())
        << "a label list past its extension";
}

// A writer that resets its stream: the reader gets the code instead of an end. A reader that
// stops its stream: a writer waiting for room gets the refusal instead of waiting on.
TEST(Endpoint, StreamResetAndStopReachTheOtherSide) {
    for (const bool reset : {true, false}) {
        SCOPED_TRACE(reset ? "reset" : "stop");
        run_async([reset](asio::io_context& io) -> asio::awaitable<void> {
            auto a = loopback_endpoint(io, 1, kLabels);
            auto b = loopback_endpoint(io, 2, kLabels);
            CO_REQUIRE(a && b);
            auto c = co_await b->connect(addr_of(*a), label("test/1"));
            CO_REQUIRE_OK(c);
            auto in = co_await a->accept();
            CO_REQUIRE(in.has_value());
            auto s = co_await (*c)->open_stream();
            CO_REQUIRE_OK(s);
            Bytes some(1000, 1);
            // The peer learns of a stream from its first data, so something must be written before
            // accept_stream() on the other side can return it.
            CO_REQUIRE((co_await (*s)->write(some)).has_value());
            auto r = co_await in->connection->accept_stream();
            CO_REQUIRE_OK(r);
            std::vector<std::uint8_t> buf(4096);
            auto n = co_await (*r)->read(buf);
            // Reading some bytes first ensures that the stream works in both branches, so the
            // error that follows is owed to the reset or the stop.
            CO_REQUIRE(n.has_value() && *n > 0);
            if (reset) {
                (*s)->reset(42);
                // Starts at 1 only to let the loop in. The loop then drains whatever still arrives
                // and ends either on an error or on a count of zero, which is the normal end. The
                // check after it accepts the error alone.
                Result<std::size_t> res = std::size_t{1};
                while (res && *res > 0) res = co_await (*r)->read(buf);
                CO_REQUIRE(!res.has_value());
                EXPECT_THAT(res.error().joined(), ::testing::HasSubstr("reset the stream (code 42)"));
            } else {
                (*s)->stop(7);
                // Far more than the windows hold: the writer waits for room until the stop arrives.
                Status wrote;
                // The direction is turned round here: a writes and b is the one who stopped. Up to
                // 1000 writes of 1 MiB are tried, and the loop leaves at the first that fails, so
                // a stop that arrives late is still caught by a later write.
                for (int i = 0; i < 1000 && wrote; ++i) wrote = co_await (*r)->write(Bytes(1 << 20, 2));
                CO_REQUIRE(!wrote);
                EXPECT_THAT(wrote.error().joined(), ::testing::HasSubstr("the peer stopped reading"));
            }
            a->close();
            b->close();
        });
    }
}

// A listener with its own transport settings, on loopback.
std::shared_ptr<Endpoint> listener_with(asio::io_context& io, TransportSettings ts) {
    EndpointConfig cfg{key_from(1), {SocketAddr(asio::ip::address_v4::loopback(), 0)},
                       0,           std::nullopt,
                       {},          ts,
                       {}};
    for (auto& l : kLabels) cfg.alpns.push_back(label(l));
    auto ep = Endpoint::bind(io.get_executor(), std::move(cfg));
    EXPECT_TRUE(ep.has_value()) << (ep ? "" : ep.error().joined());
    return ep ? *ep : nullptr;
}

asio::awaitable<bool> eventually(std::function<bool()> cond) {
    // Polls for about two seconds, 1000 times 2 ms, and then looks one last time, so a condition
    // that comes true during the final sleep still counts. The lambdas passed in refer to the
    // caller's locals, so the call has to be awaited where it is made.
    for (int i = 0; i < 1000; ++i) {
        if (cond()) co_return true;
        co_await sleep_for(std::chrono::milliseconds(2));
    }
    co_return cond();
}

// An answer written and finished just before its handle is dropped still goes out whole, also
// when hundreds of streams do so at once and the drops' STOP_SENDING frames go first.
TEST(Endpoint, ADroppedStreamStillSendsWhatItFinished) {
    run_async([](asio::io_context& io) -> asio::awaitable<void> {
        constexpr int kStreams = 300;
        TransportSettings server_ts;
        // Raised well above the 300 streams opened below, because all of them are open at once and
        // none gives its credit back before the answers start.
        server_ts.max_bidi_streams = 1024;
        auto a = listener_with(io, server_ts);
        auto b = loopback_endpoint(io, 2, kLabels);
        CO_REQUIRE(a && b);
        auto ex = co_await asio::this_coro::executor;
        auto asked = std::make_shared<std::vector<std::shared_ptr<Stream>>>();
        // Keeps the accepted connection alive after the spawned coroutine has ended. Otherwise its
        // last handle would go with the coroutine, and the close with code 0 could overtake the
        // answers.
        auto held = std::make_shared<std::shared_ptr<Connection>>();
        asio::co_spawn(
            ex,
            [a, asked, held]() -> asio::awaitable<void> {
                auto in = co_await a->accept();
                if (!in) co_return;
                *held = in->connection;
                // Streams are gathered until all 300 are in and only then answered, so that the
                // finishes and drops come in one burst and not spread out as requests arrive.
                while (asked->size() < kStreams) {
                    auto st = co_await in->connection->accept_stream();
                    if (!st) co_return;
                    asked->push_back(*st);
                }
                // Each answers and goes: its request's side is still open, so dropping it
                // stops the peer's sending.
                const std::uint8_t answer = 6;
                for (auto& st : *asked) {
                    (void)co_await st->write(ByteView(&answer, 1));
                    (void)st->finish();
                }
                // Drops every stream handle at once, right after the finishes. What was written
                // may still be queued at this moment, and it must go out although no handle is
                // left.
                asked->clear();
            },
            asio::detached);
        auto c = co_await b->connect(addr_of(*a), label("test/1"));
        CO_REQUIRE_OK(c);
        std::vector<std::shared_ptr<Stream>> mine;
        const Bytes request(2, 1), expected(1, 6);
        for (int i = 0; i < kStreams; ++i) {
            auto s = co_await (*c)->open_stream();
            CO_REQUIRE_OK(s);
            // The request is written but deliberately not finished. That leaves its direction open
            // on the other side, which is what makes the drop there stop it.
            CO_REQUIRE((co_await (*s)->write(request)).has_value());
            mine.push_back(*s);
        }
        int answered = 0;
        for (auto& s : mine) {
            // An answer counts only if the stream ends properly and holds exactly the one byte 6.
            // A truncated or reset stream gives an error or other bytes and is left out of the
            // total.
            auto r = co_await s->read_to_end(16);
            if (r && *r == expected) ++answered;
        }
        EXPECT_EQ(answered, kStreams);
        a->close();
        b->close();
    });
}

// Request and reply, many times over one connection with few streams and a small window.
// The peer's stream credit comes back as streams close, and the connection's flow-control
// credit for every byte consumed: read after the stream closed, or dropped unread.
TEST(Endpoint, CreditComesBackOverManyExchanges) {
    enum class Reply { read_while_open, read_after_close, dropped_unread };
    struct Case {
        Reply how;
        std::uint64_t streams;  // the listener's limit; 40 exchanges need it returned below 40
    };
    // With 4 streams for 40 exchanges the first case depends on stream credit coming back. In the
    // other two, 128 streams are more than enough, so only the connection's flow-control window
    // can run dry there.
    const Case cases[] = {{Reply::read_while_open, 4},
                          {Reply::read_after_close, 128},
                          {Reply::dropped_unread, 128}};
    for (const auto& k : cases) {
        run_async(
            [k](asio::io_context& io) -> asio::awaitable<void> {
                const Reply how = k.how;
                TransportSettings server_ts;
                server_ts.max_bidi_streams = k.streams;
                auto a = listener_with(io, server_ts);
                auto b = loopback_endpoint(io, 2, kLabels);
                CO_REQUIRE(a && b);
                auto ex = co_await asio::this_coro::executor;
                constexpr std::size_t kReply = 16 * 1024;
                asio::co_spawn(
                    ex,
                    [&]() -> asio::awaitable<void> {
                        auto in = co_await a->accept();
                        if (!in) co_return;
                        auto conn = in->connection;
                        for (;;) {
                            auto st = co_await conn->accept_stream();
                            if (!st) co_return;
                            // read_to_end returns only once the requester has finished its side,
                            // so the client's finish() must come before it waits for the reply. A
                            // request that fails skips to the next stream and does not end the
                            // server.
                            auto req = co_await (*st)->read_to_end(1000);
                            if (!req) continue;
                            (void)co_await (*st)->write(Bytes(kReply, 0x33));
                            (void)(*st)->finish();
                        }
                    },
                    asio::detached);
                TransportSettings ts;
                ts.connection_window = 64 * 1024;  // four replies' worth
                ts.stream_window = 64 * 1024;
                auto c = co_await b->connect(addr_of(*a), label("test/1"), {}, ts);
                CO_REQUIRE_OK(c);
                // 40 replies of 16,384 bytes make 655,360 bytes, ten times the 65,536 byte window.
                // If credit for a consumed reply were not returned, the window would be used up
                // after four exchanges and the fifth would stall.
                for (int i = 0; i < 40; ++i) {
                    auto s = co_await (*c)->open_stream();
                    CO_REQUIRE_OK(s);
                    CO_REQUIRE((co_await (*s)->write(Bytes(100, 1))).has_value());
                    CO_REQUIRE((*s)->finish().has_value());
                    if (how == Reply::read_while_open) {
                        auto r = co_await (*s)->read_to_end(kReply);
                        CO_REQUIRE_OK(r);
                        EXPECT_EQ(r->size(), kReply);
                        continue;
                    }
                    // Wait until the whole reply is in and the stream is closed, then read or drop.
                    auto si = detail::stream_impl_of(**s);
                    bool closed = co_await eventually([&] { return si->closed; });
                    CO_REQUIRE(closed);
                    // In the remaining case nothing is read. The handle s goes at the end of this
                    // turn of the loop with a full reply still unread, and the connection's window
                    // has to get those bytes back all the same.
                    if (how == Reply::read_after_close) {
                        auto r = co_await (*s)->read_to_end(kReply);
                        CO_REQUIRE_OK(r);
                        EXPECT_EQ(r->size(), kReply) << "exchange " << i;
                    }
                }
                a->close();
                b->close();
            },
            std::chrono::seconds(20));
    }
}

// A peer that opens streams the application does not accept holds at most the streams it
// was allowed: their credit comes back only as the application takes them.
TEST(Endpoint, StreamsNotAcceptedHoldTheirCredit) {
    run_async([](asio::io_context& io) -> asio::awaitable<void> {
        TransportSettings server_ts;
        server_ts.max_bidi_streams = 4;
        auto a = listener_with(io, server_ts);
        auto b = loopback_endpoint(io, 2, kLabels);
        CO_REQUIRE(a && b);
        auto c = co_await b->connect(addr_of(*a), label("test/1"));
        CO_REQUIRE_OK(c);
        auto in = co_await a->accept();
        CO_REQUIRE(in.has_value());
        // The checks need both internals: the listener's queue of streams not yet accepted, and
        // the dialler's count of streams it may still open.
        auto server = detail::conn_impl_of(*in->connection);
        auto client = detail::conn_impl_of(**c);
        // Four requests, whole, that the listener's application does not take.
        std::vector<std::shared_ptr<Stream>> mine;
        for (int i = 0; i < 4; ++i) {
            auto s = co_await (*c)->open_stream();
            CO_REQUIRE_OK(s);
            CO_REQUIRE((co_await (*s)->write(Bytes(1, 1))).has_value());
            CO_REQUIRE((*s)->finish().has_value());
            mine.push_back(*s);
        }
        // Waits until all four are queued and each has its end recorded in rfin. Being finished by
        // the peer is the point: even a complete request must not free its slot while the
        // application has not taken it.
        bool queued = co_await eventually([&] {
            if (server->incoming_streams.size() != 4) return false;
            for (auto& s : server->incoming_streams)
                if (!s->rfin) return false;
            return true;
        });
        CO_REQUIRE(queued);
        // Absence cannot be waited for, so this leaves time for any new credit to travel to the
        // dialler before the count is read.
        co_await sleep_for(std::chrono::milliseconds(20));
        EXPECT_EQ(ngtcp2_conn_get_streams_bidi_left(client->conn), 0u)
            << "credit came back for unaccepted streams";
        EXPECT_LE(server->incoming_streams.size(), 4u);
        // Two taken by the application and dropped: two more may be opened.
        for (int i = 0; i < 2; ++i) CO_REQUIRE((co_await in->connection->accept_stream()).has_value());
        EXPECT_EQ(server->incoming_streams.size(), 2u);
        bool more = co_await eventually([&] { return ngtcp2_conn_get_streams_bidi_left(client->conn) == 2; });
        EXPECT_TRUE(more);
        a->close();
        b->close();
    });
}

// Two endpoints on loopback, and one connection that b dialled and a accepted.
struct Connected {
    std::shared_ptr<Endpoint> a, b;
    // Both handles are kept with the endpoints because dropping the last one on either side would
    // close the connection.
    std::shared_ptr<Connection> dialled, accepted;
    void close() const {
        a->close();
        b->close();
    }
};

// Gives either a full set or nothing. Each failure is recorded where it happens, with its text
// when there is one, and the caller only has to check the optional before using it.
asio::awaitable<std::optional<Connected>> connected_on_loopback(asio::io_context& io) {
    Connected k{loopback_endpoint(io, 1, kLabels), loopback_endpoint(io, 2, kLabels), nullptr, nullptr};
    if (!k.a || !k.b) {
        ADD_FAILURE() << "no endpoints";
        co_return std::nullopt;
    }
    auto c = co_await k.b->connect(addr_of(*k.a), label("test/1"));
    if (!c) {
        ADD_FAILURE() << "dialling: " << c.error().joined();
        co_return std::nullopt;
    }
    auto in = co_await k.a->accept();
    if (!in) {
        ADD_FAILURE() << "accepting";
        co_return std::nullopt;
    }
    k.dialled = *c;
    k.accepted = in->connection;
    co_return k;
}

// A connection offers its peer no more than a packet carries: a peer cannot send datagrams
// of 64 KiB to fill the unread queue.
TEST(Endpoint, AdvertisesWhatAPacketCarries) {
    run_async([](asio::io_context& io) -> asio::awaitable<void> {
        auto k = co_await connected_on_loopback(io);
        CO_REQUIRE(k);
        // Checked from both ends: each connection is asked for the parameters its peer announced,
        // so the pass over dialled covers what the listener offers and the pass over accepted
        // covers the dialler.
        for (auto& conn : {k->dialled, k->accepted}) {
            auto ci = detail::conn_impl_of(*conn);
            const auto* peer = ngtcp2_conn_get_remote_transport_params(ci->conn);
            CO_REQUIRE(peer != nullptr);
            EXPECT_LE(peer->max_datagram_frame_size, 1472u);
            // The lower bound keeps the limit useful: an offer of zero would also satisfy the
            // upper bound, and in QUIC it means that datagrams are not supported at all.
            EXPECT_GT(peer->max_datagram_frame_size, 1200u);
            EXPECT_LE(peer->max_udp_payload_size, 1472u);
        }
        k->close();
    });
}

// Beyond the ring of recent fates, the answer is "unknown", not a wrong "lost".
TEST(Endpoint, FateOfAForgottenDatagramIsUnknown) {
    run_async([](asio::io_context& io) -> asio::awaitable<void> {
        auto k = co_await connected_on_loopback(io);
        CO_REQUIRE(k);
        auto& conn = *k->dialled;
        // 100 more than the ring has places, so the entry of the first datagram has been
        // overwritten by the time its fate is asked for, while that of the last is still there.
        const std::size_t n = detail::FateRing::kSize + 100;
        std::uint64_t first = 0, last = 0;
        for (std::size_t i = 0; i < n; ++i) {
            auto id = conn.send_datagram(Bytes(10, 1));
            CO_REQUIRE(id.has_value());
            if (i == 0) first = *id;
            last = *id;
            // Holds the sender back once more than 512 are waiting, for up to about 500 ms, so
            // that the queue does not grow without limit. The loop counter k hides the connection
            // set k inside this inner loop only.
            if (conn.queued_datagrams() > 512) {
                for (int k = 0; k < 500 && conn.queued_datagrams() > 0; ++k)
                    co_await sleep_for(std::chrono::milliseconds(1));
            }
            // The reader keeps up.
            while (auto d = detail::conn_impl_of(*k->accepted)->take_datagram()) {
            }
        }
        // The last one is awaited first. Its acknowledgement shows that fates are being recorded,
        // so the unknown for the first datagram means forgotten and not merely undecided.
        auto f_last = co_await conn.datagram_fate(last);
        EXPECT_EQ(f_last, DatagramFate::acked);
        auto f_first = co_await conn.datagram_fate(first);
        EXPECT_EQ(f_first, DatagramFate::unknown);
        k->close();
    });
}

// Writers on many streams of one connection, to a peer that reads nothing: together they
// hold no more than the connection's window (at least 1 MiB), not one window per stream.
TEST(Endpoint, WritersShareTheConnectionsBound) {
    run_async([](asio::io_context& io) -> asio::awaitable<void> {
        TransportSettings tight;  // the listener lets little in, so bytes stay with the writer
        // The listener admits only 64 KiB in all and its application reads nothing, so nearly
        // everything the writers hand over stays on the dialler's side, where it can be measured.
        tight.stream_window = 64 * 1024;
        tight.connection_window = 64 * 1024;
        auto a = listener_with(io, tight);
        auto b = loopback_endpoint(io, 2, kLabels);
        CO_REQUIRE(a && b);
        TransportSettings ts;
        // The stream window is four times the connection window on purpose. Eight writers of 2 MiB
        // each ask for 16 MiB, so a bound applied per stream would let far more than 1 MiB pile
        // up.
        ts.stream_window = 4u << 20;
        ts.connection_window = 1u << 20;
        auto c = co_await b->connect(addr_of(*a), label("test/1"), {}, ts);
        CO_REQUIRE_OK(c);
        auto in = co_await a->accept();
        CO_REQUIRE(in.has_value());
        auto ex = co_await asio::this_coro::executor;
        std::vector<std::shared_ptr<Stream>> streams;
        for (int i = 0; i < 8; ++i) {
            auto s = co_await (*c)->open_stream();
            CO_REQUIRE_OK(s);
            streams.push_back(*s);
            // s is copied into the lambda because the loop variable ends before the writer does.
            // The writes are not expected to finish, and their results are ignored.
            asio::co_spawn(
                ex, [s = *s]() -> asio::awaitable<void> { (void)co_await s->write(Bytes(2u << 20, 5)); },
                asio::detached);
        }
        auto ci = detail::conn_impl_of(**c);
        // Until the writers stop making progress.
        std::uint64_t seen = 0;
        for (int i = 0; i < 50; ++i) {
            co_await sleep_for(std::chrono::milliseconds(5));
            // Two equal samples above zero, 5 ms apart, are taken to mean that every writer is
            // waiting for room. The zero case is excluded so that the loop does not stop before
            // the first write has begun.
            if (ci->stream_bytes_held == seen && seen > 0) break;
            seen = ci->stream_bytes_held;
        }
        EXPECT_LE(ci->stream_bytes_held, 1u << 20);
        // Without this check the bound above would also be met by writers that never got going.
        EXPECT_GT(ci->stream_bytes_held, 0u);
        a->close();
        b->close();
    });
}

// The connection's timer is set again only when its deadline comes earlier, not each time
// the library's expiry moves: far fewer times than datagrams go out.
TEST(Endpoint, TimerIsNotSetForEveryDatagram) {
    run_async([](asio::io_context& io) -> asio::awaitable<void> {
        auto k = co_await connected_on_loopback(io);
        CO_REQUIRE(k);
        auto sender = detail::conn_impl_of(*k->dialled), receiver = detail::conn_impl_of(*k->accepted);
        // The handshake has already set timers on both sides, so the count so far is noted and
        // subtracted later. Only what the datagram traffic causes is measured.
        const std::uint64_t sets0 = sender->timer_sets + receiver->timer_sets;
        constexpr int kDatagrams = 5000;
        proto::PacketBuffer d = proto::PacketBuffer::copy_of(Bytes(1000, 3));
        int got = 0;
        for (int i = 0; i < kDatagrams; ++i) {
            CO_REQUIRE(k->dialled->send_datagram(d).has_value());
            // Pauses after every 50th datagram, 100 times in all, so that packets and
            // acknowledgements can flow. Without it the queue would only fill up, and the
            // library's expiry would not move as it does under real traffic.
            if (i % 50 == 49) co_await sleep_for(std::chrono::milliseconds(1));
            while (receiver->take_datagram()) ++got;
        }
        // Datagrams may be lost, so 4,500 of the 5,000 are enough to go on, and the wait ends
        // after some 500 ms in any case. The count that was reached is not itself checked.
        for (int i = 0; i < 500 && got < kDatagrams * 9 / 10; ++i) {
            co_await sleep_for(std::chrono::milliseconds(1));
            while (receiver->take_datagram()) ++got;
        }
        const std::uint64_t sets = sender->timer_sets + receiver->timer_sets - sets0;
        std::printf("timer set %llu times for %d datagrams\n", static_cast<unsigned long long>(sets),
                    kDatagrams);
        // The bound is 5000 / 8 = 625 settings for both sides together. A timer set for each
        // datagram would give 5,000 or more, so the margin tells the two behaviours apart without
        // depending on exact timing.
        EXPECT_LT(sets, static_cast<std::uint64_t>(kDatagrams / 8));
        k->close();
    });
}

TEST(Types, ShortIdAndCongestion) {
    NodeId id{};
    id[0] = 0x0a;
    id[1] = 0x1b;
    id[2] = 0x2c;
    id[3] = 0x3d;
    id[4] = 0x4e;
    // The sixth byte is set to something other than zero so that the expected text, ten hex digits
    // for five bytes, shows where the short form is cut.
    id[5] = 0x5f;
    EXPECT_EQ(short_id(id), "0a1b2c3d4e");
    // This is the mapping that the connection tests rely on for none, checked here without a
    // network. reno stands for the values that pass through unchanged.
    EXPECT_EQ(applied_congestion(CongestionControl::none), CongestionControl::cubic);
    EXPECT_EQ(applied_congestion(CongestionControl::reno), CongestionControl::reno);
}

TEST(Types, DatagramErrorTexts) {
    // The comparisons are exact, so any change in wording, even of one letter, has to be made here
    // as well.
    EXPECT_EQ(datagram_error_text(DatagramError::unsupported_by_peer), "datagrams not supported by peer");
    EXPECT_EQ(datagram_error_text(DatagramError::disabled), "datagram support disabled");
    EXPECT_EQ(datagram_error_text(DatagramError::too_large), "datagram too large");
    EXPECT_EQ(datagram_error_text(DatagramError::connection_lost), "connection lost");
}

}  // namespace
}  // namespace qv::p2p::testing
