/*
 * Turns a router's routes, or the plan of a computation in progress, into a list of prefixes, each
 * with the routers to send it through and an origin. router_route_choices builds the list;
 * router_choices_chosen takes such routes and origins and picks one member per choice, using the
 * origin to decide how to test what the member lets out. Routes and origins are parallel lists, so
 * they must grow together. router_carry_routes is a separate calculation that merges what the
 * members announce. Nothing is kept between calls.
 */
#include "daemon/access/choices.hpp"

#include <algorithm>
#include <map>
#include <memory>
#include <utility>

#include "control/rules.hpp"
#include "daemon/access/sets.hpp"

namespace qv::daemon::access {

namespace {

IpPrefix default_of(Family f) {
    return f == Family::v4 ? IpPrefix(IpAddr::v4(0u), 0) : IpPrefix(IpAddr::v6({}), 0);
}

constexpr Family kFamilies[] = {Family::v4, Family::v6};

// Calls `f` with every x that step B would try for `p` over the destinations `dests` (in prefix
// order): `p` itself once when a destination contains it, and each destination `p` contains.
// A set's thousands of prefixes are found by binary search instead of one by one. Stops when
// `f` returns false.
template <class F>
bool for_each_nested(const SharedList<IpPrefix>& dests, const IpPrefix& p, F&& f) {
    const IpPrefix* first = dests.begin();
    const IpPrefix* last = dests.end();
    const IpPrefix net = p.masked();
    // A containing destination is found by cutting p to each length and searching for the result,
    // so the list must be sorted and its prefixes masked. A /24 takes at most 25 searches. The
    // break makes p count once even when several destinations contain it.
    for (unsigned len = 0; len <= p.len(); ++len) {
        const IpPrefix d = IpPrefix(net.addr(), static_cast<std::uint8_t>(len)).masked();
        if (std::binary_search(first, last, d)) {
            if (!f(net)) return false;
            break;
        }
    }
    // Those within p: their network addresses lie in p's range, so they follow p's own place.
    const IpAddr end = control::prefix_last_address(net);
    for (auto it = std::lower_bound(first, last, IpPrefix(net.addr(), net.len())); it != last; ++it) {
        if (it->family() != net.family() || end < it->addr()) break;
        if (it->len() <= net.len()) continue;  // equal: already tried as p itself
        if (!f(*it)) return false;
    }
    return true;
}

// Step B's test for an x: route i is the most specific non-default route containing it.
bool most_specific_is(const Router& router, std::size_t i, const IpPrefix& x) {
    const auto hit = router.written.lookup(x, 1);
    return hit && hit->route == i;
}

const control::Node* other_member(const control::Definition& state, const std::string& name,
                                  const NodeId& me) {
    // Null both for an unknown name and for this router itself, so callers just skip the name.
    const control::Node* n = control::definition_node_by_name(state, name);
    if (!n || node_id_equal(n->id, me)) return nullptr;
    return n;
}

RouterChoices choices_from_plan(const Computing& plan) {
    // emplace keeps the first hop seen, so a prefix planned twice follows the earlier entry, with
    // decide ahead of carry.
    std::map<IpPrefix, std::string> hops;
    for (const auto* list : {&plan.decide, &plan.carry})
        for (const auto& planned : *list) {
            if (!planned.next_hop || !planned.table) continue;
            for (const auto& p : planned.route.prefixes) hops.emplace(p, *planned.next_hop);
        }

    std::optional<std::string> default_hop[2];
    for (const Family f : kFamilies) {
        auto& hop = default_hop[f == Family::v4 ? 0 : 1];
        if (auto it = hops.find(default_of(f)); it != hops.end()) {
            hop = it->second;
            continue;
        }
        // Without a planned default, the family's most frequent hop becomes its default. With
        // three v4 prefixes via a and one via b, a becomes the v4 default and only b's prefix gets
        // an entry of its own.
        std::map<std::string, std::size_t> count;
        for (const auto& [p, name] : hops)
            if (p.family() == f) ++count[name];
        std::size_t best = 0;
        for (const auto& [name, n] : count) {
            if (n <= best) continue;  // ties: the name that sorts first
            best = n;
            hop = name;
        }
    }

    RouterChoices out;
    std::set<IpPrefix> made;
    for (const auto* list : {&plan.decide, &plan.carry})
        for (const auto& planned : *list)
            for (const auto& p : planned.route.prefixes) {
                if (p.len() == 0) continue;
                auto it = hops.find(p);
                if (it == hops.end()) continue;
                const auto& family_hop = default_hop[p.family() == Family::v4 ? 0 : 1];
                if (family_hop && *family_hop == it->second) continue;
                // Entries are taken in plan order, so once the room is used up the later prefixes
                // are dropped. The defaults added afterwards do not count towards it.
                if (made.size() >= kEngineRoutesRoom || !made.insert(p).second) continue;
                out.routes.push_back(RouteChoice{p, {it->second}});
                out.origins.push_back(ChoiceOrigin::in_table());
            }
    for (const Family f : kFamilies) {
        const auto& hop = default_hop[f == Family::v4 ? 0 : 1];
        if (!hop) continue;
        out.routes.push_back(RouteChoice{default_of(f), {*hop}});
        out.origins.push_back(ChoiceOrigin::in_table());
    }
    return out;
}

RouterChoices choices_from_routes(const Router& router, const control::Definition& state, const NodeId& me) {
    std::map<IpPrefix, std::size_t> chosen;  // the first route a prefix was found for keeps it
    const auto& routes = router.routes;
    for (std::size_t i = 0; i < routes.size(); ++i) {
        if (!route_is_specific(routes[i])) continue;
        for (const auto& name : router_route_router_names(routes, i)) {
            const control::Node* n = other_member(state, name, me);
            if (!n) continue;
            for (const auto& p : n->routes) {
                if (p.len() == 0) continue;
                for_each_nested(router.destinations[i], p, [&](const IpPrefix& x) {
                    if (most_specific_is(router, i, x)) chosen.emplace(x, i);
                    return true;
                });
            }
        }
    }
    for (std::size_t i = 0; i < routes.size(); ++i) {
        if (!route_is_specific(routes[i])) continue;
        // A route whose sets exceed the room returns no prefixes, so only its routers' announced
        // routes count. A prefix already found above has the same index, since the lookup names
        // one route per prefix.
        for (const auto& x : router_route_let_out_prefixes(router, i, state, me).prefixes)
            chosen.emplace(x, i);
    }

    RouterChoices out;
    for (const auto& [x, i] : chosen) {
        // The route's router names go in unfiltered; router_choices_chosen skips the unknown and
        // unreachable ones.
        out.routes.push_back(RouteChoice{x, router_route_router_names(routes, i)});
        out.origins.push_back(ChoiceOrigin::own());
    }
    for (const Family f : kFamilies) {
        const auto j = router_family_default_route(routes, f);
        if (!j) continue;
        out.routes.push_back(RouteChoice{default_of(f), router_route_router_names(routes, *j)});
        // For a default taken from a set or specific route, members are later asked whether they
        // let out that route, not the whole family.
        out.origins.push_back(route_is_specific(routes[*j]) ? ChoiceOrigin::borrowed(*j)
                                                            : ChoiceOrigin::own());
    }
    return out;
}

}  // namespace

// Route order decides both searches. With a set route via a at index 0 and a v4 default without
// routers at index 1, the first loop stops at 1 and the second returns 0; v6, having no default,
// gets 0 as well.
std::optional<std::size_t> router_family_default_route(const std::vector<RouterRoute>& routes,
                                                       Family family) {
    for (std::size_t i = 0; i < routes.size(); ++i) {
        const auto& to = routes[i].to;
        if (!to.is_prefix() || to.prefix().family() != family || to.prefix().len() != 0) continue;
        if (!router_route_router_names(routes, i).empty()) return i;
        break;
    }
    for (std::size_t i = 0; i < routes.size(); ++i) {
        if (route_is_specific(routes[i]) && !router_route_router_names(routes, i).empty()) return i;
    }
    return std::nullopt;
}

std::optional<IpPrefix> route_lookup_longest(const Router& router, std::size_t i, const IpPrefix& p,
                                             const IpPrefix& d) {
    // Nested prefixes overlap in the narrower one: a /24 as p inside a /8 as d gives the /24, and
    // the reverse gives d. Disjoint prefixes leave x empty.
    std::optional<IpPrefix> x;
    if (control::prefix_contains(d, p)) x = p.masked();
    else if (control::prefix_contains(p, d)) x = d.masked();
    if (!x || !most_specific_is(router, i, *x)) return std::nullopt;
    return x;
}

LetOutPrefixes router_route_let_out_prefixes(const Router& router, std::size_t i,
                                             const control::Definition& state, const NodeId& me) {
    const auto names = router_route_router_names(router.routes, i);
    // A set's prefix of a family whose default route goes via exactly these routers adds
    // nothing: the default already sends it there.
    bool by_default[2] = {false, false};
    // A family without its own default may borrow route i itself; the names then match and the
    // family's set prefixes are all skipped below.
    for (const Family f : kFamilies) {
        const auto j = router_family_default_route(router.routes, f);
        by_default[f == Family::v4 ? 0 : 1] = j && router_route_router_names(router.routes, *j) == names;
    }

    std::vector<IpPrefix> candidates;
    for (const auto& name : names) {
        const control::Node* n = other_member(state, name, me);
        if (!n) continue;
        for (const auto& s : n->sets) {
            const Set* set = router_set_named(router, s);
            if (!set) continue;
            for (const auto& q : set->prefixes) {
                if (by_default[q.family() == Family::v4 ? 0 : 1]) continue;
                candidates.push_back(q);
                // Repeats count here, as two members may name the same set. Going over the room
                // returns an empty result with too_many set, not the part gathered so far.
                if (candidates.size() > kEngineRoutesRoom) return {{}, true};
            }
        }
    }

    LetOutPrefixes out;
    for (const auto& q : candidates) {
        // One candidate can contain many destinations, so the room is checked again as prefixes
        // come in: 256 distinct ones pass, and the next one ends the walk.
        const bool room = for_each_nested(router.destinations[i], q, [&](const IpPrefix& x) {
            if (most_specific_is(router, i, x)) out.prefixes.insert(x);
            return out.prefixes.size() <= kEngineRoutesRoom;
        });
        if (!room) return {{}, true};
    }
    return out;
}

RouterChoices router_route_choices(const Router& router, const control::Definition& state, const NodeId& me) {
    if (router.computing) return choices_from_plan(*router.computing);
    return choices_from_routes(router, state, me);
}

std::vector<IpPrefix> router_carry_routes(const Router& router, std::span<const control::Node> nodes) {
    std::vector<IpPrefix> all;
    // A set that many members name is added once: the list loses its repeats anyway, and a
    // thousand copies of a large set would not fit in memory.
    std::set<const Set*> named;
    for (const auto& n : nodes) {
        all.insert(all.end(), n.routes.begin(), n.routes.end());
        for (const auto& s : n.sets)
            if (const Set* set = router_set_named(router, s)) named.insert(set);
    }
    // named is ordered by pointer, which can differ between runs; the sort below makes the result
    // independent of that.
    for (const Set* set : named) all.insert(all.end(), set->prefixes.begin(), set->prefixes.end());
    std::vector<IpPrefix> defaults;
    // Defaults are copied out before the erase removes what they cover, then put back in front. A
    // v4 default, 300 other v4 prefixes and two specific v6 ones come out as the v4 default
    // followed by the two v6 prefixes.
    for (const Family f : kFamilies) {
        const IpPrefix d = default_of(f);
        if (std::find(all.begin(), all.end(), d) != all.end()) defaults.push_back(d);
    }
    std::erase_if(all, [&](const IpPrefix& x) {
        return std::any_of(defaults.begin(), defaults.end(),
                           [&](const IpPrefix& d) { return control::prefix_covers(d, x); });
    });
    std::sort(all.begin(), all.end());
    all.erase(std::unique(all.begin(), all.end()), all.end());
    defaults.insert(defaults.end(), all.begin(), all.end());
    return defaults;
}

bool router_member_carries(const Router& router, const control::Node& member, const IpPrefix& prefix,
                           const ChoiceOrigin& origin) {
    switch (origin.kind) {
    case ChoiceOrigin::Kind::in_table: return true;
    case ChoiceOrigin::Kind::borrowed:
        // An index past the routes counts as not carried here, whereas router_choices_chosen
        // reports it as an error.
        return origin.index < router.routes.size() && router_member_lets_out(router, member, origin.index);
    case ChoiceOrigin::Kind::own: return MemberLets(router, member).lets_out(prefix);
    }
    return false;
}

Result<std::vector<std::optional<std::string>>> router_choices_chosen(
    const Router& router, const control::Definition& state, const NodeId& me,
    std::span<const RouteChoice> routes, std::span<const ChoiceOrigin> origins,
    const std::set<std::string>& unreachable) {
    // Extra origins are accepted, but too few would make the loop below read past their end.
    if (origins.size() < routes.size())
        return fail("internal error: {} route choices, but origins for {}", routes.size(), origins.size());
    for (const auto& o : origins)
        if (o.kind == ChoiceOrigin::Kind::borrowed && o.index >= router.routes.size())
            return fail("internal error: a choice borrows route {} of {}", o.index, router.routes.size());

    // A member's announcement is indexed once, however many choices ask about it.
    std::map<const control::Node*, std::unique_ptr<MemberLets>> lets;
    std::map<std::pair<const control::Node*, std::size_t>, bool> borrowed;
    // Must decide as router_member_carries does; only the caching differs. Node addresses can
    // serve as keys because the state does not change during the call.
    auto carries = [&](const control::Node& n, const RouteChoice& c, const ChoiceOrigin& o) {
        switch (o.kind) {
        case ChoiceOrigin::Kind::in_table: return true;
        case ChoiceOrigin::Kind::borrowed: {
            auto [it, fresh] = borrowed.try_emplace({&n, o.index}, false);
            if (fresh) it->second = router_member_lets_out(router, n, o.index);
            return it->second;
        }
        case ChoiceOrigin::Kind::own: {
            auto& l = lets[&n];
            if (!l) l = std::make_unique<MemberLets>(router, n);
            return l->lets_out(c.prefix);
        }
        }
        return false;
    };

    std::vector<std::optional<std::string>> out;
    out.reserve(routes.size());
    for (std::size_t k = 0; k < routes.size(); ++k) {
        std::optional<std::string> via;
        // Names are tried in the choice's order and the first that passes wins. When none does, an
        // empty entry is still pushed, so results keep the same index as their choices.
        for (const auto& name : routes[k].via) {
            if (unreachable.contains(name)) continue;
            const control::Node* n = other_member(state, name, me);
            if (!n || !carries(*n, routes[k], origins[k])) continue;
            via = name;
            break;
        }
        out.push_back(std::move(via));
    }
    return out;
}

}  // namespace qv::daemon::access
