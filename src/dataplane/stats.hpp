#pragma once
// The data plane's 17 counters. Every packet the engine carries or refuses moves exactly one
// of the drop counters or the carried counters; many threads count at once, so each counter
// has a 128-byte line of its own and an increment is one relaxed atomic add. Counters start
// at 0, are never reset and wrap at 2^64.

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

namespace qv::dataplane {

class alignas(128) Counter {
public:
    void add(std::uint64_t n = 1) { v_.fetch_add(n, std::memory_order_relaxed); }
    std::uint64_t get() const { return v_.load(std::memory_order_relaxed); }

private:
    std::atomic<std::uint64_t> v_{0};
};
static_assert(sizeof(Counter) == 128);

struct alignas(128) Stats {
    Counter tx_packets;
    Counter rx_packets;
    Counter dropped_malformed;
    Counter dropped_no_route;
    Counter dropped_not_local;
    Counter dropped_spoofed;
    Counter dropped_apart;
    Counter dropped_loop;
    Counter dropped_too_large;
    Counter tx_fragmented;
    Counter rx_reassembled;
    Counter dropped_fragments;
    Counter dropped_unreachable;
    Counter dropped_queue_full;
    Counter dropped_unknown_context;
    Counter dropped_io;
    Counter icmp_sent;
};

inline constexpr std::size_t stats_count = 17;
static_assert(sizeof(Stats) == stats_count * 128);

using StatsList = std::array<std::pair<std::string_view, std::uint64_t>, stats_count>;
// Name and value of every counter in the order above, each read once.
StatsList stats_counters(const Stats& s);
// "Stats { tx_packets: 0, rx_packets: 0, ..., icmp_sent: 0 }"
std::string stats_debug_text(const Stats& s);

}  // namespace qv::dataplane

template <>
struct fmt::formatter<qv::dataplane::Stats> : fmt::formatter<std::string_view> {
    auto format(const qv::dataplane::Stats& s, fmt::format_context& ctx) const {
        return fmt::formatter<std::string_view>::format(qv::dataplane::stats_debug_text(s), ctx);
    }
};
