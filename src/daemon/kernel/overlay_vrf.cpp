/*
 * Brings the kernel's routes and interface rules in line for an overlay interface that sits in a
 * VRF. The uplink's routes come first, if wanted, and a failure there returns before any rule is
 * touched. Then the rules are synced, either towards carry's table or down to none.
 */
#include "daemon/kernel/overlay_vrf.hpp"

#include <net/if.h>

#include <string>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "base/log.hpp"
#include "netlink/routes.hpp"
#include "netlink/rules.hpp"

namespace qv::daemon::kernel {
namespace {

constexpr std::string_view kTarget = "quorvanetd::tun_gate";

// Groups the prefixes by family so that one warning covers each family that has any.
void warn_unrouted(const std::vector<IpPrefix>& unrouted) {
    for (Family family : {Family::v4, Family::v6}) {
        std::vector<std::string> of_family;
        for (const IpPrefix& p : unrouted)
            if (p.family() == family) of_family.push_back(fmt::format("{}", p));
        if (of_family.empty()) continue;
        log::warn(kTarget, fmt::format("no {} default route in the main table: {} not routed {}",
                                       family == Family::v4 ? "IPv4" : "IPv6", fmt::join(of_family, ", "),
                                       "by the uplink"));
    }
}

}  // namespace

Status overlay_vrf_setup(std::string_view interface, std::uint32_t vrf, bool uplink,
                         const IpPrefix& ipv6_range, const std::optional<IpPrefix>& ipv4_range,
                         std::optional<std::uint32_t> carry_table, bool computed) {
    if (uplink) {
        std::vector<IpPrefix> defaults;
        // In computed mode the list stays empty, so only the routes back to the overlay's ranges
        // are asked for.
        if (!computed) defaults = {IpPrefix(IpAddr::v4(std::uint32_t{0}), 0), IpPrefix(IpAddr::v6({}), 0)};
        std::vector<IpPrefix> back{ipv6_range};
        if (ipv4_range) back.push_back(*ipv4_range);
        QV_TRY(const std::vector<IpPrefix> unrouted, netlink::vrf_link_main(vrf, defaults, back));
        warn_unrouted(unrouted);
        log::info(kTarget, "what this node carries for its network leaves by the host's uplink",
                  {log::field("vrf", vrf)});
    }
    const std::string name(interface);
    if (carry_table) {
        // The members' first /64 of the overlay's IPv6 range.
        auto v6 = ipv6_range.addr().v6_bytes();
        // Bytes 0 to 7 stay and 8 to 15 become zero, which matches the length of 64 below.
        for (std::size_t i = 8; i < v6.size(); ++i) v6[i] = 0;
        netlink::InterfaceRules rules{*carry_table, ipv4_range, IpPrefix(IpAddr::v6(v6), 64)};
        return netlink::interface_rules_sync({name}, {}, vrf, rules);
    }
    // The access interface's rules go: a router's earlier run may have left them. A name with
    // the suffix beyond the kernel's length can name no interface, nor any rule.
    std::vector<std::string> drop;
    // IFNAMSIZ is 16 and counts the terminating null: a name of 14 characters gives 15 and is
    // dropped, one of 15 gives 16 and is skipped.
    if (name.size() + 1 < IFNAMSIZ) drop.push_back(name + "a");
    return netlink::interface_rules_sync({name}, drop, vrf, std::nullopt);
}

}  // namespace qv::daemon::kernel
