/*
 * Reads the wall clock and does the arithmetic on intervals, clamping at the ends of a range where
 * plain arithmetic would wrap.
 */
#include "daemon/membership/clock.hpp"

#include <limits>

#include "crypto/random.hpp"

namespace qv::daemon {

std::uint64_t SystemClock::wall_ms() const {
    auto since = std::chrono::system_clock::now().time_since_epoch();
    if (since.count() < 0) return 0;
    return static_cast<std::uint64_t>(std::chrono::duration_cast<Millis>(since).count());
}

Instant saturating_add(Instant t, Millis d) {
    using Dur = Instant::duration;
    if (d.count() <= 0) return t;
    // Room left before the end of the instant's range, in milliseconds (rounded down).
    const Dur room = Instant::max() - t;
    // Compared in milliseconds before any conversion, since turning a huge `d` into the clock's
    // finer unit could itself overflow.
    if (d >= std::chrono::duration_cast<Millis>(room)) return Instant::max();
    return t + std::chrono::duration_cast<Dur>(d);
}

Millis random_duration_up_to(Millis bound) {
    if (bound.count() <= 0) return Millis(0);
    const auto ms = static_cast<std::uint64_t>(bound.count());
    // The extra one makes the bound reachable: a bound of 5 gives modulus 6 and results 0 to 5.
    const std::uint64_t modulus = ms == std::numeric_limits<std::uint64_t>::max() ? ms : ms + 1;
    return Millis(static_cast<Millis::rep>(crypto::random_u64() % modulus));
}

Millis seconds_to_millis(std::uint64_t seconds) {
    // The clamp comes before the multiplication, so the product always fits.
    constexpr auto most = static_cast<std::uint64_t>(std::numeric_limits<Millis::rep>::max() / 1000);
    return Millis(static_cast<Millis::rep>(seconds > most ? most : seconds) * 1000);
}

}  // namespace qv::daemon
