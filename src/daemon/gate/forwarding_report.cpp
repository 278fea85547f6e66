/*
 * Logs the difference between two snapshots of what a node forwards for others and of its member
 * routes. The forwarded prefixes are compared as one list, while the routes are matched one by
 * one. Nothing is remembered between calls, so the pair of snapshots alone decides what is logged.
 * The kernel's switch files are read only when the forwarded list has changed and is not empty.
 */
#include "daemon/gate/forwarding_report.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "base/file.hpp"
#include "base/log.hpp"
#include "base/text.hpp"
#include "control/rules.hpp"

namespace qv::daemon::gate {

namespace {

// A switch file holds a number and a line end; anything longer is no switch of ours.
constexpr std::size_t kSwitchLimit = 64;

std::string prefixes_text(const std::vector<IpPrefix>& list) {
    std::string out = "[";
    for (std::size_t i = 0; i < list.size(); ++i) {
        if (i) out += ", ";
        out += list[i].to_string();
    }
    return out + "]";
}

bool has_family(const std::vector<IpPrefix>& list, Family f) {
    return std::any_of(list.begin(), list.end(), [f](const IpPrefix& p) { return p.family() == f; });
}

// What carries the packets of a route without a member: the longest other route in use that
// contains its prefix (the later of equal ones).
std::string tail_text(const RouteInEffect& route, const std::vector<RouteInEffect>& routes) {
    const RouteInEffect* best = nullptr;
    for (const auto& r : routes) {
        // A route not in use carries nothing, and one with the very same prefix is not taken as a
        // wider route around this one.
        if (!r.via || r.choice.prefix == route.choice.prefix) continue;
        if (!control::prefix_contains(r.choice.prefix, route.choice.prefix)) continue;
        if (!best || r.choice.prefix.len() >= best->choice.prefix.len()) best = &r;
    }
    if (best)
        return fmt::format("packets for it go by the route {}, via {}", best->choice.prefix, *best->via);
    return "packets for it are answered \"unreachable\"";
}

}  // namespace

bool forwarding_switch_on(const std::filesystem::path& path) {
    auto text = read_file(path, kSwitchLimit);
    if (!text) return false;
    // "1" with a line end is trimmed to "1" and counts as on, as does any other text but "0".
    return trim_unicode_space(*text) != "0";
}

void report_forwarding(const InEffect& before, const InEffect& now, const std::set<std::string>& followed,
                       const ForwardingSwitches& switches) {
    // The lists are compared in order, so the same prefixes in another order are logged as a
    // change too.
    if (now.forwarding != before.forwarding) {
        if (now.forwarding.empty()) {
            log::info(kTarget, "forwarding for others: nothing");
        } else {
            log::info(kTarget, "forwarding for others",
                      {log::field("routes", prefixes_text(now.forwarding))});
            const std::pair<Family, const std::filesystem::path*> families[] = {{Family::v4, &switches.ipv4},
                                                                                {Family::v6, &switches.ipv6}};
            for (const auto& [family, path] : families) {
                // A switch matters only for a family that is forwarded: with IPv4 prefixes alone,
                // the IPv6 switch is not even read.
                if (!has_family(now.forwarding, family) || forwarding_switch_on(*path)) continue;
                log::warn(kTarget,
                          fmt::format("{} forwarding is off in the kernel: packets for others go nowhere",
                                      family == Family::v4 ? "IPv4" : "IPv6"),
                          {log::field("sysctl", path->string())});
            }
        }
    }

    for (const auto& route : now.routes) {
        // A route is the same one only if both its prefix and its configured members match; after
        // an edit of its member list it counts as new.
        auto old = std::find_if(before.routes.begin(), before.routes.end(), [&](const RouteInEffect& r) {
            return r.choice.prefix == route.choice.prefix && r.choice.via == route.choice.via;
        });
        const bool is_new = old == before.routes.end();
        // Compares the member that carries the route, including none on both sides, so a route
        // that stays without a member is not reported again. A new route gets past this and is
        // logged in either case.
        if (!is_new && old->via == route.via) continue;
        if (route.via) {
            log::info(kTarget, "route in use",
                      {log::field("prefix", route.choice.prefix), log::field("via", *route.via)});
            continue;
        }
        const std::string tail = tail_text(route, now.routes);
        const bool tracked = std::any_of(route.choice.via.begin(), route.choice.via.end(),
                                         [&](const std::string& n) { return followed.contains(n); });
        const auto fields = {log::field("prefix", route.choice.prefix),
                             log::field("via", quoted_list(route.choice.via))};
        // A new route with a followed member may just be waiting for its first connection, so it
        // is no warning yet. If the same route is in the earlier snapshot and loses its member
        // later, is_new is false and it is warned about.
        if (is_new && tracked) {
            log::info(
                kTarget,
                fmt::format("route not in use yet: its members are tracked, and count once they answer; {}",
                            tail),
                fields);
        } else {
            log::warn(
                kTarget,
                fmt::format("route not in use: none of its members can carry it now (the network gives it "
                            "no route covering it, or it is unreachable); {}",
                            tail),
                fields);
        }
    }
}

}  // namespace qv::daemon::gate
