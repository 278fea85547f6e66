#include "daemon/gate/routing_config.hpp"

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
    return p2p::CongestionControl::cubic;
}

}  // namespace

Routing routing_from_config(const config::Config& config) {
    Routing r;
    r.forwarding = config.forwarding.enabled;
    r.routes = config.member_routes;
    if (const auto* list = std::get_if<std::vector<IpAddr>>(&config.dns.servers)) r.dns = *list;
    else r.dns_from_exit = true;
    r.uplink = config.forwarding.upstream.has_value();
    r.resolver = config.resolver;
    return r;
}

std::shared_ptr<const p2p::TransportSettings> engine_transport(const config::Config& config) {
    return transport_config_build(congestion_of(config.endpoint.congestion),
                                  config.endpoint.packet_threshold);
}

}  // namespace qv::daemon::gate
