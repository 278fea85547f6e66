#pragma once
// The address space a gate owns and the checks made on it before anything reaches the host:
// this node's own IPv4 address, the overlay's ranges (member pool, customer pool, the network's
// IPv6 /48), configured routes that would fall inside them, the prefixes routed into the
// interface, and the DNS server of `[dns] servers = "exit"`. Pure functions over the network
// state and the routes; nothing here touches the host.

#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "base/ip.hpp"
#include "base/shared_list.hpp"
#include "control/definition.hpp"
#include "control/rules.hpp"
#include "daemon/config/config.hpp"

namespace qv::daemon::gate {

// A member's own overlay IPv4 address with the pool's length: present when the state lists the
// node with an address and the network has a pool; a node the state does not list is no error.
std::optional<IpPrefix> member_own_ipv4(const control::Definition& state, const control::NodeId& me);

// Fails with "[[route]] {} lies inside the overlay" for the first route the ranges contain.
Status routes_outside_overlay(const control::OverlayRanges& ranges, std::span<const IpPrefix> routes);

// A router's routes, each with its destination's prefixes (paired in order, as far as both lists
// go): fails with "[[route]] to = \"{to}\": {prefix} overlaps the overlay" for the first prefix
// but a default route that overlaps the ranges.
Status router_routes_outside_overlay(const control::OverlayRanges& ranges,
                                     std::span<const config::RouterRoute> routes,
                                     std::span<const SharedList<IpPrefix>> destinations);

// The routes' prefixes in prefix order, without repeats.
std::vector<IpPrefix> route_prefix_set(std::span<const IpPrefix> routes);

// What goes into the interface's routes: the set in order, default routes only with a VRF (without
// one they go through the exit's policy rules).
std::vector<IpPrefix> routes_into_interface(std::span<const IpPrefix> route_set, bool vrf);

// This node's own interfaces: the overlay interface and, with a VRF, its VRF device; on a router
// (`decide` set) also its access interface ("{name}a") and that one's VRF device.
std::vector<std::string> own_interface_names(const std::string& name, std::optional<std::uint32_t> vrf,
                                             std::optional<std::uint32_t> decide = std::nullopt);

// One member route as `[dns] servers = "exit"` reads it.
struct ExitCandidate {
    IpPrefix prefix;
    std::vector<std::string> via;
};
// The exit's own DNS address on a member: the first default route's first way, its IPv4 address
// or else its overlay IPv6 address; none without a default route. Fails when the way is not a
// member of the network.
struct ExitDns {
    std::string exit;
    IpAddr address;
};
Result<std::optional<ExitDns>> member_exit_dns(const control::Definition& state,
                                               std::span<const ExitCandidate> routes);
// A customer device's: the address after its network's, or the customers' first IPv6 address.
IpAddr customer_exit_dns(const control::NetworkId& network, const std::optional<IpPrefix>& own);

}  // namespace qv::daemon::gate
