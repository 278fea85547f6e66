#pragma once
// The planned routes of an access router's installation, as the router's records have them.

#include "daemon/access/plan.hpp"

namespace qv::daemon::core {

using access::kPlannedTablesMost;
using access::PlanContext;
using access::planned_routes;
using Planned = access::Planned;

}  // namespace qv::daemon::core
