#include "control/links.hpp"

#include <algorithm>
#include <cstdint>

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

std::vector<Link> wire_list(const LinkRecords& records, const NodeId& me, const std::set<NodeId>& own_wires) {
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
    const Records all(records, me, own_wires);
    // Members with a record (this node's own wires are its record) by index, in id order.
    std::vector<NodeId> ids;
    ids.reserve(records.size() + 1);
    for (const auto& entry : records) ids.push_back(entry.first);
    ids.push_back(me);
    std::sort(ids.begin(), ids.end());
    ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
    constexpr std::uint32_t none = UINT32_MAX;
    auto index_of = [&](const NodeId& id) {
        auto it = std::lower_bound(ids.begin(), ids.end(), id);
        return it != ids.end() && *it == id ? static_cast<std::uint32_t>(it - ids.begin()) : none;
    };
    // Who each reports, by index and so in id order; a wire counts when both ends report it.
    std::vector<std::vector<std::uint32_t>> reported(ids.size());
    for (std::uint32_t i = 0; i < ids.size(); ++i)
        for (const NodeId& w : *all.of(ids[i]))
            if (const std::uint32_t j = index_of(w); j != none && j != i) reported[i].push_back(j);
    auto counts = [&](std::uint32_t i, std::uint32_t j) {
        return std::binary_search(reported[j].begin(), reported[j].end(), i);
    };

    // Breadth first from this node. Its neighbours are visited in name order, which decides the
    // next hop among equally short ways; everyone else's in id order.
    const std::uint32_t self = index_of(me);
    std::vector<Path> path(ids.size());  // hops 0: not reached
    std::vector<std::uint32_t> queue;
    queue.reserve(ids.size());
    {
        std::vector<std::uint32_t> first;
        for (std::uint32_t j : reported[self])
            if (counts(self, j)) first.push_back(j);
        auto name_of = [&](std::uint32_t k) -> const std::string* {
            auto n = names.find(ids[k]);
            return n == names.end() ? nullptr : &n->second;
        };
        std::stable_sort(first.begin(), first.end(), [&](std::uint32_t x, std::uint32_t y) {
            const std::string* nx = name_of(x);
            const std::string* ny = name_of(y);
            if (!ny) return false;
            if (!nx) return true;
            return *nx < *ny;
        });
        for (std::uint32_t j : first) {
            path[j] = Path{ids[j], 1};
            queue.push_back(j);
        }
    }
    for (std::size_t at = 0; at < queue.size(); ++at) {
        const std::uint32_t u = queue[at];
        for (std::uint32_t v : reported[u]) {
            if (v == self || path[v].hops != 0 || !counts(u, v)) continue;
            path[v] = Path{path[u].next_hop, path[u].hops + 1};
            queue.push_back(v);
        }
    }
    Paths paths;
    for (std::uint32_t k = 0; k < ids.size(); ++k)
        if (path[k].hops != 0) paths.emplace_hint(paths.end(), ids[k], path[k]);
    // A wired member without a record yet is one wire away, and leads nowhere further.
    for (const NodeId& k : own_wires) {
        if (k == me || records.contains(k) || paths.contains(k)) continue;
        paths[k] = Path{k, 1};
    }
    return paths;
}

}  // namespace qv::control
