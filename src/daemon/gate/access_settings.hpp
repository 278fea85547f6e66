#pragma once
// The access side's engine settings on a router: the network's customers as its peers (those
// without an IPv4 address first, then by address, equal ones by id), each named by its id's
// first five bytes, with its overlay IPv6 address in the customers' subnet, and the overlay's
// ranges with the customer pool.

#include <optional>
#include <vector>

#include "base/ip.hpp"
#include "control/definition.hpp"
#include "dataplane/peers.hpp"

namespace qv::daemon::gate {

// A customer device's overlay IPv6 address: the overlay prefix, subnet 1, its interface id, so
// that it lies in the customers' /64 the access interface holds.
IpAddr customer_v6_address(const control::NetworkId& network, const p2p::NodeId& id);

// `served` is moved into the settings unchanged (the prefixes behind the members).
std::expected<dataplane::OverlaySettings, dataplane::PeerConfigError> overlay_prefix_of_network(
    const control::Definition& state, const p2p::NodeId& me, const std::optional<IpPrefix>& ipv4,
    const IpAddr& ipv6, std::vector<IpPrefix> served);

}  // namespace qv::daemon::gate
