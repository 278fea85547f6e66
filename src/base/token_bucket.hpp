#pragma once
// A token bucket: `rate` tokens a second up to `burst`; each take spends tokens or is refused.
// The caller passes the time in, so tests move it by hand.

#include <algorithm>
#include <chrono>
#include <cstdint>

namespace qv {

class TokenBucket {
public:
    using Clock = std::chrono::steady_clock;

    // Starts full. A rate of 0 never refills.
    TokenBucket(double rate_per_second, double burst, Clock::time_point now)
        : rate_(rate_per_second), burst_(burst), tokens_(burst), last_(now) {}

    // Spends `cost` tokens when there are that many; false (and nothing spent) otherwise.
    bool take(double cost, Clock::time_point now) {
        refill(now);
        if (tokens_ < cost) return false;
        tokens_ -= cost;
        return true;
    }

    double tokens(Clock::time_point now) {
        refill(now);
        return tokens_;
    }

private:
    void refill(Clock::time_point now) {
        if (now <= last_) return;
        const double seconds = std::chrono::duration<double>(now - last_).count();
        tokens_ = std::min(burst_, tokens_ + seconds * rate_);
        last_ = now;
    }

    double rate_;
    double burst_;
    double tokens_;
    Clock::time_point last_;
};

}  // namespace qv
