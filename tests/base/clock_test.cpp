// The clock's arithmetic and the clocks tests move by hand.

#include <limits>
#include <thread>

#include <gtest/gtest.h>

#include "base/clock.hpp"
#include "base/support/manual_clock.hpp"

namespace qv {
namespace {

using namespace std::chrono_literals;

TEST(Clock, DeadlinesFarAwaySaturate) {
    const Instant t = Instant() + std::chrono::hours(5);
    // Millis::max() does not fit the clock's finer unit, so the overflow has to be caught before
    // the conversion.
    EXPECT_EQ(saturating_add(t, Millis::max()), Instant::max());
    EXPECT_EQ(saturating_add(Instant::max(), Millis(1)), Instant::max());
    EXPECT_EQ(saturating_add(t, Millis(1500)), t + Millis(1500));
    // A negative delay counts as none, not as an earlier deadline.
    EXPECT_EQ(saturating_add(t, Millis(-5)), t);
    EXPECT_EQ(seconds_to_millis(0), Millis(0));
    EXPECT_EQ(seconds_to_millis(300), Millis(300'000));
    // Capped at the largest whole second: the division drops the remainder, so a 64-bit count
    // ending in 807 ends in 000.
    EXPECT_EQ(seconds_to_millis(std::numeric_limits<std::uint64_t>::max()).count(),
              std::numeric_limits<Millis::rep>::max() / 1000 * 1000);
    EXPECT_EQ(seconds_to_ms(300), 300'000u);
    EXPECT_EQ(seconds_to_ms(std::numeric_limits<std::uint64_t>::max() / 1000),
              std::numeric_limits<std::uint64_t>::max() / 1000 * 1000);
    // One second past the last that fits gives the type's maximum, not a whole second as above.
    EXPECT_EQ(seconds_to_ms(std::numeric_limits<std::uint64_t>::max() / 1000 + 1),
              std::numeric_limits<std::uint64_t>::max());
}

TEST(Clock, TheSystemClockGoesOnAndIsShared) {
    const auto& c = system_clock();
    ASSERT_TRUE(c);
    EXPECT_EQ(c.get(), system_clock().get());
    const Instant a = c->now();
    EXPECT_LE(a, c->now());
    EXPECT_GT(c->wall_ms(), 1'600'000'000'000u);  // after September 2020
    EXPECT_EQ(nanoseconds_of(Instant() + 1500ms), 1'500'000'000u);
    // This instant lies before the epoch, and an unsigned result cannot hold its negative count.
    EXPECT_EQ(nanoseconds_of(Instant::min()), 0u);
}

TEST(Clock, AManualClockMovesOnlyWhenMoved) {
    base::testing::ManualClock c;
    const Instant t0 = c.now();
    const std::uint64_t w0 = c.wall_ms();
    // Real time passes here, and the clock must not follow it.
    std::this_thread::sleep_for(2ms);
    EXPECT_EQ(c.now(), t0);
    c.advance(1500ms);
    EXPECT_EQ(c.now(), t0 + 1500ms);
    EXPECT_EQ(c.wall_ms(), w0 + 1500);
    c.advance_to(t0);  // not later: stays
    EXPECT_EQ(c.now(), t0 + 1500ms);
    // Moves on by the remainder, one hour less the 1.5 seconds already added, so wall time ends at
    // 3,600,000 past w0 and not 3,601,500.
    c.advance_to(t0 + 1h);
    EXPECT_EQ(c.now(), t0 + 1h);
    EXPECT_EQ(c.wall_ms(), w0 + 3'600'000);
    c.set_wall(7);
    EXPECT_EQ(c.wall_ms(), 7u);
}

TEST(Clock, ARunningClockGoesWithTheSystemsPlusWhatWasAdded) {
    base::testing::RunningClock c;
    const Instant before = std::chrono::steady_clock::now();
    const Instant t = c.now();
    EXPECT_GE(t, before);
    c.advance(10min);
    const Instant moved = c.now();
    EXPECT_GE(moved, t + 10min);
    EXPECT_LT(moved, std::chrono::steady_clock::now() + 10min + 1s);
    // Ten minutes are 600,000 ms; the second of slack allows for the gap between the two readings.
    EXPECT_GE(c.wall_ms(), SystemClock().wall_ms() + 599'000);
}

}  // namespace
}  // namespace qv
