#include <gtest/gtest.h>

#include "base/token_bucket.hpp"

namespace qv {
namespace {

using Clock = TokenBucket::Clock;
using std::chrono::milliseconds;
using std::chrono::seconds;

TEST(TokenBucket, RefillsWithTimeUpToTheBurst) {
    const auto t0 = Clock::time_point{} + std::chrono::hours(1);
    TokenBucket b(1000, 500, t0);
    EXPECT_TRUE(b.take(500, t0));
    EXPECT_FALSE(b.take(1, t0));
    EXPECT_FALSE(b.take(200, t0 + milliseconds(100)));  // 100 tokens by then
    EXPECT_TRUE(b.take(100, t0 + milliseconds(100)));
    EXPECT_DOUBLE_EQ(b.tokens(t0 + seconds(10)), 500);  // capped at the burst
    // Time going backwards adds nothing.
    EXPECT_DOUBLE_EQ(b.tokens(t0), 500);
}

TEST(TokenBucket, OneAtATimeBurstThenRate) {
    const auto t0 = Clock::time_point{} + seconds(1000);
    TokenBucket r(10, 5, t0);
    for (int i = 0; i < 5; ++i) EXPECT_TRUE(r.take(1, t0)) << i;
    EXPECT_FALSE(r.take(1, t0));
    EXPECT_FALSE(r.take(1, t0 + milliseconds(50)));  // half a token back
    EXPECT_TRUE(r.take(1, t0 + milliseconds(100)));
    EXPECT_FALSE(r.take(1, t0 + milliseconds(100)));
    // A long pause refills to the burst, no more.
    for (int i = 0; i < 5; ++i) EXPECT_TRUE(r.take(1, t0 + seconds(100))) << i;
    EXPECT_FALSE(r.take(1, t0 + seconds(100)));
    // A clock read earlier than the last gives nothing back and takes nothing away.
    EXPECT_FALSE(r.take(1, t0));
}

}  // namespace
}  // namespace qv
