/*
 * Turns connection state into what is shown to people: a path report built from the endpoint's
 * path data, and ping errors as text, where the time waited goes through the duration formatter.
 */
#include "dataplane/report.hpp"

#include <fmt/format.h>

namespace qv::dataplane {

PathReport path_report_from(const p2p::PathInfo& info) {
    PathReport r;
    // A relay URL decides the kind; `info.remote` is then left out of the report.
    if (info.relay_url) {
        r.address.kind = PathAddress::Kind::relay;
        r.address.text = *info.relay_url;
    } else {
        r.address.kind = PathAddress::Kind::direct;
        r.address.socket = info.remote;
    }
    r.stats = info.stats;
    r.rtt = info.rtt;
    return r;
}

std::optional<PathReport> connection_path_info(const p2p::Connection& conn) {
    auto info = conn.path();
    if (!info) return std::nullopt;
    return path_report_from(*info);
}

std::string duration_text(std::chrono::nanoseconds d) {
    // Negative durations print as "0ns".
    const std::uint64_t ns = d.count() < 0 ? 0 : static_cast<std::uint64_t>(d.count());
    struct Unit {
        std::uint64_t per;
        int digits;
        const char* name;
    };
    const Unit unit = ns >= 1'000'000'000 ? Unit{1'000'000'000, 9, "s"}
                      : ns >= 1'000'000   ? Unit{1'000'000, 6, "ms"}
                      : ns >= 1'000       ? Unit{1'000, 3, "\u00b5s"}
                                          : Unit{1, 0, "ns"};
    std::string out = fmt::format("{}", ns / unit.per);
    if (std::uint64_t frac = ns % unit.per; frac != 0) {
        // Padding keeps the leading zeros: 1'050'000'000 ns leaves 50'000'000, padded to
        // "050000000" and trimmed to "05", so "1.05s" and not "1.5s". A nonzero fraction keeps at
        // least one digit.
        std::string f = fmt::format("{:0{}}", frac, unit.digits);
        while (!f.empty() && f.back() == '0') f.pop_back();
        out += '.';
        out += f;
    }
    out += unit.name;
    return out;
}

std::string PingError::text() const {
    switch (kind) {
    case Kind::unknown_peer: return "unknown peer";
    case Kind::unreachable: return fmt::format("unreachable: {}", why);
    case Kind::timeout: return "timed out";
    case Kind::no_answer:
        return fmt::format("the connection is held, but no answer in {}", duration_text(waited));
    }
    // Reached only by a value outside the enumerators.
    return "ping failed";
}

}  // namespace qv::dataplane
