#pragma once
// Clocks that tests move by hand. ManualClock stands still until moved: what runs on it sees
// only the time the test gives it. RunningClock goes with the system's clock, plus what the test
// moved it forward: for code whose timers are the system's (the endpoint's sockets and QUIC
// timers), where a standing clock would never let a real timer fall due.

#include <atomic>
#include <chrono>
#include <cstdint>

#include "base/clock.hpp"

namespace qv::base::testing {

class ManualClock final : public Clock {
public:
    Instant now() const override { return Instant(Instant::duration(now_.load())); }
    std::uint64_t wall_ms() const override { return wall_.load(); }
    void advance(Instant::duration d) {
        now_ += d.count();
        wall_ += static_cast<std::uint64_t>(std::chrono::duration_cast<Millis>(d).count());
    }
    // Moves to `t`; nothing when it is not later.
    void advance_to(Instant t) {
        if (t > now()) advance(t - now());
    }
    void set_wall(std::uint64_t ms) { wall_ = ms; }

private:
    // Far from the epoch, so that an instant some hours before now is still one.
    std::atomic<Instant::rep> now_{
        std::chrono::duration_cast<Instant::duration>(std::chrono::hours(1000)).count()};
    std::atomic<std::uint64_t> wall_{1'800'000'000'000};
};

class RunningClock final : public Clock {
public:
    Instant now() const override {
        return std::chrono::steady_clock::now() + Instant::duration(skew_.load());
    }
    std::uint64_t wall_ms() const override {
        return SystemClock().wall_ms() +
               static_cast<std::uint64_t>(
                   std::chrono::duration_cast<Millis>(Instant::duration(skew_.load())).count());
    }
    void advance(Instant::duration d) { skew_ += d.count(); }

private:
    std::atomic<Instant::rep> skew_{0};
};

}  // namespace qv::base::testing
