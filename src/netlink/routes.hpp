#pragma once
// Routes in numbered tables and the VRF devices that own tables. The single requests take the
// caller's socket; the rest open their own. A failure reads as what was being done, ": ", and the
// kernel's error, whose number stays readable (EEXIST, ENOENT, ...).

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/error.hpp"
#include "base/ip.hpp"
#include "netlink/socket.hpp"

namespace qv::netlink {

inline constexpr std::uint32_t kMainTable = 254;
// The metric of the unreachable routes that keep a table from falling through to the next rule.
inline constexpr std::uint32_t kUnreachableMetric = 0xff002000;

struct TableRoute {
    std::optional<std::uint32_t> output;  // interface index
    std::optional<std::uint32_t> metric;
    IpPrefix destination;
    std::uint8_t type = 0;      // RTN_*
    std::uint8_t protocol = 0;  // RTPROT_*
    std::optional<IpAddr> gateway;

    friend bool operator==(const TableRoute&, const TableRoute&) = default;
};

struct Uplink {
    IpAddr gateway;
    std::uint32_t output = 0;
    friend bool operator==(const Uplink&, const Uplink&) = default;
};

// The main table's first default route of each family with a gateway and an output interface.
struct MainDefaults {
    std::optional<Uplink> v4, v6;
    const std::optional<Uplink>& of(Family f) const { return f == Family::v4 ? v4 : v6; }
    friend bool operator==(const MainDefaults&, const MainDefaults&) = default;
};

std::string vrf_name(std::uint32_t n);  // "qvvrf{n}"

// Adds or replaces the unicast route of that key.
Status route_in_table(Transport& t, std::uint32_t table, const IpPrefix& prefix, std::uint32_t output,
                      const std::optional<IpAddr>& gateway, const std::optional<IpAddr>& source,
                      std::optional<std::uint32_t> metric);
// Adds or replaces an unreachable route with kUnreachableMetric.
Status route_unreachable_in_table(Transport& t, std::uint32_t table, const IpPrefix& prefix);
Status route_unreachable_add(std::uint32_t table, const IpPrefix& prefix);
// True when a route was deleted, false when there was none to delete.
Result<bool> route_delete_from_table(Transport& t, std::uint32_t table, const IpPrefix& prefix,
                                     std::optional<std::uint32_t> output,
                                     std::optional<std::uint32_t> metric);
// The routes of both families in that table, IPv4 first, in the kernel's order.
// The address an attribute of a route message carries for `family`; none when it is absent or of
// another length.
std::optional<IpAddr> address_of(const Attribute* a, std::uint8_t family);
std::optional<IpAddr> address_of(std::span<const std::uint8_t> value, std::uint8_t family);

Result<std::vector<TableRoute>> table_routes_list(Transport& t, std::uint32_t table);
Result<MainDefaults> main_default_routes(Transport& t);

// Makes sure the VRF device of number n exists with table n, is up and has the unreachable
// defaults of both families in its table; returns its interface index. An interface of that
// name that is not a VRF of table n is refused: traffic would fall through to the main table.
Result<std::uint32_t> vrf_device_up(std::uint32_t n);
Status interface_into_vrf(Transport& t, std::uint32_t index, std::uint32_t vrf_index);

// Routes `prefix` in `table` into the VRF device of number `vrf` (index `vrf_index`), exclusively:
// the same route in place already is success; a route of the prefix into another device is an
// error of kind EEXIST naming both devices (two memberships with the same addresses).
Status route_back_in_table(Transport& t, std::uint32_t table, const IpPrefix& prefix, std::uint32_t vrf,
                           std::uint32_t vrf_index);
// Makes VRF n, routes `via_uplink` in its table by the main table's default gateway and routes
// `back` from the main table into it; returns the uplink prefixes left unrouted (no default of
// their family), in order.
Result<std::vector<IpPrefix>> vrf_link_main(std::uint32_t n, const std::vector<IpPrefix>& via_uplink,
                                            const std::vector<IpPrefix>& back);
// Routes `prefixes` in VRF a's table into VRF b.
Status vrf_route_into(std::uint32_t a, std::uint32_t b, const std::vector<IpPrefix>& prefixes);

// The interface's name, or none when the kernel knows no such index.
std::optional<std::string> interface_name_of(std::uint32_t index);
// Whether the host filters reverse paths strictly (the file holds "1").
bool rp_filter_strict();
bool rp_filter_strict_at(const std::string& path);

}  // namespace qv::netlink
