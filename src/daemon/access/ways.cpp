/*
 * Works out how each route leaves this host and why, from the router's routes, the members'
 * announcements and the routes the engine really has. router_compute_ways is the way in: it hands
 * a router with a computed plan to computed_ways, which checks the planned next hops against the
 * engine, and otherwise picks the routers itself. A way through a router stands only when the
 * engine sends the route's prefixes there; if not, it falls back to the uplink or to unreachable.
 * The result's ways and reasons are parallel lists, so each way must be pushed together with its
 * reasons.
 */
#include "daemon/access/ways.hpp"

#include <algorithm>
#include <map>
#include <memory>
#include <tuple>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "base/hex.hpp"
#include "control/rules.hpp"
#include "daemon/access/choices.hpp"
#include "daemon/access/sets.hpp"

namespace qv::daemon::access {

namespace {

const IpPrefix kDefaultV4(IpAddr::v4(0u), 0);
const IpPrefix kDefaultV6(IpAddr::v6({}), 0);

bool is_default(const RouteTarget& to, bool ipv4) {
    return to.is_prefix() && to.prefix() == (ipv4 ? kDefaultV4 : kDefaultV6);
}

// A default route may name the uplink anywhere among its hops, while the uplink of a specific
// route's own table counts only as the last hop, which ends_with_uplink tests.
bool lists_uplink(const RouterRoute& r) {
    return std::any_of(r.via.begin(), r.via.end(), [](const RouteHop& h) { return h.is_uplink(); });
}

bool ends_with_uplink(const RouterRoute& r) { return !r.via.empty() && r.via.back().is_uplink(); }

bool announces_containing(const control::Node& n, const IpPrefix& t) {
    return std::any_of(n.routes.begin(), n.routes.end(),
                       [&](const IpPrefix& r) { return r.len() > 0 && control::prefix_contains(r, t); });
}

// The engine's routes with a prefix and a member, longest first, the given order kept among
// equal lengths: the engine's choice for a prefix is the first that covers it.
std::vector<const EngineRoute*> by_length(std::span<const EngineRoute> routes) {
    std::vector<const EngineRoute*> out;
    for (const auto& r : routes)
        if (r.prefix && r.via) out.push_back(&r);
    // Longest first is what lets engine_choice stop at its first hit. The pointers borrow the
    // caller's span, which must outlive the list.
    std::stable_sort(out.begin(), out.end(), [](const EngineRoute* a, const EngineRoute* b) {
        return a->prefix->len() > b->prefix->len();
    });
    return out;
}

const EngineRoute* engine_choice(const std::vector<const EngineRoute*>& sorted, const IpPrefix& p) {
    for (const auto* r : sorted)
        if (control::prefix_covers(*r->prefix, p)) return r;
    return nullptr;
}

void append(std::vector<std::string>& to, std::vector<std::string> more) {
    to.insert(to.end(), std::make_move_iterator(more.begin()), std::make_move_iterator(more.end()));
}

}  // namespace

// The decide table comes first and is there even without routes. Repeated numbers are not removed.
std::vector<std::uint32_t> router_tables_in_use(const Router& router) {
    std::vector<std::uint32_t> out{router.decide};
    if (router.computing) {
        for (const auto* list : {&router.computing->decide, &router.computing->carry})
            for (const auto& p : *list)
                if (p.table) out.push_back(*p.table);
        return out;
    }
    for (std::size_t i = 0; i < router.routes.size(); ++i)
        if (auto t = router_way_table(router, i)) out.push_back(*t);
    return out;
}

std::vector<std::pair<std::size_t, Uplink>> router_uplink_routes(const Router& router) {
    std::vector<std::pair<std::size_t, Uplink>> out;
    const auto& routes = router.routes;
    for (const bool ipv4 : {true, false}) {
        // Only the first default route of a family is looked at; if it lists no uplink, that
        // family gets no entry in the decide table. The last field is true when the route has
        // other hops too: {a, uplink} gives true and {uplink} alone gives false.
        auto it = std::find_if(routes.begin(), routes.end(),
                               [&](const RouterRoute& r) { return is_default(r.to, ipv4); });
        if (it != routes.end() && lists_uplink(*it))
            out.emplace_back(std::size_t(it - routes.begin()),
                             Uplink{router.decide, ipv4, it->via.size() > 1});
    }
    for (std::size_t i = 0; i < routes.size(); ++i) {
        const auto t = router_way_table(router, i);
        if (!t || !ends_with_uplink(routes[i])) continue;
        // A way's table gets an entry for both families, whatever the family of the route's
        // destinations.
        out.emplace_back(i, Uplink{*t, true, true});
        out.emplace_back(i, Uplink{*t, false, true});
    }
    return out;
}

std::vector<std::string> fmt_passed_over_reason(const Router& router, std::span<const std::string> names,
                                                std::size_t index, const RouteTarget& to,
                                                std::span<const control::Node> nodes, const NodeId& me,
                                                const std::set<std::string>& unreachable,
                                                const std::optional<std::string>& stop) {
    std::vector<std::string> out;
    for (const auto& name : names) {
        // Names from the chosen router on were not passed over, so the list of reasons ends before
        // it. Without a stop, each name gets one.
        if (stop && name == *stop) break;
        const auto node =
            std::find_if(nodes.begin(), nodes.end(), [&](const control::Node& n) { return n.name == name; });
        // The tests run from the plainest cause to the last: a router that is a member, reachable
        // and lets the destination out can only have been passed over by the engine. Moving that
        // test up would blame the engine for an unreachable router.
        if (node == nodes.end() || node_id_equal(node->id, me))
            out.push_back(fmt::format("{} is no other member", name));
        else if (unreachable.contains(name)) out.push_back(fmt::format("{} unreachable", name));
        else if (router_member_lets_out(router, *node, index))
            out.push_back(fmt::format("the engine sends it past {}", name));
        else out.push_back(fmt::format("{} lets out no {}", name, to.to_string()));
    }
    return out;
}

std::vector<std::string> router_passed_over_reasons(const Router& router, std::size_t index,
                                                    std::span<const std::string> names,
                                                    const std::optional<std::string>& stop,
                                                    const PassedOverContext& context) {
    return fmt_passed_over_reason(router, names, index, router.routes.at(index).to, context.nodes, context.me,
                                  context.unreachable, stop);
}

std::string fmt_carry_way(const KernelWay& way) {
    switch (way.kind) {
    case KernelWay::Kind::routers: return fmt::format("by {}", fmt::join(way.routers, ", "));
    case KernelWay::Kind::uplink: return "by the uplink";
    case KernelWay::Kind::unreachable: return "unreachable";
    }
    return "unreachable";
}

// Gathers the uplink entries of a computed plan from both its lists. A planned route with a table
// of its own and an uplink gets both families in that table; a default prefix that goes straight
// by the uplink gets its own family in the list's table. The set drops repeats when both lists
// plan the same table.
std::set<Uplink> computing_uplink_routes(const Computing& plan, std::uint32_t decide, std::uint32_t carry) {
    std::set<Uplink> out;
    for (const auto& [list, table] : {std::pair{&plan.decide, decide}, std::pair{&plan.carry, carry}})
        for (const auto& p : *list) {
            if (p.table && p.uplink) {
                out.insert(Uplink{*p.table, true, true});
                out.insert(Uplink{*p.table, false, true});
            }
            const auto& candidates = p.route.candidates;
            // A default prefix gets its entry here when the uplink is the first candidate, or when
            // it is the fallback and no way's table exists. With candidates {a, uplink} and a
            // table, the prefix goes into that table instead and nothing is added.
            if (candidates.empty() || !(candidates.front().second.is_uplink() || (!p.table && p.uplink)))
                continue;
            for (const auto& prefix : p.route.prefixes)
                if (prefix.len() == 0) out.insert(Uplink{table, prefix.family() == Family::v4, false});
        }
    return out;
}

namespace {

// A router as a plan's reasons name it: by its member name, else by the first 5 bytes of its id.
std::string plan_name(const Computing& plan, const NodeId& id) {
    auto it = plan.names.find(id);
    if (it != plan.names.end()) return it->second;
    return to_hex(ByteView(id.data(), 5));
}

Kernel computed_ways(const Router& router, const Computing& plan, const control::Definition& state,
                     std::span<const EngineRoute> engine_routes) {
    Kernel k;
    // The engine's routes as a longest-prefix table: a later entry of a prefix replaces an earlier.
    std::vector<const EngineRoute*> kept;
    std::vector<SharedList<IpPrefix>> prefixes;
    for (const auto& e : engine_routes) {
        if (!e.prefix || !e.via) continue;
        // Kept and prefixes grow together, so the route index of a lookup's hit finds the engine
        // route it came from. Skipping an entry in just one of them would shift every later index.
        kept.push_back(&e);
        prefixes.push_back(SharedList<IpPrefix>({e.prefix->masked()}));
    }
    const Written engine(prefixes);
    auto engine_choice = [&](const IpPrefix& q) -> const EngineRoute* {
        const auto hit = engine.lookup(q);
        // The longest hit may be a default route, which contains a special range without covering
        // it, so the covering rule is tested again.
        if (!hit || !control::prefix_covers(hit->prefix, q)) return nullptr;
        return kept[hit->route];
    };

    k.uplinks = computing_uplink_routes(plan, router.decide, router.carry);
    // Both lists go through the same steps, as the carry list needs its table entries too, but
    // only the decide list yields ways and reasons.
    for (const auto& [list, list_table, keep] :
         {std::tuple{&plan.decide, router.decide, true}, std::tuple{&plan.carry, router.carry, false}})
        for (const auto& p : *list) {
            const auto& route = p.route;
            std::vector<std::string> why;
            for (const auto& [id, reason] : route.passed) {
                const std::string name = plan_name(plan, id);
                why.push_back(reason == control::PassReason::SetBeyondWire
                                  ? fmt::format("{} lets it out by a set, beyond a wire", name)
                                  : fmt::format("{} has no path", name));
            }
            // Only default prefixes are sent into the way's table from here; sets_table_rows drops
            // them from the sets' table and routes the longer ones itself.
            if (p.table)
                for (const auto& prefix : route.prefixes)
                    if (prefix.len() == 0) k.into_vrf.emplace(list_table, prefix, *p.table);

            const auto fallback = [&] { return p.uplink ? KernelWay::uplink() : KernelWay::unreachable(); };
            KernelWay way;
            // The order of these branches matters: a way through a router is tried only once the
            // route has ways, does not start with the uplink, and has both a table and a next hop,
            // which are dereferenced below.
            if (route.ways.empty()) {
                way = fallback();
            } else if ((*route.ways.begin()).is_uplink()) {
                way = KernelWay::uplink();
            } else if (!p.table) {
                why.push_back(
                    fmt::format("past the room of {} ways' tables ([access] tables)", kWaysTablesRoom));
                way = fallback();
            } else if (!p.next_hop) {
                why.push_back("its next hop is no member");
                way = fallback();
            } else {
                // The table's default routes carry the whole route, so one prefix that the engine
                // lacks or sends to another member rejects the way. If nine of ten prefixes go to
                // the next hop and the tenth does not, all ten take the fallback.
                const bool all =
                    std::all_of(route.prefixes.begin(), route.prefixes.end(), [&](const IpPrefix& q) {
                        const EngineRoute* e = engine_choice(q);
                        return e && *e->via == *p.next_hop;
                    });
                if (all) {
                    k.into_interface.emplace(*p.table, kDefaultV4);
                    k.into_interface.emplace(*p.table, kDefaultV6);
                    way = KernelWay::through({*p.next_hop});
                } else {
                    why.push_back(fmt::format("the engine sends it past {} (past {} of its routes)",
                                              *p.next_hop, kEngineRoutesRoom));
                    way = fallback();
                }
            }
            // An unreachable route with no earlier reason gets this one, so that its list is not
            // left empty.
            if (way.kind == KernelWay::Kind::unreachable && why.empty())
                why.push_back("no router lets it out");
            // Carry rows stop here, after their table entries are recorded. Pushing them too would
            // break the match between the ways and the decide list by index.
            if (!keep) continue;
            k.ways.push_back(std::move(way));
            k.why.push_back(std::move(why));
        }
    k.unheld = router_unheld_sets(router, state.nodes);
    return k;
}

}  // namespace

// Gives one way and one list of reasons per route, in route order, or per decide row when the
// router holds a computed plan. In that case the given id and unreachable names play no part, as
// the plan has already chosen.
Kernel router_compute_ways(const Router& router, const control::Definition& state, const NodeId& me,
                           const std::set<std::string>& unreachable,
                           std::span<const EngineRoute> engine_routes) {
    if (router.computing) return computed_ways(router, *router.computing, state, engine_routes);
    Kernel k;
    const auto& routes = router.routes;
    const PassedOverContext context{state.nodes, me, unreachable};
    const auto sorted = by_length(engine_routes);
    // Each member's announcement indexed once, however many prefixes ask about it.
    std::map<const control::Node*, std::unique_ptr<MemberLets>> lets_by_member;
    auto lets_of = [&](const control::Node& n) -> const MemberLets& {
        // Keyed by the node's address, which holds because the definition is const for the whole
        // call. A null entry means the index is not built yet.
        auto& l = lets_by_member[&n];
        if (!l) l = std::make_unique<MemberLets>(router, n);
        return *l;
    };

    const control::Node* self = node_by_id(state.nodes, me);
    // When this node is not among the members the flags stay false, so no route may use its
    // uplink. The same flags feed the sets' plan, which saves indexing the announcement twice.
    std::vector<bool> lets(routes.size(), false);
    if (self) lets = router_member_lets_out_all(router, *self);
    k.sets = sets_plan_from_lets(router, lets, self);

    // Being listed as a hop is not enough for the uplink: this router must also let the route's
    // destination out.
    for (const auto& [i, uplink] : router_uplink_routes(router))
        if (lets[i]) k.uplinks.insert(uplink);

    for (std::size_t i = 0; i < routes.size(); ++i) {
        const auto& route = routes[i];
        const std::string to = route.to.to_string();
        const auto names = router_route_router_names(routes, i);
        const bool uplink_last = ends_with_uplink(route);
        const bool own_uplink = lets[i] && uplink_last;
        std::vector<std::string> why;
        // The last resort: the uplink when this router lets the destination out, else nothing.
        auto last_resort = [&] {
            // Calling this also adds to the reasons, so the callers append those for the
            // passed-over routers first.
            if (!lets[i] && uplink_last) why.push_back(fmt::format("this router lets out no {}", to));
            return own_uplink ? KernelWay::uplink() : KernelWay::unreachable();
        };
        KernelWay way;
        // With no router named, only the uplink or nothing is left, and the engine need not be
        // asked.
        if (names.empty()) {
            way = last_resort();
        } else if (!route_is_specific(route)) {
            const IpPrefix& d = route.to.prefix();
            const auto engine =
                std::find_if(engine_routes.begin(), engine_routes.end(),
                             [&](const EngineRoute& e) { return e.prefix && *e.prefix == d; });
            // For a default route the engine's own entry for exactly that prefix decides, even if
            // its member is not the first name listed. The reasons then cover the names before
            // that member.
            if (engine != engine_routes.end() && engine->via) {
                append(why, router_passed_over_reasons(router, i, names, engine->via, context));
                k.into_interface.emplace(router.decide, d);
                way = KernelWay::through({*engine->via});
            } else {
                append(why, router_passed_over_reasons(router, i, names, std::nullopt, context));
                way = last_resort();
            }
        } else {
            // Past the engine's room the per-prefix search is skipped, and the route goes straight
            // to its last resort.
            const bool too_many = router_route_let_out_prefixes(router, i, state, me).too_many;
            // A set, so a router that serves many of the prefixes is named once.
            std::set<std::string> chosen;
            bool failed = too_many;
            // Each prefix takes the first listed router that is reachable, another member and lets
            // it out. If a lets out only p1 and b lets out p1 and p2, the order {a, b} picks a for
            // p1 and b for p2, and the engine must agree on both. One prefix that finds no router,
            // or that the engine sends elsewhere, fails the whole route.
            for (const auto& p : router.destinations[i]) {
                if (failed) break;
                const control::Node* found = nullptr;
                for (const auto& name : names) {
                    if (unreachable.contains(name)) continue;
                    const control::Node* n = control::definition_node_by_name(state, name);
                    if (!n || node_id_equal(n->id, me)) continue;
                    // A set's router may name the set, or announce its prefixes one by one.
                    const bool by_name =
                        !route.to.is_prefix() &&
                        std::find(n->sets.begin(), n->sets.end(), route.to.set_name()) != n->sets.end();
                    // The name is tested first, so a member that names the set needs no index of
                    // its prefixes.
                    if (by_name || lets_of(*n).lets_out(p)) {
                        found = n;
                        break;
                    }
                }
                if (!found) {
                    failed = true;
                    break;
                }
                chosen.insert(found->name);
                const EngineRoute* e = engine_choice(sorted, p);
                if (!e || *e->via != found->name) failed = true;
            }
            const auto table = router_way_table(router, i);
            // A route without prefixes never fails the loop but leaves nothing chosen, so it takes
            // the last resort, as does one without a way's table.
            if (!failed && !chosen.empty() && table) {
                // Both families go into the interface, since the table serves whatever prefixes
                // are routed to it.
                k.into_interface.emplace(*table, kDefaultV4);
                k.into_interface.emplace(*table, kDefaultV6);
                append(why, router_passed_over_reasons(router, i, names, *chosen.begin(), context));
                way = KernelWay::through(std::vector<std::string>(chosen.begin(), chosen.end()));
            } else {
                if (too_many)
                    why.push_back(
                        fmt::format("its routers' sets would be more than {} of the engine's routes",
                                    kEngineRoutesRoom));
                else if (chosen.empty())
                    append(why, router_passed_over_reasons(router, i, names, std::nullopt, context));
                else why.push_back("the engine sends it by another router");
                way = last_resort();
            }
        }
        k.ways.push_back(std::move(way));
        k.why.push_back(std::move(why));
    }

    const std::uint32_t carry_table = router_carry_table(router);
    for (const auto* e : sorted) {
        // by_length has dropped the routes without a prefix or a member, so both can be
        // dereferenced here.
        const IpPrefix& t = *e->prefix;
        if (t.len() == 0) continue;
        // A prefix inside some member's announcement is marked unreachable in the carry plan,
        // whichever member the engine picked.
        if (std::any_of(state.nodes.begin(), state.nodes.end(),
                        [&](const control::Node& n) { return announces_containing(n, t); }))
            k.carry_unreachable.insert(t);
        const control::Node* member = control::definition_node_by_name(state, *e->via);
        if (member && announces_containing(*member, t)) k.into_interface.emplace(carry_table, t);
    }
    // What this router leaves out is unreachable for carried traffic as well. This reads the sets'
    // plan, so that must be made first.
    k.carry_unreachable.insert(k.sets.left_out.begin(), k.sets.left_out.end());
    k.unheld = router_unheld_sets(router, state.nodes);
    return k;
}

}  // namespace qv::daemon::access
