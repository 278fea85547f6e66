#pragma once
// The host's own routes that overlap the overlay: a route to part of the overlay through some
// other interface takes that traffic away from the gate, so each one is warned of at start. The
// kernel's route files are read as text; a file that cannot be read counts as empty and a line
// that does not parse is skipped, so the scan never fails.

#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/ip.hpp"
#include "control/rules.hpp"

namespace qv::daemon::gate {

struct KernelRoute {
    IpPrefix route;
    std::string interface;
    friend bool operator==(const KernelRoute&, const KernelRoute&) = default;
};

// The routes of "/proc/net/route" (its first line is the header) and of "/proc/net/ipv6_route"
// (reject routes left out), in file order.
std::vector<KernelRoute> kernel_routes_v4(std::string_view text);
std::vector<KernelRoute> kernel_routes_v6(std::string_view text);

struct RouteFiles {
    std::filesystem::path v4 = "/proc/net/route";
    std::filesystem::path v6 = "/proc/net/ipv6_route";
};

// The routes, IPv4 file first, that are no default route, leave by none of `own` and overlap
// the ranges.
std::vector<KernelRoute> foreign_routes(const RouteFiles& files, std::span<const std::string> own,
                                        const control::OverlayRanges& ranges);
// One warning per route, in order.
void log_foreign_routes(std::span<const KernelRoute> routes);

}  // namespace qv::daemon::gate
