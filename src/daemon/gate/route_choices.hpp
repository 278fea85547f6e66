#pragma once
// Route choices and carry routes: for which prefixes outside the overlay this node sends
// packets to which members, best first, and which prefixes it carries for its network. Pure
// computations over values the caller reads from the gate's `applied` record.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/ip.hpp"
#include "control/definition.hpp"
#include "daemon/gate/state.hpp"
#include "p2p/types.hpp"

namespace qv::daemon::gate {

// The configured route choices; on a device that chooses its router by measurement, every
// configured route goes via all the state's nodes, in node order.
std::vector<RouteChoice> base_route_choices(const Routing& routing, const std::vector<control::Node>& nodes);

// What this node carries for its network: nothing with forwarding off; on a router, the
// router's carry routes over every member's announcement; otherwise its own announced routes.
std::vector<IpPrefix> carry_routes(const Routing& routing, const std::shared_ptr<const Router>& router,
                                   const control::Definition& state, const p2p::NodeId& me);

// The route plan of this node. `pinned`: the router the device's choice uses now, moved to the
// front of every via list that names it. A router's plan takes its choices with their origins
// from the router; without a router the plan has no origins.
RoutePlan router_compute_route_choices(const Choice& choice, const std::shared_ptr<const Router>& router,
                                       const control::Definition& state, const p2p::NodeId& me,
                                       const std::optional<std::string>& pinned);

}  // namespace qv::daemon::gate
