#pragma once
// Overlay IPv6 addressing. Every node derives the same values from the ids alone; the chain
// holds no IPv6 addresses.
//   network prefix   fd<global id>::/48          (global id: 5 bytes derived from the network id)
//   member address   fd<global id>:0:<interface id>   (8 bytes derived from network and node id)
//   customers' /64   fd<global id>:1::/64, its side address fd<global id>:1::1

#include <array>
#include <cstdint>

#include "base/ip.hpp"
#include "control/types.hpp"
#include "crypto/blake3.hpp"

namespace qv::control {

inline constexpr char overlay_prefix_context[] = "quorvanet 2026-11-03 overlay ipv6 prefix";
inline constexpr char overlay_interface_context[] = "quorvanet 2026-11-03 overlay ipv6 interface id";

using OverlayGlobalId = std::array<std::uint8_t, 5>;
using OverlayInterfaceId = std::array<std::uint8_t, 8>;

OverlayGlobalId overlay_global_id(const NetworkId& network);
// An all-zero derivation becomes 00..01, so that no member address ends in ::.
OverlayInterfaceId overlay_interface_id(const NetworkId& network, const NodeId& node);
// The interface id taken from a derivation's output: its first 8 bytes, 00..01 when all zero.
OverlayInterfaceId overlay_interface_id_from(const crypto::Hash& derived);

IpPrefix overlay_v6_prefix(const NetworkId& network);
IpAddr overlay_member_v6_address(const NetworkId& network, const NodeId& node);
IpPrefix overlay_customer_v6_prefix(const NetworkId& network);
IpAddr overlay_customer_v6_address(const NetworkId& network);

}  // namespace qv::control
