#pragma once
// The endpoint's time. The QUIC library decides idle timeouts, keep-alives, handshake
// timeouts and every other timer on the time it is given, so the endpoint reads it from
// one place, and tests move it forward by hand instead of sleeping.

#include <chrono>
#include <cstdint>

namespace qv::p2p::detail {

class Clock {
public:
    // Nanoseconds on the steady clock, plus what tests added.
    std::uint64_t now() const {
        return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                              std::chrono::steady_clock::now().time_since_epoch())
                                              .count()) +
               skew_;
    }
    void advance(std::chrono::nanoseconds d) { skew_ += static_cast<std::uint64_t>(d.count()); }

private:
    std::uint64_t skew_ = 0;
};

}  // namespace qv::p2p::detail
