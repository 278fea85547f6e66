#pragma once
// Address and name rules shared by the definition, tickets, configuration checks, route
// computation and data plane. Pure functions; only ipv4_pool_check returns an error value.
//
// A prefix's range runs from its network address (host bits cleared) to its last address (host
// bits set); host bits given in a prefix never widen or move its range. A prefix of length 0
// stands for the public address space of its family wherever an announcement or a served prefix
// is asked to cover a destination (prefix_covers, prefix_covers_address).

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string_view>

#include "base/ip.hpp"
#include "control/definition_error.hpp"

namespace qv::control {

// 1 to 63 bytes of a-z, 0-9 and "-", no hyphen first or last.
bool is_dns_label(std::string_view text);
// A set's name: a DNS label other than the word uplink.
bool is_set_name(std::string_view text);

IpAddr prefix_network_address(const IpPrefix& p);
IpAddr prefix_last_address(const IpPrefix& p);
// x is of p's family and lies in p's range.
bool prefix_range_contains(const IpPrefix& p, const IpAddr& x);
// Same family, and b's network and last addresses both lie in a's range.
bool prefix_contains(const IpPrefix& a, const IpPrefix& b);

// False for the special-use ranges of the address's family (IPv4-mapped IPv6 addresses included).
bool ip_is_public(const IpAddr& a);
// Those ranges of one family, in the order they are tested.
std::span<const IpPrefix> special_ranges(Family f);
bool prefix_covers(const IpPrefix& a, const IpPrefix& b);
bool prefix_covers_address(const IpPrefix& p, const IpAddr& x);
bool ipv4_nets_overlap(const IpPrefix& a, const IpPrefix& b);

// Inside 10/8, 172.16/12, 192.168/16 or 100.64/10.
bool ipv4_is_private_use(const IpPrefix& pool);
// Members may hold every address of the pool except, for lengths up to 30, its network and last
// addresses.
bool ipv4_is_member_host(const IpPrefix& pool, const IpAddr& a);
// The routers' own address on the customers' side: the pool's network address plus one.
IpAddr ipv4_routers_address(const IpPrefix& pool);
// Customers hold network+2 .. last-1 (bounds clamped, so /31 and /32 hold none).
bool ipv4_is_customer_host(const IpPrefix& pool, const IpAddr& a);
// A customer's address together with its pool's length, as in 100.64.0.7/24.
std::expected<void, DefinitionError> ipv4_pool_check(const IpAddr& address, std::uint8_t len);

struct OverlayRanges {
    std::optional<IpPrefix> ipv4;       // the members' range
    std::optional<IpPrefix> customers;  // the customers' range
    IpPrefix ipv6;                      // the network's overlay /48
    friend bool operator==(const OverlayRanges&, const OverlayRanges&) = default;
};

bool overlay_ranges_contain_prefix(const OverlayRanges& r, const IpPrefix& p);
// An IPv4-mapped IPv6 address counts as its IPv4 address here.
bool overlay_ranges_contain_address(const OverlayRanges& r, const IpAddr& x);
bool overlay_ranges_overlap(const OverlayRanges& r, const IpPrefix& p);

}  // namespace qv::control
