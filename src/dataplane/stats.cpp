/*
 * Flattens the counters into name and value pairs for readers that need them as a list.
 */
#include "dataplane/stats.hpp"

namespace qv::dataplane {

// The loads are separate, so counters that move meanwhile may not match one instant. A new counter
// needs its line here as well as a larger `stats_count`: an array with too few entries still
// compiles, ending in an empty name and 0.
StatsList stats_counters(const Stats& s) {
    return {{
        {"tx_packets", s.tx_packets.get()},
        {"rx_packets", s.rx_packets.get()},
        {"dropped_malformed", s.dropped_malformed.get()},
        {"dropped_no_route", s.dropped_no_route.get()},
        {"dropped_not_local", s.dropped_not_local.get()},
        {"dropped_spoofed", s.dropped_spoofed.get()},
        {"dropped_apart", s.dropped_apart.get()},
        {"dropped_loop", s.dropped_loop.get()},
        {"dropped_too_large", s.dropped_too_large.get()},
        {"tx_fragmented", s.tx_fragmented.get()},
        {"rx_reassembled", s.rx_reassembled.get()},
        {"dropped_fragments", s.dropped_fragments.get()},
        {"dropped_unreachable", s.dropped_unreachable.get()},
        {"dropped_queue_full", s.dropped_queue_full.get()},
        {"dropped_unknown_context", s.dropped_unknown_context.get()},
        {"dropped_io", s.dropped_io.get()},
        {"icmp_sent", s.icmp_sent.get()},
    }};
}

}  // namespace qv::dataplane
