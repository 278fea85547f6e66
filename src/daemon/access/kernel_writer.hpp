#pragma once
// The kernel route writer: brings a router's tables from what was last written (a `Kernel`
// record) to what a plan asks for, one request per element that differs, and returns the record
// of what took effect. An element whose request failed is logged and keeps its old form in the
// record, so that the next write tries it again. The writer lists no table itself: the uplink's
// copies and the sets' table are synced whole by the netlink layer.
//
// Order, so that traffic never leaves by a way neither plan gives it: carry's new discard routes
// first, before anything moves; the sets' table; the uplinks that went, then those that came; the
// routes into a way's table and the tracked routes, each deleted in its old form before its new
// form is added; carry's stale discard routes last.

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "base/error.hpp"
#include "daemon/access/router.hpp"
#include "netlink/routes.hpp"
#include "netlink/socket.hpp"
#include "netlink/sync.hpp"

namespace qv::daemon::access {

// What the writer asks of the host. `open` gives a socket for one request; `vrf_up` the index of
// a way's VRF device, made and brought up with its fail-closed defaults when missing;
// `default_route_sync` and `prefixes_sync` are netlink's table_default_route_sync and
// table_prefixes_sync. Tests point them at the fake kernel.
struct KernelHost {
    std::function<Result<std::unique_ptr<netlink::Transport>>()> open;
    netlink::VrfUp vrf_up;
    std::function<Result<bool>(std::uint32_t table, bool v4, bool wanted, std::uint32_t metric,
                               const std::vector<std::uint32_t>& keep)>
        default_route_sync;
    std::function<Result<netlink::TableSyncCounts>(std::uint32_t table,
                                                   const std::vector<netlink::PrefixGroup>& rows)>
        prefixes_sync;
    // netlink's table_prefixes_change and main_default_routes: writing only what changed where
    // the tables' content is known. Either one empty: every write is a whole sync.
    std::function<Result<netlink::TableSyncCounts>(std::uint32_t table,
                                                   const std::vector<netlink::PrefixChange>& changes)>
        prefixes_change;
    std::function<Result<netlink::MainDefaults>()> main_defaults;
};

// The two table syncs over sockets from `open`, the VRF devices from `vrf_up`.
KernelHost kernel_host_over(std::function<Result<std::unique_ptr<netlink::Transport>>()> open,
                            netlink::VrfUp vrf_up);
// The host's own kernel, in the calling thread's network namespace.
KernelHost kernel_host_system();

// The metric of an uplink's default-route copy: 2048 for a floating one, else the family's usual
// (0 for IPv4, 1024 for IPv6).
std::uint32_t uplink_metric(const Uplink& u);

// The interfaces whose routes in `table` are the router's own: the overlay interface, then the
// VRF device of each way the plan routes into from that table (a device that cannot be had is
// left out).
std::vector<std::uint32_t> own_route_interfaces(const KernelHost& host, std::uint32_t overlay_index,
                                                const Kernel& plan, std::uint32_t table);

// What stands between an old record and a new plan, written first so that the engine's new
// settings never meet a route that only the old plan holds: the routes both hold, the discard
// routes either holds, the new sets' plan, and the old ways, reasons and unheld sets.
Kernel narrowed_plan(const Kernel& old, const Kernel& plan);

// The record after writing `plan` over `written` (see above). The uplink's copy is recorded only
// when it stands: with no default route of its family in the main table, the host has nothing to
// copy yet, and the next write tries again.
Kernel write_kernel_routes(const Router& router, std::uint32_t overlay_index, const Kernel& written,
                           const Kernel& plan, const KernelHost& host);

}  // namespace qv::daemon::access
