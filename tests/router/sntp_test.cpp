// SNTP answers: which are taken for an answer to the request sent, and the offset they give.

#include <gtest/gtest.h>

#include "base/endian.hpp"
#include "router/sntp.hpp"

namespace qv::router {
namespace {

// Builds server answers field by field and checks which ones sntp_parse_reply accepts, and what
// offset and delay it gives for a good one. Reply holds the values to vary, make turns them into
// bytes for a given request timestamp, and the test passes those bytes on with an arrival time.
// The timestamp conversions and the lower limit of clock_is_set are checked separately.
constexpr WallNanos kSecond = 1'000'000'000;
constexpr WallNanos kT1 = 1'800'000'000 * kSecond;

struct Reply {
    std::uint8_t byte0 = 0x24;  // LI 0, version 4, mode 4
    std::uint8_t stratum = 2;
    std::optional<std::uint64_t> origin{};
    WallNanos t2 = kT1 + 90 * kSecond, t3 = kT1 + 90 * kSecond;
    // Goes out unconverted in place of t2, so that a case can send a receive timestamp of exactly
    // zero.
    std::optional<std::uint64_t> raw_t2{};
    std::size_t size = 48;
};

std::vector<std::uint8_t> make(const Reply& r, std::uint64_t sent) {
    // At least 48 bytes while the fields go in, since the last fills bytes 40 to 47; the final
    // resize then cuts the short case to 47.
    std::vector<std::uint8_t> b(std::max<std::size_t>(r.size, 48), 0);
    b[0] = r.byte0;
    b[1] = r.stratum;
    auto put = [&](std::size_t at, std::uint64_t v) {
        store_be32(b.data() + at, std::uint32_t(v >> 32));
        store_be32(b.data() + at + 4, std::uint32_t(v));
    };
    put(24, r.origin.value_or(sent));
    put(32, r.raw_t2.value_or(ntp_timestamp_from_wall(r.t2)));
    put(40, ntp_timestamp_from_wall(r.t3));
    b.resize(r.size);
    return b;
}

TEST(Sntp, RefusesWhatIsNoAnswerToUs) {
    const auto sent = ntp_timestamp_from_wall(kT1);
    struct Case {
        const char* name;
        Reply r;
    };
    // Each case changes one field of an otherwise accepted reply, so a refusal comes down to that
    // field.
    const std::vector<Case> cases = {
        {"short", {.size = 47}},
        {"leap indicator 3", {.byte0 = 0xe4}},
        {"stratum 0", {.stratum = 0}},
        {"stratum 16", {.stratum = 16}},
        {"mode 3", {.byte0 = 0x23}},
        {"version 2", {.byte0 = 0x14}},
        {"wrong origin", {.origin = sent + 1}},
        {"transmit time in 2025", {.t3 = 1'750'000'000 * kSecond}},
        {"receive time zero", {.raw_t2 = 0}},
        {"receive time in 2025", {.t2 = 1'750'000'000 * kSecond}},
    };
    for (const auto& c : cases)
        EXPECT_FALSE(sntp_parse_reply(make(c.r, sent), sent, kT1 + kSecond / 10)) << c.name;
    auto good = sntp_parse_reply(make({}, sent), sent, kT1 + kSecond / 10);
    ASSERT_TRUE(good);
    // Relative to kT1: sent at 0 s, server at 90 s, back at 0.1 s, so (90 + 89.9) / 2 = 89.95 s.
    EXPECT_EQ(good->offset_ns / 1000000, 89950);
    EXPECT_EQ(good->delay, std::chrono::milliseconds(100));
    Reply v3{.byte0 = 0x1c};
    EXPECT_TRUE(sntp_parse_reply(make(v3, sent), sent, kT1));
}

TEST(Sntp, TimestampsOfBothEras) {
    EXPECT_EQ(ntp_timestamp_to_system_time(std::uint64_t(kNtpUnixOffset) << 32), 0);
    EXPECT_FALSE(ntp_timestamp_to_system_time(std::uint64_t(kNtpUnixOffset - 1) << 32 | (1ull << 63)));
    // Top bit clear: the era from 2036-02-07 on.
    EXPECT_EQ(ntp_timestamp_to_system_time(std::uint64_t(1) << 32),
              ((1ll << 32) + 1 - kNtpUnixOffset) * kSecond);
    const WallNanos t = kT1 + 123456789;
    EXPECT_NEAR(double(*ntp_timestamp_to_system_time(ntp_timestamp_from_wall(t))), double(t), 2.0);
    EXPECT_FALSE(clock_is_set((kClockFloorSeconds - 1) * kSecond));
    EXPECT_TRUE(clock_is_set(kClockFloorSeconds * kSecond));
}

}  // namespace
}  // namespace qv::router
