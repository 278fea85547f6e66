#include "daemon/access/sets_table.hpp"

#include <algorithm>
#include <chrono>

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

}  // namespace

std::vector<netlink::PrefixGroup> sets_table_rows(const std::vector<Planned>& planned) {
    std::vector<netlink::PrefixGroup> rows;
    for (const Planned& p : planned) {
        auto prefixes = without_defaults(p.route.prefixes);
        if (prefixes.empty()) continue;
        netlink::PrefixGroup row{std::move(prefixes), netlink::Unreachable{}};
        const auto& candidates = p.route.candidates;
        if (candidates.empty()) row.target = netlink::Unreachable{};
        else if (candidates.front().second.is_uplink()) row.target = netlink::ByUplink{};
        else if (p.table) row.target = netlink::IntoVrf{*p.table};
        else if (p.uplink) row.target = netlink::ByUplink{};
        rows.push_back(std::move(row));
    }
    return rows;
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
