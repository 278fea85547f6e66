/*
 * Answers questions about a router's sets without changing it, by scanning its lists anew at each
 * call. The copy views point into the router's own sets, while the route views and the differing
 * sets are copies that outlive it.
 */
#include "daemon/access/views.hpp"

#include <algorithm>
#include <optional>

#include "daemon/access/sets.hpp"

namespace qv::daemon::access {

std::vector<SetCopyView> router_chosen_set_copies(std::span<const std::string> names,
                                                  const std::map<std::string, SetHash>& chain,
                                                  const Router& router) {
    std::vector<SetCopyView> out;
    for (const auto& name : names) {
        // The caller's chain goes first, so a caller can ask about a plan other than the router's
        // current one.
        std::optional<SetHash> wanted;
        if (auto it = chain.find(name); it != chain.end()) wanted = it->second;
        else wanted = router_wanted_hash(router, name);
        if (const Set* s = sets_find_by_name(router, name, wanted))
            out.push_back({s->name, &s->prefixes, s->hash});
    }
    return out;
}

std::vector<SetRouteView> router_set_route_views(std::span<const std::string> names, const Router& router,
                                                 const RouteHop& leave_out) {
    std::vector<SetRouteView> out;
    for (const auto& name : names) {
        const auto& routes = router.routes;
        auto it = std::find_if(routes.begin(), routes.end(), [&](const RouterRoute& r) {
            return !r.to.is_prefix() && r.to.set_name() == name;
        });
        // Only the first route to the set is considered: if its vias are all removed, a later
        // route to the same set is not tried.
        if (it == routes.end()) continue;
        std::vector<RouteHop> vias;
        for (const auto& h : it->via)
            if (!(h == leave_out)) vias.push_back(h);
        if (vias.empty()) continue;
        // Destinations run parallel to the routes, so the route's position finds its prefixes.
        const auto& dest = router.destinations.at(std::size_t(it - routes.begin()));
        out.push_back({name, std::vector<IpPrefix>(dest.begin(), dest.end()), std::move(vias)});
    }
    return out;
}

std::vector<Set> sets_unlike_given(std::span<const Set> sets, std::span<const Set> given,
                                   bool compare_hashes) {
    std::vector<Set> out;
    for (const auto& s : sets) {
        // With hashes compared, a set of the same name but another hash counts as different and is
        // returned.
        const bool same = std::any_of(given.begin(), given.end(), [&](const Set& g) {
            return g.name == s.name && (!compare_hashes || g.hash == s.hash);
        });
        if (!same) out.push_back(s);
    }
    return out;
}

}  // namespace qv::daemon::access
