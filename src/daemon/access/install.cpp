/*
 * Puts a computed plan on a router and brings the kernel's tables to it. install_computing first
 * drops a plan equal to the current one, then tries to write only the differences from the plan
 * recorded in `installed`, and falls back to syncing both tables whole. `installed` and
 * `installed_uplinks` carry that knowledge from one call to the next, so they may be set only when
 * the tables really match. settle_default_routes is a separate step over the default routes, and
 * hands back the pairs to try again.
 */
#include "daemon/access/install.hpp"

#include <chrono>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "base/log.hpp"
#include "daemon/access/sets_table.hpp"
#include "daemon/access/ways.hpp"

namespace qv::daemon::access {

namespace {

constexpr std::string_view kTarget = "quorvanetd::tun_gate";

// Compares group by group, in order, so the same prefixes split into other groups count as
// different. The kinds of target are matched first, so below either both sides are IntoVrf or
// neither is.
bool rows_equal(const std::vector<netlink::PrefixGroup>& a, const std::vector<netlink::PrefixGroup>& b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (a[i].prefixes != b[i].prefixes || a[i].target.index() != b[i].target.index()) return false;
        const auto* x = std::get_if<netlink::IntoVrf>(&a[i].target);
        const auto* y = std::get_if<netlink::IntoVrf>(&b[i].target);
        if (x && y && x->vrf != y->vrf) return false;
    }
    return true;
}

// Whether two plans are the same. A changed plan nearly always differs in the length of some
// route's or row's list, which is found without reading the millions of prefixes they name.
bool plans_same(const Computing& a, const Computing& b) {
    auto lengths_differ = [](const std::vector<Planned>& x, const std::vector<Planned>& y) {
        if (x.size() != y.size()) return true;
        for (std::size_t i = 0; i < x.size(); ++i) {
            const control::Route &p = x[i].route, &q = y[i].route;
            // Only sizes and small fields are read here. Equal lengths prove nothing, and
            // `next_hop`, the names and the chain are left to the full comparison at the end.
            if (p.prefixes.size() != q.prefixes.size() || p.candidates.size() != q.candidates.size() ||
                p.ways.size() != q.ways.size() || x[i].table != y[i].table || x[i].uplink != y[i].uplink)
                return true;
        }
        return false;
    };
    if (lengths_differ(a.decide, b.decide) || lengths_differ(a.carry, b.carry) ||
        a.rows.size() != b.rows.size())
        return false;
    for (std::size_t i = 0; i < a.rows.size(); ++i)
        if (a.rows[i].prefixes.size() != b.rows[i].prefixes.size() ||
            a.rows[i].ways.size() != b.rows[i].ways.size())
            return false;
    return a == b;
}

// The prefix of length 0 on the all-zero address of the family, the key under which the written
// record is searched for default routes.
IpPrefix default_of(bool v6) {
    return v6 ? IpPrefix(IpAddr::v6({}), 0) : IpPrefix(IpAddr::v4(std::uint32_t{0}), 0);
}

void way_tables_up(const Router& router, const KernelHost& host) {
    // A device that fails is logged and the others are still tried; the failure does not reach the
    // caller.
    for (std::uint32_t table : router_tables_in_use(router))
        if (auto r = host.vrf_up(table); !r)
            log::warn(kTarget, fmt::format("a way's table: {}", r.error().joined()),
                      {log::field("table", table)});
}

void log_written(std::string_view what, std::uint32_t table, const netlink::TableSyncCounts& counts,
                 std::chrono::steady_clock::duration took) {
    log::info(kTarget, what,
              {log::field("table", table), log::field("routed", counts.routed),
               log::field("kept", counts.kept), log::field("removed", counts.removed),
               log::field("without_uplink", counts.without_uplink),
               log::field("took_ms", std::chrono::duration_cast<std::chrono::milliseconds>(took).count())});
}

// The whole sync of the sets' and carry's tables; whether both stand.
bool write_tables(const Router& router, const KernelHost& host) {
    way_tables_up(router, host);
    // A failure of the sets' table is remembered but does not keep carry's table from being
    // written. The false result then keeps the caller from recording the plan as installed.
    bool ok = true;
    if (auto r = update_sets_table(router, SetsPlan{}, host); !r) {
        log::warn(kTarget, fmt::format("the sets' table: {}", r.error().joined()));
        ok = false;
    }
    const std::uint32_t carry = router_carry_table(router);
    const auto start = std::chrono::steady_clock::now();
    // `computing` is dereferenced without a test: install_computing has turned away routers in
    // written mode before this is reached.
    auto counts = host.prefixes_sync(carry, sets_table_rows(router.computing->carry));
    if (!counts) {
        auto e = std::move(counts.error()).context(fmt::format("loading carry's table {}", carry));
        log::warn(kTarget, fmt::format("carry's table: {}", e.joined()));
        return false;
    }
    log_written("carry's table: only what differs changed", carry, *counts,
                std::chrono::steady_clock::now() - start);
    return ok;
}

// What differs between the rows the tables hold (`written`'s plan) and `router`'s.
struct Changes {
    std::vector<netlink::PrefixChange> decide, carry;
    bool tables_moved = false;  // the ways' tables in use are others
    bool none() const { return decide.empty() && carry.empty() && !tables_moved; }
};

Changes changes_between(const Router& written, const Router& router) {
    // Both routers must hold a plan. The tables in use are compared too, since a plan can move to
    // other way tables while its rows show no change.
    return {sets_table_changes(written.computing->decide, router.computing->decide),
            sets_table_changes(written.computing->carry, router.computing->carry),
            router_tables_in_use(written) != router_tables_in_use(router)};
}

// Only `changes`, without listing the tables; whether every one was taken.
bool write_changes(const Router& router, const Changes& changes, const KernelHost& host) {
    const auto start = std::chrono::steady_clock::now();
    // The ways' devices come up before the rows, which may point into their tables.
    way_tables_up(router, host);
    const std::uint32_t sets = router_sets_table(router);
    const std::pair<std::uint32_t, const std::vector<netlink::PrefixChange>*> tables[] = {
        {sets, &changes.decide}, {router_carry_table(router), &changes.carry}};
    for (const auto& [table, list] : tables) {
        // A table without changes is neither written nor logged; with only `tables_moved` set,
        // bringing up the devices is all that happens.
        if (list->empty()) continue;
        auto counts = host.prefixes_change(table, *list);
        if (!counts) {
            log::warn(kTarget, fmt::format("writing what changed in table {}: {}; syncing the tables whole",
                                           table, counts.error().joined()));
            // The sets' table may already have been changed when carry's fails, so after false the
            // tables match neither plan and need the whole sync.
            return false;
        }
        log_written(table == sets ? "the sets' table: only what differs changed"
                                  : "carry's table: only what differs changed",
                    table, *counts, std::chrono::steady_clock::now() - start);
    }
    return true;
}

}  // namespace

bool computing_rows_differ(const Computing& a, const Computing& b) {
    // The plans are turned into table rows before comparing, so a difference that does not reach
    // the rows does not count. `||` stops at the first pair that differs.
    return !rows_equal(sets_table_rows(a.decide), sets_table_rows(b.decide)) ||
           !rows_equal(sets_table_rows(a.carry), sets_table_rows(b.carry));
}

std::optional<Router> install_computing(const Router& current, std::shared_ptr<const Computing> plan,
                                        const KernelHost& host) {
    if (!current.computed_mode()) return std::nullopt;
    // No plan is treated as an empty one, so the code below can dereference it, and a router that
    // had routes is brought to none.
    if (!plan) plan = std::make_shared<const Computing>();
    if (plans_same(*plan, *current.computing)) return std::nullopt;
    Router next = router_with_computing(current, plan);
    // What the tables hold is known: write only what differs, while the uplink their rows were
    // routed by is the main table's still.
    if (current.installed && host.prefixes_change && host.main_defaults) {
        // The baseline is the installed plan, not the current one: after a plan that was taken on
        // without being written, the two differ, and only the installed one tells what the tables
        // hold.
        const Changes changes = changes_between(router_with_computing(current, current.installed), next);
        if (changes.none()) {
            next.installed = plan;
            return next;
        }
        auto uplinks = host.main_defaults();
        // The order of the tests matters: nothing is written until the defaults were read and
        // found equal to the recorded ones. If any part fails, control goes on to the whole sync.
        if (uplinks && *uplinks == current.installed_uplinks && write_changes(next, changes, host)) {
            next.installed = plan;
            return next;
        }
    }
    // Cleared before the whole sync, so that a failure leaves no record and the next installation
    // cannot write differences against tables in an unknown state.
    next.installed = nullptr;
    if (!computing_rows_differ(*current.computing, *plan) && !current.installed) return next;
    // Read before the write: if the main table's default changes meanwhile, the recorded value is
    // the older one, and the next call sees the difference and syncs whole.
    std::optional<netlink::MainDefaults> uplinks;
    if (host.main_defaults)
        if (auto read = host.main_defaults()) uplinks = *read;
    // write_tables stands first so that the tables are written even when the defaults could not be
    // read; in that case the plan is just not recorded as installed.
    if (write_tables(next, host) && uplinks) {
        next.installed = plan;
        next.installed_uplinks = *uplinks;
    }
    return next;
}

std::set<TableFamily> router_default_route_tables(const Router& router) {
    std::set<TableFamily> out;
    // Duplicates are harmless, as the set drops them: decide 100, carry 101 and tables in use 7
    // and 100 give six pairs, from (7, IPv4) to (101, IPv6).
    std::vector<std::uint32_t> tables{router.decide, router.carry};
    for (std::uint32_t t : router_tables_in_use(router)) tables.push_back(t);
    for (std::uint32_t t : tables) {
        out.insert({t, false});
        out.insert({t, true});
    }
    return out;
}

std::set<TableFamily> settle_default_routes(const Kernel& kernel, std::uint32_t overlay_index,
                                            const KernelHost& host, const std::set<TableFamily>& pending) {
    std::set<TableFamily> failed;
    for (const TableFamily& tf : pending) {
        const IpPrefix dflt = default_of(tf.v6);
        // Collects the interfaces whose default routes the sync must leave in place: the
        // overlay's, if the record sends this table's default there, and the VRF device of each
        // way the default points into.
        std::vector<std::uint32_t> own;
        if (kernel.into_interface.contains({tf.table, dflt})) own.push_back(overlay_index);
        for (const auto& [t, prefix, way] : kernel.into_vrf)
            if (t == tf.table && prefix == dflt)
                if (auto index = host.vrf_up(way)) own.push_back(*index);
        const Uplink* uplink = nullptr;
        for (const Uplink& u : kernel.uplinks)
            if (u.table == tf.table && u.ipv4 != tf.v6) {
                uplink = &u;
                break;
            }
        // Without an uplink copy in the record the metric is 0 and the flag before it false, so
        // the sync is asked for no copy.
        auto r = host.default_route_sync(tf.table, !tf.v6, uplink != nullptr,
                                         uplink ? uplink_metric(*uplink) : 0, own);
        if (!r) {
            log::warn(kTarget,
                      fmt::format("the default routes as the first plan holds them: {}", r.error().joined()),
                      {log::field("table", tf.table)});
            // One failure does not stop the loop; the pair is kept for the caller and the others
            // are still settled.
            failed.insert(tf);
        }
    }
    if (failed.empty())
        log::info(kTarget,
                  "the tables as the first computation holds them; what an earlier run left is gone");
    return failed;
}

}  // namespace qv::daemon::access
