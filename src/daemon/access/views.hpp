#pragma once
// Read-only views of a router for the rest of the daemon: the set copies it would use, the
// routes that serve each named set, and the sets that differ from a given list. None locks,
// logs or fails; the views borrow the router, which must outlive them.

#include <map>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "daemon/access/router.hpp"

namespace qv::daemon::access {

struct SetCopyView {
    std::string_view name;
    const SharedList<IpPrefix>* prefixes = nullptr;
    SetHash hash{};
};

// For each name in order that has a copy: the copy the router uses, for the hash `chain` gives
// the name (else the one the router's plan wants).
std::vector<SetCopyView> router_chosen_set_copies(std::span<const std::string> names,
                                                  const std::map<std::string, SetHash>& chain,
                                                  const Router& router);

struct SetRouteView {
    std::string name;
    std::vector<IpPrefix> prefixes;  // the route's destination
    std::vector<RouteHop> vias;
    friend bool operator==(const SetRouteView&, const SetRouteView&) = default;
};

// For each name in order: the first route to that set, with its via entries other than
// `leave_out`; a name whose route has none left, or that no route names, is skipped.
std::vector<SetRouteView> router_set_route_views(std::span<const std::string> names, const Router& router,
                                                 const RouteHop& leave_out);

// Copies of the sets of `sets` that are identical to none of `given`: the same name and, when
// hashes are compared, the same hash.
std::vector<Set> sets_unlike_given(std::span<const Set> sets, std::span<const Set> given,
                                   bool compare_hashes);

}  // namespace qv::daemon::access
