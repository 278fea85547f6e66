#pragma once
// The routing domain of an overlay interface placed in a VRF, on a node without a router: what
// the node carries for its network may leave by the host's uplink (both defaults in the VRF's
// table by the main table's default gateways, the overlay's ranges routed back from the main
// table into the VRF), and no interface rule of an earlier run, of this interface, of its VRF
// device or of an access interface ("<name>a"), sends traffic elsewhere: inside the VRF the
// kernel's own rule already looks up its table.

#include <cstdint>
#include <optional>
#include <string_view>

#include "base/error.hpp"
#include "base/ip.hpp"

namespace qv::daemon::kernel {

// `interface`: the overlay interface, already in VRF `vrf` (tun/interface.hpp); `uplink`: whether
// the node lets what it carries out by the host's uplink; the overlay's ranges, IPv6 (the /48)
// and IPv4 when the overlay has one. Default routes the main table lacks are warnings; any
// failure of the kernel is returned as the kernel side reports it.
//
// On an access router (`carry_table` set) the access interface's rules are its own and stay; the
// overlay interface's rules send what the members' ranges (the IPv4 pool and the members' /64)
// hand the router into carry's table; in computed mode (`computed`) the uplink's defaults are
// left to the plan.
Status overlay_vrf_setup(std::string_view interface, std::uint32_t vrf, bool uplink,
                         const IpPrefix& ipv6_range, const std::optional<IpPrefix>& ipv4_range,
                         std::optional<std::uint32_t> carry_table = std::nullopt, bool computed = false);

}  // namespace qv::daemon::kernel
