#pragma once
// The endpoint's time. The QUIC library decides idle timeouts, keep-alives, handshake timeouts
// and every other timer on the time it is given, in nanoseconds, so the endpoint reads it from
// one clock, which tests move forward by hand (with a clock that also runs: the endpoint's
// sockets and timers are the system's).

#include <cstdint>
#include <memory>
#include <utility>

#include "base/clock.hpp"

namespace qv::p2p::detail {

class QuicClock {
public:
    explicit QuicClock(std::shared_ptr<const qv::Clock> clock = system_clock()) : clock_(std::move(clock)) {}
    // Nanoseconds on the clock's steady time.
    std::uint64_t now() const { return nanoseconds_of(clock_->now()); }

private:
    std::shared_ptr<const qv::Clock> clock_;
};

}  // namespace qv::p2p::detail
