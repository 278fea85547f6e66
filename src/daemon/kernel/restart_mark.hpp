#pragma once
// The restart mark. The `restarting` request says that the next stop is a planned restart: a
// gate that stops before the mark's deadline leaves the fail-closed default-route rules in the
// kernel for the next start, which replaces them. One deadline for the whole process, on the
// monotonic clock, kept in an atomic (the gates' stops and the request run on the node's owner,
// tests on their own threads); empty at start, moved (never cleared) by each request.

#include <atomic>
#include <chrono>
#include <limits>

#include "base/clock.hpp"

namespace qv::daemon {

inline constexpr std::chrono::milliseconds kRestartWindow{60000};

class RestartMark {
public:
    // The deadline becomes `now` plus the window, replacing an earlier one.
    void set(Instant now) { deadline_.store(saturating_add(now, kRestartWindow).time_since_epoch().count()); }
    // Whether a mark is set and `now` is strictly before it.
    bool holds(Instant now) const {
        const auto deadline = deadline_.load();
        return deadline != kNone && now.time_since_epoch().count() < deadline;
    }

private:
    using Ticks = Instant::duration::rep;
    static constexpr Ticks kNone = std::numeric_limits<Ticks>::min();
    std::atomic<Ticks> deadline_{kNone};
};

// The process's mark.
inline RestartMark& restart_mark() {
    static RestartMark mark;
    return mark;
}

// What the `restarting` request does: the process's mark at the clock's now plus the window.
inline void restart_mark_deadline(const Clock& clock) { restart_mark().set(clock.now()); }
inline void restart_mark_deadline() { restart_mark().set(std::chrono::steady_clock::now()); }

}  // namespace qv::daemon
