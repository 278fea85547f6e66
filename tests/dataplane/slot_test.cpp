#include "dataplane/slot.hpp"

#include <gtest/gtest.h>

#include "dataplane/support/values.hpp"

namespace qv::dataplane {
namespace {

using test::T;

struct FakeLink : Link {
    std::optional<std::size_t> max = 1200;
    std::optional<PathReport> path;
    std::optional<std::size_t> max_datagram() const override { return max; }
    std::optional<PathReport> path_report() const override { return path; }
};

LinkHandle link() { return std::make_shared<FakeLink>(); }

proto::PacketBuffer packet(std::uint8_t tag) { return proto::PacketBuffer::copy_of(Bytes{0, tag}); }

const Link* carrying(SlotState& s) {
    auto* h = s.carrying();
    return h ? h->link.get() : nullptr;
}

TEST(Slot, OneConnectionCarries) {
    SlotState s;
    EXPECT_EQ(carrying(s), nullptr);
    auto a = link();
    EXPECT_EQ(slot_connected(s, Position::ours, a, true, T(0)), nullptr);
    EXPECT_EQ(carrying(s), a.get());
    EXPECT_EQ(s.current, Position::ours);
    EXPECT_EQ(slot_heard(s, a.get(), true).changed, false);  // one connection: nothing to settle
    EXPECT_EQ(slot_connection_closed(s, a.get(), true), Position::ours);
    EXPECT_EQ(s.current, Position::none);
    EXPECT_EQ(s.last_connected, Position::none);
    EXPECT_EQ(slot_connection_closed(s, a.get(), true), Position::none);
}

// Both nodes dial at once: the lower id keeps its own dial once it hears on it; the higher id
// follows the lower id's dial and closes nothing.
TEST(Slot, TheLowerIdKeepsItsDial) {
    // The lower node: ours is the lower id's dial.
    SlotState lo;
    auto lo_ours = link(), lo_theirs = link();
    slot_connected(lo, Position::ours, lo_ours, true, T(0));
    slot_connected(lo, Position::theirs, lo_theirs, true, T(1));
    EXPECT_EQ(carrying(lo), lo_theirs.get());  // nothing heard: the newest
    auto h = slot_heard(lo, lo_theirs.get(), true);
    EXPECT_TRUE(h.changed);
    EXPECT_TRUE(h.redundant.empty());
    EXPECT_EQ(carrying(lo), lo_theirs.get());
    EXPECT_FALSE(slot_heard(lo, lo_theirs.get(), true).changed);  // again: nothing moves
    h = slot_heard(lo, lo_ours.get(), true);
    EXPECT_TRUE(h.changed);
    EXPECT_EQ(h.redundant, std::vector<LinkHandle>{lo_theirs});
    EXPECT_EQ(carrying(lo), lo_ours.get());
    EXPECT_FALSE(lo.theirs);
    EXPECT_FALSE(lo.heard_ours);
    EXPECT_EQ(lo.last_heard, Position::none);
    EXPECT_EQ(lo.last_connected, Position::none);  // it named the connection taken out
    // The closed connection's end is then unknown to the slot.
    EXPECT_EQ(slot_connection_closed(lo, lo_theirs.get(), true), Position::none);
    EXPECT_EQ(carrying(lo), lo_ours.get());

    // The higher node: theirs is the lower id's dial.
    SlotState hi;
    auto hi_ours = link(), hi_theirs = link();
    slot_connected(hi, Position::theirs, hi_theirs, false, T(0));
    slot_connected(hi, Position::ours, hi_ours, false, T(1));
    EXPECT_EQ(carrying(hi), hi_ours.get());
    h = slot_heard(hi, hi_theirs.get(), false);
    EXPECT_TRUE(h.changed);
    EXPECT_TRUE(h.redundant.empty());
    EXPECT_EQ(carrying(hi), hi_theirs.get());
    // Whatever it hears afterwards, it stays on the lower id's dial and closes nothing.
    h = slot_heard(hi, hi_ours.get(), false);
    EXPECT_TRUE(h.changed);
    EXPECT_TRUE(h.redundant.empty());
    EXPECT_EQ(carrying(hi), hi_theirs.get());
    EXPECT_TRUE(hi.ours && hi.theirs);
}

TEST(Slot, BeforeTheLowerDialIsHeardTheLastHeardCarries) {
    SlotState s;
    auto ours = link(), theirs = link();
    slot_connected(s, Position::theirs, theirs, true, T(0));
    slot_connected(s, Position::ours, ours, true, T(1));
    EXPECT_EQ(carrying(s), ours.get());
    slot_heard(s, theirs.get(), true);
    EXPECT_EQ(carrying(s), theirs.get());
    // The connection that carried ends: the other carries.
    EXPECT_EQ(slot_connection_closed(s, theirs.get(), true), Position::theirs);
    EXPECT_EQ(carrying(s), ours.get());
    EXPECT_EQ(s.last_connected, Position::ours);
}

TEST(Slot, RedialReplacesAndReturnsTheOlder) {
    SlotState s;
    auto first = link(), second = link();
    s.error = "dial failed";
    slot_connected(s, Position::ours, first, true, T(0));
    EXPECT_FALSE(s.error);
    s.carrying()->packet_id = 77;
    EXPECT_EQ(slot_connected(s, Position::ours, second, true, T(5)), first);
    EXPECT_EQ(carrying(s), second.get());
    EXPECT_EQ(s.carrying()->packet_id, 0u);
    EXPECT_EQ(s.carrying()->since, T(5));
    // A datagram on the replaced connection changes nothing.
    EXPECT_FALSE(slot_heard(s, first.get(), true).changed);
    EXPECT_EQ(slot_connection_closed(s, first.get(), true), Position::none);
    EXPECT_EQ(carrying(s), second.get());
}

// The peer's dial runs attempts at once (relayed and direct); each can complete here before the
// dialer keeps one and drops the others. A newer connection of the peer waits beside `theirs`
// until a datagram arrives on it or `theirs` ends, so the one the dialer kept is never closed.
TEST(Slot, ThePeersNewerDialWaitsUntilItIsHeard) {
    for (bool lower : {true, false}) {
        SCOPED_TRACE(lower ? "lower" : "higher");
        // The attempt the dialer keeps completes here first; its dropped twin comes after.
        SlotState s;
        auto kept = link(), dropped = link();
        EXPECT_EQ(slot_connected(s, Position::theirs, kept, lower, T(0)), nullptr);
        s.carrying()->packet_id = 9;
        EXPECT_EQ(slot_connected(s, Position::theirs, dropped, lower, T(1)), nullptr);
        EXPECT_EQ(carrying(s), kept.get());
        EXPECT_EQ(s.carrying()->packet_id, 9u);
        EXPECT_FALSE(slot_heard(s, kept.get(), lower).changed);
        EXPECT_EQ(slot_connection_closed(s, dropped.get(), lower), Position::none);
        EXPECT_EQ(carrying(s), kept.get());
        EXPECT_TRUE(s.redials.empty());

        // The other order: the dropped attempt came first; the kept one carries the dialer's
        // datagrams, which settle it and close the other.
        SlotState t;
        slot_connected(t, Position::theirs, dropped, lower, T(0));
        slot_connected(t, Position::theirs, kept, lower, T(1));
        EXPECT_EQ(carrying(t), dropped.get());
        auto h = slot_heard(t, kept.get(), lower);
        EXPECT_TRUE(h.changed);
        EXPECT_EQ(h.redialed, std::vector<LinkHandle>{dropped});
        EXPECT_TRUE(h.redundant.empty());
        EXPECT_EQ(carrying(t), kept.get());
        EXPECT_EQ(t.theirs->since, T(1));
        EXPECT_EQ(t.last_connected, Position::theirs);
        EXPECT_TRUE(t.redials.empty());
        EXPECT_EQ(slot_connection_closed(t, dropped.get(), lower), Position::none);

        // A real redial: the older connection ends on its own (the dialer restarted): the
        // newest redial takes its place at once.
        SlotState u;
        auto old = link(), newer = link(), newest = link();
        slot_connected(u, Position::theirs, old, lower, T(0));
        slot_connected(u, Position::theirs, newer, lower, T(1));
        slot_connected(u, Position::theirs, newest, lower, T(2));
        EXPECT_EQ(slot_connection_closed(u, old.get(), lower), Position::theirs);
        EXPECT_EQ(carrying(u), newest.get());
        ASSERT_EQ(u.redials.size(), 1u);
        EXPECT_EQ(u.redials[0].link, newer);
        EXPECT_EQ(slot_connection_closed(u, newest.get(), lower), Position::theirs);
        EXPECT_EQ(carrying(u), newer.get());
        // Heard on one of several: it stays, the rest are closed.
        auto x = link(), y = link();
        slot_connected(u, Position::theirs, x, lower, T(3));
        slot_connected(u, Position::theirs, y, lower, T(4));
        h = slot_heard(u, x.get(), lower);
        EXPECT_EQ(h.redialed.size(), 2u);
        EXPECT_EQ(carrying(u), x.get());
        EXPECT_TRUE(u.redials.empty());
    }
}

TEST(Slot, RedialsAreBoundedAndGoWithTheLowerIdsDial) {
    SlotState s;
    auto theirs = link();
    slot_connected(s, Position::theirs, theirs, true, T(0));
    std::vector<LinkHandle> redials;
    for (std::size_t i = 0; i < slot_redial_limit; ++i) {
        redials.push_back(link());
        EXPECT_EQ(slot_connected(s, Position::theirs, redials.back(), true, T(1)), nullptr);
    }
    // One more pushes the oldest out, to be closed.
    auto extra = link();
    EXPECT_EQ(slot_connected(s, Position::theirs, extra, true, T(2)), redials.front());
    EXPECT_EQ(s.redials.size(), slot_redial_limit);
    // The lower id settles on its own dial: the peer's dials, redials too, are redundant.
    auto ours = link();
    slot_connected(s, Position::ours, ours, true, T(3));
    auto h = slot_heard(s, ours.get(), true);
    EXPECT_EQ(h.redundant.size(), 1 + slot_redial_limit);
    EXPECT_EQ(h.redundant.front(), theirs);
    EXPECT_FALSE(s.theirs);
    EXPECT_TRUE(s.redials.empty());
    EXPECT_EQ(carrying(s), ours.get());
    // Closing takes every connection, redials too.
    slot_connected(s, Position::theirs, theirs, true, T(4));
    slot_connected(s, Position::theirs, extra, true, T(5));
    EXPECT_EQ(slot_close(s).size(), 3u);
}

TEST(Slot, BackoffDoublesToSixtyFourSeconds) {
    SlotState s;
    const int expected[] = {1, 2, 4, 8, 16, 32, 64, 64, 64};
    for (int i = 0; i < 9; ++i) {
        auto f = slot_failed(s, "refused by the peer: removed", false, T(0));
        EXPECT_EQ(f.delay, std::chrono::seconds(expected[i])) << i;
        EXPECT_EQ(f.attempts, static_cast<std::uint32_t>(i + 1));
    }
    auto reset = slot_failed(s, "x", true, T(0));
    EXPECT_EQ(reset.delay, std::chrono::seconds(1));
    EXPECT_EQ(reset.attempts, 1u);
    s.attempts = 0xffffffffu;
    auto top = slot_failed(s, "x", false, T(0));
    EXPECT_EQ(top.attempts, 0xffffffffu);
    EXPECT_EQ(top.delay, std::chrono::seconds(64));
}

TEST(Slot, FailuresTakeTheQueueAndSetTheRetry) {
    SlotState s;
    s.dialing = true;
    for (std::uint8_t i = 0; i < 3; ++i) s.queue.push_dropping_oldest(packet(i));
    auto f = slot_failed(s, "refused by the peer: removed", false, T(100));
    EXPECT_EQ(f.queue.size(), 3u);
    EXPECT_EQ(f.queue[0][1], 0);
    EXPECT_TRUE(s.queue.empty());
    EXPECT_FALSE(s.dialing);
    EXPECT_EQ(s.retry_at, T(1100));
    EXPECT_EQ(s.error, "refused by the peer: removed");

    s.attempts = 5;
    s.queue.push_dropping_oldest(packet(9));
    auto q = slot_retry_soon(s, "dial timed out", T(2000));
    EXPECT_EQ(q.size(), 1u);
    EXPECT_EQ(s.retry_at, T(3000));
    EXPECT_EQ(s.attempts, 5u);
    EXPECT_EQ(s.error, "dial timed out");
}

TEST(Slot, QueueKeepsTheNewestSixtyFour) {
    SlotState s;
    int dropped = 0;
    for (int i = 0; i < 65; ++i)
        dropped += s.queue.push_dropping_oldest(packet(static_cast<std::uint8_t>(i)));
    EXPECT_EQ(dropped, 1);
    ASSERT_EQ(s.queue.size(), 64u);
    EXPECT_EQ(s.queue[0][1], 1);
    EXPECT_EQ(s.queue[63][1], 64);
    auto taken = s.queue.take();
    EXPECT_TRUE(s.queue.empty());
    for (int i = 1; i <= 64; ++i) EXPECT_EQ((*taken.pop_front())[1], i);
    EXPECT_FALSE(taken.pop_front());
}

TEST(Slot, Status) {
    SlotState s;
    EXPECT_TRUE(std::holds_alternative<SlotIdle>(slot_status(s, T(0))));
    s.dialing = true;
    EXPECT_TRUE(std::holds_alternative<SlotDialing>(slot_status(s, T(0))));
    slot_retry_soon(s, "dial timed out", T(0));
    auto b = std::get<SlotBackoff>(slot_status(s, T(250)));
    EXPECT_EQ(b.retry_in, std::chrono::milliseconds(750));
    EXPECT_EQ(b.error, "dial timed out");
    EXPECT_TRUE(std::holds_alternative<SlotIdle>(slot_status(s, T(1000))));  // at the very instant

    auto a = std::make_shared<FakeLink>();
    a->max.reset();
    slot_connected(s, Position::theirs, a, true, T(100));
    auto c = std::get<SlotConnected>(slot_status(s, T(400)));
    EXPECT_EQ(c.since, std::chrono::milliseconds(300));
    EXPECT_FALSE(c.max_datagram);
    EXPECT_FALSE(c.path);
    EXPECT_FALSE(c.dialed_by_us);
    EXPECT_FALSE(c.spare);
    EXPECT_EQ(std::get<SlotConnected>(slot_status(s, T(0))).since, std::chrono::nanoseconds(0));
    auto o = link();
    slot_connected(s, Position::ours, o, true, T(500));
    c = std::get<SlotConnected>(slot_status(s, T(500)));
    EXPECT_TRUE(c.dialed_by_us);
    EXPECT_TRUE(c.spare);
    EXPECT_EQ(c.max_datagram, 1200u);

    // The peer's connection ends before an old retry time: backoff again, with no error.
    SlotState p;
    p.retry_at = T(5000);
    slot_connected(p, Position::theirs, link(), true, T(0));
    slot_connection_closed(p, p.theirs->link.get(), true);
    auto again = std::get<SlotBackoff>(slot_status(p, T(1000)));
    EXPECT_EQ(again.error, "");
}

TEST(Slot, CloseTakesTheConnectionsOnly) {
    SlotState s;
    EXPECT_TRUE(slot_close(s).empty());
    auto a = link(), b = link();
    slot_connected(s, Position::theirs, b, true, T(0));
    slot_connected(s, Position::ours, a, true, T(0));
    s.queue.push_dropping_oldest(packet(1));
    s.error = "e";
    s.retry_at = T(9);
    s.dialing = true;
    auto taken = slot_close(s);
    ASSERT_EQ(taken.size(), 2u);
    EXPECT_EQ(taken[0], a);
    EXPECT_EQ(taken[1], b);
    EXPECT_EQ(s.current, Position::none);
    EXPECT_EQ(s.last_connected, Position::none);
    EXPECT_EQ(s.queue.size(), 1u);
    EXPECT_EQ(s.error, "e");
    EXPECT_EQ(s.retry_at, T(9));
    EXPECT_TRUE(s.dialing);
}

// Random runs of every operation on both sides keep the slot's invariants: a carrier exactly
// when a connection is held, positions that name open connections, redials only beside
// `theirs` and within their bound, and heard flags cleared by every change of the connections.
TEST(Slot, InvariantsUnderRandomRuns) {
    std::uint64_t seed = 7;
    const auto next = [&] {
        seed = seed * 6364136223846793005ULL + 1442695040888963407ULL;
        return static_cast<std::uint32_t>(seed >> 33);
    };
    for (bool lower : {true, false}) {
        SlotState s;
        std::vector<LinkHandle> seen;
        for (int step = 0; step < 20000; ++step) {
            const auto pick_seen = [&]() -> const Link* {
                return seen.empty() ? nullptr : seen[next() % seen.size()].get();
            };
            const std::size_t conns_before = s.ours.has_value() + s.theirs.has_value();
            bool changed_connections = false;
            switch (next() % 6) {
            case 0:
            case 1: {
                auto l = link();
                seen.push_back(l);
                const Position at = next() % 2 ? Position::ours : Position::theirs;
                // A second connection of the peer's waits as a redial: nothing else moves.
                changed_connections = !(at == Position::theirs && s.theirs);
                slot_connected(s, at, l, lower, T(step));
                break;
            }
            case 2:
            case 3: {
                auto h = slot_heard(s, pick_seen(), lower);
                if (!h.redundant.empty()) {
                    ASSERT_TRUE(lower);
                    ASSERT_TRUE(s.ours && !s.theirs);
                    ASSERT_EQ(s.current, Position::ours);
                }
                break;
            }
            case 4:
                changed_connections = slot_connection_closed(s, pick_seen(), lower) != Position::none;
                break;
            case 5:
                if (next() % 8 == 0) {
                    slot_close(s);
                    changed_connections = true;
                }
                break;
            }
            const bool any = s.ours || s.theirs;
            ASSERT_EQ(s.current != Position::none, any) << step;
            ASSERT_TRUE(s.redials.empty() || s.theirs) << step;
            ASSERT_LE(s.redials.size(), slot_redial_limit) << step;
            for (const auto& r : s.redials) {
                ASSERT_TRUE(r.link) << step;
                ASSERT_NE(r.link, s.theirs->link) << step;
                ASSERT_TRUE(!s.ours || r.link != s.ours->link) << step;
            }
            ASSERT_TRUE(s.current == Position::none || s.open(s.current)) << step;
            ASSERT_TRUE(s.last_connected == Position::none || s.open(s.last_connected)) << step;
            if (changed_connections) {
                ASSERT_FALSE(s.heard_ours || s.heard_theirs) << step;
                ASSERT_EQ(s.last_heard, Position::none) << step;
            }
            // Only the lower id's side ever gives a connection up by itself.
            ASSERT_TRUE(lower || conns_before < 2 || changed_connections || (s.ours && s.theirs)) << step;
            if (seen.size() > 64) seen.erase(seen.begin());
        }
    }
}

TEST(Slot, ActivityStamps) {
    Slot slot(test::Id(1), true);
    EXPECT_FALSE(slot.idle_for(T(0), T(10)));
    slot.touch(T(0), T(100));
    EXPECT_EQ(slot.idle_for(T(0), T(300)), std::chrono::milliseconds(200));
    slot.touch(T(0), T(598));  // less than 500 ms later: not written
    EXPECT_EQ(slot.idle_for(T(0), T(600)), std::chrono::milliseconds(500));
    slot.touch(T(0), T(600));
    EXPECT_EQ(slot.idle_for(T(0), T(600)), std::chrono::milliseconds(0));
    EXPECT_EQ(activity_stamp(T(10), T(0)), 1u);
    EXPECT_EQ(slot.idle_for(T(0), T(0)), std::chrono::milliseconds(0));  // the stamp lies ahead
}

TEST(Slot, CountersOnLinesOfTheirOwn) {
    auto slot = std::make_shared<Slot>(test::Id(1), true);
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(slot.get()) % 128, 0u);
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(&slot->rx_bytes) -
                  reinterpret_cast<std::uintptr_t>(&slot->tx_packets),
              384u);
}

}  // namespace
}  // namespace qv::dataplane
