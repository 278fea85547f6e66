/*
 * Starts the DNS server that fits the node's routing settings and keeps it in step with the
 * network state. The start returns a holder with at most one server set, and a later state change
 * looks at which pointer is set to decide what to update. The running view service shares its
 * asker set with this code, so each new set is built aside and swapped in under `askers_lock`.
 */
#include "daemon/gate/resolver.hpp"

#include <algorithm>
#include <set>

#include <fmt/ranges.h>

#include "base/log.hpp"
#include "control/addressing.hpp"

namespace qv::daemon::gate {

void tun_gate_member_address_map(dns::ViewService& service, const control::Definition& state) {
    std::set<IpAddr> askers;
    for (const control::Node& n : state.nodes) {
        const bool default_route =
            std::any_of(n.routes.begin(), n.routes.end(), [](const IpPrefix& p) { return p.len() == 0; });
        if (n.sets.empty() && !default_route) continue;
        askers.insert(control::overlay_member_v6_address(state.network, n.id));
        if (n.ipv4) askers.insert(*n.ipv4);
    }
    // The set is complete before the lock is taken, so the lock covers just the move and whoever
    // holds it never meets a half-filled set.
    std::unique_lock lock(service.askers_lock);
    service.askers = std::move(askers);
}

void gate_resolver_on_network_changed(const GateResolver& resolver, const control::Definition& state) {
    if (resolver.views) tun_gate_member_address_map(*resolver.views->view, state);
    if (resolver.front) dns::view_service_addresses(*resolver.front->front, state);
}

Result<GateResolver> gate_resolver_start(const Routing& routing, const std::string& interface,
                                         const IpAddr& ipv6, const std::optional<IpPrefix>& ipv4,
                                         const control::Definition& state) {
    // The empty result is a success: the gate comes up without a server, and later state changes
    // then do nothing here.
    if (!routing.resolver) return GateResolver{};
    dns::BindRequest bind;
    bind.device = interface;
    bind.addresses.push_back(ipv6);
    if (ipv4) bind.addresses.push_back(ipv4->addr());
    if (routing.router) {
        auto service = std::make_shared<dns::ViewService>();
        service->here = routing.resolver->here;
        // The askers go in before the bind, so the server has its set from the first question on.
        tun_gate_member_address_map(*service, state);
        auto tasks = dns::dns_server_bind(service, dns::kViewServicePort, bind);
        if (!tasks)
            return std::unexpected(std::move(tasks).error().context("starting the network's DNS server"));
        std::vector<std::string> addresses;
        for (const auto& a : bind.addresses) addresses.push_back(a.to_string());
        log::info("quorvanetd::resolver", "the view service answers the routers (ADR 0031)",
                  {log::field("addresses", fmt::format("[{}]", fmt::join(addresses, ", "))),
                   log::field("here", service->here)});
        return GateResolver{nullptr,
                            std::make_shared<dns::ViewServer>(dns::ViewServer{service, std::move(*tasks)})};
    }
    dns::FrontStart start;
    start.network = state.network;
    start.definition = state;
    start.settings.here = routing.resolver->here;
    start.settings.abroad = dns::View::here();
    start.bind = bind;
    start.device = interface;
    auto server = dns::dns_front_start(std::move(start));
    if (!server)
        return std::unexpected(std::move(server).error().context("starting the network's DNS server"));
    return GateResolver{std::make_shared<dns::FrontServer>(std::move(*server)), nullptr};
}

}  // namespace qv::daemon::gate
