#include "control/links.hpp"

#include <algorithm>
#include <deque>

namespace qv::control {

namespace {

// The gossiped records with this node's own wires in place of any record of this node, read
// in place: a copy of every record would cost more than the rest of the work.
class Records {
public:
    Records(const LinkRecords& records, const NodeId& me, const std::set<NodeId>& own)
        : records_(records), me_(me), own_(own) {}

    // The wires `from` reports, or none.
    const std::set<NodeId>* of(const NodeId& from) const {
        if (from == me_) return &own_;
        auto it = records_.find(from);
        return it != records_.end() ? &it->second : nullptr;
    }
    bool reports(const NodeId& from, const NodeId& to) const {
        const std::set<NodeId>* wires = of(from);
        return wires && wires->contains(to);
    }
    // Calls f(member, its wires) for every member with a record, this node included.
    template <class F>
    void each(F&& f) const {
        for (const auto& [m, wires] : records_)
            if (m != me_) f(m, wires);
        f(me_, own_);
    }

private:
    const LinkRecords& records_;
    const NodeId& me_;
    const std::set<NodeId>& own_;
};

}  // namespace

std::vector<Link> wire_list(const LinkRecords& records, const NodeId& me,
                            const std::set<NodeId>& own_wires) {
    const Records all(records, me, own_wires);
    std::vector<Link> links;
    all.each([&](const NodeId& m, const std::set<NodeId>& wires) {
        for (const NodeId& w : wires) {
            if (w == m) continue;
            const NodeId& a = std::min(m, w);
            const NodeId& b = std::max(m, w);
            links.push_back(Link{a, b, all.reports(a, b) && all.reports(b, a)});
        }
    });
    std::sort(links.begin(), links.end());
    links.erase(std::unique(links.begin(), links.end()), links.end());
    return links;
}

Paths compute_paths(const LinkRecords& records, const NodeId& me, const std::set<NodeId>& own_wires,
                    const std::map<NodeId, std::string>& names) {
    // A wire counts when both ends report it. Each member's neighbours come in id order, as
    // its record lists them.
    const Records all(records, me, own_wires);
    std::map<NodeId, std::vector<NodeId>> neighbours;
    all.each([&](const NodeId& m, const std::set<NodeId>& wires) {
        for (const NodeId& w : wires)
            if (w != m && all.reports(w, m)) neighbours[m].push_back(w);
    });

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
