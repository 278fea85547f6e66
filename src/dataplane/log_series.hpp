#pragma once
// A peer's connection events said once a series. A peer that reconnects many times a second
// would fill the log with "connected", "path selected" and the end of each connection: of
// each kind the first is said at INFO, those that follow within `log_series_window` at DEBUG
// and counted, and the first one after the window says their count at INFO first, then
// itself, and starts the next series. A peer that connects now and then is said every time.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string_view>

#include "base/log.hpp"

#include "dataplane/reassembly.hpp"

namespace qv::dataplane {

inline constexpr std::chrono::seconds log_series_window{10};

class LogSeries {
public:
    struct Say {
        bool info = false;         // this event at INFO, else at DEBUG
        std::uint64_t unsaid = 0;  // the events said at DEBUG in the series it ends; 0: none
    };
    Say next(MonoTime now);

private:
    std::optional<MonoTime> started_;
    std::uint64_t unsaid_ = 0;
};

// Writes the summary of the series `say` ends, if any, with `target`: "said at debug level
// since the last at info" {peer, event, count}; gives the level of the event itself.
log::Level log_series_level(const LogSeries::Say& say, std::string_view target, std::string_view peer,
                            std::string_view event);

// The series of one peer, kept in its slot (under the slot's mutex).
struct ConnectionLogs {
    LogSeries connected;
    LogSeries path;   // the first path of each connection
    LogSeries moved;  // a connection's later paths
    LogSeries ended;
};

}  // namespace qv::dataplane
