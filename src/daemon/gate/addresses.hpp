#pragma once
// Member addresses and routes in effect: the members that routes go via now, the engine's peer
// list with each member's overlay addresses and routed prefixes, this node's own addresses and
// the overlay ranges, and the connections asked for ahead of a route's first packet.

#include <expected>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include "base/error.hpp"
#include "base/ip.hpp"
#include "control/definition.hpp"
#include "daemon/gate/state.hpp"
#include "dataplane/engine.hpp"
#include "dataplane/peers.hpp"
#include "p2p/types.hpp"

namespace qv::daemon::gate {

// The members whose reachability decides which way a route takes: every name of a via list
// with more than one entry.
std::set<std::string> multi_way_vias(const Routing& routing);

// The overlay's address space for this side of the network: on a member the pool (10.73.0.0/16
// without one), the customer pool and the /48; on a customer device its own access network and
// the /48.
OverlayRanges overlay_ranges_for(const Side& side, const control::Definition& state);

// This node's overlay IPv6 address: subnet 0 on a member, 1 on a customer device.
IpAddr own_overlay_v6(const Side& side, const control::NetworkId& network, const p2p::NodeId& me);

// The routers' own IPv4 address on a customer device's access network: the address after its
// network address (staying at 255.255.255.255).
IpAddr access_gateway(const IpPrefix& access);

// Whether a customer device's access address leaves the routers their address: refused when
// the network is a /31 or a /32, or when the device's address is the routers' own.
Status access_address_check(const IpPrefix& access);

// The routes in effect for a plan: for each choice the first of its members that is reachable,
// a member of the state, not this node, and carries the prefix.
std::vector<RouteInEffect> routes_in_effect(const control::Definition& state, const p2p::NodeId& me,
                                            const RoutePlan& plan, const std::set<std::string>& unreachable);

using AddressesResult =
    std::expected<std::pair<dataplane::OverlaySettings, InEffect>, dataplane::PeerConfigError>;

// The engine's settings and what is in effect for `plan`; the peer table's error unchanged.
AddressesResult overlay_addresses(const control::Definition& state, const p2p::NodeId& me, const Side& side,
                                  const std::optional<IpPrefix>& ipv4, const RoutePlan& plan,
                                  const std::set<std::string>& unreachable);

// Starts a connect-ahead task on `ex` for every member that a route newly goes via; the names
// of those members, in sorted order.
std::vector<std::string> track_route_members(const std::shared_ptr<dataplane::Engine>& engine,
                                             const asio::any_io_executor& ex,
                                             const std::vector<RouteInEffect>& before,
                                             const std::vector<RouteInEffect>& now,
                                             const std::vector<control::Node>& nodes);

// One attempt at a connection to the member, logged at debug level; nothing is kept.
asio::awaitable<void> connect_ahead_task(std::string name, std::shared_ptr<dataplane::Engine> engine,
                                         p2p::NodeId id);

}  // namespace qv::daemon::gate
