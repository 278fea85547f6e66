/*
 * Draws a delay by reducing a random 64-bit number modulo the bound plus one: a bound of 400 gives
 * 0 through 400, zero or less gives 0.
 */
#include "daemon/membership/jitter.hpp"

#include <limits>

#include "crypto/random.hpp"

namespace qv::daemon {

Millis random_duration_up_to(Millis bound) {
    if (bound.count() <= 0) return Millis(0);
    const auto ms = static_cast<std::uint64_t>(bound.count());
    const std::uint64_t modulus = ms == std::numeric_limits<std::uint64_t>::max() ? ms : ms + 1;
    return Millis(static_cast<Millis::rep>(crypto::random_u64() % modulus));
}

}  // namespace qv::daemon
