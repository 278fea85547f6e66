#pragma once
// Bringing a table to a wanted state with the fewest kernel changes: routes that already match
// are left alone, and routes the kernel made itself (protocol kernel; local, broadcast and
// multicast routes) are never taken away.

#include <cstdint>
#include <functional>
#include <optional>
#include <variant>
#include <vector>

#include "base/error.hpp"
#include "base/ip.hpp"
#include "netlink/socket.hpp"

namespace qv::netlink {

struct ByUplink {
    friend bool operator==(const ByUplink&, const ByUplink&) = default;
};
struct IntoVrf {
    std::uint32_t vrf = 0;
    friend bool operator==(const IntoVrf&, const IntoVrf&) = default;
};
struct Unreachable {
    friend bool operator==(const Unreachable&, const Unreachable&) = default;
};

using PrefixTarget = std::variant<ByUplink, IntoVrf, Unreachable>;

struct PrefixGroup {
    std::vector<IpPrefix> prefixes;
    PrefixTarget target;
};

// One prefix of a table whose routes are known without listing them: what the table routes it
// by (none: no route) and what it should (none: no route).
struct PrefixChange {
    IpPrefix prefix;
    std::optional<PrefixTarget> was, now;
};

struct TableSyncCounts {
    std::uint64_t routed = 0;          // routes written
    std::uint64_t kept = 0;            // wanted routes found in place
    std::uint64_t removed = 0;         // unwanted routes deleted
    std::uint64_t without_uplink = 0;  // uplink prefixes of a family with no default in the main table
    friend bool operator==(const TableSyncCounts&, const TableSyncCounts&) = default;
};

// A prefix named by several groups takes the target of the last.
Result<TableSyncCounts> table_prefixes_sync(Transport& t, std::uint32_t table,
                                            const std::vector<PrefixGroup>& groups);
// The same with the VRF devices of IntoVrf groups got from `vrf_up` (vrf_device_up above).
using VrfUp = std::function<Result<std::uint32_t>(std::uint32_t)>;
Result<TableSyncCounts> table_prefixes_sync(Transport& t, std::uint32_t table,
                                            const std::vector<PrefixGroup>& groups, const VrfUp& vrf_up);
Result<TableSyncCounts> table_prefixes_sync(std::uint32_t table, const std::vector<PrefixGroup>& groups);

// Writes only `changes` into `table`, without listing it: for a table that holds exactly what an
// earlier sync wrote, with the main table's default routes unchanged since (an uplink target is
// routed by them, and one with no default of its family has no route). A change whose route
// turns unreachable, or back, deletes the old route first, as the sync does.
Result<TableSyncCounts> table_prefixes_change(Transport& t, std::uint32_t table,
                                              const std::vector<PrefixChange>& changes, const VrfUp& vrf_up);

// Keeps one family's default route of `table` on the main table's default gateway (or removes
// it when not wanted), leaving the defaults through the `keep` interfaces and the unreachable
// default alone. False: wanted, but the main table has no default route of that family.
Result<bool> table_default_route_sync(Transport& t, std::uint32_t table, bool v4, bool wanted,
                                      std::uint32_t metric, const std::vector<std::uint32_t>& keep);
Result<bool> table_default_route_sync(std::uint32_t table, bool v4, bool wanted, std::uint32_t metric,
                                      const std::vector<std::uint32_t>& keep);

// The non-default prefixes that `table` holds unreachable routes for (with the metric those
// routes are written with), in listing order.
Result<std::vector<IpPrefix>> table_unreachable_prefixes(Transport& t, std::uint32_t table);
Result<std::vector<IpPrefix>> table_unreachable_prefixes(std::uint32_t table);

}  // namespace qv::netlink
