#pragma once
// The gate's DNS step: with `[resolver]`, the network's DNS server on this node's overlay
// addresses (IPv6, then IPv4), bound to the overlay interface: on a router the view service
// (port 5053, for the members that may ask), else the front (port 53), asking `here`.

#include <memory>
#include <optional>
#include <string>

#include "base/error.hpp"
#include "base/ip.hpp"
#include "control/definition.hpp"
#include "daemon/gate/state.hpp"
#include "dns/start.hpp"

namespace qv::daemon::gate {

// The server the gate runs: the front, the view service, or neither (both empty).
struct GateResolver {
    std::shared_ptr<dns::FrontServer> front;
    std::shared_ptr<dns::ViewServer> views;
    bool empty() const { return !front && !views; }
};

// Empty without `[resolver]`; an error is "starting the network's DNS server" over the cause.
Result<GateResolver> gate_resolver_start(const Routing& routing, const std::string& interface,
                                         const IpAddr& ipv6, const std::optional<IpPrefix>& ipv4,
                                         const control::Definition& state);

// Who may ask the view service: the overlay addresses (IPv6, and IPv4 when it has one) of every
// member that names a set or routes a default prefix. Replaces the old set whole.
void tun_gate_member_address_map(dns::ViewService& service, const control::Definition& state);

// A new network state for the server: the view service's askers, or the front's routers.
void gate_resolver_on_network_changed(const GateResolver& resolver, const control::Definition& state);

}  // namespace qv::daemon::gate
