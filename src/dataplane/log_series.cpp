/*
 * Keeps a start time and a count per series, and turns the outcome into a log level.
 */
#include "dataplane/log_series.hpp"

namespace qv::dataplane {

LogSeries::Say LogSeries::next(MonoTime now) {
    // With events at 0, 3, 9 and 10 s, the last gets unsaid = 2 and opens a new window, as does a
    // time before the start.
    if (!started_ || now < *started_ || now - *started_ >= log_series_window) {
        Say say{true, unsaid_};
        started_ = now;
        unsaid_ = 0;
        return say;
    }
    ++unsaid_;
    return {};
}

log::Level log_series_level(const LogSeries::Say& say, std::string_view target, std::string_view peer,
                            std::string_view event) {
    if (say.unsaid != 0)
        log::info(target, "said at debug level since the last at info",
                  {log::field("peer", peer), log::field("event", event), log::field("count", say.unsaid)});
    return say.info ? log::Level::info : log::Level::debug;
}

}  // namespace qv::dataplane
