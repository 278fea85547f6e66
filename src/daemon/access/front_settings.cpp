/*
 * Derives the DNS front's settings from a router, by one of two paths. With a computed plan, the
 * default route's row gives the view for names abroad, and each configured set is looked up among
 * the plan's rows. Without one, the written routes answer both questions. `abroad` has to be
 * settled first on either path, because the sets' views are listed without it.
 */
#include "daemon/access/front_settings.hpp"

#include <algorithm>

#include "daemon/access/views.hpp"

namespace qv::daemon::access {

namespace {

const IpPrefix kDefaultV4 = *IpPrefix::parse("0.0.0.0/0");
const IpPrefix kDefaultV6 = *IpPrefix::parse("::/0");

dns::View view_of(const RouteHop& hop) { return hop.router ? dns::View{hop.router} : dns::View::here(); }

RouteHop hop_of(const dns::View& view) { return RouteHop{view.router}; }

dns::View abroad_from_computing(const Computing& computing) {
    for (const control::Row& row : computing.rows) {
        if (!row.to.is_prefix() || !(row.to.as_prefix() == kDefaultV4)) continue;
        const auto ways = via_way_names(computing.names, row.ways);
        return ways.empty() ? dns::View::here() : ways.front();
    }
    return dns::View::here();
}

dns::View abroad_from_routes(const Router& router) {
    auto first_to = [&](const IpPrefix& p) {
        return std::find_if(router.routes.begin(), router.routes.end(),
                            [&](const RouterRoute& r) { return r.to.is_prefix() && r.to.prefix() == p; });
    };
    auto it = first_to(kDefaultV4);
    // The IPv6 default is asked only when no route names the IPv4 one; an IPv4 default without
    // vias does not lead here, it gives here() below.
    if (it == router.routes.end()) it = first_to(kDefaultV6);
    // The order of the tests matters: the iterator must be valid before `via` is read, and `via`
    // not empty before front().
    if (it == router.routes.end() || it->via.empty() || it->via.front().is_uplink()) return dns::View::here();
    return view_of(it->via.front());
}

}  // namespace

std::vector<dns::View> via_way_names(const std::map<NodeId, std::string>& names,
                                     const control::WayList& via) {
    std::vector<dns::View> out;
    auto add = [&](dns::View v) {
        // A linear search keeps the order of first appearance, which callers rely on when they
        // take front() as the preferred way.
        if (std::find(out.begin(), out.end(), v) == out.end()) out.push_back(std::move(v));
    };
    for (const control::Way& way : via) {
        if (way.kind == control::Way::Kind::uplink) {
            add(dns::View::here());
            continue;
        }
        // For example, r1 at one hop, the uplink, r2 at two hops and r1 again give [r1, here]: r2
        // is dropped and the second r1 is a duplicate.
        if (way.hops != 1) continue;
        if (auto it = names.find(way.id); it != names.end()) add(dns::View{it->second});
    }
    return out;
}

std::optional<dns::SetEntry> front_set_entry_from_computing(const Router& router, const dns::View& abroad,
                                                            std::string_view set) {
    if (!router.computing) return std::nullopt;
    const Computing& computing = *router.computing;
    const auto row = std::find_if(computing.rows.begin(), computing.rows.end(), [&](const control::Row& r) {
        return r.to.is_set() && r.to.set_name() == set;
    });
    if (row == computing.rows.end()) return std::nullopt;
    dns::SetEntry entry;
    for (dns::View& v : via_way_names(computing.names, row->ways))
        if (!(v == abroad)) entry.views.push_back(std::move(v));
    // A set whose only way is `abroad` gets no entry.
    if (entry.views.empty()) return std::nullopt;
    // The lookup takes a span of std::string, so the view is copied into a string that outlives
    // the call. Asking for one name makes front() below this set's copy.
    const std::string name(set);
    const auto copies = router_chosen_set_copies(std::span(&name, 1), computing.chain, router);
    if (copies.empty()) return std::nullopt;
    entry.prefixes.assign(copies.front().prefixes->begin(), copies.front().prefixes->end());
    return entry;
}

dns::Settings front_settings_build(const config::Resolver& resolver, const Router& router) {
    dns::Settings out;
    out.here = resolver.here;
    out.abroad = router.computing ? abroad_from_computing(*router.computing) : abroad_from_routes(router);
    if (router.computing) {
        for (const std::string& name : resolver.sets)
            if (auto entry = front_set_entry_from_computing(router, out.abroad, name))
                out.sets.push_back(std::move(*entry));
        return out;
    }
    // Written routes: the first route to each set, its vias less abroad (the uplink being `Here`).
    for (const std::string& name : resolver.sets)
        for (SetRouteView& v : router_set_route_views(std::span(&name, 1), router, hop_of(out.abroad))) {
            dns::SetEntry entry{std::move(v.prefixes), {}};
            for (const RouteHop& h : v.vias) entry.views.push_back(view_of(h));
            out.sets.push_back(std::move(entry));
        }
    return out;
}

}  // namespace qv::daemon::access
