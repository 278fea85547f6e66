#pragma once
// The checks of a whole configuration after it was read: single keys against their rules and
// keys against each other, in one fixed order; the first failing check is the one reported.

#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "daemon/config/config.hpp"

namespace qv::daemon::config {

// Turns the [[route]] entries into `member_routes` and `router_routes`, in file order; fails on
// an entry with both `prefix` and `to`, or neither.
Status config_split_routes(Config& config);

// The general checks (announce interval, hints, uplink and LAN, endpoint, interface, member
// routes, SOCKS, interface VRF, forwarding, DNS), then config_check_access and
// config_check_router_routes.
Status config_check(const Config& config);

Status config_check_access(const Config& config);
Status config_check_router_routes(const Config& config);

// The names of the `Router` hops, in order, joined by ", ".
std::string route_via_text(const std::vector<RouteHop>& via);

}  // namespace qv::daemon::config
