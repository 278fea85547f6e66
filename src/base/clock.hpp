#pragma once
// Time as this system reads it: a monotonic instant for deadlines, ages and timers, and the wall
// clock in milliseconds for time stamps. Code that waits seconds or more takes a Clock, so that
// tests move time by hand instead of sleeping (tests/base/support/manual_clock.hpp).

#include <chrono>
#include <cstdint>
#include <memory>

namespace qv {

using Instant = std::chrono::steady_clock::time_point;
using Millis = std::chrono::milliseconds;

class Clock {
public:
    virtual ~Clock() = default;
    virtual Instant now() const = 0;
    // Milliseconds since the Unix epoch; 0 before it, saturating at the largest value.
    virtual std::uint64_t wall_ms() const = 0;
};

class SystemClock final : public Clock {
public:
    Instant now() const override { return std::chrono::steady_clock::now(); }
    std::uint64_t wall_ms() const override;
};

// The one system clock, for whoever was given none.
const std::shared_ptr<const Clock>& system_clock();

// `t + d`, or the last representable instant where that would overflow: a deadline that far away
// never falls due, which is what an enormous interval means.
Instant saturating_add(Instant t, Millis d);

// Seconds of configuration as milliseconds, saturating rather than overflowing.
Millis seconds_to_millis(std::uint64_t seconds);
// The same as the API's unsigned count of milliseconds, saturating at its largest value.
std::uint64_t seconds_to_ms(std::uint64_t seconds);

// An instant as nanoseconds since the steady clock's epoch, the unit of the QUIC library's time.
inline std::uint64_t nanoseconds_of(Instant t) {
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
    return ns < 0 ? 0 : static_cast<std::uint64_t>(ns);
}

}  // namespace qv
