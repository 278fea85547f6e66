/*
 * Turns the parsed configuration into what the gate starts with: its routing settings, its access
 * router and the transport settings of its connections. The router is built first, since it can
 * fail and reads files, and is then handed to the routing settings, which keep it and derive the
 * uplink from it. The two transports differ in their congestion controller and share one packet
 * threshold.
 */
#include "daemon/gate/routing_config.hpp"

#include "daemon/access/set_files.hpp"
#include "daemon/membership/transport.hpp"

namespace qv::daemon::gate {
namespace {

p2p::CongestionControl congestion_of(config::Congestion c) {
    switch (c) {
    case config::Congestion::cubic: return p2p::CongestionControl::cubic;
    case config::Congestion::newreno: return p2p::CongestionControl::reno;
    case config::Congestion::bbr: return p2p::CongestionControl::bbr;
    case config::Congestion::none: return p2p::CongestionControl::none;
    }
    // Reached only by a value outside the enumerators; the switch has no default, so a compiler
    // can warn when a new one is not handled.
    return p2p::CongestionControl::cubic;
}

}  // namespace

Routing routing_from_config(const config::Config& config, std::shared_ptr<const Router> router) {
    Routing r;
    r.forwarding = config.forwarding.enabled;
    r.routes = config.member_routes;
    // With no address list, `dns` stays empty here and the gate's start fills it once the network
    // state is known.
    if (const auto* list = std::get_if<std::vector<IpAddr>>(&config.dns.servers)) r.dns = *list;
    else r.dns_from_exit = true;
    // This must read `router` before the move below empties it. A router gets the uplink even with
    // no `upstream` configured.
    r.uplink = router != nullptr || config.forwarding.upstream.has_value();
    r.resolver = config.resolver;
    r.router = std::move(router);
    return r;
}

Result<std::shared_ptr<const Router>> router_from_config(const config::Config& config) {
    const auto& access = config.access;
    // A null router is a success and means that this node serves none; errors are kept for a
    // router that is configured but cannot be built.
    if (!access || !access->serve || !config.interface.vrf || !access->vrf || !access->tables)
        return std::shared_ptr<const Router>();
    QV_TRY(std::vector<access::Set> sets, access::read_configured_sets(config.set));
    Result<access::Router> made =
        config.router_routes.empty() ? access::router_new_computed(std::move(sets), *access->vrf,
                                                                   *config.interface.vrf, *access->tables)
                                     : access::router_new(config.router_routes, std::move(sets), *access->vrf,
                                                          *config.interface.vrf, *access->tables);
    if (!made) return std::unexpected(std::move(made).error());
    return std::make_shared<const Router>(std::move(*made));
}

std::shared_ptr<const p2p::TransportSettings> engine_transport(const config::Config& config) {
    return transport_config_build(congestion_of(config.endpoint.congestion),
                                  config.endpoint.packet_threshold);
}

std::shared_ptr<const p2p::TransportSettings> wire_transport(const config::Config& config) {
    return transport_config_build(congestion_of(config.endpoint.wire_congestion),
                                  config.endpoint.packet_threshold);
}

}  // namespace qv::daemon::gate
