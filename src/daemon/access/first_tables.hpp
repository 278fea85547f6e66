#pragma once
// A router's first tables, written once at its gate's start before any traffic flows: the VRF
// devices of the tables it uses, the sets' table (written mode), and each table's copy of the
// host's uplink as the router's own announcement asks for it; a copy the host cannot give yet
// (no default route of its family) is not recorded, so that the first write tries it again.

#include <cstdint>
#include <vector>

#include "base/error.hpp"
#include "control/definition.hpp"
#include "daemon/access/kernel_writer.hpp"
#include "daemon/access/router.hpp"

namespace qv::daemon::access {

// The uplink's copies the first tables ask for. Computed mode: those of the plan. Written mode:
// those of the routes this node's own announcement lets out (none when it is no member).
std::set<Uplink> first_uplinks(const Router& router, const control::Definition& state, const NodeId& me);

// The first record: `sets` (written mode) and the uplink copies that stand. Fails on the first
// VRF device, sets' table or uplink sync that fails.
Result<Kernel> router_first_tables(const Router& router, const control::Definition& state, const NodeId& me,
                                   std::uint32_t overlay_index, const KernelHost& host);

}  // namespace qv::daemon::access
