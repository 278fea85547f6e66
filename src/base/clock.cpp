/*
 * Reads the wall clock, shares one system clock, and adds or converts durations so that large
 * input stops at a limit. The limits are tested before the arithmetic, as afterwards the overflow
 * would already have happened.
 */
#include "base/clock.hpp"

#include <limits>

namespace qv {

std::uint64_t SystemClock::wall_ms() const {
    auto since = std::chrono::system_clock::now().time_since_epoch();
    if (since.count() < 0) return 0;
    return static_cast<std::uint64_t>(std::chrono::duration_cast<Millis>(since).count());
}

const std::shared_ptr<const Clock>& system_clock() {
    static const std::shared_ptr<const Clock> clock = std::make_shared<SystemClock>();
    return clock;
}

Instant saturating_add(Instant t, Millis d) {
    using Dur = Instant::duration;
    if (d.count() <= 0) return t;
    // Room left before the end of the instant's range, in milliseconds (rounded down).
    const Dur room = Instant::max() - t;
    // Compared in milliseconds, since turning a huge `d` into the clock's own unit could itself
    // overflow.
    if (d >= std::chrono::duration_cast<Millis>(room)) return Instant::max();
    return t + std::chrono::duration_cast<Dur>(d);
}

Millis seconds_to_millis(std::uint64_t seconds) {
    constexpr auto most = static_cast<std::uint64_t>(std::numeric_limits<Millis::rep>::max() / 1000);
    // Capping whole seconds makes the largest result a multiple of 1000.
    return Millis(static_cast<Millis::rep>(seconds > most ? most : seconds) * 1000);
}

std::uint64_t seconds_to_ms(std::uint64_t seconds) {
    constexpr std::uint64_t most = std::numeric_limits<std::uint64_t>::max();
    return seconds > most / 1000 ? most : seconds * 1000;
}

}  // namespace qv
