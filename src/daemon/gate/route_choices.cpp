/*
 * Computes a node's route plan from its settings, its router if it has one, and the network state.
 * A router supplies the choices and their origins itself; otherwise they come from the configured
 * routes, with the pinned member moved forward. Both paths then add the prefixes the node carries.
 * Nothing is stored here, so the same inputs can be computed again at each change.
 */
#include "daemon/gate/route_choices.hpp"

#include <algorithm>

namespace qv::daemon::gate {

std::vector<RouteChoice> base_route_choices(const Routing& routing, const std::vector<control::Node>& nodes) {
    if (!routing.choose) return routing.routes;
    std::vector<std::string> all;
    all.reserve(nodes.size());
    for (const auto& n : nodes) all.push_back(n.name);
    std::vector<RouteChoice> out;
    out.reserve(routing.routes.size());
    // The configured via list is dropped: a route via `a` alone becomes one via `a, b, c` when the
    // state holds these three nodes.
    for (const auto& r : routing.routes) out.push_back(RouteChoice{r.prefix, all});
    return out;
}

std::vector<IpPrefix> carry_routes(const Routing& routing, const std::shared_ptr<const Router>& router,
                                   const control::Definition& state, const p2p::NodeId& me) {
    if (!routing.forwarding) return {};
    if (router) return access::router_carry_routes(*router, state.nodes);
    for (const auto& n : state.nodes) {
        if (n.id == me) return n.routes;
    }
    // A node that the state does not list carries nothing.
    return {};
}

RoutePlan router_compute_route_choices(const Choice& choice, const std::shared_ptr<const Router>& router,
                                       const control::Definition& state, const p2p::NodeId& me,
                                       const std::optional<std::string>& pinned) {
    RoutePlan plan;
    if (router) {
        // A router's choices come from its written routes or its plan, each with its origin.
        access::RouterChoices made = access::router_route_choices(*router, state, me);
        plan.routes = std::move(made.routes);
        plan.origins = RouteOrigins{router, std::move(made.origins)};
        plan.carry = carry_routes(choice.routing, router, state, me);
        return plan;
    }
    plan.routes = base_route_choices(choice.routing, state.nodes);
    if (pinned) {
        for (auto& r : plan.routes) {
            auto at = std::find(r.via.begin(), r.via.end(), *pinned);
            // Rotating keeps the order of the others: with `c` pinned, `a, b, c` becomes `c, a,
            // b`. A list without the pinned name stays as it is.
            if (at != r.via.end()) std::rotate(r.via.begin(), at, at + 1);
        }
    }
    plan.carry = carry_routes(choice.routing, router, state, me);
    return plan;
}

}  // namespace qv::daemon::gate
