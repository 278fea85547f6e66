#include "daemon/gate/start.hpp"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <fmt/format.h>

#include "base/hex.hpp"
#include "base/log.hpp"
#include "daemon/gate/addresses.hpp"
#include "daemon/gate/apply.hpp"
#include "daemon/gate/choose.hpp"
#include "daemon/gate/forwarding_report.hpp"
#include "daemon/gate/ranges.hpp"
#include "daemon/gate/refresh.hpp"
#include "daemon/gate/resolver.hpp"
#include "daemon/gate/route_choices.hpp"
#include "daemon/node/protocols.hpp"
#include "p2p/socket_addr.hpp"

namespace qv::daemon::gate {
namespace {

std::vector<ExitCandidate> exit_candidates(const std::vector<RouteChoice>& routes) {
    std::vector<ExitCandidate> out;
    out.reserve(routes.size());
    for (const auto& r : routes) out.push_back({r.prefix, r.via});
    return out;
}

std::vector<Family> families_of(const std::vector<AddressFamily>& families) {
    std::vector<Family> out;
    for (AddressFamily f : families) out.push_back(f == AddressFamily::v4 ? Family::v4 : Family::v6);
    return out;
}

Bytes label_bytes(std::string_view label) { return Bytes(label.begin(), label.end()); }

}  // namespace

asio::awaitable<Result<TunGate>> tun_gate_start(StartRequest request) {
    const control::Definition& state = request.state;
    const Side side = request.side;
    // Who this node is, and its IPv4 address: a member's from the chain, a customer's from its
    // ticket, checked before anything is made.
    const p2p::NodeId me = request.endpoint->id();
    std::optional<IpPrefix> ipv4;
    if (side.is_member()) {
        ipv4 = member_own_ipv4(state, me);
    } else {
        if (side.ipv4) {
            if (auto checked = access_address_check(*side.ipv4); !checked)
                co_return std::unexpected(std::move(checked).error());
        }
        ipv4 = side.ipv4;
    }
    // The address space that is the overlay's, for this side.
    const OverlayRanges ranges = overlay_ranges_for(side, state);
    // A configured route inside the overlay would send the overlay's own packets astray: refused.
    std::vector<IpPrefix> prefixes;
    for (const auto& r : request.routing.routes) prefixes.push_back(r.prefix);
    if (auto outside = routes_outside_overlay(ranges, prefixes); !outside)
        co_return std::unexpected(std::move(outside).error());
    const std::shared_ptr<const Router> router = request.routing.router;
    if (router) {
        if (auto outside = router_routes_outside_overlay(ranges, router->routes, router->destinations);
            !outside)
            co_return std::unexpected(std::move(outside).error());
    }

    // The shared state's plain fields, which the route plan reads.
    auto choice = std::make_shared<Choice>();
    choice->me = me;
    choice->side = side;
    choice->ipv4 = ipv4;
    choice->routing = request.routing;
    choice->ex = request.endpoint->executor();
    choice->blocking = request.blocking;
    choice->links = request.links;

    // What the routes go via and which members they follow, the engine's settings from them and
    // what is in effect at the start; all computed before the interface exists, so a failure
    // leaves nothing to undo.
    const RoutePlan plan = router_compute_route_choices(*choice, router, state, me, std::nullopt);
    const std::set<std::string> followed = multi_way_vias(choice->routing);
    auto addresses = overlay_addresses(state, me, side, ipv4, plan, followed);
    if (!addresses) co_return std::unexpected(addresses.error().to_error());
    auto [settings, in_effect] = std::move(*addresses);

    // The host's own routes that overlap the overlay are only logged: they are the host's, and
    // ours are more specific.
    const auto route_set = route_prefix_set(prefixes);
    {
        const auto own = own_interface_names(request.interface.name, request.interface.vrf,
                                             router ? std::optional(router->decide) : std::nullopt);
        log_foreign_routes(foreign_routes(request.route_files, own, ranges));
    }
    // Published before the bring-up, so that the reports see the ranges as soon as packets flow;
    // taken back if it fails.
    request.overlay->set(ranges);

    // The DNS servers the interface gets, when they come from the exit or the routers.
    if (choice->routing.dns_from_exit) {
        if (side.is_member()) {
            const auto candidates = exit_candidates(choice->routing.routes);
            auto exit = member_exit_dns(state, candidates);
            if (!exit) co_return std::unexpected(std::move(exit).error());
            if (*exit) {
                log::info(kTarget, "DNS from the exit's own server (ADR 0031)",
                          {log::field("exit", (*exit)->exit), log::field("address", (*exit)->address)});
                choice->routing.dns = {(*exit)->address};
            }
        } else {
            const IpAddr address = customer_exit_dns(state.network, ipv4);
            log::info(kTarget, "DNS from the routers' own server on the access side (ADR 0034)",
                      {log::field("address", address)});
            choice->routing.dns = {address};
        }
    }

    // The interface, its addresses and routes, and the engine on it.
    const IpAddr ipv6 = own_overlay_v6(side, state.network, me);
    BringUpRequest up;
    up.interface.name = request.interface.name;
    up.interface.routes = routes_into_interface(route_set, request.interface.vrf.has_value());
    up.interface.ipv4 = ipv4;
    up.interface.ipv6 = IpPrefix(ipv6, side.is_member() ? 48 : 64);
    up.interface.mtu = request.interface.mtu;
    up.interface.vrf = request.interface.vrf;
    up.vrf = request.interface.vrf;
    up.uplink = choice->routing.uplink;
    up.ipv4_range = ranges.ipv4;
    up.ipv6_range = ranges.ipv6;
    up.routes = exit_candidates(choice->routing.routes);
    up.dns = choice->routing.dns;
    up.settings = std::move(settings);
    up.options.label = label_bytes(side.is_member() ? kDataPlaneLabel : kAccessLabel);
    if (request.transport) up.options.transport = *request.transport;
    up.options.dial_on_demand = true;
    up.options.check_peers = false;
    up.router = router;
    up.state = state;
    up.me = me;
    up.kernel_host = request.kernel_host;
    auto brought = bring_up_interface(up, request.endpoint, request.make_interface, request.exit_host);
    if (!brought) {
        request.overlay->set(std::nullopt);
        co_return std::unexpected(std::move(brought).error());
    }
    // The network's DNS server on the overlay addresses; without it the gate does not come up.
    auto resolver = gate_resolver_start(choice->routing, brought->interface, ipv6, ipv4, state);
    if (!resolver) {
        brought->engine->stop();
        exit_remove(brought->exit, request.exit_host);
        request.overlay->set(std::nullopt);
        co_return std::unexpected(std::move(resolver).error());
    }

    // Up: said once, with what a person needs to reach this node.
    std::vector<std::string> sockets;
    for (const auto& s : request.endpoint->bound_sockets()) sockets.push_back(p2p::socket_addr_text(s));
    log::info(kTarget, "overlay up",
              {log::field("interface", brought->interface),
               log::field("ipv4", ipv4 ? ipv4->to_string() : "none"),
               log::field("ipv6", IpPrefix(ipv6, side.is_member() ? 48 : 64)),
               log::field("endpoint_id", to_hex(me)),
               log::field("sockets", fmt::format("[{}]", fmt::join(sockets, ", ")))});

    // What this node forwards, and the connections to the routes' members dialled ahead, so that
    // the first packets do not wait for a handshake.
    report_forwarding(InEffect{}, in_effect, followed);
    track_route_members(brought->engine, choice->ex, {}, in_effect.routes, state.nodes);

    // The gate's records, filled only now that everything they describe exists.
    choice->engine = brought->engine;
    choice->tracked = followed;
    choice->applied.state = state;
    choice->applied.unreachable = followed;
    choice->applied.in_effect = std::move(in_effect);
    choice->applied.router = router;
    choice->applied.kernel = std::move(brought->kernel);
    if (router) {
        choice->router_index = brought->index;
        choice->kernel_host = request.kernel_host;
        // The router's tables as its first state's plan has them.
        apply_network_state(*choice, nullptr);
    }

    // One task per followed member, and the first table.
    refresh(choice);
    compute_table(*choice);

    // A customer device measures its routers and moves to the best; a configured pin holds first.
    if (choice->routing.choose) {
        const auto& [settings, pin] = *choice->routing.choose;
        if (pin) tun_gate_apply_pin(*choice, pin);
        asio::co_spawn(choice->ex, tun_gate_choose_router_task(choice, settings, system_clock()),
                       asio::detached);
    }

    TunGate gate;
    gate.me = me;
    gate.side = side;
    gate.network = state.network;
    gate.engine = brought->engine;
    gate.interface = brought->interface;
    gate.ipv4 = ipv4;
    gate.ipv6 = ipv6;
    gate.overlay = request.overlay;
    gate.choice = choice;
    gate.trackers = choice->trackers;
    gate.exit = ExitRoute{families_of(brought->exit.families), brought->exit.dns};
    gate.exit_families = brought->exit.families;
    gate.resolver = std::move(*resolver);
    if (request.exit_host.remove) gate.remove_exit = request.exit_host.remove;
    co_return gate;
}

}  // namespace qv::daemon::gate
