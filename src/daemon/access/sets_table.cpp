#include "daemon/access/sets_table.hpp"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <map>
#include <optional>
#include <tuple>
#include <unordered_map>

#include <fmt/format.h>

#include "base/log.hpp"
#include "control/prefix_set.hpp"

namespace qv::daemon::access {

namespace {

constexpr std::string_view kTarget = "quorvanetd::tun_gate";

std::vector<IpPrefix> without_defaults(const control::PrefixList& prefixes) {
    std::vector<IpPrefix> out;
    for (const IpPrefix& p : prefixes)
        if (p.len() > 0) out.push_back(p);
    return out;
}

netlink::PrefixTarget planned_target(const Planned& p) {
    const auto& candidates = p.route.candidates;
    if (candidates.empty()) return netlink::Unreachable{};
    if (candidates.front().second.is_uplink()) return netlink::ByUplink{};
    if (p.table) return netlink::IntoVrf{*p.table};
    if (p.uplink) return netlink::ByUplink{};
    return netlink::Unreachable{};
}

bool has_row(const Planned& p) {
    return std::ranges::any_of(p.route.prefixes, [](const IpPrefix& x) { return x.len() > 0; });
}

std::uint64_t prefix_hash(const IpPrefix& p) {
    const auto& b = p.addr().v6_bytes();
    std::uint64_t w0 = 0, w1 = 0;
    std::memcpy(&w0, b.data(), 8);
    std::memcpy(&w1, b.data() + 8, 8);
    const std::uint64_t h = (w0 * 0x9e3779b97f4a7c15ull) ^ (w1 * 0xc2b2ae3d27d4eb4full) ^
                            ((p.len() + (p.addr().is_v6() ? 256u : 0u)) * 0x165667b19e3779f9ull);
    return h ^ (h >> 29);
}

// A bit of a 64 Kbit filter that a prefix and its masked form share: from its family, its
// length and its first 16 bits under its mask.
std::size_t coarse_bit(const IpPrefix& p) {
    const std::uint8_t* b = p.addr().data();
    std::uint32_t top = std::uint32_t{b[0]} << 8 | b[1];
    if (p.len() < 16) top &= ~(0xffffu >> p.len()) & 0xffffu;
    const std::uint32_t key = top | std::uint32_t{p.len()} << 16 | (p.addr().is_v6() ? 1u << 24 : 0u);
    return (key * 0x9e3779b1u) >> 16;
}

struct PrefixHasher {
    std::size_t operator()(const IpPrefix& p) const { return prefix_hash(p); }
};

// Rows whose target, length and first prefix agree are the candidates for being the same row.
using RowKey = std::tuple<std::size_t, std::uint32_t, std::size_t, IpPrefix>;

RowKey row_key(const Planned& p) {
    const netlink::PrefixTarget t = planned_target(p);
    const auto* vrf = std::get_if<netlink::IntoVrf>(&t);
    return {t.index(), vrf ? vrf->vrf : 0, p.route.prefixes.size(), p.route.prefixes.front()};
}

}  // namespace

std::vector<netlink::PrefixGroup> sets_table_rows(const std::vector<Planned>& planned) {
    std::vector<netlink::PrefixGroup> rows;
    for (const Planned& p : planned) {
        auto prefixes = without_defaults(p.route.prefixes);
        if (prefixes.empty()) continue;
        rows.push_back({std::move(prefixes), planned_target(p)});
    }
    return rows;
}

std::vector<netlink::PrefixChange> sets_table_changes(const std::vector<Planned>& written,
                                                      const std::vector<Planned>& planned) {
    // Pair the rows alike in both lists, keeping their order: a prefix that only such rows name
    // ends on the same target in both, so only the others' prefixes need looking at.
    std::map<RowKey, std::vector<std::size_t>> by_key;
    for (std::size_t i = 0; i < written.size(); ++i)
        if (has_row(written[i])) by_key[row_key(written[i])].push_back(i);
    std::vector<bool> old_paired(written.size()), new_paired(planned.size());
    std::vector<std::size_t> partner(planned.size());  // a paired new row's old one
    std::optional<std::size_t> last;
    for (std::size_t j = 0; j < planned.size(); ++j) {
        if (!has_row(planned[j])) continue;
        auto at = by_key.find(row_key(planned[j]));
        if (at == by_key.end()) continue;
        auto& candidates = at->second;
        // The first one after the last pair; those before it can never pair again.
        auto first = std::ranges::find_if(candidates, [&](std::size_t i) { return !last || i > *last; });
        candidates.erase(candidates.begin(), first);
        if (candidates.empty()) continue;
        const std::size_t i = candidates.front();
        if (written[i].route.prefixes != planned[j].route.prefixes) continue;
        old_paired[i] = new_paired[j] = true;
        partner[j] = i;
        last = i;
        candidates.erase(candidates.begin());
    }

    // The prefixes of the unpaired rows, with their last target in each list.
    struct Ends {
        std::optional<netlink::PrefixTarget> was, now;
    };
    std::unordered_map<IpPrefix, Ends, PrefixHasher> touched;
    for (int side = 0; side < 2; ++side) {
        const auto& list = side == 0 ? written : planned;
        const auto& paired = side == 0 ? old_paired : new_paired;
        for (std::size_t i = 0; i < list.size(); ++i) {
            if (paired[i]) continue;
            for (const IpPrefix& p : list[i].route.prefixes)
                if (p.len() > 0) touched[p.masked()];
        }
    }
    if (touched.empty()) return {};
    // A paired row may name a touched prefix too, and then the last row that names it decides.
    // A filter on what a prefix shares with its masked form passes over nearly all of a paired
    // row's prefixes without masking or a lookup, and a pair's rows name the same prefixes with
    // the same target: what the older one names is what its partner names.
    std::vector<bool> maybe(std::size_t{1} << 16);
    for (const auto& [p, ends] : touched) maybe[coarse_bit(p)] = true;
    std::vector<std::vector<Ends*>> hits(written.size());
    for (std::size_t i = 0; i < written.size(); ++i) {
        if (!has_row(written[i])) continue;
        const netlink::PrefixTarget target = planned_target(written[i]);
        for (const IpPrefix& p : written[i].route.prefixes) {
            if (p.len() == 0 || (old_paired[i] && !maybe[coarse_bit(p)])) continue;
            auto at = touched.find(p.masked());
            if (at == touched.end()) continue;
            at->second.was = target;
            if (old_paired[i]) hits[i].push_back(&at->second);
        }
    }
    for (std::size_t j = 0; j < planned.size(); ++j) {
        if (!has_row(planned[j])) continue;
        const netlink::PrefixTarget target = planned_target(planned[j]);
        if (new_paired[j]) {
            for (Ends* ends : hits[partner[j]]) ends->now = target;
            continue;
        }
        for (const IpPrefix& p : planned[j].route.prefixes) {
            if (p.len() == 0) continue;
            if (auto at = touched.find(p.masked()); at != touched.end()) at->second.now = target;
        }
    }
    std::vector<netlink::PrefixChange> out;
    for (const auto& [p, ends] : touched)
        if (ends.was != ends.now) out.push_back({p, ends.was, ends.now});
    std::ranges::sort(out, {}, &netlink::PrefixChange::prefix);
    return out;
}

std::vector<netlink::PrefixGroup> sets_table_router_rows(const Router& router, const SetsPlan& sets) {
    if (router.computed_mode()) return sets_table_rows(router.computing->decide);
    std::vector<netlink::PrefixGroup> rows;
    if (!sets.left_out.empty()) rows.push_back({sets.left_out, netlink::Unreachable{}});
    for (std::size_t i = 0; i < router.routes.size(); ++i) {
        if (!route_is_specific(router.routes[i])) continue;
        const auto& destinations = router.destinations.at(i);
        if (auto way = router_way_table(router, i)) {
            rows.push_back(
                {std::vector<IpPrefix>(destinations.begin(), destinations.end()), netlink::IntoVrf{*way}});
        } else if (sets.withheld.contains(i)) {
            rows.push_back(
                {std::vector<IpPrefix>(destinations.begin(), destinations.end()), netlink::Unreachable{}});
        } else {
            std::vector<IpPrefix> out;
            for (const IpPrefix& p : destinations)
                if (!std::ranges::binary_search(sets.left_out, p)) out.push_back(p);
            rows.push_back({std::move(out), netlink::ByUplink{}});
        }
    }
    return rows;
}

Status update_sets_table(const Router& router, const SetsPlan& sets, const KernelHost& host) {
    const auto start = std::chrono::steady_clock::now();
    const std::uint32_t table = router_sets_table(router);
    auto counts = host.prefixes_sync(table, sets_table_router_rows(router, sets));
    if (!counts)
        return std::unexpected(
            std::move(counts.error()).context(fmt::format("loading the sets' table {}", table)));
    for (const Set& s : router.sets)
        log::info(kTarget, "a set the routes name",
                  {log::field("set", s.name), log::field("prefixes", s.prefixes.size()),
                   log::field("hash", control::hash_to_hex(s.hash))});
    const auto took = std::chrono::steady_clock::now() - start;
    log::info(kTarget, "the sets' table: only what differs changed",
              {log::field("table", table), log::field("routed", counts->routed),
               log::field("kept", counts->kept), log::field("removed", counts->removed),
               log::field("without_uplink", counts->without_uplink),
               log::field("took_ms", std::chrono::duration_cast<std::chrono::milliseconds>(took).count())});
    return {};
}

}  // namespace qv::daemon::access
