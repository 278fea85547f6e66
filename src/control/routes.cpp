#include "control/routes.hpp"

#include <algorithm>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "control/prefix_key.hpp"
#include "control/route_context.hpp"
#include "control/route_evaluate.hpp"
#include "control/route_merge.hpp"
#include "control/route_rows.hpp"

// How the computation stays linear in the input.
//
// Every prefix that gets evaluated is itself an entry of some node's table. One merge of the
// sorted direct entries with every held set, in prefix order, gives each distinct prefix once
// (an entry), who holds it exactly (direct entries of nodes, sets), and a stack of the entries
// that cover it. Deciding evaluates each entry as the merge yields it; carrying, where only
// this node resolves sets, walks again over the few entries its tables hold.
//
// What a prefix evaluates to depends only on the covering entries. Walking down, the full
// candidate list of an entry is the list of the entry that covers it, with the nodes that this
// entry's holders touch taken out and those that let it out here put in front (their match is
// the longest). Those in front are kept without their length, which shows only in routes'
// candidates, so that each (covering list, holders) is worked out once whatever the lengths:
// a set of 100000 prefixes that nothing else overlaps costs a handful of steps, and a run of
// its prefixes under one cover a compare per prefix. Routes are gathered as the entries come,
// in prefix order, as runs of neighbouring prefixes; rows are cut per set from the runs of
// equal evaluation that the merge notes. Rows and routes name their prefixes as those runs,
// where the held sets keep them, read their candidates and passed routers from the words the
// evaluation keeps, and share one list of ways where their ways are equal.
//
// A default route (an entry of length 0) covers only prefixes whose two ends are public. The
// merge meets the special-use ranges as marks among the entries: inside a range, the covering
// list is the one around it without the candidates by a default route, and so is everything
// under it; a prefix around a range that shares an end with it is evaluated without them too,
// while what lies inside it starts again from its full list. A candidate by a default route has
// the shortest match there is, so taking those out is cutting the list's tail.

namespace qv::control {

using namespace route_impl;

namespace {

// Every set name that some node lets out or leaves out: the set destinations, in name order.
std::set<std::string> named_sets(std::span<const Node> nodes) {
    std::set<std::string> names;
    for (const Node& n : nodes) {
        names.insert(n.sets.begin(), n.sets.end());
        for (const Destination& d : n.leaves_out)
            if (d.is_set()) names.insert(d.set_name());
    }
    return names;
}

// Places: this node first, then by name, then in node order (what a stable sort of the
// node-ordered list gives), each with what a candidate word at that place leads out by.
void place_nodes(Context& cx, const Paths& paths, const NodeId& me) {
    const std::span<const Node> nodes = cx.nodes;
    for (std::uint32_t i = 0; i < nodes.size(); ++i) {
        cx.is_me.push_back(nodes[i].id == me);
        if (cx.me == none && cx.is_me[i]) cx.me = i;
    }
    std::vector<std::uint32_t> by_place(nodes.size());
    for (std::uint32_t i = 0; i < nodes.size(); ++i) by_place[i] = i;
    std::stable_sort(by_place.begin(), by_place.end(),
                     [&](std::uint32_t a, std::uint32_t b) { return nodes[a].name < nodes[b].name; });
    std::stable_partition(by_place.begin(), by_place.end(), [&](std::uint32_t n) { return cx.is_me[n]; });
    std::map<NodeId, std::uint32_t> id_key;  // ids in byte order, numbered below
    for (const Node& n : nodes) id_key.emplace(n.id, 0);
    std::uint32_t next = 0;
    for (auto& entry : id_key) entry.second = next++;
    cx.place_of.resize(nodes.size());
    for (std::uint32_t at = 0; at < nodes.size(); ++at) {
        const std::uint32_t i = by_place[at];
        const Node& n = nodes[i];
        cx.place_of[i] = at;
        auto p = paths.find(n.id);
        const bool reached = p != paths.end();
        const bool is_me = cx.is_me[i] != 0;
        cx.places.push_back(
            Context::Place{reached ? p->second.hops : 0, is_me ? uplink_via : id_key.at(n.id), is_me});
        cx.way_of->push_back(is_me     ? Way::uplink()
                             : reached ? Way::router(n.id, p->second.next_hop, p->second.hops)
                                       : Way::router(n.id, NodeId{}, 0));
        cx.via_of->push_back(is_me ? Via::uplink() : Via::router(n.id));
    }
}

// The held sets that some node names, by index in name order.
void index_held_sets(Context& cx, const std::set<std::string>& set_names, const HeldSets& held) {
    for (const std::string& name : set_names) {
        auto h = held.find(name);
        if (h == held.end()) continue;
        cx.set_index.emplace(name, static_cast<std::uint32_t>(cx.set_names.size()));
        cx.set_names.push_back(name);
        cx.set_data.push_back(&h->second);
    }
    cx.order.resize(cx.set_names.size());
}

// Every node's routes and left-out prefixes in prefix order, their prefixes copied where the
// table keeps them alive.
void gather_direct(Context& cx) {
    for (std::uint32_t i = 0; i < cx.nodes.size(); ++i) {
        for (const IpPrefix& p : cx.nodes[i].routes) cx.direct.push_back(Direct{key_of(p), &p, i, false});
        for (const Destination& d : cx.nodes[i].leaves_out)
            if (d.is_prefix()) cx.direct.push_back(Direct{key_of(d.as_prefix()), &d.as_prefix(), i, true});
    }
    std::stable_sort(cx.direct.begin(), cx.direct.end(),
                     [](const Direct& a, const Direct& b) { return a.key < b.key; });
    auto sources = std::make_shared<PrefixSources>();
    for (const HeldSet* h : cx.set_data) sources->sets.push_back(h->prefixes);
    sources->direct.reserve(cx.direct.size());
    for (const Direct& d : cx.direct) sources->direct.push_back(*d.prefix);
    for (std::size_t i = 0; i < cx.direct.size(); ++i) cx.direct[i].prefix = &sources->direct[i];
    cx.sources = std::move(sources);
}

// The sets this node lets out itself: the only ones that count when carrying.
std::set<std::string_view> own_sets(const Context& cx) {
    std::set<std::string_view> mine;
    if (cx.me != none) mine.insert(cx.nodes[cx.me].sets.begin(), cx.nodes[cx.me].sets.end());
    return mine;
}

// Who resolves each held set: every naming node when deciding, only this node when carrying.
struct Modes {
    Mode deciding, carrying;
};
Modes modes_of(const Context& cx) {
    const std::size_t n_sets = cx.set_names.size();
    Modes m;
    Mode& deciding = m.deciding;
    Mode& carrying = m.carrying;
    for (Mode* mode : {&deciding, &carrying}) {
        mode->let_namers.resize(n_sets);
        mode->leave_namers.resize(n_sets);
    }
    for (std::uint32_t i = 0; i < cx.nodes.size(); ++i) {
        auto name = [&](const std::string& s, auto namers) {
            auto it = cx.set_index.find(s);
            if (it == cx.set_index.end()) return;
            for (Mode* mode : {&deciding, &carrying}) {
                if (mode == &carrying && !cx.is_me[i]) continue;
                (mode->*namers)[it->second].push_back(cx.place_of[i]);
            }
        };
        for (const std::string& s : cx.nodes[i].sets) name(s, &Mode::let_namers);
        for (const Destination& d : cx.nodes[i].leaves_out)
            if (d.is_set()) name(d.set_name(), &Mode::leave_namers);
    }
    for (Mode* mode : {&deciding, &carrying})
        for (auto* namers : {&mode->let_namers, &mode->leave_namers})
            for (auto& v : *namers) {
                std::sort(v.begin(), v.end());
                v.erase(std::unique(v.begin(), v.end()), v.end());
            }
    const std::set<std::string_view> mine = own_sets(cx);
    deciding.set_is_dest.assign(n_sets, true);
    carrying.set_is_dest.resize(n_sets);
    for (std::uint32_t s = 0; s < n_sets; ++s) carrying.set_is_dest[s] = mine.contains(cx.set_names[s]);
    return m;
}

// The destinations in their order (sets by name, then prefixes ascending, default routes
// last), and those of them that count when carrying.
struct Destinations {
    std::vector<Dest> deciding, carrying;
};
Destinations destinations_of(const Context& cx, const std::set<std::string>& set_names) {
    Destinations out;
    for (const std::string& name : set_names) {
        auto it = cx.set_index.find(name);
        out.deciding.push_back(Dest{Destination::set(name), it == cx.set_index.end() ? none : it->second});
    }
    // Every prefix a node names, once, in order (keys order as prefixes do), each as the first
    // direct entry of it.
    std::vector<std::uint32_t> prefixes;
    for (std::uint32_t i = 0; i < cx.direct.size(); ++i)
        if (i == 0 || !(cx.direct[i].key == cx.direct[i - 1].key)) prefixes.push_back(i);
    for (int pass = 0; pass < 2; ++pass)
        for (std::uint32_t i : prefixes)
            if ((cx.direct[i].key.len == 0) == (pass == 1))
                out.deciding.push_back(Dest{Destination::prefix(*cx.direct[i].prefix), none, i});
    const std::set<std::string_view> mine = own_sets(cx);
    for (const Dest& d : out.deciding)
        if (d.to.is_prefix() || mine.contains(d.to.set_name())) out.carrying.push_back(d);
    return out;
}

// Puts each held set that is not in prefix order through an order of its own.
void order_sets(Context& cx) {
    for (std::uint32_t s = 0; s < cx.set_data.size(); ++s) {
        const auto& list = cx.set_data[s]->prefixes;
        auto before = [&](std::uint32_t a, std::uint32_t b) { return key_of(list[a]) < key_of(list[b]); };
        auto& order = cx.order[s];
        order.resize(list.size());
        for (std::uint32_t i = 0; i < list.size(); ++i) order[i] = i;
        if (std::is_sorted(order.begin(), order.end(), before)) order.clear();
        else std::stable_sort(order.begin(), order.end(), before);
    }
}

// Whether this node holds the version of each set destination that the chain names.
std::map<std::string, SetState> set_states(const std::set<std::string>& set_names, const HeldSets& held,
                                           const std::map<std::string, SetHash>& chain_sets) {
    std::map<std::string, SetState> out;
    for (const std::string& name : set_names) {
        auto h = held.find(name);
        SetState st;
        if (h == held.end()) {
            st.kind = SetState::Kind::NotHeld;
        } else {
            auto c = chain_sets.find(name);
            if (c != chain_sets.end() && c->second == h->second.hash) {
                st.kind = SetState::Kind::ChainsVersion;
            } else {
                st.kind = SetState::Kind::Other;
                st.held = h->second.hash;
            }
        }
        out.emplace(name, st);
    }
    return out;
}

}  // namespace

Computed compute_table(std::span<const Node> nodes, const std::map<std::string, SetHash>& chain_sets,
                       const HeldSets& held, const LinkRecords& records, const NodeId& me,
                       const std::set<NodeId>& own_wires) {
    Computed out;
    // 1. Paths.
    std::map<NodeId, std::string> names;
    for (const Node& n : nodes) names.emplace(n.id, n.name);
    out.paths = compute_paths(records, me, own_wires, names);

    // 2. The inputs by index: places, held sets, direct entries; destinations; modes.
    Context cx;
    cx.nodes = nodes;
    place_nodes(cx, out.paths, me);
    const std::set<std::string> set_names = named_sets(nodes);
    index_held_sets(cx, set_names, held);
    gather_direct(cx);
    const Destinations dests = destinations_of(cx, set_names);
    const Modes modes = modes_of(cx);

    // 3. The merge, which evaluates for deciding as it goes. Held sets come in prefix order;
    // one that does not is merged through an order of its own.
    std::optional<Decided> merged = merge(cx, modes.deciding, modes.carrying);
    if (!merged) {
        order_sets(cx);
        merged = merge(cx, modes.deciding, modes.carrying);
    }
    Evaluated& decided = merged->decided;

    // 4. The walk over the entries that carrying tables hold.
    Evaluated carried = Evaluator(cx, merged->merged.holders, modes.carrying).walk(merged->merged);

    // 5. Rows, routes and set states.
    out.decide = build_rows(cx, merged->merged, decided, modes.deciding, dests.deciding);
    out.carry = build_rows(cx, merged->merged, carried, modes.carrying, dests.carrying);
    out.routes = std::move(decided.routes);
    out.carry_routes = std::move(carried.routes);
    out.sets = set_states(set_names, held, chain_sets);
    return out;
}

Computed compute_table(const Definition& definition, const HeldSets& held, const LinkRecords& records,
                       const NodeId& me, const std::set<NodeId>& own_wires) {
    return compute_table(definition.nodes, definition.sets, held, records, me, own_wires);
}

}  // namespace qv::control
