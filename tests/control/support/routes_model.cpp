/*
 * Works out, from the node list, the held sets and the link records, which nodes let a prefix out
 * and which of them can be reached. compute_table finds the paths first, because the evaluation of
 * a prefix reads them, then builds prefix tables per node, evaluates the prefixes and folds the
 * results into rows by destination and routes by candidate order. It runs this twice: for
 * deciding, with the sets of all nodes expanded, and for carrying, with this node's sets alone.
 * prefix_verdicts asks the same kind of tables what a node says about one prefix.
 */
#include "control/support/routes_model.hpp"

#include <algorithm>
#include <set>
#include <vector>

#include "control/rules.hpp"

namespace qv::control::model {

namespace {

// The set pointer refers to a key inside the HeldSets map, so an entry must not outlive that map.
struct Entry {
    IpPrefix prefix;
    const std::string* set;  // nullptr: direct
};

// Linear table: the first insertion of a key wins; lookup scans for the longest entry that
// covers the prefix, where an entry of length 0 covers only the public address space.
struct Table {
    std::vector<Entry> entries;
    void insert(const IpPrefix& p, const std::string* set) {
        for (const Entry& e : entries)
            if (e.prefix == p) return;
        entries.push_back(Entry{p, set});
    }
    const Entry* lookup(const IpPrefix& p) const {
        const Entry* best = nullptr;
        for (const Entry& e : entries)
            if (prefix_covers(e.prefix, p) && (!best || e.prefix.len() > best->prefix.len())) best = &e;
        return best;
    }
};

// Borrows the node, so the caller's node list has to stay in place while the tables are in use.
struct NodeTables {
    const Node* node;
    Table lets, leaves;
};

// Without resolve, sets are left out of both tables, and just the prefixes a node names directly
// count.
NodeTables tables_of(const Node& n, const HeldSets& held, bool resolve) {
    NodeTables t{&n, {}, {}};
    // Direct routes go in before those from sets. As the first insertion wins, a prefix listed
    // both ways stays direct, and evaluate then does not hold it to the one-hop limit for sets.
    for (const IpPrefix& r : n.routes) t.lets.insert(r, nullptr);
    if (resolve)
        for (const std::string& s : n.sets)
            if (auto h = held.find(s); h != held.end())
                for (const IpPrefix& p : h->second.prefixes) t.lets.insert(p, &h->first);
    for (const Destination& d : n.leaves_out) {
        if (d.is_prefix()) {
            t.leaves.insert(d.as_prefix(), nullptr);
        } else if (resolve) {
            // A set that is not held adds no entries, so it neither lets out nor leaves out
            // anything here.
            if (auto h = held.find(d.set_name()); h != held.end())
                for (const IpPrefix& p : h->second.prefixes) t.leaves.insert(p, &h->first);
        }
    }
    return t;
}

// Paths as the links view's steps read: gather the records (this node's own wires as its
// record), keep the wires both ends report, visit this node's neighbours by name (unnamed ones
// first), search breadth first, then add wired members that published no record.
Paths paths_of(const LinkRecords& records, const NodeId& me, const std::set<NodeId>& own_wires,
               const std::map<NodeId, std::string>& names) {
    std::map<NodeId, std::set<NodeId>> gathered;
    // A record published under this node's own id is ignored in favour of own_wires, which is set
    // just below.
    for (const auto& [publisher, listed] : records)
        if (publisher != me) gathered[publisher] = listed;
    gathered[me] = own_wires;
    auto reports = [&](const NodeId& from, const NodeId& to) {
        auto r = gathered.find(from);
        return r != gathered.end() && r->second.contains(to);
    };
    std::set<Link> links;
    for (const auto& [m, listed] : gathered)
        for (const NodeId& w : listed) {
            if (w == m) continue;
            // Ordering the two ends makes both nodes' reports of one wire produce the same Link,
            // so the set keeps one. The flag is symmetric too: it comes out equal whichever end is
            // being read.
            const NodeId& a = std::min(m, w);
            const NodeId& b = std::max(m, w);
            links.insert(Link{a, b, reports(a, b) && reports(b, a)});
        }
    std::map<NodeId, std::vector<NodeId>> adjacent;
    for (const Link& l : links)
        if (l.counts) {
            adjacent[l.a].push_back(l.b);
            adjacent[l.b].push_back(l.a);
        }
    Paths paths;
    // Sorted as a copy. The order matters because the search gives a node to whichever neighbour
    // reaches it first: if A sorts before B and both have a wire to C, C gets next hop A and 2
    // hops.
    std::vector<NodeId> first = adjacent[me];
    std::stable_sort(first.begin(), first.end(), [&](const NodeId& x, const NodeId& y) {
        auto nx = names.find(x), ny = names.find(y);
        if (ny == names.end()) return false;
        if (nx == names.end()) return true;
        return nx->second < ny->second;
    });
    std::vector<NodeId> queue;
    for (const NodeId& n : first) {
        paths[n] = Path{n, 1};
        queue.push_back(n);
    }
    for (std::size_t at = 0; at < queue.size(); ++at) {
        // Copied rather than referenced, because the push_back below may reallocate the queue.
        const NodeId u = queue[at];
        const Path here = paths.at(u);
        for (const NodeId& v : adjacent[u]) {
            // This node never gets a path to itself, and a node already reached keeps its earlier
            // path, which is no longer than the new one.
            if (v == me || paths.contains(v)) continue;
            paths[v] = Path{here.next_hop, here.hops + 1};
            queue.push_back(v);
        }
    }
    // Such a member cannot confirm the wire, so the search never reaches it. It still gets a
    // direct path of one hop, but since it is not queued, nothing is reached through it.
    for (const NodeId& k : own_wires) {
        if (k == me || records.contains(k) || paths.contains(k)) continue;
        paths[k] = Path{k, 1};
    }
    return paths;
}

// What one prefix evaluates to: who lets it out in order of preference, the usable ways and
// the routers passed over.
struct Evaluation {
    std::vector<Candidate> candidates;
    std::vector<Way> ways;
    std::vector<Passed> passed;
};

using Map = std::map<IpPrefix, Evaluation>;

// Collects the nodes that let the prefix out, sorts them by preference, then walks that order
// twice: once for the candidates whatever their reachability, once to split them into usable ways
// and routers passed over.
Evaluation evaluate(const std::vector<NodeTables>& tables, const NodeId& me, const Paths& paths,
                    const IpPrefix& p) {
    struct Cand {
        const Node* node;
        std::uint8_t specificity;
        bool by_set, is_me;
    };
    std::vector<Cand> cands;
    for (const NodeTables& t : tables) {
        const Entry* l = t.lets.lookup(p);
        if (!l) continue;
        const Entry* v = t.leaves.lookup(p);
        if (v && v->prefix.len() >= l->prefix.len()) continue;
        cands.push_back(Cand{t.node, l->prefix.len(), l->set != nullptr, t.node->id == me});
    }
    // The longer matching entry comes first, then this node ahead of others of equal length, then
    // the name. The stable sort leaves equal names in node order.
    std::stable_sort(cands.begin(), cands.end(), [](const Cand& a, const Cand& b) {
        if (a.specificity != b.specificity) return a.specificity > b.specificity;
        if (a.is_me != b.is_me) return a.is_me;
        return a.node->name < b.node->name;
    });
    Evaluation e;
    for (const Cand& c : cands) {
        // This node's own uplink ends the list, so less preferred nodes are neither recorded as
        // candidates nor, below, as passed over. With X at /16, this node at /8 and Y at /8, the
        // candidates are X and the uplink.
        if (c.is_me) {
            e.candidates.emplace_back(c.specificity, Via::uplink());
            break;
        }
        e.candidates.emplace_back(c.specificity, Via::router(c.node->id));
    }
    for (const Cand& c : cands) {
        if (c.is_me) {
            e.ways.push_back(Way::uplink());
            break;
        }
        // An entry that came from a set is usable over one hop at most; a direct one over any
        // distance. In the carrying pass other nodes' sets are not expanded, so SetBeyondWire
        // arises only when deciding.
        auto path = paths.find(c.node->id);
        if (path == paths.end()) e.passed.emplace_back(c.node->id, PassReason::NoPath);
        else if (c.by_set && path->second.hops > 1)
            e.passed.emplace_back(c.node->id, PassReason::SetBeyondWire);
        else e.ways.push_back(Way::router(c.node->id, path->second.next_hop, path->second.hops));
    }
    return e;
}

// Splits each destination's prefixes into rows of equal ways, then drops rows that a set's row
// already tells. Every listed prefix must be in the map, or at() throws.
std::vector<Row> rows_of(const std::vector<std::pair<Destination, std::vector<IpPrefix>>>& dests,
                         const Map& map) {
    std::vector<Row> rows;
    std::vector<std::vector<IpPrefix>> listed;  // per row
    std::vector<bool> single;
    for (const auto& [to, prefixes] : dests) {
        const std::size_t first = rows.size();
        for (const IpPrefix& p : prefixes) {
            const Evaluation& e = map.at(p);
            // The search starts at this destination's first row, so rows of different destinations
            // never merge here.
            std::size_t r = first;
            while (r < rows.size() && rows[r].ways != e.ways) ++r;
            if (r == rows.size()) {
                rows.push_back(Row{to, {}, e.ways, e.passed});
                listed.emplace_back();
            }
            listed[r].push_back(p);
        }
        // A destination without prefixes, such as a set that is not held, still gets one row, with
        // no ways.
        if (prefixes.empty()) {
            rows.push_back(Row{to, {}, {}, {}});
            listed.emplace_back();
        }
        // Records for each row whether its destination stayed in one piece; the drop rule below
        // depends on it.
        for (std::size_t r = first; r < rows.size(); ++r) single.push_back(rows.size() - first == 1);
    }
    for (std::size_t r = 0; r < rows.size(); ++r) rows[r].prefixes = std::move(listed[r]);
    auto lists_all = [](const Row& big, const Row& small) {
        for (const IpPrefix& p : small.prefixes)
            if (std::find(big.prefixes.begin(), big.prefixes.end(), p) == big.prefixes.end()) return false;
        return true;
    };
    std::vector<Row> kept;
    for (std::size_t i = 0; i < rows.size(); ++i) {
        bool drop = false;
        for (std::size_t j = 0; j < rows.size() && !drop; ++j) {
            if (!rows[j].to.is_set() || rows[j].ways != rows[i].ways || !lists_all(rows[j], rows[i]))
                continue;
            // A prefix row goes as soon as a set's row with the same ways lists it. A set's row
            // goes only if its own set is split and another set, kept in one row, covers it.
            // Unsplit set rows are therefore never dropped, and two rows cannot remove each other.
            if (rows[i].to.is_prefix()) drop = true;
            else if (!single[i] && single[j] && rows[j].to != rows[i].to) drop = true;
        }
        if (!drop) kept.push_back(rows[i]);
    }
    return kept;
}

// Groups prefixes by candidate order instead of exact entry lengths. The result is ordered by key,
// and the prefixes within a route by the map's order.
std::vector<Route> routes_of(const Map& map) {
    using Key = std::vector<std::pair<std::uint32_t, Via>>;
    std::map<Key, std::pair<Route, std::vector<IpPrefix>>> by_key;
    for (const auto& [p, e] : map) {
        Key key;
        for (std::size_t i = 0; i < e.candidates.size(); ++i) {
            // Ranks count the changes of length. Lengths 24, 16, 16 become 0, 1, 1, and so do 20,
            // 8, 8, so two prefixes with the same nodes in that order share a key.
            std::uint32_t rank = i == 0 ? 0 : key.back().first;
            if (i > 0 && e.candidates[i].first != e.candidates[i - 1].first) ++rank;
            key.emplace_back(rank, e.candidates[i].second);
        }
        auto [it, fresh] =
            by_key.try_emplace(key, Route{{}, e.candidates, e.ways, e.passed}, std::vector<IpPrefix>{});
        it->second.second.push_back(p);
    }
    std::vector<Route> out;
    for (auto& [k, r] : by_key) {
        r.first.prefixes = std::move(r.second);
        out.push_back(r.first);
    }
    return out;
}

}  // namespace

std::vector<PrefixVerdict> prefix_verdicts(std::span<const Node> nodes, const HeldSets& held,
                                           const IpPrefix& p) {
    std::vector<PrefixVerdict> out;
    for (const Node& n : nodes) {
        // A node that says nothing at all gets no verdict, whereas one that has entries but does
        // not let the prefix out is listed as neither.
        if (n.routes.empty() && n.sets.empty() && n.leaves_out.empty()) continue;
        const NodeTables t = tables_of(n, held, true);
        PrefixVerdict v{n.id, PrefixVerdict::Kind::neither, std::nullopt, std::nullopt};
        // The leaves table is consulted only after a let-out entry is found, so a node that merely
        // leaves the prefix out is also neither. On equal lengths leaving out decides, as in
        // evaluate.
        if (const Entry* l = t.lets.lookup(p)) {
            const Entry* left = t.leaves.lookup(p);
            const Entry* deciding = left && left->prefix.len() >= l->prefix.len() ? left : l;
            v.verdict = deciding == l ? PrefixVerdict::Kind::lets_out : PrefixVerdict::Kind::leaves_out;
            if (deciding->set) v.by_set = *deciding->set;
            v.entry = deciding->prefix;
        }
        out.push_back(v);
    }
    return out;
}

Computed compute_table(std::span<const Node> nodes, const std::map<std::string, SetHash>& chain_sets,
                       const HeldSets& held, const LinkRecords& records, const NodeId& me,
                       const std::set<NodeId>& own_wires) {
    Computed out;
    std::map<NodeId, std::string> names;
    // emplace keeps the first name if an id occurs twice.
    for (const Node& n : nodes) names.emplace(n.id, n.name);
    out.paths = paths_of(records, me, own_wires, names);

    std::set<std::string> set_names;
    std::set<IpPrefix> prefixes;
    for (const Node& n : nodes) {
        set_names.insert(n.sets.begin(), n.sets.end());
        prefixes.insert(n.routes.begin(), n.routes.end());
        for (const Destination& d : n.leaves_out) {
            if (d.is_set()) set_names.insert(d.set_name());
            else prefixes.insert(d.as_prefix());
        }
    }
    std::vector<std::pair<Destination, std::vector<IpPrefix>>> dests;
    // The order built here carries through to the rows: sets by name, then prefixes, with those of
    // length 0 last. A set that is not held stays as a destination with an empty list.
    for (const std::string& s : set_names) {
        auto h = held.find(s);
        dests.emplace_back(Destination::set(s),
                           h == held.end()
                               ? std::vector<IpPrefix>{}
                               : std::vector<IpPrefix>(h->second.prefixes.begin(), h->second.prefixes.end()));
    }
    for (const IpPrefix& p : prefixes)
        if (p.len() != 0) dests.emplace_back(Destination::prefix(p), std::vector<IpPrefix>{p});
    for (const IpPrefix& p : prefixes)
        if (p.len() == 0) dests.emplace_back(Destination::prefix(p), std::vector<IpPrefix>{p});

    auto run = [&](const std::vector<NodeTables>& tables, const auto& ds) {
        Map map;
        // A prefix may belong to several destinations; it is evaluated once and shared.
        for (const auto& [to, ps] : ds)
            for (const IpPrefix& p : ps)
                if (!map.contains(p)) map.emplace(p, evaluate(tables, me, out.paths, p));
        return map;
    };
    std::vector<NodeTables> deciding, carrying;
    const Node* self = nullptr;
    for (const Node& n : nodes) {
        deciding.push_back(tables_of(n, held, true));
        // For other nodes the carrying tables hold direct prefixes alone; sets are expanded just
        // for this node.
        carrying.push_back(tables_of(n, held, n.id == me));
        if (!self && n.id == me) self = &n;
    }
    const Map decided = run(deciding, dests);
    out.decide = rows_of(dests, decided);

    std::vector<std::pair<Destination, std::vector<IpPrefix>>> carry_dests;
    // Set destinations are carried only if this node lists the set itself. If this node is not in
    // the list, self stays null and just the prefix destinations remain.
    for (const auto& d : dests)
        if (d.first.is_prefix() ||
            (self && std::find(self->sets.begin(), self->sets.end(), d.first.set_name()) != self->sets.end()))
            carry_dests.push_back(d);
    const Map carried = run(carrying, carry_dests);
    out.carry = rows_of(carry_dests, carried);

    for (const std::string& s : set_names) {
        auto h = held.find(s);
        // A set that is not held keeps the default state. A held one counts as the chain's version
        // only when the hashes match; if the chain does not know the set, it is Other, with the
        // held hash.
        SetState st;
        if (h != held.end()) {
            auto c = chain_sets.find(s);
            if (c != chain_sets.end() && c->second == h->second.hash) st.kind = SetState::Kind::ChainsVersion;
            else st = SetState{SetState::Kind::Other, h->second.hash};
        }
        out.sets.emplace(s, st);
    }
    out.routes = routes_of(decided);
    out.carry_routes = routes_of(carried);
    return out;
}

}  // namespace qv::control::model
