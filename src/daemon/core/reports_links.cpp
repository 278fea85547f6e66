/*
 * Both reports first let the membership drop aged records, then build their result under its state
 * lock, from the held records, this node's own wires and the names in the chain's definition. The
 * full report merges the records into a list of links, marks which count, and walks the counting
 * ones breadth first from this node to find hop counts and next hops. The summary only names the
 * wires and measures the records. Reordering by name happens last, since the maps are keyed by
 * node id.
 */
#include "daemon/core/reports_links.hpp"

#include <algorithm>
#include <deque>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "base/hex.hpp"
#include "control/links.hpp"
#include "ipc/display.hpp"
#include "ipc/reports.hpp"

namespace qv::daemon::core {
namespace {}  // namespace

ipc::LinksInfo links_info_build(const LinksInputs& in) {
    // The names are pointers into the definition, so this map is valid only while the inputs are.
    std::map<p2p::NodeId, const std::string*> names;
    for (const auto& n : in.definition.nodes) names.emplace(n.id, &n.name);  // the first of an id
    auto name_of = [&](const p2p::NodeId& id) {
        auto it = names.find(id);
        return it != names.end() ? *it->second : short_id(id);
    };
    auto names_of = [&](const std::set<p2p::NodeId>& ids) {
        std::vector<std::string> out;
        out.reserve(ids.size());
        for (const auto& id : ids) out.push_back(name_of(id));
        // The set is ordered by id, so the names need a sort of their own.
        std::sort(out.begin(), out.end());
        return out;
    };

    ipc::LinksInfo info;
    info.network = to_hex(in.network);

    for (const auto& [id, record] : in.records)
        info.records.push_back(ipc::LinkRecordInfo{.name = name_of(id),
                                                   .endpoint_id = to_hex(id),
                                                   .wires = names_of(record.wires),
                                                   .age_ms = ipc::millis_between(record.arrived, in.now),
                                                   .this_node = false});
    info.records.push_back(ipc::LinkRecordInfo{.name = name_of(in.me),
                                               .endpoint_id = to_hex(in.me),
                                               .wires = names_of(in.own_wires),
                                               .age_ms = 0,
                                               .this_node = true});
    // Stable, so entries with equal names stay in the order they were added, with this node's own
    // last among them.
    std::stable_sort(info.records.begin(), info.records.end(),
                     [](const auto& a, const auto& b) { return a.name < b.name; });

    // Claims: every router's record, with this node's wires in place of any record of its own.
    control::LinkRecords claims;
    for (const auto& [id, record] : in.records) claims.emplace(id, record.wires);
    const auto triples = control::wire_list(claims, in.me, in.own_wires);  // by (lo, hi), once each
    for (const auto& t : triples) {
        std::string a = name_of(t.a), b = name_of(t.b);
        // The ends are ordered by id, not by name. Swapping puts the smaller name first, which the
        // sort by (a, b) below relies on.
        if (b < a) std::swap(a, b);
        info.links.push_back(ipc::LinkInfo{.a = std::move(a), .b = std::move(b), .counts = t.counts});
    }
    std::stable_sort(info.links.begin(), info.links.end(),
                     [](const auto& x, const auto& y) { return std::tie(x.a, x.b) < std::tie(y.a, y.b); });

    // Breadth first over the counting links. This node's neighbours are taken in name order, so
    // that among equally short ways the first hop whose name sorts first wins; everyone else's
    // in the order the links came.
    std::map<p2p::NodeId, std::vector<p2p::NodeId>> adjacent;
    for (const auto& t : triples) {
        // A link that does not count is still listed above but carries no path.
        if (!t.counts) continue;
        adjacent[t.a].push_back(t.b);
        adjacent[t.b].push_back(t.a);
    }
    struct Way {
        p2p::NodeId next_hop;
        std::uint32_t hops;
    };
    std::map<p2p::NodeId, Way> ways;
    // Without a counting link of its own this node reaches no one, and the paths stay empty.
    if (auto mine = adjacent.find(in.me); mine != adjacent.end()) {
        std::vector<std::pair<std::string, p2p::NodeId>> first;
        for (const auto& n : mine->second) first.emplace_back(name_of(n), n);
        std::stable_sort(first.begin(), first.end(),
                         [](const auto& x, const auto& y) { return x.first < y.first; });
        std::deque<p2p::NodeId> queue;
        for (const auto& [name, n] : first) {
            // Direct neighbours are their own next hop, and all are entered before the walk, so
            // none gets a longer way through another.
            ways.emplace(n, Way{n, 1});
            queue.push_back(n);
        }
        while (!queue.empty()) {
            const p2p::NodeId u = queue.front();
            queue.pop_front();
            const Way w = ways.at(u);
            for (const auto& v : adjacent[u]) {
                // The queue is first in, first out, so the first way to reach a router is a
                // shortest one and is not replaced. If this node links to ant and bee, and both
                // link to cow, ant is taken first and cow is 2 hops away through ant.
                if (v == in.me || ways.contains(v)) continue;
                ways.emplace(v, Way{w.next_hop, w.hops + 1});
                queue.push_back(v);
            }
        }
    }
    // Routers the walk did not reach have no entry here, and so no path in the report.
    for (const auto& [id, w] : ways)
        info.paths.push_back(
            ipc::HopsInfo{.name = name_of(id), .next_hop = name_of(w.next_hop), .hops = w.hops});
    std::stable_sort(info.paths.begin(), info.paths.end(),
                     [](const auto& a, const auto& b) { return a.name < b.name; });
    return info;
}

Result<ipc::Reply> links_request_reply(const Result<std::shared_ptr<Membership>>& membership) {
    if (!membership) return std::unexpected(membership.error());
    const auto& m = *membership;
    const auto store = m->links();
    if (!store) return std::unexpected(Error(std::string(kForwardsForNoOne)));
    // Must come before the state is read, or records past their age would still be reported.
    m->links_current();
    const auto own_wires = store->wires.get().value;
    // LinksInputs holds references into the state, so the whole report is built inside this call
    // and only the finished value leaves it.
    return m->with_state([&](const MembershipState& s) -> Result<ipc::Reply> {
        return links_info_build(LinksInputs{.network = m->network(),
                                            .me = m->me(),
                                            .own_wires = own_wires,
                                            .records = s.links.records,
                                            .definition = s.chain.state(),
                                            .now = m->now()});
    });
}

std::optional<ipc::LinksSummary> links_summary_build(Membership& m) {
    const auto store = m.links();
    if (!store) return std::nullopt;
    m.links_current();
    const auto wires = store->wires.get().value;
    const auto now = m.now();
    return m.with_state([&](const MembershipState& s) {
        ipc::LinksSummary out;
        const auto& nodes = s.chain.state().nodes;
        for (const auto& id : wires) {
            auto n =
                std::find_if(nodes.begin(), nodes.end(), [&](const control::Node& x) { return x.id == id; });
            // A wire to a node the definition lacks is still shown, by its short id.
            out.wires.push_back(n != nodes.end() ? n->name : short_id(id));
        }
        std::sort(out.wires.begin(), out.wires.end());
        out.records = s.links.records.size();
        for (const auto& [id, record] : s.links.records) {
            const auto age = ipc::millis_between(record.arrived, now);
            // The first record sets the value, even at age 0, and with no records it stays absent.
            // Ages of 400, 1500 and 900 ms give 1500.
            out.oldest_ms = std::max(out.oldest_ms.value_or(0), age);
        }
        return out;
    });
}

}  // namespace qv::daemon::core
