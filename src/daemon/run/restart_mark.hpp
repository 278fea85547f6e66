#pragma once
// The restart mark. The `restarting` request says that the next stop is a planned restart: a
// gate that stops before the mark's deadline leaves the fail-closed default-route rules in the
// kernel for the next start, which replaces them. One deadline for the whole process, on the
// monotonic clock, behind its own mutex; empty at start, moved (never cleared) by each request.

#include <chrono>
#include <mutex>
#include <optional>

#include "base/clock.hpp"

namespace qv::daemon {

inline constexpr std::chrono::milliseconds kRestartWindow{60000};

class RestartMark {
public:
    // The deadline becomes `now` plus the window, replacing an earlier one.
    void set(Instant now) {
        const std::lock_guard lock(mutex_);
        deadline_ = saturating_add(now, kRestartWindow);
    }
    // Whether a mark is set and `now` is strictly before it.
    bool holds(Instant now) const {
        const std::lock_guard lock(mutex_);
        return deadline_ && now < *deadline_;
    }

private:
    mutable std::mutex mutex_;
    std::optional<Instant> deadline_;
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
