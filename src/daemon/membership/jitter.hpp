#pragma once
// Random delays, so that members that heard the same thing do not all answer at once.

#include "base/clock.hpp"

namespace qv::daemon {

// A whole number of milliseconds from 0 to `bound` inclusive, from the system's random source.
Millis random_duration_up_to(Millis bound);

}  // namespace qv::daemon
