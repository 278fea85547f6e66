/*
 * Works out which member each route goes via at this moment and turns that into the engine's peer
 * table. overlay_addresses is the centre: it first asks routes_in_effect for one member per route,
 * then gives each peer its addresses and the prefixes that go via it, and returns the table
 * together with the choices it was built from. Members and customer devices take different
 * branches throughout, decided by the side. Apart from logging and the connection tasks that
 * track_route_members starts, the functions compute from their arguments and keep no state.
 */
#include "daemon/gate/addresses.hpp"

#include <algorithm>
#include <iterator>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>

#include <fmt/format.h>

#include "base/log.hpp"
#include "control/addressing.hpp"
#include "daemon/gate/access_settings.hpp"

namespace qv::daemon::gate {

namespace {

// The route's prefix lies within one of the member's announced routes of its family.
bool announces(const control::Node& node, const IpPrefix& prefix) {
    return std::any_of(node.routes.begin(), node.routes.end(),
                       [&](const IpPrefix& r) { return control::prefix_contains(r, prefix); });
}

// The address after a prefix's network address, staying at the last address of the family.
IpAddr after_network(const IpPrefix& p) {
    const IpAddr net = control::prefix_network_address(p);
    if (net.is_v4()) {
        const std::uint32_t v = net.v4_u32();
        return IpAddr::v4(v == 0xffffffffu ? v : v + 1);
    }
    auto b = net.v6_bytes();
    // Adds one from the last byte towards the first: an address ending in 00ff becomes one ending
    // in 0100.
    for (std::size_t i = b.size(); i-- > 0;) {
        if (b[i] != 0xff) {
            ++b[i];
            return IpAddr::v6(b);
        }
        b[i] = 0;
    }
    // Reached only when all sixteen bytes were ff. By then `b` has been zeroed, so the unchanged
    // network address is read again.
    return IpAddr::v6(net.v6_bytes());
}

const IpPrefix kDefaultIpv4Range(IpAddr::v4({10, 73, 0, 0}), 16);

}  // namespace

IpAddr access_gateway(const IpPrefix& access) { return after_network(access); }

Status access_address_check(const IpPrefix& access) {
    if (!access.addr().is_v4())
        return std::unexpected(Error(fmt::format("the access address {} is no IPv4 address", access)));
    if (access.len() >= 31)
        return std::unexpected(Error(fmt::format(
            "the access network {} is too small: the routers need its first address beside this device's",
            access)));
    if (access.addr() == access_gateway(access))
        return std::unexpected(Error(fmt::format(
            "the access address {} is the routers' own address on the access side: the ticket must give another",
            access.addr())));
    return {};
}

std::set<std::string> multi_way_vias(const Routing& routing) {
    std::set<std::string> out;
    if (routing.router) {
        // A router follows the routers of its routes with more than one way ("uplink" is none).
        const auto& routes = routing.router->routes;
        for (std::size_t i = 0; i < routes.size(); ++i) {
            // With a single way there is nothing to choose between, so its routers' reachability
            // need not be followed.
            if (routes[i].via.size() <= 1) continue;
            for (auto& name : access::router_route_router_names(routes, i)) out.insert(std::move(name));
        }
        return out;
    }
    for (const auto& r : routing.routes) {
        if (r.via.size() > 1) out.insert(r.via.begin(), r.via.end());
    }
    return out;
}

OverlayRanges overlay_ranges_for(const Side& side, const control::Definition& state) {
    OverlayRanges r;
    r.ipv6 = control::overlay_v6_prefix(state.network);
    if (side.is_member()) {
        r.ipv4 = state.pool ? state.pool->masked() : kDefaultIpv4Range;
        if (state.customer_pool) r.customers = state.customer_pool->masked();
    } else if (side.ipv4) {
        r.customers = side.ipv4->masked();
    }
    return r;
}

IpAddr own_overlay_v6(const Side& side, const control::NetworkId& network, const p2p::NodeId& me) {
    if (side.is_member()) return control::overlay_member_v6_address(network, me);
    return customer_v6_address(network, me);
}

// Gives exactly one entry for each route of the plan, in the plan's order. A route that no member
// can carry keeps its entry with an empty `via`, so callers can still see and report it.
std::vector<RouteInEffect> routes_in_effect(const control::Definition& state, const p2p::NodeId& me,
                                            const RoutePlan& plan, const std::set<std::string>& unreachable) {
    std::vector<RouteInEffect> out;
    out.reserve(plan.routes.size());
    if (plan.origins && plan.origins->router) {
        // A router's choices are checked by their origin: what each member lets out.
        auto chosen = access::router_choices_chosen(*plan.origins->router, state, me, plan.routes,
                                                    plan.origins->list, unreachable);
        if (!chosen) {
            log::warn(kTarget, fmt::format("cannot choose the routes' members: {}", chosen.error().joined()));
            // A failed choice does not fail the call: every route is kept but goes via nobody.
            for (const auto& choice : plan.routes) out.push_back(RouteInEffect{choice, std::nullopt});
            return out;
        }
        // A choice list shorter than the plan leaves the remaining routes without a member.
        for (std::size_t i = 0; i < plan.routes.size(); ++i)
            out.push_back(RouteInEffect{plan.routes[i], i < chosen->size() ? (*chosen)[i] : std::nullopt});
        return out;
    }
    for (const auto& choice : plan.routes) {
        RouteInEffect r{choice, std::nullopt};
        // The order of the via list is the preference: for a, b with a unreachable the route goes
        // via b, and returns to a on a later call once a is reachable.
        for (const auto& name : choice.via) {
            if (unreachable.contains(name)) continue;
            const control::Node* node = control::definition_node_by_name(state, name);
            if (!node || node->id == me) continue;
            if (!announces(*node, choice.prefix)) continue;
            r.via = name;
            break;
        }
        out.push_back(std::move(r));
    }
    return out;
}

AddressesResult overlay_addresses(const control::Definition& state, const p2p::NodeId& me, const Side& side,
                                  const std::optional<IpPrefix>& ipv4, const RoutePlan& plan,
                                  const std::set<std::string>& unreachable) {
    InEffect in_effect{plan.carry, routes_in_effect(state, me, plan, unreachable)};

    // On a customer device only the router of each default route answers at the gateways.
    std::optional<std::string> v4_router, v6_router;
    if (side.is_customer()) {
        for (const auto& r : in_effect.routes) {
            if (r.choice.prefix.len() != 0 || !r.via) continue;
            auto& slot = r.choice.prefix.family() == Family::v4 ? v4_router : v6_router;
            // The first default route of a family that has a member wins; a later one does not
            // replace it.
            if (!slot) slot = r.via;
        }
    }

    std::vector<dataplane::Peer> peers;
    peers.reserve(state.nodes.size());
    for (const auto& node : state.nodes) {
        if (node.id == me) continue;
        dataplane::Peer p;
        p.name = node.name;
        p.id = node.id;
        if (side.is_member()) {
            // A member that bears this node's own IPv4 address gets none in the table, so the
            // address stays with the local node alone.
            if (node.ipv4 && !(ipv4 && ipv4->addr() == *node.ipv4)) p.ipv4 = node.ipv4;
            p.ipv6 = control::overlay_member_v6_address(state.network, node.id);
            // A member that announces counts as a router; what it announces but default routes
            // is where replies from those addresses come from, whichever router this node's
            // own route goes via.
            p.router = !node.routes.empty() || !node.sets.empty();
            for (const auto& r : node.routes)
                if (r.len() != 0) p.origin.push_back(r);
        } else {
            // The access network has one gateway address for all routers, so only the peer chosen
            // for IPv4 may bear it.
            if (ipv4 && v4_router && *v4_router == node.name) p.ipv4 = access_gateway(*ipv4);
            if (v6_router && *v6_router == node.name)
                p.ipv6 = control::overlay_customer_v6_address(state.network);
        }
        // Each prefix lands on the one peer chosen for it; a route without a member is given to no
        // peer.
        for (const auto& r : in_effect.routes) {
            if (r.via && *r.via == node.name) p.routes.push_back(r.choice.prefix);
        }
        peers.push_back(std::move(p));
    }

    dataplane::LocalNode local{me, own_overlay_v6(side, state.network, me), ipv4};
    auto table = dataplane::peer_table_build(state.network, local, std::move(peers));
    if (!table) return std::unexpected(table.error());
    table->ranges = overlay_ranges_for(side, state);
    table->served = plan.carry;
    table->hands_on = side.is_member() && plan.origins.has_value();
    // The choices travel with the settings so that the caller can record them once the engine has
    // taken the table.
    return std::pair{std::move(*table), std::move(in_effect)};
}

std::vector<std::string> track_route_members(const std::shared_ptr<dataplane::Engine>& engine,
                                             const asio::any_io_executor& ex,
                                             const std::vector<RouteInEffect>& before,
                                             const std::vector<RouteInEffect>& now,
                                             const std::vector<control::Node>& nodes) {
    std::set<std::string> old_names, new_names;
    for (const auto& r : before)
        if (r.via) old_names.insert(*r.via);
    for (const auto& r : now)
        if (r.via) new_names.insert(*r.via);
    std::vector<std::string> fresh;
    // std::set_difference needs sorted input, which std::set provides. With a, b before and b, c
    // now, only c is fresh.
    std::set_difference(new_names.begin(), new_names.end(), old_names.begin(), old_names.end(),
                        std::back_inserter(fresh));
    std::vector<std::string> started;
    for (const auto& name : fresh) {
        auto node =
            std::find_if(nodes.begin(), nodes.end(), [&](const control::Node& n) { return n.name == name; });
        if (node == nodes.end()) continue;
        started.push_back(name);
        // Without an engine or executor no task starts, yet the name is still returned.
        if (engine && ex) asio::co_spawn(ex, connect_ahead_task(name, engine, node->id), asio::detached);
    }
    return started;
}

// The parameters are taken by value because the detached task outlives its caller: the coroutine
// frame then owns the name and a share of the engine.
asio::awaitable<void> connect_ahead_task(std::string name, std::shared_ptr<dataplane::Engine> engine,
                                         p2p::NodeId id) {
    auto got = co_await engine->peer_connection(id, dataplane::WaitMode::dial_when_allowed,
                                                engine->now() + dataplane::dial_limit);
    if (got) {
        log::debug(kTarget, "connected to the route's member ahead of its traffic",
                   {log::field("via", name)});
    } else {
        log::debug(kTarget, fmt::format("no connection ahead of traffic: {}", got.error().text()),
                   {log::field("via", name)});
    }
}

}  // namespace qv::daemon::gate
