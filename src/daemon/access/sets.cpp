/*
 * Resolves set names to the copy the router uses, then judges from those copies what a member's
 * announcement lets out. Lookups go through router_set_named, which asks the chain for the wanted
 * hash before it picks among written and held sets. MemberLets builds two sealed prefix indexes
 * from the result, one let out and one left out, and compares the longest cover in each. The
 * per-route flags then become a SetsPlan, whose withheld routes and sorted left-out prefixes shape
 * the sets' table in written mode. Set pointers borrow from the router and hold only while its
 * lists stay unchanged.
 */
#include "daemon/access/sets.hpp"

#include <algorithm>

#include "control/rules.hpp"

namespace qv::daemon::access {

namespace {

const Set* first_named(const std::vector<Set>& list, std::string_view name) {
    auto it = std::find_if(list.begin(), list.end(), [&](const Set& s) { return s.name == name; });
    return it == list.end() ? nullptr : &*it;
}

std::size_t family_index(Family f) { return f == Family::v4 ? 0 : 1; }

// Compares names alone, so it holds even when the router has no copy of the set.
bool names_set(const control::Node& member, std::string_view name) {
    return std::find(member.sets.begin(), member.sets.end(), name) != member.sets.end();
}

}  // namespace

const Set* sets_find_by_name(const Router& router, std::string_view name,
                             const std::optional<SetHash>& wanted) {
    const Set* w = first_named(router.sets, name);
    const Set* h = first_named(router.held, name);
    if (!router.computed_mode()) return w ? w : h;
    // Both lists are tried for the exact hash before any copy of another hash is accepted. If
    // neither has it, the lookup still succeeds with a stale or different copy, so a caller that
    // needs the exact hash must compare it.
    if (wanted) {
        if (w && w->hash == *wanted) return w;
        if (h && h->hash == *wanted) return h;
    }
    return h ? h : w;
}

std::optional<SetHash> router_wanted_hash(const Router& router, std::string_view name) {
    // Outside computed mode, and for a name the chain lacks, the result is none, which
    // sets_find_by_name reads as no preference of hash.
    if (!router.computing) return std::nullopt;
    const auto& chain = router.computing->chain;
    auto it = chain.find(std::string(name));
    if (it == chain.end()) return std::nullopt;
    return it->second;
}

const Set* router_set_named(const Router& router, std::string_view name) {
    return sets_find_by_name(router, name, router_wanted_hash(router, name));
}

void PrefixIndex::add(const IpPrefix& p) {
    auto& family = groups_[family_index(p.family())];
    auto g = std::find_if(family.begin(), family.end(), [&](const Group& x) { return x.len == p.len(); });
    if (g == family.end()) {
        family.push_back(Group{p.len(), {}});
        g = family.end() - 1;
    }
    g->at.push_back(p.masked().addr());
}

// The order of lengths makes the first hit in longest_cover the longest one, and its binary search
// needs each group's addresses sorted.
void PrefixIndex::seal() {
    for (auto& family : groups_) {
        std::sort(family.begin(), family.end(), [](const Group& a, const Group& b) { return a.len > b.len; });
        for (auto& g : family) {
            std::sort(g.at.begin(), g.at.end());
            g.at.erase(std::unique(g.at.begin(), g.at.end()), g.at.end());
        }
    }
}

std::optional<std::uint8_t> PrefixIndex::longest_cover(const IpPrefix& p) const {
    for (const auto& g : groups_[family_index(p.family())]) {
        if (g.len > p.len()) continue;
        const IpPrefix l = IpPrefix(p.addr(), g.len).masked();
        if (!std::binary_search(g.at.begin(), g.at.end(), l.addr())) continue;
        if (control::prefix_covers(l, p)) return g.len;
    }
    return std::nullopt;
}

MemberLets::MemberLets(const Router& router, const control::Node& member) : router_(router), member_(member) {
    let_.add_all(member.routes);
    for (const auto& name : member.sets) {
        if (const Set* s = router_set_named(router, name)) let_.add_all(s->prefixes);
    }
    for (const auto& d : member.leaves_out) {
        if (d.is_prefix()) leave_.add(d.as_prefix());
        else if (const Set* s = router_set_named(router, d.set_name())) leave_.add_all(s->prefixes);
    }
    // Both indexes are sealed only after the last add, since the lookups rely on the sorted order.
    let_.seal();
    leave_.seal();
}

bool MemberLets::lets_out(const IpPrefix& p) const {
    const auto let = let_.longest_cover(p);
    if (!let) return false;
    const auto leave = leave_.longest_cover(p);
    return !leave || *let > *leave;
}

bool MemberLets::lets_out_route(std::size_t i) const {
    const auto& to = router_.routes.at(i).to;
    // A set named by the member counts as let out whole, before its prefixes or the left-out ones
    // are looked at.
    if (!to.is_prefix() && names_set(member_, to.set_name())) return true;
    const auto& d = router_.destinations.at(i);
    // all_of is true for an empty list, so without this test a route with no prefixes would count
    // as let out.
    if (d.empty()) return false;
    return std::all_of(d.begin(), d.end(), [&](const IpPrefix& p) { return lets_out(p); });
}

// Builds a fresh index for a single route; to ask about many routes, router_member_lets_out_all
// builds it once.
bool router_member_lets_out(const Router& router, const control::Node& member, std::size_t i) {
    const auto& to = router.routes.at(i).to;
    // By name needs no index of the member's prefixes.
    if (!to.is_prefix() && names_set(member, to.set_name())) return true;
    if (router.destinations.at(i).empty()) return false;
    return MemberLets(router, member).lets_out_route(i);
}

std::vector<bool> router_member_lets_out_all(const Router& router, const control::Node& member) {
    std::vector<bool> out(router.routes.size(), false);
    if (router.routes.empty()) return out;
    const MemberLets lets(router, member);
    for (std::size_t i = 0; i < out.size(); ++i) out[i] = lets.lets_out_route(i);
    return out;
}

const control::Node* node_by_id(std::span<const control::Node> nodes, const NodeId& id) {
    for (const auto& n : nodes)
        if (node_id_equal(n.id, id)) return &n;
    return nullptr;
}

SetsPlan sets_plan_from_lets(const Router& router, const std::vector<bool>& lets, const control::Node* me) {
    SetsPlan plan;
    for (std::size_t i = 0; i < router.routes.size(); ++i) {
        // A flag list shorter than the routes counts as not let out for the rest, instead of being
        // read past its end.
        const bool let = i < lets.size() && lets[i];
        if (route_is_specific(router.routes[i]) && !router_way_table(router, i) && !let)
            plan.withheld.insert(i);
    }
    if (me) {
        plan.left_out = router_destination_prefixes(router, me->leaves_out);
        // sets_table_router_rows searches this list by binary search, so it must stay sorted.
        std::sort(plan.left_out.begin(), plan.left_out.end());
        plan.left_out.erase(std::unique(plan.left_out.begin(), plan.left_out.end()), plan.left_out.end());
    }
    return plan;
}

SetsPlan router_sets_plan(const Router& router, std::span<const control::Node> nodes, const NodeId& me) {
    const control::Node* self = node_by_id(nodes, me);
    // A node that is not a member lets nothing out, so its specific routes without a way's table
    // are withheld.
    std::vector<bool> lets(router.routes.size(), false);
    if (self) lets = router_member_lets_out_all(router, *self);
    return sets_plan_from_lets(router, lets, self);
}

Router router_set_held_sets(const Router& router, std::vector<Set> kept) {
    Router r = router;
    const bool computed = router.computed_mode();
    // In computed mode a held copy with another hash than the written set is kept, because the
    // chain may want that one.
    std::erase_if(kept, [&](const Set& k) {
        return std::any_of(router.sets.begin(), router.sets.end(),
                           [&](const Set& w) { return w.name == k.name && (!computed || w.hash == k.hash); });
    });
    r.held = std::move(kept);
    return r;
}

std::set<std::pair<std::string, std::string>> router_unheld_sets(const Router& router,
                                                                 std::span<const control::Node> nodes) {
    std::set<std::pair<std::string, std::string>> out;
    // A copy of any hash counts as held here, as router_set_named falls back to one. The set of
    // pairs lists a name once per member, even when it is both let out and left out.
    auto check = [&](const control::Node& n, const std::string& name) {
        if (!router_set_named(router, name)) out.emplace(n.name, name);
    };
    for (const auto& n : nodes) {
        for (const auto& name : n.sets) check(n, name);
        for (const auto& d : n.leaves_out)
            if (d.is_set()) check(n, d.set_name());
    }
    return out;
}

// Keeps repeats and the given order; sets_plan_from_lets sorts and removes duplicates itself.
std::vector<IpPrefix> router_destination_prefixes(const Router& router, std::span<const Destination> list) {
    std::vector<IpPrefix> out;
    for (const auto& d : list) {
        if (d.is_prefix()) out.push_back(d.as_prefix());
        else if (const Set* s = router_set_named(router, d.set_name()))
            out.insert(out.end(), s->prefixes.begin(), s->prefixes.end());
    }
    return out;
}

}  // namespace qv::daemon::access
