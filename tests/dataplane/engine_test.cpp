// The engine over an in-memory device, connections and dialler, on one io_context that the
// tests run until nothing is ready; time is the engine's clock, moved by hand.

#include "dataplane/engine.hpp"

#include <deque>
#include <map>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <gtest/gtest.h>

#include "base/async/signal.hpp"
#include "dataplane/support/engine_fixture.hpp"
#include "dataplane/support/packets.hpp"
#include "dataplane/support/values.hpp"

namespace qv::dataplane {
namespace {

using test::A;
using test::FakeDevice;
using test::FakeDialer;
using test::FakeLink;
using test::Id;
using test::network;
using test::P;
using test::settings;
using test::T;
using test::v4;
using test::v6;
using test::whole;
using Fixture = test::EngineFixture;

using Counts = std::map<std::string, std::uint64_t>;

using EngineOutbound = Fixture;

// Each case runs on an engine with no connection, so a packet that fails a check must end in
// exactly one drop counter and must not start a dial. The checks show in the counters: malformed
// first, then a source that is not this node's, then the endpoint's own traffic, then a
// destination without a peer.
TEST_F(EngineOutbound, VerdictsBeforeAnyPeer) {
    // The expected counters are compared as a whole map, so a counter that moves without being
    // listed fails the case just as a missing one does.
    struct Case {
        const char* what;
        Bytes packet;
        Counts counts;
        bool icmp;
    };
    // The lengths sit just below what a header needs: an IPv6 header takes 40 bytes, so 39 is
    // malformed. A later fragment has no UDP header, so its port cannot be compared with the
    // endpoint's. The broadcast has no route either, but ICMP errors are not sent about
    // broadcasts, so it is dropped in silence.
    const Case cases[] = {
        {"empty read", {}, {{"dropped_malformed", 1}}, false},
        {"IPv4 header length 4",
         [] {
             auto p = v4(40, "10.4.0.7", "10.4.0.8");
             // The low half of the first byte counts the header in 4-byte words: 4 words are 16
             // bytes, below the IPv4 minimum of 20.
             p[0] = 0x44;
             return p;
         }(),
         {{"dropped_malformed", 1}},
         false},
        {"39-byte IPv6", Bytes(39, 0x60), {{"dropped_malformed", 1}}, false},
        {"source not ours", v4(60, "10.4.0.99", "10.4.0.8"), {{"dropped_not_local", 1}}, false},
        {"endpoint's own UDP", test::udp4("10.4.0.7", "10.4.0.8", 4434), {{"dropped_loop", 1}}, false},
        // Not recognised as the endpoint's; no ICMP error for a later fragment either.
        {"later fragment of own UDP goes on",
         test::udp4("10.4.0.7", "10.4.99.1", 4434, 8),
         {{"dropped_no_route", 1}},
         false},
        {"no peer owns it",
         v4(60, "10.4.0.7", "10.4.99.1"),
         {{"dropped_no_route", 1}, {"icmp_sent", 1}},
         true},
        {"no peer owns it, IPv6",
         v6(80, "fd00::50", "fd00::99"),
         {{"dropped_no_route", 1}, {"icmp_sent", 1}},
         true},
        {"own subnet broadcast", v4(60, "10.4.0.7", "10.4.255.255"), {{"dropped_no_route", 1}}, false},
    };
    for (const auto& c : cases) {
        // A new engine for each case starts the counters at zero. The device stays the fixture's,
        // so what an earlier case wrote has to be cleared by hand.
        make();
        device->written.clear();
        out(c.packet);
        EXPECT_EQ(counters(), c.counts) << c.what;
        EXPECT_EQ(device->written.size(), c.icmp ? 1u : 0u) << c.what;
        EXPECT_TRUE(dialer->dials.empty()) << c.what;
    }
    // The unreachable answer is addressed back to the sender.
    ASSERT_EQ(device->written.size(), 0u);
    // The last case of the table wrote nothing, so the single packet found below is the answer to
    // this one.
    make();
    out(v4(60, "10.4.0.7", "10.4.99.1"));
    ASSERT_EQ(device->written.size(), 1u);
    // The offsets count from the answer's own 20-byte IPv4 header: byte 9 is the protocol, bytes
    // 16 to 19 the destination, and the ICMP type and code follow at 20 and 21.
    const Bytes& r = device->written[0];
    EXPECT_EQ(r[9], 1);   // ICMP
    EXPECT_EQ(r[20], 3);  // destination unreachable
    EXPECT_EQ(r[21], 1);  // host unreachable
    EXPECT_TRUE(std::equal(r.begin() + 16, r.begin() + 20, A("10.4.0.7").data()));
}

TEST_F(EngineOutbound, WholePacketGoesOutInItsOwnBuffer) {
    auto link = connect(Id(0x60));
    // The buffer is allocated for the packet's 100 bytes with room for the context byte in front.
    // That is why the packet is copied to offset 1, and why the engine can send it without moving
    // it.
    auto b = proto::packet_datagram_allocate(100);
    const Bytes p = v4(100, "10.4.0.7", "192.168.5.1");
    std::copy(p.begin(), p.end(), b.data() + 1);
    // The engine takes b by move, so a second handle on the same storage is kept for the
    // comparison once the datagram has been sent.
    const proto::PacketBuffer keep = b;
    asio::co_spawn(io, engine->outbound_packet(std::move(b)), asio::detached);
    settle();
    ASSERT_EQ(link->sent.size(), 1u);
    EXPECT_TRUE(link->sent[0].same_as(keep));  // no copy on the way
    EXPECT_EQ(link->sent[0][0], 0);
    EXPECT_EQ(counters(), (Counts{{"tx_packets", 1}}));
    EXPECT_EQ(slot(1).tx_packets.get(), 1u);
    // Byte counters measure the IP packet: 100 here, although the datagram is 101 bytes long with
    // its context byte.
    EXPECT_EQ(slot(1).tx_bytes.get(), 100u);
}

// A packet that does not fit one datagram is split into at most four fragments; beyond that, or
// when the connection reports no datagram size, it is dropped and the sender is told a smaller
// MTU. The packets are IPv6, so the answer is an ICMPv6 packet too big.
TEST_F(EngineOutbound, TooLargeForADatagram) {
    struct Case {
        const char* what;
        std::optional<std::size_t> max;
        std::size_t len;
        std::size_t fragments;
        Counts counts;
        std::optional<std::uint16_t> too_big;  // the MTU the ICMP error reports
    };
    // With datagrams of 1200 bytes and a 7-byte fragment header each piece carries 1193 bytes, and
    // 4 x 1193 = 4772 is the longest packet that still goes out; 4773 would need a fifth piece.
    // The MTU reported then is 1199, the longest packet that fits whole beside its one context
    // byte.
    const Case cases[] = {
        {"1500 into 2 fragments", 1200, 1500, 2, {{"tx_packets", 1}, {"tx_fragmented", 1}}, std::nullopt},
        {"4772 into 4", 1200, 4772, 4, {{"tx_packets", 1}, {"tx_fragmented", 1}}, std::nullopt},
        {"4773 needs 5", 1200, 4773, 0, {{"dropped_too_large", 1}, {"icmp_sent", 1}}, 1199},
        {"no size known", std::nullopt, 1500, 0, {{"dropped_too_large", 1}, {"icmp_sent", 1}}, 1150},
    };
    for (const auto& c : cases) {
        // The device is replaced before make(), because the engine is built over the one the
        // fixture holds at that moment.
        device = std::make_shared<FakeDevice>(5000);
        make();
        auto link = connect(Id(0x60), c.max);
        out(v6(c.len, "fd00::50", "fd00::9"));
        EXPECT_EQ(counters(), c.counts) << c.what;
        EXPECT_EQ(link->sent.size(), c.fragments) << c.what;
        if (c.fragments) {
            // The pieces of one packet reach the connection in a single call, not one call per
            // fragment.
            EXPECT_EQ(link->fragment_calls, 1u);
            std::size_t bytes = 0;
            for (const auto& f : link->sent) {
                EXPECT_EQ(f[0], proto::context_fragment);
                EXPECT_LE(f.size(), 1200u);
                // The headers are taken off before adding up, so the sum shows that the pieces
                // carry the packet's bytes with no gap and no overlap in length.
                bytes += f.size() - proto::fragment_header_size;
            }
            EXPECT_EQ(bytes, c.len) << c.what;
            // However many fragments leave, the peer's counters see one packet and its original
            // length.
            EXPECT_EQ(slot(1).tx_bytes.get(), c.len) << c.what;
        }
        if (c.too_big) {
            ASSERT_EQ(device->written.size(), 1u) << c.what;
            // Behind the 40-byte IPv6 header the ICMPv6 type is at 40 and the 32-bit MTU at 44 to
            // 47; the low two bytes are enough for these values.
            const Bytes& r = device->written[0];
            EXPECT_EQ(r[40], 2);  // ICMPv6 packet too big
            EXPECT_EQ((r[46] << 8) | r[47], *c.too_big) << c.what;
        }
    }
}

TEST_F(EngineOutbound, FragmentsCarryTheirConnectionsPacketIds) {
    auto link = connect(Id(0x60));
    out(v6(1500, "fd00::50", "fd00::9"));
    out(v6(1500, "fd00::50", "fd00::9"));
    ASSERT_EQ(link->sent.size(), 4u);
    // Bytes 1 to 4 of a fragment, after the context byte, hold the packet id with the highest byte
    // first.
    auto id = [&](std::size_t i) {
        auto b = link->sent[i].view();
        return (std::uint32_t(b[1]) << 24) | (b[2] << 16) | (b[3] << 8) | b[4];
    };
    // Each 1500-byte packet makes two fragments, so datagrams 0 and 1 belong to the first packet
    // and 2 and 3 to the second. The pieces of a packet must share an id and the next packet must
    // get another, or the receiver would mix them.
    EXPECT_EQ(id(0), id(1));
    EXPECT_EQ(id(2), id(0) + 1);
}

// The first packet for an unconnected peer starts the dial and the following ones join its queue,
// which holds 64. The 65th pushes out the oldest rather than being refused itself.
TEST_F(EngineOutbound, QueuesWhileDialingThenSendsOldestFirst) {
    for (int i = 0; i < 65; ++i) {
        Bytes p = v4(60, "10.4.0.7", "10.4.0.9");
        // Byte 30 lies behind the IPv4 header, so the packet can be numbered there without
        // changing how it is routed.
        p[30] = static_cast<std::uint8_t>(i);
        out(p);
    }
    EXPECT_EQ(dialer->dials, (std::vector<std::string>{"b"}));
    EXPECT_EQ(dialer->limits[0], std::chrono::seconds(15));
    EXPECT_EQ(counters(), (Counts{{"dropped_queue_full", 1}}));
    EXPECT_TRUE(std::holds_alternative<SlotDialing>(engine->peer_snapshots()[1].status));

    auto link = std::make_shared<FakeLink>(Id(0x60));
    dialer->answer(link);
    settle();
    ASSERT_EQ(link->sent.size(), 64u);
    // Packet 0 was the one pushed out, so datagram i carries number i + 1. The extra 1 in the
    // offset skips the context byte.
    for (int i = 0; i < 64; ++i) EXPECT_EQ(link->sent[i][1 + 30], i + 1);
    EXPECT_EQ(counters(), (Counts{{"dropped_queue_full", 1}, {"tx_packets", 64}}));
    // Once the queue is flushed, packets go straight to the connection and start no further dial.
    out(v4(60, "10.4.0.7", "10.4.0.9"));
    EXPECT_EQ(link->sent.size(), 65u);
    const auto snap = engine->peer_snapshots()[1];
    ASSERT_TRUE(std::holds_alternative<SlotConnected>(snap.status));
    EXPECT_TRUE(std::get<SlotConnected>(snap.status).dialed_by_us);
    EXPECT_EQ(snap.tx_packets, 65u);
    // The clock has not moved since the last packet, so b has been idle for zero time; a, which
    // never had a connection, reports no idle time at all.
    EXPECT_EQ(snap.idle, std::chrono::nanoseconds(0));
    EXPECT_FALSE(engine->peer_snapshots()[0].idle);
}

// A failed dial must not leave its queue hanging: each waiting packet is counted and answered with
// ICMP. The peer then goes into backoff, measured on the test's clock from time 0.
TEST_F(EngineOutbound, AFailedDialAnswersWhatWaitedAndBacksOffASecond) {
    for (int i = 0; i < 3; ++i) out(v4(60, "10.4.0.7", "10.4.0.9"));
    dialer->answer(std::unexpected(DialFailure{false, "no route to host"}));
    settle();
    EXPECT_EQ(counters(), (Counts{{"dropped_unreachable", 3}, {"icmp_sent", 3}}));
    EXPECT_EQ(device->written.size(), 3u);
    auto snap = engine->peer_snapshots()[1];
    ASSERT_TRUE(std::holds_alternative<SlotBackoff>(snap.status));
    EXPECT_EQ(std::get<SlotBackoff>(snap.status).error, "dial failed: no route to host");

    // While the retry time lies ahead: refused at once, no dial.
    now = T(999);
    // At 999 ms the one-second backoff still holds, so the packet is refused on the spot: the drop
    // counter goes from 3 to 4 and the dial count stays at 1.
    out(v4(60, "10.4.0.7", "10.4.0.9"));
    EXPECT_EQ(engine->stats.dropped_unreachable.get(), 4u);
    EXPECT_EQ(dialer->dials.size(), 1u);
    // After it: queued, and a new dial.
    now = T(1000);
    // The retry time itself already allows a dial, so at exactly 1000 ms the packet is queued. The
    // drop counter stays at 4 until this second dial fails too and the queued packet makes it 5.
    out(v4(60, "10.4.0.7", "10.4.0.9"));
    EXPECT_EQ(engine->stats.dropped_unreachable.get(), 4u);
    EXPECT_EQ(dialer->dials.size(), 2u);
    // The flag marks a timeout, which has a text of its own; the text given with it does not
    // appear in the status.
    dialer->answer(std::unexpected(DialFailure{true, "whatever"}));
    settle();
    snap = engine->peer_snapshots()[1];
    ASSERT_TRUE(std::holds_alternative<SlotBackoff>(snap.status));
    EXPECT_EQ(std::get<SlotBackoff>(snap.status).error, "dial timed out");
    EXPECT_EQ(engine->stats.dropped_unreachable.get(), 5u);
}

// Without dialling on demand nothing would ever empty a queue, so a packet for an unconnected peer
// is answered as unreachable at once.
TEST_F(EngineOutbound, WithoutDialingOnDemandNothingWaits) {
    EngineOptions o;
    o.dial_on_demand = false;
    make(o);
    out(v4(60, "10.4.0.7", "10.4.0.9"));
    EXPECT_EQ(counters(), (Counts{{"dropped_unreachable", 1}, {"icmp_sent", 1}}));
    EXPECT_TRUE(dialer->dials.empty());
}

// ICMP errors draw on a bucket of 20 tokens that gains one every 50 ms. An empty bucket silences
// the answer but not the drop counter, so 30 packets give 30 drops and 20 answers.
TEST_F(EngineOutbound, IcmpErrorsAreRateLimited) {
    for (int i = 0; i < 30; ++i) out(v4(60, "10.4.0.7", "10.4.99.1"));
    EXPECT_EQ(engine->stats.icmp_sent.get(), 20u);
    EXPECT_EQ(engine->stats.dropped_no_route.get(), 30u);
    now = T(49);
    out(v4(60, "10.4.0.7", "10.4.99.1"));
    EXPECT_EQ(engine->stats.icmp_sent.get(), 20u);
    now = T(50);
    // At 50 ms one token has come back: the first of these two packets is answered and the second
    // is not, which makes 21. At 49 ms there was none yet.
    out(v4(60, "10.4.0.7", "10.4.99.1"));
    out(v4(60, "10.4.0.7", "10.4.99.1"));
    EXPECT_EQ(engine->stats.icmp_sent.get(), 21u);
    // A packet the builder declines (an ICMP error itself) uses no token.
    now = T(100);
    out(v4(60, "10.4.0.7", "10.4.99.1", 1, 3));
    // The 100 ms mark brought one more token. Had the ICMP error above used it, this packet would
    // go unanswered and the count would stay at 21.
    out(v4(60, "10.4.0.7", "10.4.99.1"));
    EXPECT_EQ(engine->stats.icmp_sent.get(), 22u);
}

// The loop ends in two ways: stop() gives a successful status, a failed device read gives the
// device's error. While result is empty the loop is still running.
TEST_F(EngineOutbound, TheLoopReadsUntilStoppedOrTheDeviceFails) {
    auto link = connect(Id(0x60));
    std::optional<Status> result;
    asio::co_spawn(io, engine->outbound_loop(), [&](std::exception_ptr, Status s) { result = std::move(s); });
    device->feed(v4(80, "10.4.0.7", "10.4.0.9"));
    device->feed(v4(80, "10.4.0.7", "10.4.0.9"));
    settle();
    EXPECT_EQ(link->sent.size(), 2u);
    EXPECT_EQ(link->sent[0].size(), 81u);
    EXPECT_FALSE(result);
    engine->stop();
    settle();
    ASSERT_TRUE(result);
    EXPECT_TRUE(*result);

    // The first engine has been stopped for good, so the failure half needs a new one, and result
    // must be emptied to tell this loop's end from the last one's.
    make();
    result.reset();
    asio::co_spawn(io, engine->outbound_loop(), [&](std::exception_ptr, Status s) { result = std::move(s); });
    settle();
    device->read_error = true;
    // The loop is already waiting for a packet, so setting the flag is not enough: the read has to
    // be woken to notice it.
    device->ready.notify_all();
    settle();
    ASSERT_TRUE(result);
    ASSERT_FALSE(*result);
    EXPECT_EQ(result->error().joined(), "device gone");
}

// A connection whose send queue is full would drop its oldest datagrams, uncounted: the loop
// leaves the rest in the device until the connection has room again.
TEST_F(EngineOutbound, TheLoopWaitsWhileTheConnectionIsCrowded) {
    auto link = connect(Id(0x60));
    // The fake connection reports itself crowded once it has sent this many datagrams.
    link->crowded_after = 2;
    std::optional<Status> result;
    asio::co_spawn(io, engine->outbound_loop(), [&](std::exception_ptr, Status s) { result = std::move(s); });
    for (int i = 0; i < 4; ++i) device->feed(v4(80, "10.4.0.7", "10.4.0.9"));
    settle();
    EXPECT_EQ(link->sent.size(), 2u);
    // The two packets not yet sent are still in the device, not held by the engine, and the loop
    // waits for room once instead of polling.
    EXPECT_EQ(device->reads.size(), 2u);
    EXPECT_EQ(link->room_waits, 1u);
    // Raising the mark alone wakes nothing; the notification makes the loop look again. It sends
    // the other two packets and then meets the new mark of 4, so the packet fed next stays in the
    // device.
    link->crowded_after = 4;
    link->ready.notify_all();
    settle();
    EXPECT_EQ(link->sent.size(), 4u);
    EXPECT_EQ(device->reads.size(), 0u);
    EXPECT_EQ(counters(), (Counts{{"tx_packets", 4}}));
    // A connection that ends while the loop waits lets it go on.
    device->feed(v4(80, "10.4.0.7", "10.4.0.9"));
    settle();
    EXPECT_EQ(link->room_waits, 2u);
    EXPECT_EQ(device->reads.size(), 1u);
    link->close(0, "gone");
    settle();
    // The closed connection will never have room again, so its end must release the wait. The loop
    // takes the packet from the device and keeps running, since losing one peer is no reason to
    // stop.
    EXPECT_EQ(device->reads.size(), 0u);
    EXPECT_FALSE(result);
    engine->stop();
    settle();
    ASSERT_TRUE(result);
}

TEST_F(EngineOutbound, ADeviceThatIsAlwaysReadableLeavesTheExecutorItsTurns) {
    // The endpoint's sends and the stop share the loop's executor: a read that never has to
    // wait must not keep them from running.
    auto link = connect(Id(0x60));
    for (int i = 0; i < 5000; ++i) device->reads.push_back(v4(60, "10.4.0.7", "10.4.0.9"));
    // Reading all 5000 packets would therefore end the loop with an error, so a successful status
    // proves that the stop got its turn first.
    device->read_error = true;  // and then the device fails, ending the loop at the latest there
    std::optional<Status> result;
    asio::co_spawn(io, engine->outbound_loop(), [&](std::exception_ptr, Status s) { result = std::move(s); });
    // Posted behind the start of the loop, this handler can run only when the loop gives up the
    // executor between reads.
    asio::post(io, [&] { engine->stop(); });
    settle();
    ASSERT_TRUE(result);
    EXPECT_TRUE(*result) << "the loop read everything before the stop could run";
    EXPECT_LT(link->sent.size(), 100u);
}

using EngineInbound = Fixture;

// Inbound packets are held to the sender's identity: the source must belong to the peer whose
// connection brought it, and the destination must be this node. Nothing is forwarded between
// members.
TEST_F(EngineInbound, ChecksEveryPacketAndCountsEachDropOnce) {
    struct Case {
        const char* what;
        Bytes datagram;
        Counts counts;
        bool written;
    };
    const Case cases[] = {
        {"to this node", whole(v4(60, "10.4.0.9", "10.4.0.7")), {{"rx_packets", 1}}, true},
        {"from a route of this peer", whole(v4(60, "192.168.5.3", "10.4.0.7")), {{"rx_packets", 1}}, true},
        {"IPv6 to this node", whole(v6(60, "fd00::9", "fd00::50")), {{"rx_packets", 1}}, true},
        {"another peer's source", whole(v4(60, "10.4.0.8", "10.4.0.7")), {{"dropped_spoofed", 1}}, false},
        {"to another member", whole(v4(60, "10.4.0.9", "10.4.0.8")), {{"dropped_not_local", 1}}, false},
        {"empty packet", Bytes{0}, {{"dropped_malformed", 1}}, false},
        {"unreadable fragment", Bytes{1, 0, 0, 0, 1, 0, 7, 9}, {{"dropped_malformed", 1}}, false},
        {"probe", Bytes{2}, {}, false},
        {"context 9", Bytes{9, 1, 2, 3}, {{"dropped_unknown_context", 1}}, false},
    };
    for (const auto& c : cases) {
        make();
        device->written.clear();
        auto link = connect(Id(0x60));
        link->deliver(c.datagram);
        settle();
        EXPECT_EQ(counters(), c.counts) << c.what;
        EXPECT_EQ(device->written.size(), c.written ? 1u : 0u) << c.what;
        if (c.written) {
            // The context byte is removed before the write and left out of the byte count,
            // matching the sending side.
            EXPECT_EQ(device->written[0], Bytes(c.datagram.begin() + 1, c.datagram.end())) << c.what;
            EXPECT_EQ(slot(1).rx_bytes.get(), c.datagram.size() - 1);
        }
    }
}

TEST_F(EngineInbound, PeersKeptApartOnAnAccessSide) {
    // Customers as peers: addresses inside the overlay, no routes.
    EngineOptions o;
    o.check_peers = true;
    o.dial_on_demand = false;
    // The table must be free of routes here: with check_peers set, creation fails for a peer that
    // carries one.
    make(o, settings({"a", "c"}, false));
    auto link = connect(Id(0x10));
    // The source is a's own, so the packet passes the spoofing check and falls at its destination,
    // another address of the overlay. With these options that has its own counter instead of
    // dropped_not_local.
    link->deliver(whole(v4(60, "10.4.0.8", "10.4.0.10")));
    settle();
    EXPECT_EQ(counters(), (Counts{{"dropped_apart", 1}}));
}

TEST_F(EngineInbound, ReassemblesAndCountsWhatIsLeftAtTheEnd) {
    auto link = connect(Id(0x60));
    const Bytes p = v6(1500, "fd00::9", "fd00::50");
    // At 1200 bytes a datagram the packet splits in two; both pieces share id 7 and come out as
    // one received packet, counted once as reassembled.
    auto fs = proto::fragment_datagram(p, 7, 1200);
    ASSERT_TRUE(fs);
    for (const auto& f : *fs) link->deliver(Bytes(f.view().begin(), f.view().end()));
    settle();
    EXPECT_EQ(counters(), (Counts{{"rx_packets", 1}, {"rx_reassembled", 1}}));
    ASSERT_EQ(device->written.size(), 1u);
    EXPECT_EQ(device->written[0], p);

    // Three packets with only their first piece when the connection ends.
    for (std::uint32_t id = 10; id < 13; ++id) {
        auto part = proto::fragment_datagram(p, id, 1200);
        // Different ids make these three separate packets. None can be completed from its first
        // piece, so they are held until the connection ends and then counted as three drops.
        link->deliver(Bytes((*part)[0].view().begin(), (*part)[0].view().end()));
    }
    settle();
    link->peer_closes(0, "bye");
    settle();
    EXPECT_EQ(engine->stats.dropped_fragments.get(), 3u);
}

// A failed write costs that one packet, counted as dropped_io and not as received. The inbound
// task has to survive it, or the peer would fall silent after a single refusal.
TEST_F(EngineInbound, AWriteTheKernelRefusesIsCountedAndTheTaskGoesOn) {
    auto link = connect(Id(0x60));
    device->fail_writes = true;
    link->deliver(whole(v4(60, "10.4.0.9", "10.4.0.7")));
    settle();
    device->fail_writes = false;
    link->deliver(whole(v4(60, "10.4.0.9", "10.4.0.7")));
    settle();
    EXPECT_EQ(counters(), (Counts{{"dropped_io", 1}, {"rx_packets", 1}}));
}

// What all connections hand over before their tasks wait again goes to the device in one
// batch, in the order it came; each packet is still counted on its own, refused ones too.
TEST_F(EngineInbound, ABurstFromSeveralPeersIsWrittenInOneBatch) {
    auto a = connect(Id(0x10));
    auto b = connect(Id(0x60));
    for (int i = 0; i < 3; ++i) b->deliver(whole(v4(60, "10.4.0.9", "10.4.0.7")));
    a->deliver(whole(v4(61, "10.4.0.8", "10.4.0.7")));
    b->deliver(whole(v4(62, "10.4.0.9", "10.4.0.7")));
    // The sizes serve as labels: 61 is a's packet and 62 the one that the device will refuse.
    device->fail_size = v4(62, "10.4.0.9", "10.4.0.7").size();
    settle();
    // Nothing runs until settle(), so the five packets are waiting together when the tasks wake,
    // and they make a single batch.
    EXPECT_EQ(device->batches, std::vector<std::size_t>{5});
    EXPECT_EQ(counters(), (Counts{{"dropped_io", 1}, {"rx_packets", 4}}));
    EXPECT_EQ(slot(0).rx_packets.get(), 1u);
    // Of b's four packets one was refused, leaving 3; with a's 1 that gives the 4 received in
    // total. A refusal inside a batch does not fail its neighbours.
    EXPECT_EQ(slot(1).rx_packets.get(), 3u);
    ASSERT_EQ(device->written.size(), 4u);
    EXPECT_EQ(device->written[3], v4(61, "10.4.0.8", "10.4.0.7"));
    b->deliver(whole(v4(60, "10.4.0.9", "10.4.0.7")));
    settle();
    EXPECT_EQ(device->batches, (std::vector<std::size_t>{5, 1}));
}

// A lone packet waits for no batch: it is on the device as soon as its inbound task and then
// the delivery task have been woken (three handlers with this fake link), with no extra turn
// of the executor for a batch that cannot grow.
TEST_F(EngineInbound, ALonePacketIsWrittenOnceItsTasksAreWoken) {
    auto link = connect(Id(0x60));
    link->deliver(whole(v4(60, "10.4.0.9", "10.4.0.7")));
    settle();  // the delivery task has started and waits
    ASSERT_EQ(device->written.size(), 1u);
    link->deliver(whole(v4(60, "10.4.0.9", "10.4.0.7")));
    // settle() ran the io_context out of work, which leaves it stopped; without the restart
    // run_one() would return 0 at once.
    io.restart();
    // One count per handler run until the second packet is on the device. The loop also ends if no
    // handler is ready, so a packet that never arrives fails the test instead of hanging it.
    int hops = 0;
    while (device->written.size() < 2 && io.run_one() == 1) ++hops;
    EXPECT_EQ(hops, 3);
    settle();
    EXPECT_EQ(counters(), (Counts{{"rx_packets", 2}}));
}

TEST_F(EngineInbound, ANodeOutsideThePeerTableIsRefused) {
    auto link = connect(Id(0x99));
    ASSERT_TRUE(link->closed_with);
    EXPECT_EQ(*link->closed_with, (std::pair<std::uint64_t, std::string>{1, "not a member"}));
}

// Close code 1 from the peer is a refusal, and it leads to backoff even though the connection had
// carried traffic. A packet sent meanwhile is dropped as unreachable and starts no dial.
TEST_F(EngineInbound, ARefusalAfterTrafficBacksOffAndAnswersTheQueue) {
    auto link = connect(Id(0x60));
    link->deliver(whole(v4(60, "10.4.0.9", "10.4.0.7")));
    settle();
    link->peer_closes(1, "removed");
    settle();
    auto snap = engine->peer_snapshots()[1];
    ASSERT_TRUE(std::holds_alternative<SlotBackoff>(snap.status));
    EXPECT_EQ(std::get<SlotBackoff>(snap.status).retry_in, std::chrono::seconds(1));
    EXPECT_EQ(std::get<SlotBackoff>(snap.status).error,
              "refused by the peer: closed by the peer: 1 \"removed\"");
    out(v4(60, "10.4.0.7", "10.4.0.9"));
    EXPECT_EQ(engine->stats.dropped_unreachable.get(), 1u);
    EXPECT_TRUE(dialer->dials.empty());
}

// Our own dial has proved itself only when something is heard on it. Here it sent the queued
// packet but received nothing, so even a plain close with code 0 leads to backoff; otherwise each
// packet could start another dial that ends the same way.
TEST_F(EngineInbound, OurDialClosedBeforeItCarriedAnythingRetriesInASecond) {
    out(v4(60, "10.4.0.7", "10.4.0.9"));
    auto ours = std::make_shared<FakeLink>(Id(0x60));
    dialer->answer(ours);
    settle();
    EXPECT_EQ(ours->sent.size(), 1u);
    ours->peer_closes(0, "shutting down");
    settle();
    auto snap = engine->peer_snapshots()[1];
    ASSERT_TRUE(std::holds_alternative<SlotBackoff>(snap.status));
    EXPECT_EQ(std::get<SlotBackoff>(snap.status).retry_in, std::chrono::seconds(1));

    // The same close on a connection the peer dialled is quiet.
    auto theirs = connect(Id(0x70));
    // Here the peer did the dialling, so its leaving says nothing against a dial of ours: the slot
    // goes back to idle with no retry time.
    theirs->peer_closes(0, "shutting down");
    settle();
    EXPECT_TRUE(std::holds_alternative<SlotIdle>(engine->peer_snapshots()[2].status));
}

// When both sides dial at once, two connections exist for a while. The lower id closes the peer's
// one, but only after a datagram on its own dial shows that the other side is using that too.
TEST_F(EngineInbound, TheLowerIdClosesTheRedundantConnectionOnceItsDialIsHeard) {
    // This node (0x50) is the lower of it and b (0x60).
    out(v4(60, "10.4.0.7", "10.4.0.9"));  // queued; our dial starts
    auto theirs = connect(Id(0x60));      // b's dial arrives first and carries the queue
    EXPECT_EQ(theirs->sent.size(), 1u);
    auto ours = std::make_shared<FakeLink>(Id(0x60));
    dialer->answer(ours);
    settle();
    // Both connections are held now; the second is the spare and nothing is closed yet.
    EXPECT_TRUE(std::get<SlotConnected>(engine->peer_snapshots()[1].status).spare);
    // Traffic on the peer's connection decides nothing; what counts is the first datagram on ours.
    theirs->deliver(whole(v4(60, "10.4.0.9", "10.4.0.7")));
    settle();
    EXPECT_FALSE(theirs->closed_with);
    ours->deliver(whole(v4(60, "10.4.0.9", "10.4.0.7")));
    settle();
    ASSERT_TRUE(theirs->closed_with);
    EXPECT_EQ(*theirs->closed_with, (std::pair<std::uint64_t, std::string>{0, "redundant"}));
    // Both packets were counted, so no data was lost while the connections changed over.
    EXPECT_EQ(engine->stats.rx_packets.get(), 2u);
    out(v4(60, "10.4.0.7", "10.4.0.9"));
    EXPECT_EQ(ours->sent.size(), 1u);
    EXPECT_FALSE(std::get<SlotConnected>(engine->peer_snapshots()[1].status).spare);
}

// A peer's newer connection replaces the older one once it carries a datagram: until then it
// may be an attempt its dialer drops for a twin that completed there first.
TEST_F(EngineInbound, ADialerThatDialsAgainReplacesItsOlderConnectionOnceHeard) {
    auto first = connect(Id(0x60));
    auto second = connect(Id(0x60));
    EXPECT_FALSE(first->closed_with);
    // The newer connection has carried nothing yet, so traffic keeps to the first one.
    out(v4(60, "10.4.0.7", "10.4.0.9"));
    EXPECT_EQ(first->sent.size(), 1u);
    second->deliver(whole(v4(60, "10.4.0.9", "10.4.0.7")));
    settle();
    ASSERT_TRUE(first->closed_with);
    EXPECT_EQ(*first->closed_with, (std::pair<std::uint64_t, std::string>{0, "redialed"}));
    EXPECT_FALSE(second->closed_with);
    out(v4(60, "10.4.0.7", "10.4.0.9"));
    EXPECT_EQ(second->sent.size(), 1u);
    settle();
    EXPECT_EQ(engine->stats.tx_packets.get(), 2u);
    EXPECT_EQ(engine->stats.rx_packets.get(), 1u);

    // The attempt a dialer dropped ends without a word to the connection that carries.
    auto twin = connect(Id(0x60));
    // The twin never delivered anything, so its end must neither disturb the connection in use nor
    // put the peer into backoff.
    twin->peer_closes(0, "redundant");
    settle();
    EXPECT_FALSE(second->closed_with);
    out(v4(60, "10.4.0.7", "10.4.0.9"));
    EXPECT_EQ(second->sent.size(), 2u);
}

using EngineLife = Fixture;

// stop() closes connections with code 0 and "left", and ends the tasks, among them a dial nobody
// has answered.
TEST_F(EngineLife, StopClosesEverythingAndAbortsTasks) {
    auto link = connect(Id(0x60));
    out(v4(60, "10.4.0.7", "10.4.0.8"));  // queued for a, whose dial waits
    EXPECT_EQ(engine->live_tasks(), 3u);  // b's inbound task and path watcher, a's dial
    engine->stop();
    settle();
    ASSERT_TRUE(link->closed_with);
    EXPECT_EQ(*link->closed_with, (std::pair<std::uint64_t, std::string>{0, "left"}));
    EXPECT_EQ(engine->live_tasks(), 0u);
    EXPECT_EQ(counters(), Counts{});  // the queue went without counters
    // Afterwards nothing is adopted, and a dial that still succeeds is closed as "left".
    auto late = connect(Id(0x10));
    EXPECT_EQ(*late->closed_with, (std::pair<std::uint64_t, std::string>{0, "left"}));
    // A second stop() must do no harm.
    engine->stop();
    settle();
}

// The default table is a, b, c; the new one is b, a. Replacing it closes the connection of the
// peer that left, with code 1, and keeps b's connection although b's index changes from 1 to 0.
TEST_F(EngineLife, SwapSettings) {
    auto b = connect(Id(0x60));
    auto c = connect(Id(0x70));
    out(v4(60, "10.4.0.7", "10.4.0.8"));  // queued for a
    auto changed = engine->swap_settings(settings({"b", "a"}));
    ASSERT_TRUE(changed);
    EXPECT_EQ(changed->removed, (std::vector<std::string>{"c"}));
    EXPECT_TRUE(changed->added.empty());
    EXPECT_EQ(changed->kept, 2u);
    EXPECT_EQ(engine->view_version(), 1u);
    ASSERT_TRUE(c->closed_with);
    EXPECT_EQ(*c->closed_with, (std::pair<std::uint64_t, std::string>{1, "removed"}));
    EXPECT_FALSE(b->closed_with);
    // a moved to b's place in the table: its address, just looked up, is a's still.
    out(v4(60, "10.4.0.7", "10.4.0.8"));
    // An index remembered from the old table would mislead here: a was 0, and 0 is now b, so the
    // packet would leave over b's connection.
    EXPECT_TRUE(b->sent.empty());
    out(v4(60, "10.4.0.7", "10.4.0.9"));
    EXPECT_EQ(b->sent.size(), 1u);

    struct Case {
        const char* what;
        std::function<void(OverlaySettings&)> change;
        std::string text;
    };
    // The network, the node id and this node's own addresses are fixed for the life of an engine.
    // The network is checked first, so a change of both network and node reports the network. A
    // different prefix length counts as a change even when the address is the same.
    const Case cases[] = {
        {"network", [](OverlaySettings& s) { s.network[0] ^= 1; }, "changing the network requires a restart"},
        {"network and node", [](OverlaySettings& s) { s.network[0] ^= 1, s.local_id[0] ^= 1; },
         "changing the network requires a restart"},
        {"node", [](OverlaySettings& s) { s.local_id[0] ^= 1; },
         "changing the node identity requires a restart"},
        {"prefix length", [](OverlaySettings& s) { s.local_ipv4 = P("10.4.0.7/24"); },
         "changing this node's address requires a restart"},
        {"no IPv4", [](OverlaySettings& s) { s.local_ipv4.reset(); },
         "changing this node's address requires a restart"},
        {"IPv6", [](OverlaySettings& s) { s.local_ipv6 = A("fd00::51"); },
         "changing this node's address requires a restart"},
    };
    for (const auto& k : cases) {
        OverlaySettings s = settings();
        k.change(s);
        auto r = engine->swap_settings(std::move(s));
        ASSERT_FALSE(r) << k.what;
        EXPECT_EQ(r.error().text(), k.text) << k.what;
    }
    // A refused swap leaves the table in use as it was: the version still shows the one successful
    // swap.
    EXPECT_EQ(engine->view_version(), 1u);
}

TEST_F(EngineLife, CreationChecksThePeerTableWhenAsked) {
    EngineOptions o;
    o.check_peers = true;
    o.label = Bytes{'x'};
    // The same settings are refused with check_peers and accepted without it, so the failure comes
    // from the check on b's route.
    auto e = Engine::create(io.get_executor(), dialer, device, settings(), o);  // b carries a route
    ASSERT_FALSE(e);
    EXPECT_NE(e.error().joined().find("b"), std::string::npos) << e.error().joined();
    o.check_peers = false;
    EXPECT_TRUE(Engine::create(io.get_executor(), dialer, device, settings(), o));
}

using EngineWait = Fixture;

// The outer optional says whether the wait has ended, the WaitResult inside whether it succeeded.
// The completion handler shares ownership, so it can still fill this in after the helper has
// returned.
struct Waiting {
    std::optional<WaitResult> result;
};

// The modes differ in what they do about a missing connection: dial_now dials even during backoff,
// dial_when_allowed respects the backoff, never_dial leaves it to the peer. In each mode a
// connection that comes from elsewhere ends the wait too.
TEST_F(EngineWait, ForAConnection) {
    // The index is looked up in the engine's current table at each call, so after a swap the same
    // number can mean another peer.
    auto wait = [&](std::size_t peer, WaitMode mode) {
        auto w = std::make_shared<Waiting>();
        asio::co_spawn(io, engine->wait_connected(engine->view()->slots()[peer], mode),
                       [w](std::exception_ptr, WaitResult r) { w->result = std::move(r); });
        settle();
        return w;
    };
    // Dial now: the dial's connection, fresh.
    auto w = wait(1, WaitMode::dial_now);
    EXPECT_FALSE(w->result);
    EXPECT_EQ(dialer->dials, (std::vector<std::string>{"b"}));
    auto link = std::make_shared<FakeLink>(Id(0x60));
    dialer->answer(link);
    settle();
    ASSERT_TRUE(w->result && *w->result);
    EXPECT_EQ((*w->result)->link, link);
    EXPECT_TRUE((*w->result)->fresh);
    // Already there: at once, not fresh.
    w = wait(1, WaitMode::never_dial);
    ASSERT_TRUE(w->result && *w->result);
    EXPECT_FALSE((*w->result)->fresh);

    // A failed dial fails the wait with its text; a second waiter on the same dial too.
    w = wait(2, WaitMode::dial_now);
    auto w2 = wait(2, WaitMode::dial_when_allowed);
    // The dials so far are b's and one for c: the second waiter joined the dial already under way.
    EXPECT_EQ(dialer->dials.size(), 2u);
    dialer->answer(std::unexpected(DialFailure{false, "boom"}));
    settle();
    for (auto* x : {&w, &w2}) {
        ASSERT_TRUE((*x)->result);
        ASSERT_FALSE(*(*x)->result);
        EXPECT_EQ((*x)->result->error(), PingError::unreachable("dial failed: boom"));
    }
    // During the backoff, dial-when-allowed waits without dialling; dial-now dials at once.
    w = wait(2, WaitMode::dial_when_allowed);
    // The clock has not moved since the failure, so c's one-second backoff is still in force.
    EXPECT_FALSE(w->result);
    EXPECT_EQ(dialer->dials.size(), 2u);
    w2 = wait(2, WaitMode::dial_now);
    EXPECT_EQ(dialer->dials.size(), 3u);
    auto c = connect(Id(0x70));  // c dials in meanwhile: both waiters have it
    ASSERT_TRUE(w->result && *w->result && w2->result && *w2->result);
    EXPECT_EQ((*w->result)->link, c);

    // Never dial: waits for the peer's own dial.
    w = wait(0, WaitMode::never_dial);
    EXPECT_FALSE(w->result);
    EXPECT_EQ(dialer->dials.size(), 3u);
    // The peer leaves the settings meanwhile.
    ASSERT_TRUE(engine->swap_settings(settings({"b", "c"})));
    settle();
    ASSERT_TRUE(w->result);
    EXPECT_EQ(*w->result, std::unexpected(PingError::unknown_peer()));

    engine->stop();
    settle();
    w = wait(0, WaitMode::never_dial);
    ASSERT_TRUE(w->result);
    EXPECT_EQ(*w->result, std::unexpected(PingError::unreachable("the engine has stopped")));
}

// Without dialling on demand, dial_now fails at once rather than wait for something that will not
// happen. An id outside the table is reported as unknown first, whatever the mode.
TEST_F(EngineWait, WhenThisSideDialsNoOne) {
    EngineOptions o;
    o.dial_on_demand = false;
    make(o);
    std::optional<WaitResult> r;
    asio::co_spawn(io, engine->peer_connection(Id(0x60), WaitMode::dial_now),
                   [&](std::exception_ptr, WaitResult x) { r = std::move(x); });
    settle();
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, std::unexpected(PingError::unreachable("not connected, and this side dials no one")));
    r.reset();
    asio::co_spawn(io, engine->peer_connection(Id(0x99), WaitMode::dial_now),
                   [&](std::exception_ptr, WaitResult x) { r = std::move(x); });
    settle();
    EXPECT_EQ(*r, std::unexpected(PingError::unknown_peer()));
    EXPECT_TRUE(dialer->dials.empty());
    // Dial when allowed only waits here, until someone else connects.
    r.reset();
    asio::co_spawn(io, engine->peer_connection(Id(0x60), WaitMode::dial_when_allowed),
                   [&](std::exception_ptr, WaitResult x) { r = std::move(x); });
    settle();
    EXPECT_FALSE(r);
    engine->stop();
    settle();
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, std::unexpected(PingError::unreachable("the engine has stopped")));
}

// The dial is over before the waiter could begin to wait for it, so there is no later wake-up to
// rely on. The wait must check the outcome itself, or r would stay empty.
TEST_F(EngineWait, ADialThatEndsWithoutWaitingIsSeen) {
    // The dialler answers at once, from inside the waiter's own executor turn.
    dialer->answer(std::unexpected(DialFailure{false, "no address"}));
    std::optional<WaitResult> r;
    // The lambda is passed without being called, so co_spawn keeps it, and the references it
    // captures, alive for as long as the coroutine runs.
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
            r = co_await engine->peer_connection(Id(0x60), WaitMode::dial_when_allowed, now + dial_limit);
        },
        asio::detached);
    settle();
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, std::unexpected(PingError::unreachable("dial failed: no address")));
}

// Waiting for the end of a connection must finish however it ends: closed by the peer, removed
// with its peer from the table, or stopped with the engine. With nothing to wait for it returns at
// once.
TEST_F(EngineWait, UntilTheConnectionCloses) {
    auto closed = [&](const p2p::NodeId& id) {
        auto done = std::make_shared<bool>(false);
        asio::co_spawn(io, engine->connection_closed(id), [done](std::exception_ptr) { *done = true; });
        settle();
        return done;
    };
    // No connection, or no such peer: at once.
    EXPECT_TRUE(*closed(Id(0x60)));
    EXPECT_TRUE(*closed(Id(0x99)));
    // Held: until it closes.
    auto link = connect(Id(0x60));
    auto w = closed(Id(0x60));
    EXPECT_FALSE(*w);
    link->peer_closes(0, "bye");
    settle();
    EXPECT_TRUE(*w);
    // The peer leaves the table while connected.
    link = connect(Id(0x60));
    w = closed(Id(0x60));
    EXPECT_FALSE(*w);
    ASSERT_TRUE(engine->swap_settings(settings({"a", "c"})));
    settle();
    EXPECT_TRUE(*w);
    // The engine stops while connected.
    auto c = connect(Id(0x70));
    w = closed(Id(0x70));
    EXPECT_FALSE(*w);
    engine->stop();
    settle();
    EXPECT_TRUE(*w);
}

// Text from the network must not be able to break a log line or steer a terminal. Control bytes
// and 0x7f become \xNN, and so does the backslash, or a literal \x0a in the input would look like
// an escaped newline. Bytes from 0x80 up pass, which keeps UTF-8 readable.
TEST(EngineText, NetworkTextIsEscapedForLogs) {
    struct Case {
        // std::string holds the length, which the case with a zero byte needs: its text is built
        // with an explicit 4 so that the last byte is not lost.
        std::string in, out;
    };
    const Case cases[] = {
        {"removed", "removed"},
        {"a\x1b[31mred", "a\\x1b[31mred"},
        {"line\nbreak\r", "line\\x0abreak\\x0d"},
        {"back\\slash", "back\\x5cslash"},
        {std::string("nul\0", 4), "nul\\x00"},
        {"del\x7f", "del\\x7f"},
        {"caf\xc3\xa9", "caf\xc3\xa9"},
    };
    for (const auto& c : cases) EXPECT_EQ(escape_control(c.in), c.out) << c.in;
}

TEST(EngineText, PathsAsTheLogShowsThem) {
    PathAddress d{PathAddress::Kind::direct, p2p::SocketAddr(asio::ip::make_address("192.0.2.1"), 7000), {}};
    PathAddress d6{PathAddress::Kind::direct,
                   p2p::SocketAddr(asio::ip::make_address("2001:db8::1"), 7000),
                   {}};
    PathAddress r{PathAddress::Kind::relay, {}, "https://relay.example/\x1b\""};
    PathAddress o{PathAddress::Kind::other, {}, "x"};
    EXPECT_EQ(path_text(d), "Direct(192.0.2.1:7000)");
    EXPECT_EQ(path_text(d6), "Direct([2001:db8::1]:7000)");
    // Quoted as every text of a debug form is: a quote inside cannot end it.
    EXPECT_EQ(path_text(r), "Relay(\"https://relay.example/\\u{1b}\\\"\")");
    EXPECT_EQ(path_text(o), "Other(\"x\")");
}

TEST_F(EngineLife, APathWatcherLivesAsLongAsItsConnection) {
    // The link is built by hand so that it already has a path when the engine first sees it.
    auto link = std::make_shared<FakeLink>(Id(0x60));
    link->paths.push_back(PathReport{});
    engine->accept_connection(link);
    settle();
    EXPECT_EQ(engine->live_tasks(), 2u);  // the inbound task and the path watcher
    // A second path is news for the watcher already running, not a reason for another task, so the
    // count stays at 2.
    link->paths.push_back(PathReport{});
    link->ready.notify_all();
    settle();
    EXPECT_EQ(engine->live_tasks(), 2u);
    link->peer_closes(0, "bye");
    settle();
    EXPECT_EQ(engine->live_tasks(), 0u);
}

TEST(EngineSettling, ThreeRoundTripsWithinBounds) {
    using namespace std::chrono;
    // Three round trips of 10 ms are 30 ms, raised to the lower bound of 100; 100 ms gives 300,
    // within the bounds; one second would give 3000 and is cut to 500. An unknown round trip takes
    // the upper bound.
    EXPECT_EQ(settling_time(milliseconds(10)), milliseconds(100));
    EXPECT_EQ(settling_time(milliseconds(100)), milliseconds(300));
    EXPECT_EQ(settling_time(seconds(1)), milliseconds(500));
    EXPECT_EQ(settling_time(std::nullopt), milliseconds(500));
}

}  // namespace
}  // namespace qv::dataplane
