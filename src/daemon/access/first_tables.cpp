/*
 * Prepares a starting router's kernel tables and returns the Kernel record that goes with them.
 * The VRF devices come up first in both modes. In written mode the sets' table follows, then one
 * default route sync per table and family, led by the uplink copies first_uplinks asks for. In
 * computed mode the function stops once the wanted copies are recorded.
 */
#include "daemon/access/first_tables.hpp"

#include <fmt/format.h>

#include "base/log.hpp"
#include "daemon/access/sets.hpp"
#include "daemon/access/sets_table.hpp"
#include "daemon/access/ways.hpp"

namespace qv::daemon::access {
namespace {

constexpr std::string_view kTarget = "quorvanetd::tun_gate";

bool writes_default(const Router& router, Family family) {
    for (const auto& r : router.routes) {
        if (r.to.is_prefix() && r.to.prefix().len() == 0 && r.to.prefix().family() == family) return true;
    }
    return false;
}

}  // namespace

std::set<Uplink> first_uplinks(const Router& router, const control::Definition& state, const NodeId& me) {
    if (router.computed_mode())
        return computing_uplink_routes(*router.computing, router.decide, router.carry);
    std::set<Uplink> out;
    const control::Node* self = node_by_id(state.nodes, me);
    if (!self) return out;
    for (const auto& [i, u] : router_uplink_routes(router)) {
        if (router_member_lets_out(router, *self, i)) out.insert(u);
    }
    return out;
}

Result<Kernel> router_first_tables(const Router& router, const control::Definition& state, const NodeId& me,
                                   std::uint32_t overlay_index, const KernelHost& host) {
    const std::vector<std::uint32_t> tables = router_tables_in_use(router);
    for (std::uint32_t t : tables) QV_TRY_VOID(host.vrf_up(t));

    Kernel kernel;
    if (!router.computed_mode()) {
        kernel.sets = router_sets_plan(router, state.nodes, me);
        QV_TRY_VOID(update_sets_table(router, kernel.sets, host));
    }
    const std::set<Uplink> wanted = first_uplinks(router, state, me);
    if (router.computed_mode()) {
        // The first installation settles these tables' defaults from its plan.
        kernel.uplinks = wanted;
        return kernel;
    }
    std::set<std::uint32_t> done;
    for (std::uint32_t t : tables) {
        // A table listed more than once is synced only the first time.
        if (!done.insert(t).second) continue;
        for (bool v4 : {true, false}) {
            std::optional<Uplink> key;
            for (const Uplink& u : wanted) {
                if (u.table == t && u.ipv4 == v4) key = u;
            }
            const std::uint32_t metric = key ? uplink_metric(*key) : 0;
            // Called for a family without a wanted copy too: has_value() is then false and the
            // metric 0, which tells the sync that this table is to have no uplink copy.
            QV_TRY(const bool stands,
                   host.default_route_sync(t, v4, key.has_value(), metric, {overlay_index}));
            if (!key) continue;
            // A sync can succeed and still answer that no copy stands; that is a warning, not an
            // error, and the remaining tables go on.
            if (stands) {
                kernel.uplinks.insert(*key);
            } else {
                log::warn(kTarget,
                          fmt::format("no {} default route in the main table: the uplink is no way here",
                                      v4 ? "IPv4" : "IPv6"),
                          {log::field("table", t)});
            }
        }
    }
    // Only written mode gets here, so the check reads the configured routes alone.
    for (Family f : {Family::v4, Family::v6}) {
        if (writes_default(router, f)) continue;
        log::info(kTarget,
                  fmt::format("no {} default route written: customers' packets for what no route holds are "
                              "answered \"unreachable\"",
                              f == Family::v4 ? "IPv4" : "IPv6"));
    }
    return kernel;
}

}  // namespace qv::daemon::access
