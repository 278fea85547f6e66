// The router choice by measurement as a pure step: passes every 10 s over hand-made
// measurements, with the fixed settings.

#include <gtest/gtest.h>

#include "daemon/gate/choose.hpp"
#include "daemon/support/stderr_capture.hpp"

namespace qv::daemon::gate {
namespace {

using namespace std::chrono_literals;
using std::chrono::milliseconds;

// Feeds hand-made measurements to choose_pass and checks the router stored for the device, whether
// the pass moves the traffic, and the reason given. Device keeps what must last from one pass to
// the next: the chooser's running windows, the stored choice, the clock and the current router.
// Its clock moves only by 10 s in each pass, so an hour takes 360 calls and no real waiting. The
// first pass therefore happens at 10 s, and the expected times count from there. Each pass builds
// on the one before, so a separate scenario needs a fresh Device.
Seen direct(std::string name, milliseconds rtt, std::uint64_t sent = 0, std::uint64_t lost = 0) {
    return Seen{std::move(name), true, rtt, false, sent, lost};
}
Seen relayed(std::string name, milliseconds rtt) { return Seen{std::move(name), true, rtt, true, 0, 0}; }
Seen down(std::string name) { return Seen{std::move(name), false, std::nullopt, false, 0, 0}; }

// A device whose traffic goes via `current`, passed every 10 s from t0.
struct Device {
    Chooser chooser;
    DeviceChoice device;
    Instant t0 = Instant(std::chrono::hours(1000));
    // Members are initialised in the order of declaration, so now must stay below t0 to copy a set
    // value.
    Instant now = t0;
    std::optional<std::string> current = "r1";
    // Left empty, it does not hold a move back; a short idle time marks the current router as busy
    // and makes a move wait.
    std::optional<std::chrono::nanoseconds> idle;

    PassOutcome pass(std::vector<Seen> seen, bool renewal = false) {
        now += 10s;
        auto out = choose_pass(chooser, device, now, Measured{std::move(seen), idle}, current, renewal);
        // Only a move changes the current router. A pass may store another router in device.first
        // without moving, and the traffic then stays where it was.
        if (out.moved) current = out.to;
        return out;
    }
    // Passes until one moves or `limit` passes; the moving one, or the last.
    PassOutcome until_move(const std::vector<Seen>& seen, int limit) {
        PassOutcome out;
        for (int i = 0; i < limit; ++i) {
            out = pass(seen);
            if (out.moved) break;
        }
        return out;
    }
    long long secs() const { return std::chrono::duration_cast<std::chrono::seconds>(now - t0).count(); }
};

// Between two direct or two relayed routers, the other must be faster by more than the margin,
// which is 20 ms plus a fifth of the current RTT. At 50 ms that is 30 ms, so 19 ms passes and 20
// ms does not; at 100 ms it is 40 ms, so 59 ms passes. From a relayed router to a direct one, 1 ms
// less is enough.
TEST(RouterChoice, TheMarginDecidesWhoIsBetter) {
    struct Case {
        const char* what;
        Seen current;
        Seen other;
        bool better;
    } cases[] = {
        {"at 50 ms direct, 19 ms direct is better", direct("r1", 50ms), direct("r2", 19ms), true},
        {"at 50 ms direct, 20 ms direct is not", direct("r1", 50ms), direct("r2", 20ms), false},
        {"at 50 ms direct, a relayed router never is", direct("r1", 50ms), relayed("r2", 1ms), false},
        {"at 100 ms relayed, 99 ms direct is better", relayed("r1", 100ms), direct("r2", 99ms), true},
        {"at 100 ms relayed, 59 ms relayed is better", relayed("r1", 100ms), relayed("r2", 59ms), true},
        {"at 100 ms relayed, 60 ms relayed is not", relayed("r1", 100ms), relayed("r2", 60ms), false},
        {"at 12 ms direct, nothing is", direct("r1", 12ms), direct("r2", 0ms), false},
        {"a router without a session is not", direct("r1", 50ms), down("r2"), false},
    };
    for (const auto& c : cases) {
        Chooser ch;
        // Being better only records a start time in better_since; how long it has lasted is judged
        // elsewhere. The current router's RTT is dereferenced, so a case must give it one.
        choose_track_better(ch, Instant{} + 1h, {c.current, c.other}, c.current, *c.current.rtt);
        EXPECT_EQ(ch.better_since.contains("r2"), c.better) << c.what;
    }
    // 20 ms plus a fifth of 12 ms is 22.4 ms, more than the RTT itself, which is why even 0 ms is
    // not better in the table.
    EXPECT_EQ(choose_margin(Settings{}, 12ms), 22400us);
}

TEST(RouterChoice, ABetterRouterQualifiesAfterAWholeWindow) {
    Device d;
    const std::vector<Seen> seen{direct("r1", 50ms), direct("r2", 10ms)};
    auto first = d.pass(seen);
    EXPECT_TRUE(first.changed) << "the first pass stores the current router";
    EXPECT_FALSE(first.moved);
    EXPECT_EQ(d.device.first, "r1");
    PassOutcome out;
    // The first pass noted r2 as better at 10 s. Eleven more bring the clock to 120 s, so the
    // window stands at 110 s and the next pass completes it.
    for (int i = 0; i < 11; ++i) out = d.pass(seen);
    EXPECT_FALSE(out.moved);
    EXPECT_EQ(out.why, "r1; r2 better for 110 s of 120");
    out = d.pass(seen);
    ASSERT_TRUE(out.moved) << out.why;
    EXPECT_EQ(d.secs(), 130) << "better since the first pass at 10 s";
    EXPECT_EQ(out.why, "r2: better than r1 by the margin for 120 s");
    EXPECT_EQ(d.device.first, "r2");

    // One pass that is not better starts the window again.
    Device e;
    for (int i = 0; i < 6; ++i) e.pass(seen);
    // At 40 ms r2 is no longer below 50 - 30 = 20 ms, so the pass at 70 s ends its window. The new
    // one starts at 80 s; twelve passes reach 110 s of it and the thirteenth moves.
    e.pass({direct("r1", 50ms), direct("r2", 40ms)});
    EXPECT_FALSE(e.until_move(seen, 12).moved);
    EXPECT_TRUE(e.pass(seen).moved);
}

TEST(RouterChoice, MovesWaitForTheIntervalAndAQuietMoment) {
    // A second candidate qualifies 500 s after the first move.
    Device d;
    ASSERT_TRUE(d.until_move({direct("r1", 50ms), direct("r2", 10ms), direct("r3", 80ms)}, 20).moved);
    const Instant moved_at = d.now;
    // r3 becomes much better than r2 (at 10 ms: margin 22 ms).
    const std::vector<Seen> later{direct("r1", 50ms), direct("r2", 100ms), direct("r3", 10ms)};
    while (d.now < moved_at + 370s) d.pass({direct("r1", 50ms), direct("r2", 10ms), direct("r3", 80ms)});
    // The first of these passes is 380 s after the move and the thirteenth 500 s after it, so r3
    // has just been better for 120 s. With r2 at 100 ms the limit is 60 ms, which r1 at 50 ms also
    // meets, but the faster r3 is the one named.
    PassOutcome out = d.until_move(later, 13);
    EXPECT_FALSE(out.moved);
    EXPECT_EQ(out.why, "r2; r3 better, but the last move was 500 s ago");
    // The window stays complete while the interval runs out, so the tenth pass, 600 s after the
    // last move, moves at once.
    out = d.until_move(later, 11);
    EXPECT_TRUE(out.moved) << out.why;
    EXPECT_EQ(std::chrono::duration_cast<std::chrono::seconds>(d.now - moved_at).count(), 600);

    // A busy current router holds the move until the bound has passed.
    Device busy;
    busy.idle = 1s;
    const std::vector<Seen> seen{direct("r1", 50ms), direct("r2", 10ms)};
    out = busy.until_move(seen, 13);
    EXPECT_FALSE(out.moved);
    EXPECT_EQ(out.why, "r1; r2 better, waiting for a quiet moment");
    out = busy.until_move(seen, 400);
    ASSERT_TRUE(out.moved);
    // The first pass at 10 s, the 120 s window, then the 3600 s bound, which counts from the
    // moment r2 qualified.
    EXPECT_EQ(busy.secs(), 10 + 120 + 3600);
    EXPECT_EQ(out.why, "r2: better than r1 by the margin for 120 s, no quiet moment within the bound");
}

// Loss is judged on the difference between passes and needs at least 20 packets sent. It must
// exceed 5 %: 1 of 20 and 2 of 40 are exactly 5 % and pass, 2 of 20 is 10 % and puts the router
// out.
TEST(RouterChoice, LossCountsOnlyWithEnoughPackets) {
    struct Case {
        std::uint64_t sent, lost;
        std::optional<std::string> out;
    } cases[] = {
        {19, 19, std::nullopt},
        {20, 1, std::nullopt},
        {20, 2, "loses 10 % over 120 s"},
        {40, 2, std::nullopt},  // exactly the bound
    };
    for (const auto& c : cases) {
        Device d;
        // This pass sets the base of the counters. Without it the 100 packets already sent would
        // count, and 2 lost of 120 would stay under the bound.
        d.pass({direct("r1", 50ms), direct("r2", 10ms, 100, 0)});
        d.pass({direct("r1", 50ms), direct("r2", 10ms, 100 + c.sent, c.lost)});
        const auto& judged = d.device.last->second->routers;
        ASSERT_EQ(judged.size(), 2u);
        EXPECT_EQ(judged[1].out, c.out) << c.sent << " sent, " << c.lost << " lost";
    }
}

// One pass on a fresh device for each case. With nothing reachable the first router in the list is
// stored; a stored router that is out stays stored while another carries; and a pin wins over a
// lower RTT, but is passed over when its router is not in the list.
TEST(RouterChoice, TheRulesBeforeMeasurement) {
    struct Case {
        const char* what;
        std::optional<std::string> current;
        std::optional<std::string> first;
        std::optional<std::string> pin;
        std::vector<Seen> seen;
        std::optional<std::string> router;
        std::string why;
    } cases[] = {
        {"no router at all", std::nullopt, std::nullopt, std::nullopt, {}, std::nullopt, "no router"},
        {"none reachable",
         std::nullopt,
         std::nullopt,
         std::nullopt,
         {down("r1"), down("r2")},
         "r1",
         "no router reachable"},
        {"the chosen one is out",
         "r2",
         "r1",
         std::nullopt,
         {down("r1"), direct("r2", 5ms)},
         "r1",
         "r1 is no candidate: r2 carries meanwhile"},
        {"pinned", "r1", std::nullopt, "r2", {direct("r1", 5ms), direct("r2", 50ms)}, "r2", "pinned to r2"},
        {"pinned to one the ticket dropped",
         "r1",
         std::nullopt,
         "r9",
         {direct("r1", 5ms)},
         "r1",
         "r9 is pinned, but this device's routers no longer include it; r1: none better by the margin (21 ms)"},
        {"no RTT yet",
         "r1",
         std::nullopt,
         std::nullopt,
         {Seen{"r1", true, std::nullopt, false, 0, 0}},
         "r1",
         "r1: no RTT yet"},
    };
    for (const auto& c : cases) {
        Device d;
        d.current = c.current;
        d.device.first = c.first;
        d.device.pin = c.pin;
        const auto out = d.pass(c.seen);
        EXPECT_EQ(d.device.first, c.router) << c.what;
        EXPECT_EQ(out.why, c.why) << c.what;
        // This holds for the pinned case too: r2 is stored at once, but the pass reports no move
        // and pass() leaves the current router at r1.
        EXPECT_FALSE(out.moved) << c.what;
    }
}

TEST(RouterChoice, TheRenewalIsToldWhenTrafficIsCarriedAndWhenARouterStaysOut) {
    Device d;
    d.current = std::nullopt;
    auto out = d.pass({down("r1"), down("r2")}, true);
    EXPECT_FALSE(out.carried);
    EXPECT_FALSE(out.wake);
    d.current = "r1";
    out = d.pass({direct("r1", 5ms), down("r2")}, true);
    EXPECT_TRUE(out.carried) << "the first pass with a router after one without";
    // r2 was first seen down at 10 s. These passes run from 30 s to 120 s, so it has been out for
    // 110 s at most; the pass after them, at 130 s, reaches 120 s.
    for (int i = 0; i < 10; ++i) {
        out = d.pass({direct("r1", 5ms), down("r2")}, true);
        EXPECT_FALSE(out.carried);
        EXPECT_FALSE(out.wake) << i;
    }
    out = d.pass({direct("r1", 5ms), down("r2")}, true);
    EXPECT_TRUE(out.wake) << "r2 out for 120 s";
    EXPECT_TRUE(d.pass({direct("r1", 5ms), down("r2")}, true).wake) << "and in every pass while it stays out";
    EXPECT_FALSE(d.pass({direct("r1", 5ms), down("r2")}, false).wake) << "never without a renewal";
}

}  // namespace
}  // namespace qv::daemon::gate

namespace qv::daemon::gate {
namespace {

TEST(RouterChoice, APinTakesEffectAtOnceAndTheSamePinChangesNothing) {
    testing::CapturedLog log("quorvanetd::tun_gate=info");
    Choice choice;
    choice.side = Side::customer(std::nullopt);
    choice.device.first = "r1";
    tun_gate_apply_pin(choice, std::string("r2"));
    EXPECT_EQ(choice.device.first, "r2");
    EXPECT_EQ(choice.device.pin, "r2");
    // Repeating the pin must log nothing, which is why the pinned line is counted once below
    // although the call is made twice.
    tun_gate_apply_pin(choice, std::string("r2"));
    tun_gate_apply_pin(choice, std::nullopt);
    EXPECT_EQ(choice.device.first, "r2") << "removing the pin leaves the router as it is";
    EXPECT_FALSE(choice.device.pin);
    const auto text = log.text();
    EXPECT_EQ(testing::count_of(text, "the device's router: pinned to r2"), 1u) << text;
    EXPECT_EQ(testing::count_of(text, "the device's router: chosen by measurement"), 1u) << text;
}

}  // namespace
}  // namespace qv::daemon::gate
