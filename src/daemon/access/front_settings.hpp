#pragma once
// The network's DNS front's settings from the routing state: which member's view answers names
// abroad (the way of the default route) and, for each set `[resolver]` names, the set's prefixes
// and the members whose views answer for it. Pure: nothing is locked, logged or failed.

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "control/route_lists.hpp"
#include "daemon/access/router.hpp"
#include "daemon/config/config.hpp"
#include "dns/front.hpp"

namespace qv::daemon::access {

// The ways of a computed via list as views, in order and each once: the uplink is `Here`, a
// router one hop away its name in `names`; routers further away or not named are dropped.
std::vector<dns::View> via_way_names(const std::map<NodeId, std::string>& names, const control::WayList& via);

// One set's entry from the router's computed plan: the first computed route to the set, its
// ways less `abroad`, and the set's copy the computation used; none when any of those is missing.
std::optional<dns::SetEntry> front_set_entry_from_computing(const Router& router, const dns::View& abroad,
                                                            std::string_view set);

dns::Settings front_settings_build(const config::Resolver& resolver, const Router& router);

}  // namespace qv::daemon::access
