/*
 * Moves the kernel from one `Kernel` record to another by set difference: what only the old record
 * holds is deleted, what only the plan holds is added. write_kernel_routes edits a copy of the old
 * record after each request that succeeds and returns it, so that result, and not the plan, is the
 * `written` of the next call. narrowed_plan gives the intermediate plan to write before the final
 * one. The kernel is reached only through KernelHost's callbacks; the ones built here open a fresh
 * socket per call, so steps share no connection.
 */
#include "daemon/access/kernel_writer.hpp"

#include <algorithm>
#include <iterator>
#include <set>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "base/log.hpp"
#include "daemon/access/sets_table.hpp"
#include "netlink/routes.hpp"

namespace qv::daemon::access {

namespace {

constexpr std::string_view kTarget = "quorvanetd::tun_gate";

// a minus b, in ascending order.
template <class T>
std::vector<T> minus(const std::set<T>& a, const std::set<T>& b) {
    std::vector<T> out;
    std::ranges::set_difference(a, b, std::back_inserter(out));
    return out;
}

// One request on a socket of its own, opened just before and closed just after it.
template <class F>
Status on_socket(const KernelHost& host, F&& f) {
    // If the socket cannot be opened, `f` is never called. Whatever value `f` returns on success
    // is dropped; callers learn only whether it worked.
    auto nl = host.open();
    if (!nl) return std::unexpected(nl.error());
    auto r = f(**nl);
    if (!r) return std::unexpected(r.error());
    return {};
}

// "what: the error", with the error as the field `message` too.
template <class... Fields>
void warn(std::string_view what, const Error& e, Fields&&... fields) {
    log::warn(kTarget, fmt::format("{}: {}", what, e.joined()),
              {log::field("message", e.joined()), std::forward<Fields>(fields)...});
}

template <class T>
std::set<T> both(const std::set<T>& a, const std::set<T>& b) {
    // The elements arrive in ascending order, so the hint at the end makes each insertion cheap.
    std::set<T> out;
    std::ranges::set_intersection(a, b, std::inserter(out, out.end()));
    return out;
}

}  // namespace

Kernel narrowed_plan(const Kernel& old, const Kernel& plan) {
    // Starting from the old record keeps its ways, reasons and unheld sets. Forwarding routes are
    // intersected while discard routes are united: with old routes {A, B} and planned {B, C} only
    // B stays, but old discards {A} and planned {C} give {A, C}. Written over `old`, this deletes
    // forwarding routes and adds discards, never the reverse.
    Kernel out = old;
    out.sets = plan.sets;
    out.into_interface = both(old.into_interface, plan.into_interface);
    out.into_vrf = both(old.into_vrf, plan.into_vrf);
    out.uplinks = both(old.uplinks, plan.uplinks);
    out.carry_unreachable.insert(plan.carry_unreachable.begin(), plan.carry_unreachable.end());
    return out;
}

KernelHost kernel_host_over(std::function<Result<std::unique_ptr<netlink::Transport>>()> open,
                            netlink::VrfUp vrf_up) {
    KernelHost h;
    h.open = open;
    h.vrf_up = vrf_up;
    // Each callback captures its own copy of `open`, so the KernelHost can be copied and outlive
    // this call's arguments.
    h.default_route_sync = [open](std::uint32_t table, bool v4, bool wanted, std::uint32_t metric,
                                  const std::vector<std::uint32_t>& keep) -> Result<bool> {
        auto nl = open();
        if (!nl) return std::unexpected(nl.error());
        return netlink::table_default_route_sync(**nl, table, v4, wanted, metric, keep);
    };
    h.prefixes_sync =
        [open, vrf_up](std::uint32_t table,
                       const std::vector<netlink::PrefixGroup>& rows) -> Result<netlink::TableSyncCounts> {
        auto nl = open();
        if (!nl) return std::unexpected(nl.error());
        return netlink::table_prefixes_sync(**nl, table, rows, vrf_up);
    };
    h.prefixes_change = [open, vrf_up](std::uint32_t table, const std::vector<netlink::PrefixChange>& changes)
        -> Result<netlink::TableSyncCounts> {
        auto nl = open();
        if (!nl) return std::unexpected(nl.error());
        return netlink::table_prefixes_change(**nl, table, changes, vrf_up);
    };
    h.main_defaults = [open]() -> Result<netlink::MainDefaults> {
        auto nl = open();
        if (!nl) return std::unexpected(nl.error());
        return netlink::main_default_routes(**nl);
    };
    return h;
}

KernelHost kernel_host_system() {
    return kernel_host_over([] { return netlink::open(); },
                            [](std::uint32_t n) { return netlink::vrf_device_up(n); });
}

std::uint32_t uplink_metric(const Uplink& u) {
    // Floating is tested before the family, so a floating IPv4 copy gets 2048 and not 0. The
    // kernel prefers the lowest metric among routes to the same prefix, which leaves this copy
    // behind those with a smaller one.
    if (u.floating) return 2048;
    return u.ipv4 ? 0 : 1024;
}

std::vector<std::uint32_t> own_route_interfaces(const KernelHost& host, std::uint32_t overlay_index,
                                                const Kernel& plan, std::uint32_t table) {
    // The overlay interface is there even when the plan routes into no VRF. Two prefixes sent into
    // the same way add its index twice.
    std::vector<std::uint32_t> out{overlay_index};
    for (const auto& [t, prefix, way] : plan.into_vrf) {
        if (t != table) continue;
        if (auto index = host.vrf_up(way)) out.push_back(*index);
    }
    return out;
}

Kernel write_kernel_routes(const Router& router, std::uint32_t overlay_index, const Kernel& written,
                           const Kernel& plan, const KernelHost& host) {
    // From here on `out` says what the kernel holds, element by element. With {A, B} written and
    // {B, C} planned, a failed deletion of A and a successful addition of C return {A, B, C}; the
    // next difference against the plan finds A again.
    Kernel out = written;
    // These three describe the plan and have no kernel request of their own, so they are taken
    // over even if a route below fails.
    out.ways = plan.ways;
    out.why = plan.why;
    out.unheld = plan.unheld;

    // The new discard routes stand before anything moves.
    const std::uint32_t carry = router_carry_table(router);
    for (const IpPrefix& p : minus(plan.carry_unreachable, written.carry_unreachable)) {
        auto r = on_socket(host, [&](netlink::Transport& t) {
            return netlink::route_unreachable_in_table(t, carry, p);
        });
        if (r) out.carry_unreachable.insert(p);
        else warn("carry's discard route", r.error(), log::field("prefix", p));
    }

    // In computed mode the installation writes the sets' table from its plan.
    if (plan.sets != written.sets && !router.computed_mode()) {
        if (auto r = update_sets_table(router, plan.sets, host); r) out.sets = plan.sets;
        else warn("the sets' table", r.error());
    }

    // Removal comes before addition because the request names only the table and family, not
    // whether the copy floats. An uplink of table 100 that turns floating is one element gone and
    // another come; in the other order the removal would be aimed at the new copy as well.
    for (const Uplink& u : minus(written.uplinks, plan.uplinks)) {
        const auto own = own_route_interfaces(host, overlay_index, plan, u.table);
        if (auto r = host.default_route_sync(u.table, u.ipv4, false, 0, own); r) out.uplinks.erase(u);
        else warn("the uplink's route", r.error(), log::field("table", u.table));
    }
    for (const Uplink& u : minus(plan.uplinks, written.uplinks)) {
        // The new plan decides which interfaces' routes are passed as the router's own, although
        // its routes into other tables are added further down.
        const auto own = own_route_interfaces(host, overlay_index, plan, u.table);
        auto r = host.default_route_sync(u.table, u.ipv4, true, uplink_metric(u), own);
        // Three outcomes: an error, success with false when no copy was made, and success with
        // true. Only the last one is recorded.
        if (!r) {
            warn("the uplink's route", r.error(), log::field("table", u.table));
        } else if (!*r) {
            // Nothing to copy yet (the uplink may come later, by DHCP): not recorded, so that the
            // next write copies it once the main table has it.
            log::warn(kTarget,
                      fmt::format("no {} default route in the main table: the uplink is no way here",
                                  u.ipv4 ? "IPv4" : "IPv6"),
                      {log::field("table", u.table)});
        } else {
            out.uplinks.insert(u);
        }
    }

    for (const auto& e : minus(written.into_vrf, plan.into_vrf)) {
        const auto& [table, p, way] = e;
        // Getting the device and sending the deletion can each fail. The lambda folds both into
        // one Status, so either failure leaves the tuple in the record.
        Status r = [&]() -> Status {
            auto device = host.vrf_up(way);
            if (!device) return std::unexpected(device.error());
            return on_socket(host, [&](netlink::Transport& t) {
                return netlink::route_delete_from_table(t, table, p, *device, std::nullopt);
            });
        }();
        if (r) out.into_vrf.erase(e);
        else
            warn("the route into a way's table", r.error(), log::field("table", table),
                 log::field("prefix", p), log::field("way", way));
    }
    for (const auto& e : minus(written.into_interface, plan.into_interface)) {
        auto r = on_socket(host, [&](netlink::Transport& t) {
            return netlink::route_delete_from_table(t, e.first, e.second, overlay_index, std::nullopt);
        });
        if (r) out.into_interface.erase(e);
        else
            warn("the tracked route", r.error(), log::field("table", e.first),
                 log::field("prefix", e.second));
    }
    // Additions start after the deletions of both kinds, since a prefix can change kind: (100, P,
    // 102) in `into_vrf` may become (100, P) in `into_interface`. The route through the VRF device
    // is then gone before the one on the overlay is added.
    for (const auto& e : minus(plan.into_interface, written.into_interface)) {
        auto r = on_socket(host, [&](netlink::Transport& t) {
            return netlink::route_in_table(t, e.first, e.second, overlay_index, std::nullopt, std::nullopt,
                                           std::nullopt);
        });
        if (r) out.into_interface.insert(e);
        else
            warn("the tracked route", r.error(), log::field("table", e.first),
                 log::field("prefix", e.second));
    }
    // `way` is a table number, while a route needs an interface index, hence vrf_up. A prefix
    // moving from way 102 to 103 is two different tuples, the old one deleted above and the new
    // one added here.
    for (const auto& e : minus(plan.into_vrf, written.into_vrf)) {
        const auto& [table, p, way] = e;
        Status r = [&]() -> Status {
            auto device = host.vrf_up(way);
            if (!device) return std::unexpected(device.error());
            return on_socket(host, [&](netlink::Transport& t) {
                return netlink::route_in_table(t, table, p, *device, std::nullopt, std::nullopt,
                                               std::nullopt);
            });
        }();
        if (r) out.into_vrf.insert(e);
        else
            warn("the route into a way's table", r.error(), log::field("table", table),
                 log::field("prefix", p), log::field("way", way));
    }

    // A discard route has no device to name, so the deletion gives its metric instead. Running
    // last, it leaves the prefix covered while the routes above change.
    for (const IpPrefix& p : minus(written.carry_unreachable, plan.carry_unreachable)) {
        auto r = on_socket(host, [&](netlink::Transport& t) {
            return netlink::route_delete_from_table(t, carry, p, std::nullopt, netlink::kUnreachableMetric);
        });
        if (r) out.carry_unreachable.erase(p);
        else warn("carry's discard route", r.error(), log::field("prefix", p));
    }
    return out;
}

}  // namespace qv::daemon::access
