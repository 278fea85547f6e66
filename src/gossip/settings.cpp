/*
 * Tests the settings one rule at a time in a fixed order and returns the first broken one as an
 * error, so several bad values come to light one by one.
 */
#include "gossip/settings.hpp"

namespace qv::gossip {

namespace {
// A content larger than this could not be held in memory many times over per neighbour.
constexpr std::size_t kLargestMessage = 16u << 20;
}  // namespace

Status Settings::check() const {
    using std::chrono::milliseconds;
    if (active_view_size == 0) return fail("the gossip active view size must be at least 1");
    if (max_message_size == 0 || max_message_size > kLargestMessage)
        return fail("the largest gossip message must be from 1 to {} bytes, not {}", kLargestMessage,
                    max_message_size);
    // Raising only max_message_size to 2 MiB fails here, because the default queue holds 1 MiB.
    if (max_queued_bytes < max_message_size)
        return fail("the gossip queue of {} bytes per neighbour cannot hold one message of {} bytes",
                    max_queued_bytes, max_message_size);
    if (event_queue == 0) return fail("the gossip event queue must hold at least 1 event");
    if (seen_capacity == 0) return fail("the gossip cache of seen messages must hold at least 1 entry");
    if (peer_message_rate == 0 || peer_message_burst == 0)
        return fail("the gossip rate of a neighbour's messages must be at least 1");
    if (neighbor_request_timeout <= milliseconds(0) || dial_timeout <= milliseconds(0) ||
        keep_alive <= milliseconds(0))
        return fail("the gossip timeouts must be longer than 0");
    // upkeep sets its next wake-up from the shuffle and evict intervals, so at 0 it would be due
    // again at once.
    if (shuffle_interval <= milliseconds(0) || cache_evict_interval <= milliseconds(0) ||
        message_id_retention <= milliseconds(0))
        return fail("the gossip intervals must be longer than 0");
    // dial_failed starts at dial_retry and doubles it: by default 1, 2, 4, 8, 16, 32, then 60
    // seconds. A 0 would stay 0 however often it doubled.
    if (dial_retry <= milliseconds(0) || dial_retry_max < dial_retry)
        return fail("the gossip dial retry must be longer than 0 and at most its largest value");
    return {};
}

}  // namespace qv::gossip
