// The bounded memories of the flooding, with the time moved by hand: seen hashes, the
// neighbour rate limit, the subscriber's event queue, and the settings check.

#include <gtest/gtest.h>

#include "gossip/events.hpp"
#include "gossip/seen.hpp"
#include "gossip/settings.hpp"

namespace qv::gossip {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

// Drives the seen-hash cache, the event queue and the settings check by plain calls, each test on
// objects of its own. The cache takes the current instant as an argument, so retention is tested
// with offsets from t0 and without sleeping. Queued events carry as many bytes as their number, so
// the text that texts drains shows which survived and where the loss marker stands.
crypto::Hash h(std::uint8_t n) {
    crypto::Hash x{};
    x.fill(n);
    return x;
}

TEST(SeenCache, RemembersForTheRetention) {
    SeenCache c(100, seconds(90));
    const auto t0 = Instant{} + seconds(1000);
    EXPECT_TRUE(c.insert(h(1), t0));
    // A refused copy does not renew the entry: it still runs out 90 s after t0, not 90 s after
    // this call.
    EXPECT_FALSE(c.insert(h(1), t0 + seconds(89)));
    EXPECT_TRUE(c.insert(h(1), t0 + seconds(90)));  // forgotten at 90 s, taken again
    EXPECT_EQ(c.size(), 1u);
}

TEST(SeenCache, ExpireDropsTheOldOnes) {
    SeenCache c(100, seconds(10));
    const auto t0 = Instant{} + seconds(1000);
    for (std::uint8_t i = 0; i < 5; ++i) c.insert(h(i), t0 + seconds(i));
    c.expire(t0 + seconds(12));  // those of t0 .. t0+2 s are 10 s old or more
    // The hashes of t0+3 s and t0+4 s remain, 9 and 8 s old.
    EXPECT_EQ(c.size(), 2u);
    EXPECT_FALSE(c.insert(h(4), t0 + seconds(12)));
    EXPECT_TRUE(c.insert(h(0), t0 + seconds(12)));
}

TEST(SeenCache, FullDropsTheOldest) {
    SeenCache c(3, seconds(90));
    const auto t0 = Instant{} + seconds(1000);
    // All four share one instant, so the order of insertion decides which is oldest: the fourth
    // pushes out h(0).
    for (std::uint8_t i = 0; i < 4; ++i) EXPECT_TRUE(c.insert(h(i), t0));
    EXPECT_EQ(c.size(), 3u);
    // Taking h(0) again pushes out h(1) in turn, leaving 2, 3 and 0.
    EXPECT_TRUE(c.insert(h(0), t0));   // the oldest went
    EXPECT_FALSE(c.insert(h(3), t0));  // the newest stayed
}

// Empties the queue as it reads, so a test can call it once for what is left.
std::string texts(EventQueue& q) {
    std::string out;
    while (auto e = q.pop()) out += event_text(*e) + ";";
    return out;
}

Event got(std::uint8_t n) { return Received{Bytes(n, 0), {}}; }

TEST(EventQueue, LaggedStandsWhereEventsWereLost) {
    EventQueue q(3);
    for (std::uint8_t i = 1; i <= 5; ++i) q.push(got(i));  // 4 and 5 are lost
    // The loss is remembered but takes no place yet: 1, 2 and 3 fill the queue.
    EXPECT_EQ(q.size(), 3u);
    ASSERT_TRUE(q.pop());
    q.push(got(6));  // room for the marker only: 6 is lost too
    q.push(got(7));  // lost, and the one marker stands for it
    ASSERT_TRUE(q.pop());
    // The queue held 2, 3 and the marker; with 2 popped there is a place for 8 behind the marker.
    q.push(got(8));
    EXPECT_EQ(texts(q), "Received(3 bytes from 0000000000);Lagged;Received(8 bytes from 0000000000);");
    EXPECT_TRUE(q.empty());
}

TEST(EventQueue, LaggedAtTheEndWhenNothingCameAfter) {
    EventQueue q(1);
    q.push(got(1));
    q.push(got(2));
    // The marker comes out once 1 is popped, with no later push needed, so a loss at the very end
    // is still reported.
    EXPECT_EQ(texts(q), "Received(1 bytes from 0000000000);Lagged;");
}

TEST(GossipSettings, DefaultsAreTheDaemonsAndCheckOut) {
    Settings s;
    EXPECT_TRUE(s.check());
    EXPECT_EQ(s.active_view_size, 5u);
    EXPECT_EQ(s.passive_view_size, 30u);
    EXPECT_EQ(s.shuffle_interval, seconds(60));
    EXPECT_EQ(s.neighbor_request_timeout, seconds(3));
    EXPECT_EQ(s.message_id_retention, seconds(90));
    EXPECT_EQ(s.max_message_size, 65536u);
    // Room for the content of sixteen messages of the largest size.
    EXPECT_EQ(s.max_queued_bytes, 1u << 20);
}

TEST(GossipSettings, WhatCannotWorkIsNamed) {
    struct Case {
        const char* name;
        void (*change)(Settings&);
        const char* says;
    };
    const Case cases[] = {
        {"no active view", [](Settings& s) { s.active_view_size = 0; }, "active view size"},
        {"no message", [](Settings& s) { s.max_message_size = 0; }, "largest gossip message"},
        {"huge message", [](Settings& s) { s.max_message_size = 1u << 30; }, "largest gossip message"},
        {"queue below a message", [](Settings& s) { s.max_queued_bytes = 1000; }, "cannot hold one message"},
        {"no events", [](Settings& s) { s.event_queue = 0; }, "event queue"},
        {"no rate", [](Settings& s) { s.peer_message_rate = 0; }, "rate"},
        {"zero timeout", [](Settings& s) { s.neighbor_request_timeout = milliseconds(0); }, "timeouts"},
        {"retry above its most", [](Settings& s) { s.dial_retry = seconds(100); }, "dial retry"},
    };
    for (auto& c : cases) {
        // Fresh defaults for each case, so one changed field is the only thing check can object
        // to.
        Settings s;
        c.change(s);
        auto r = s.check();
        // Stops the test if check passes, since the next line reads an error that would not exist.
        ASSERT_FALSE(r) << c.name;
        EXPECT_NE(r.error().joined().find(c.says), std::string::npos) << c.name << ": " << r.error().joined();
    }
}

}  // namespace
}  // namespace qv::gossip
