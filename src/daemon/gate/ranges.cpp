/*
 * Works out which addresses, prefixes and interface names belong to a gate, and checks configured
 * routes against the overlay's ranges. The functions keep no state and do not call one another;
 * each gets its answer from its arguments alone. The checks stop at the first offending prefix and
 * name it in the error.
 */
#include "daemon/gate/ranges.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "control/addressing.hpp"
#include "daemon/gate/addresses.hpp"

namespace qv::daemon::gate {

std::optional<IpPrefix> member_own_ipv4(const control::Definition& state, const control::NodeId& me) {
    const control::Node* node = control::definition_node_by_id(state, me);
    if (!node || !node->ipv4 || !state.pool) return std::nullopt;
    return IpPrefix(*node->ipv4, state.pool->len());
}

Status routes_outside_overlay(const control::OverlayRanges& ranges, std::span<const IpPrefix> routes) {
    for (const IpPrefix& p : routes)
        if (control::overlay_ranges_contain_prefix(ranges, p))
            return fail("[[route]] {} lies inside the overlay", p);
    return {};
}

Status router_routes_outside_overlay(const control::OverlayRanges& ranges,
                                     std::span<const config::RouterRoute> routes,
                                     std::span<const SharedList<IpPrefix>> destinations) {
    for (std::size_t i = 0; i < routes.size() && i < destinations.size(); ++i) {
        for (const IpPrefix& p : destinations[i]) {
            if (p.len() != 0 && control::overlay_ranges_overlap(ranges, p))
                return fail("[[route]] to = \"{}\": {} overlaps the overlay", routes[i].to.to_string(), p);
        }
    }
    return {};
}

std::vector<IpPrefix> route_prefix_set(std::span<const IpPrefix> routes) {
    std::vector<IpPrefix> set(routes.begin(), routes.end());
    std::sort(set.begin(), set.end());
    // unique drops only neighbouring repeats, so it depends on the sort above.
    set.erase(std::unique(set.begin(), set.end()), set.end());
    return set;
}

std::vector<IpPrefix> routes_into_interface(std::span<const IpPrefix> route_set, bool vrf) {
    std::vector<IpPrefix> out;
    for (const IpPrefix& p : route_set)
        if (vrf || p.len() != 0) out.push_back(p);
    return out;
}

// For name "qv0", vrf 10 and decide 20 this gives qv0, qvvrf10, qv0a and qvvrf20.
std::vector<std::string> own_interface_names(const std::string& name, std::optional<std::uint32_t> vrf,
                                             std::optional<std::uint32_t> decide) {
    std::vector<std::string> names{name};
    if (vrf) names.push_back(fmt::format("qvvrf{}", *vrf));
    if (decide) {
        names.push_back(name + "a");
        names.push_back(fmt::format("qvvrf{}", *decide));
    }
    return names;
}

// The first default route of either family decides, and of its members only the first; later ones
// are not tried if that one is unknown. An empty optional inside a successful result means there
// is no default route, which callers must tell apart from a failure.
Result<std::optional<ExitDns>> member_exit_dns(const control::Definition& state,
                                               std::span<const ExitCandidate> routes) {
    const auto exit =
        std::find_if(routes.begin(), routes.end(), [](const auto& r) { return r.prefix.len() == 0; });
    if (exit == routes.end()) return std::optional<ExitDns>{};
    const std::string name = exit->via.empty() ? std::string() : exit->via.front();
    const control::Node* node = control::definition_node_by_name(state, name);
    if (!node)
        return fail("[dns] servers = \"exit\": {}, which the default route goes via, is not in the network",
                    name);
    return std::optional<ExitDns>(
        ExitDns{name,
                node->ipv4 ? *node->ipv4 : control::overlay_member_v6_address(state.network, node->id)});
}

IpAddr customer_exit_dns(const control::NetworkId& network, const std::optional<IpPrefix>& own) {
    if (!own) return control::overlay_customer_v6_address(network);
    return access_gateway(*own);
}

}  // namespace qv::daemon::gate
