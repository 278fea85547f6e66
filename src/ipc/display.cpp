/*
 * Turns small values into the texts and numbers that replies and logs carry. Each function depends
 * on its argument alone; path_info also passes a measured round trip through whole_micros.
 */
#include "ipc/display.hpp"

#include <limits>

#include <fmt/format.h>

namespace qv::ipc {

std::string abroad_text(const Abroad& a) { return a.router ? fmt::format("{}'s view", *a.router) : "here"; }

std::vector<std::string> via_names(const std::vector<Via>& via) {
    std::vector<std::string> out;
    out.reserve(via.size());
    for (const auto& v : via) {
        out.push_back(std::holds_alternative<Uplink>(v) ? std::string("uplink") : std::get<std::string>(v));
    }
    return out;
}

std::uint64_t whole_micros(SecsNanos d) {
    constexpr std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
    const std::uint64_t frac = d.nanos / 1000;
    // Tested by division before multiplying, since the product itself could wrap. For 2 s and
    // 1500999 ns, frac is 1500 and the result 2001500.
    if (d.secs > (max - frac) / 1'000'000) return max;
    return d.secs * 1'000'000 + frac;
}

PathInfo path_info(const PathRecord& path) {
    PathInfo out;
    if (const auto* s = std::get_if<SocketAddr>(&path.addr)) {
        out.kind = PathKind::direct;
        out.addr = s->to_string();
    } else if (const auto* r = std::get_if<PathRecord::Relay>(&path.addr)) {
        out.kind = PathKind::relay;
        out.addr = r->url;
    } else {
        out.kind = PathKind::other;
        // The first two alternatives are ruled out by now, so std::get finds the third.
        out.addr = std::get<PathRecord::Other>(path.addr).text;
    }
    if (path.rtt) out.rtt_us = whole_micros(*path.rtt);
    out.stats = path.stats;
    return out;
}

// The enum value is the index, so the texts must stay in the order of Expected: config is entry 0,
// request_join entry 17. A new enumerator needs its text at the same place, or the read goes past
// the table.
std::string_view expected_text(Expected e) {
    static constexpr std::string_view texts[] = {
        "struct Config",
        "struct AccessRouter",
        "struct Uplink",
        "struct Lan",
        "struct Socks",
        "struct Dns",
        "struct Resolver",
        "struct Forwarding",
        "struct WrittenRoute",
        "struct SetConfig",
        "struct Access",
        "struct Hint",
        "struct Interface",
        "struct Endpoint",
        "struct variant Request::Ping",
        "struct variant Request::Publish",
        "struct variant Request::Route",
        "struct variant Request::Join",
    };
    return texts[static_cast<std::size_t>(e)];
}

}  // namespace qv::ipc
