/*
 * Removes the host's default-route policy rules, one address family at a time, at the daemon's
 * start and at a gate's stop. Both paths go through DefaultRouteHost::reset and carry on after a
 * refusal. The start is held back by another overlay interface, the stop by the restart mark.
 */
#include "daemon/kernel/default_route.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "base/log.hpp"
#include "daemon/state/state_dir.hpp"
#include "netlink/rules.hpp"

namespace qv::daemon {
namespace {

constexpr std::string_view kPlatformTarget = "quorvanetd::platform::linux";

}  // namespace

std::string_view family_text(AddressFamily family) { return family == AddressFamily::v4 ? "V4" : "V6"; }

std::vector<std::string> DefaultRouteHost::overlay_interfaces() const {
    return host_interface_names(std::nullopt, sys_class_net);
}

// An injected function replaces the netlink call altogether; the flag passed to netlink is true
// for IPv6.
Status DefaultRouteHost::reset(AddressFamily family) const {
    if (reset_family) return reset_family(family);
    return netlink::policy_rules_reset(family == AddressFamily::v6);
}

void remove_stale_default_route_rules(std::string_view reason, const DefaultRouteHost& host) {
    // One name here keeps both families' rules: a reset is told the family alone, so it could not
    // spare another daemon's.
    const auto others = host.overlay_interfaces();
    if (!others.empty()) {
        log::debug(kPlatformTarget, "another daemon runs here: its default-route rules stay",
                   {log::field("others", fmt::format("[{}]", fmt::join(others, ", ")))});
    } else {
        for (AddressFamily family : kAddressFamilies)
            if (auto r = host.reset(family); !r)
                log::debug(kPlatformTarget,
                           fmt::format("no stale default-route rules removed: {}", r.error()),
                           {log::field("family", family_text(family))});
    }
    log::info(
        "quorvanetd",
        fmt::format("{}: what an earlier run left failing closed (its default-route rules, pf's rules and "
                    "network service, or Windows' filters and name policy), if anything, is removed",
                    reason));
}

void default_route_rules_at_stop(const std::vector<AddressFamily>& families, const Clock& clock,
                                 const RestartMark& mark, const DefaultRouteHost& host) {
    if (families.empty()) return;
    // With the mark set at 0 ms the deadline is 60000 ms: a stop at 59999 ms keeps the rules, one
    // at 60000 ms removes them.
    if (mark.holds(clock.now())) {
        log::info(kPlatformTarget,
                  "the default route's rules stay: this stop is a restart, and the next start "
                  "replaces them");
        return;
    }
    for (AddressFamily family : families)
        if (auto r = host.reset(family); !r)
            log::warn(kPlatformTarget, fmt::format("cannot remove the default route's rules: {}", r.error()),
                      {log::field("family", family_text(family))});
}

// Uses the system clock, the process's mark and the real host.
void default_route_rules_at_stop(const std::vector<AddressFamily>& families) {
    default_route_rules_at_stop(families, SystemClock());
}

}  // namespace qv::daemon
