// The uplink client's schedule, and the start-up's waits on the lease and clock channels.

#include <gtest/gtest.h>

#include <chrono>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>

#include "router/uplink.hpp"

namespace qv::router {
namespace {

using namespace std::chrono_literals;

TEST(UplinkSchedule, DiscoverAttemptsAndRenewalLimits) {
    // A cycle without any server: the attempts end 4, 12, 28, 60 and 124 s after it starts.
    std::vector<long> ends;
    std::chrono::seconds at{0};
    for (unsigned i = 0; i < 5; ++i) ends.push_back((at += dhcp_attempt_limit(i)).count());
    EXPECT_EQ(ends, (std::vector<long>{4, 12, 28, 60, 124}));
    EXPECT_EQ(dhcp_attempt_limit(9), 64s);
    // Renewing with 20 minutes left before T2, every attempt unanswered: a hand-moved clock.
    std::vector<long> limits;
    std::chrono::nanoseconds now{0};
    const std::chrono::nanoseconds end = 20min;
    while (now < end) {
        const auto limit = dhcp_renewal_limit(end - now);
        limits.push_back(std::chrono::duration_cast<std::chrono::seconds>(limit).count());
        now += limit;
    }
    EXPECT_EQ(limits, (std::vector<long>{600, 300, 150, 75, 60, 15}));
}

template <class T>
T run(asio::io_context& io, asio::awaitable<T> a) {
    std::optional<T> out;
    asio::co_spawn(io, std::move(a), [&](std::exception_ptr e, T v) {
        if (e) std::rethrow_exception(e);
        out = std::move(v);
    });
    io.restart();
    io.run();
    return *out;
}

TEST(UplinkChannels, WaitsEndAtOnceWhenTheyCan) {
    asio::io_context io;
    LeaseChannel leases;
    ClockChannel clock;
    Lease l;
    l.address = *IpAddr::parse("192.0.2.100");
    const auto start = std::chrono::steady_clock::now();
    leases.set({l, false});
    EXPECT_EQ(run(io, wait_lease(leases, 10s)), l);
    clock.set({true, false});
    EXPECT_TRUE(run(io, wait_clock(clock, 10s)));
    // The client gone: nothing, at once.
    LeaseChannel closed;
    closed.set({std::nullopt, true});
    EXPECT_EQ(run(io, wait_lease(closed, 10s)), std::nullopt);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
    // Nothing within the limit.
    ClockChannel unset;
    EXPECT_FALSE(run(io, wait_clock(unset, 50ms)));
    LeaseChannel empty;
    EXPECT_EQ(run(io, wait_lease(empty, 50ms)), std::nullopt);
}

TEST(UplinkChannels, ALeaseSetWhileWaitingEndsTheWait) {
    asio::io_context io;
    LeaseChannel leases;
    Lease l;
    l.address = *IpAddr::parse("192.0.2.101");
    asio::steady_timer later(io, 20ms);
    later.async_wait([&](asio::error_code) { leases.set({l, false}); });
    EXPECT_EQ(run(io, wait_lease(leases, 10s)), l);
}

TEST(UplinkClock, StepsOnlyFromASecondAndOnlyWhenItMay) {
    WallNanos wall = 1'800'000'000'000'000'000;
    std::optional<WallNanos> set;
    WallClock c{[&] { return wall; },
                [&](WallNanos t) -> Status {
                    set = t;
                    return {};
                }};
    EXPECT_TRUE(step_clock({500'000'000, {}}, "192.0.2.10:123", c));
    EXPECT_FALSE(set) << "half a second off: the clock is right";
    EXPECT_TRUE(step_clock({-90'000'000'000, {}}, "192.0.2.10:123", c));
    EXPECT_EQ(set, wall - 90'000'000'000);
    EXPECT_EQ(step_clock({-__int128(wall) - 1, {}}, "x", c).error().joined(),
              "the corrected time is out of range");
    c.set = [](WallNanos) -> Status { return fail_os(EPERM, "setting the clock"); };
    auto refused = step_clock({90'000'000'000, {}}, "x", c);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().os_error(), EPERM);
}

}  // namespace
}  // namespace qv::router
