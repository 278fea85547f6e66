/*
 * Builds routers in written or computed mode, derives their kernel table numbers and answers
 * longest-prefix lookups over written routes. router_new resolves each route's target to a prefix
 * list and indexes the lists in a Written, whose hits lead back to a route by its position. That
 * position also fixes the route's table number, so `routes` and `destinations` must stay in step.
 * A non-null `computing` is what marks computed mode.
 */
#include "daemon/access/router.hpp"

#include <algorithm>
#include <functional>

namespace qv::daemon::access {

namespace {

std::size_t family_index(Family f) { return f == Family::v4 ? 0 : 1; }

IpAddr masked_address(const IpAddr& a, std::uint8_t len) { return IpPrefix(a, len).masked().addr(); }

// A destination list in prefix order without duplicates; a set's canonical list already is,
// and is shared as it is.
SharedList<IpPrefix> ordered(SharedList<IpPrefix> list) {
    // greater_equal finds a neighbour pair that is out of order or equal, so a list passes only if
    // it strictly ascends. An empty list passes too.
    if (std::adjacent_find(list.begin(), list.end(), std::greater_equal<IpPrefix>()) == list.end())
        return list;
    std::vector<IpPrefix> v(list.begin(), list.end());
    std::sort(v.begin(), v.end());
    v.erase(std::unique(v.begin(), v.end()), v.end());
    return SharedList<IpPrefix>(std::move(v));
}

Status tables_check(std::uint32_t tables) {
    if (tables == UINT32_MAX)
        return fail(
            "[access] tables = {}: carry's table, the next number, would pass the last table there is; "
            "choose a smaller number",
            tables);
    return {};
}

}  // namespace

Written::Written(const std::vector<SharedList<IpPrefix>>& destinations) {
    std::array<std::map<std::uint8_t, std::map<IpAddr, std::size_t>, std::greater<>>, 2> by_len;
    for (std::size_t i = 0; i < destinations.size(); ++i) {
        for (const auto& p : destinations[i])
            by_len[family_index(p.family())][p.len()][masked_address(p.addr(), p.len())] = i;
    }
    for (std::size_t f = 0; f < 2; ++f) {
        for (auto& [len, at] : by_len[f]) groups_[f].push_back(Group{len, std::move(at)});
    }
}

std::optional<Written::Hit> Written::lookup(const IpPrefix& p, std::uint8_t min_len) const {
    for (const auto& g : groups_[family_index(p.family())]) {
        if (g.len > p.len()) continue;
        if (g.len < min_len) break;
        const IpAddr key = masked_address(p.addr(), g.len);
        auto it = g.at.find(key);
        if (it != g.at.end()) return Hit{IpPrefix(key, g.len), it->second};
    }
    return std::nullopt;
}

std::optional<Written::Hit> Written::lookup(const IpAddr& a) const {
    // A single address is looked up as a prefix of full length, so no group is too long for it.
    return lookup(IpPrefix(a, static_cast<std::uint8_t>(a.width())));
}

std::size_t Written::size() const {
    std::size_t n = 0;
    for (const auto& family : groups_)
        for (const auto& g : family) n += g.at.size();
    return n;
}

Result<Router> router_new(std::vector<RouterRoute> routes, std::vector<Set> sets, std::uint32_t decide,
                          std::uint32_t carry, std::uint32_t tables) {
    QV_TRY_VOID(tables_check(tables));
    Router r;
    r.destinations.reserve(routes.size());
    for (const auto& route : routes) {
        if (route.to.is_prefix()) {
            r.destinations.push_back(SharedList<IpPrefix>({route.to.prefix()}));
            continue;
        }
        auto set = std::find_if(sets.begin(), sets.end(),
                                [&](const Set& s) { return s.name == route.to.set_name(); });
        // An unknown set still adds an empty list, which keeps `destinations` aligned with
        // `routes`.
        r.destinations.push_back(set == sets.end() ? SharedList<IpPrefix>() : ordered(set->prefixes));
    }
    r.written = Written(r.destinations);
    // `routes` and `sets` are moved only now because the loop above reads both.
    r.routes = std::move(routes);
    r.sets = std::move(sets);
    r.decide = decide;
    r.carry = carry;
    r.tables = tables;
    return r;
}

Result<Router> router_new_computed(std::vector<Set> sets, std::uint32_t decide, std::uint32_t carry,
                                   std::uint32_t tables) {
    QV_TRY_VOID(tables_check(tables));
    Router r;
    r.sets = std::move(sets);
    r.computing = std::make_shared<const Computing>();
    r.decide = decide;
    r.carry = carry;
    r.tables = tables;
    return r;
}

Router router_with_computing(const Router& router, std::shared_ptr<const Computing> computing) {
    // The copy takes `installed` and `installed_uplinks` along unchanged: a new plan does not
    // alter the record of what the tables hold.
    Router r = router;
    // A missing plan would turn a computed router into a written one: it gets an empty plan.
    if (r.computed_mode())
        r.computing = computing ? std::move(computing) : std::make_shared<const Computing>();
    return r;
}

std::vector<std::string> router_route_router_names(const std::vector<RouterRoute>& routes, std::size_t i) {
    std::vector<std::string> out;
    // at() throws std::out_of_range for a bad index.
    for (const auto& hop : routes.at(i).via)
        if (hop.router) out.push_back(*hop.router);
    return out;
}

std::uint32_t router_sets_table(const Router& router) { return router.tables; }

std::uint32_t router_carry_table(const Router& router) {
    // The constructors keep `tables` below the top; a router put together by hand that is not
    // would get the top table, not a wrapped low one.
    return router.tables == UINT32_MAX ? UINT32_MAX : router.tables + 1;
}

std::optional<std::uint32_t> way_table_number(std::uint32_t tables, std::size_t i) {
    // Counted in 64 bits: near the top, a sum in 32 would wrap onto a low table.
    const std::uint64_t t = std::uint64_t(tables) + 2 + std::uint64_t(i);
    // The first test keeps a huge `i` from wrapping the 64-bit sum. With `tables` = 4294967290,
    // index 3 gives 4294967295 and fits, while index 4 has no table.
    if (i > UINT32_MAX || t > UINT32_MAX) return std::nullopt;
    return static_cast<std::uint32_t>(t);
}

bool route_is_specific(const RouterRoute& route) {
    return !route.to.is_prefix() || route.to.prefix().len() > 0;
}

std::optional<std::uint32_t> router_way_table(const Router& router, std::size_t i) {
    if (i >= router.routes.size()) return std::nullopt;
    const auto& route = router.routes[i];
    if (!route_is_specific(route) || route.via.empty() || route.via.front().is_uplink()) return std::nullopt;
    // The number follows the route's position, not a count of routes that have tables: with
    // `tables` = 100, route 2 gets 104 even if routes 0 and 1 get none.
    return way_table_number(router.tables, i);
}

bool node_id_equal(const NodeId& a, const NodeId& b) {
    std::uint8_t d = 0;
    // Differing bits gather in `d` over the full length, so the position of a mismatch does not
    // change the number of steps.
    for (std::size_t k = 0; k < a.size(); ++k) d |= a[k] ^ b[k];
    return d == 0;
}

}  // namespace qv::daemon::access
