#pragma once
// Installing a computed plan on a router: the router that holds it, and the kernel's tables
// brought to it when its rows changed (each table's VRF device, the sets' table, carry's table).
// Once in a gate's life, the default routes of every table of the router are brought to what the
// first plan holds, removing what an earlier run left; a table and family that fails then is
// tried again at the next installation, so that a stale default cannot keep sending traffic out
// of an old uplink. The gate's locks, its publication and the apply that follows are the gate's.

#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <utility>

#include "daemon/access/kernel_writer.hpp"
#include "daemon/access/router.hpp"

namespace qv::daemon::access {

// Whether the rows two plans give their tables differ: the decide lists', then the carry lists'.
bool computing_rows_differ(const Computing& a, const Computing& b);

// The router with the new plan, its tables written when their rows changed; none when the plan is
// the one the router has (then nothing is written or logged). A router in written mode takes no
// plan: none as well. Failures are logged and the router is still returned.
// Where the router's record says what its tables hold (`installed`) and the main table's default
// routes are those its uplink rows were written by, only the rows' differences are written, with
// no listing of the tables; otherwise (the first installation, after a failed write, another
// uplink) the tables are synced whole, and the record is what that sync brought them to.
std::optional<Router> install_computing(const Router& current, std::shared_ptr<const Computing> plan,
                                        const KernelHost& host);

// One table's default routes of one family; IPv4 first.
struct TableFamily {
    std::uint32_t table = 0;
    bool v6 = false;
    friend auto operator<=>(const TableFamily&, const TableFamily&) = default;
};

// Every table of the router (decide, carry and those its plan uses) in both families, ascending.
std::set<TableFamily> router_default_route_tables(const Router& router);

// Brings the default routes of the `pending` pairs to what the written record `kernel` holds:
// the routes through the router's own interfaces stay, the uplink's copy is there when the record
// has one, every other default route goes. Returns the pairs that failed, for the next
// installation; when none did, logs that what an earlier run left is gone.
std::set<TableFamily> settle_default_routes(const Kernel& kernel, std::uint32_t overlay_index,
                                            const KernelHost& host, const std::set<TableFamily>& pending);

}  // namespace qv::daemon::access
