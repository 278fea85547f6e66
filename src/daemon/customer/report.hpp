#pragma once
// The status report's record of an attached device: its network and routers, the router in use
// and why, the last measurement of each router, and the ticket's renewal.

#include <cstdint>

#include "daemon/customer/startup.hpp"
#include "ipc/records.hpp"

namespace qv::daemon::customer {

// On the gate's executor, which owns the choice and the renewal status. `now_ms` is the wall
// clock's.
ipc::AccessAttached access_attached_info(const CustomerRole& role, std::uint64_t now_ms);

}  // namespace qv::daemon::customer
