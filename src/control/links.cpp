#include "control/links.hpp"

#include <algorithm>
#include <deque>

namespace qv::control {

namespace {

// The gossiped records with this node's own wires in place of any record of this node.
LinkRecords gathered(const LinkRecords& records, const NodeId& me, const std::set<NodeId>& own) {
    LinkRecords all = records;
    all[me] = own;
    return all;
}

bool reports(const LinkRecords& all, const NodeId& from, const NodeId& to) {
    auto it = all.find(from);
    return it != all.end() && it->second.contains(to);
}

}  // namespace

std::vector<Link> wire_list(const LinkRecords& records, const NodeId& me,
                            const std::set<NodeId>& own_wires) {
    const LinkRecords all = gathered(records, me, own_wires);
    std::set<Link> links;
    for (const auto& [m, wires] : all) {
        for (const NodeId& w : wires) {
            if (w == m) continue;
            const NodeId& a = std::min(m, w);
            const NodeId& b = std::max(m, w);
            links.insert(Link{a, b, reports(all, a, b) && reports(all, b, a)});
        }
    }
    return {links.begin(), links.end()};
}

Paths compute_paths(const LinkRecords& records, const NodeId& me, const std::set<NodeId>& own_wires,
                    const std::map<NodeId, std::string>& names) {
    std::map<NodeId, std::vector<NodeId>> neighbours;
    for (const Link& l : wire_list(records, me, own_wires)) {
        if (!l.counts) continue;
        neighbours[l.a].push_back(l.b);
        neighbours[l.b].push_back(l.a);
    }

    Paths paths;
    std::deque<NodeId> queue;
    if (auto it = neighbours.find(me); it != neighbours.end()) {
        std::vector<NodeId> first = it->second;
        auto name_of = [&](const NodeId& id) -> const std::string* {
            auto n = names.find(id);
            return n == names.end() ? nullptr : &n->second;
        };
        std::stable_sort(first.begin(), first.end(), [&](const NodeId& x, const NodeId& y) {
            const std::string* nx = name_of(x);
            const std::string* ny = name_of(y);
            if (!ny) return false;
            if (!nx) return true;
            return *nx < *ny;
        });
        for (const NodeId& n : first) {
            paths[n] = Path{n, 1};
            queue.push_back(n);
        }
    }
    while (!queue.empty()) {
        const NodeId u = queue.front();
        queue.pop_front();
        const Path at = paths.at(u);
        for (const NodeId& v : neighbours[u]) {
            if (v == me || paths.contains(v)) continue;
            paths[v] = Path{at.next_hop, at.hops + 1};
            queue.push_back(v);
        }
    }
    // A wired member without a record yet is one wire away, and leads nowhere further.
    for (const NodeId& k : own_wires) {
        if (k == me || records.contains(k) || paths.contains(k)) continue;
        paths[k] = Path{k, 1};
    }
    return paths;
}

}  // namespace qv::control
