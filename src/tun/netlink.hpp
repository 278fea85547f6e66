#pragma once
// The two routing-netlink requests the overlay interface needs: an address on an interface and
// a route through it. Each opens its own socket, sends one request and reads its
// acknowledgement; blocking.

#include <cstdint>
#include <optional>

#include "base/error.hpp"
#include "base/ip.hpp"

namespace qv::tun {

// RTM_NEWADDR, replacing an address already present. IPv6 addresses skip duplicate-address
// detection so that they are usable at once.
Status interface_address_add(std::uint32_t index, const IpPrefix& address);

// RTM_NEWROUTE in the main table, exclusive: a route that exists already fails (EEXIST).
Status route_add(std::uint32_t index, const IpPrefix& destination,
                 const std::optional<IpAddr>& preferred_source);

}  // namespace qv::tun
