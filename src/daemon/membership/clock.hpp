#pragma once
// Time as the membership sees it: a monotonic instant for deadlines and ages, and the wall clock
// in milliseconds for message time stamps. Both come from a Clock, so tests move time by hand.

#include <chrono>
#include <cstdint>

namespace qv::daemon {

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

// `t + d`, or the last representable instant where that would overflow: a deadline that far away
// never falls due, which is what an enormous interval means.
Instant saturating_add(Instant t, Millis d);

// A whole number of milliseconds from 0 to `bound` inclusive, from the system's random source.
Millis random_duration_up_to(Millis bound);

// Seconds of configuration as milliseconds, saturating rather than overflowing.
Millis seconds_to_millis(std::uint64_t seconds);

}  // namespace qv::daemon
