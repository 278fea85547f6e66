/*
 * Brings the routes of one routing table to a wanted state by working out a target per prefix,
 * comparing it with the target in place and sending the kernel only the differences. The full sync
 * learns what is in place by listing the table, while the change path takes the caller's word for
 * it and lists nothing. Both resolve uplink targets through the main table's defaults and end in
 * the same write and delete requests. The default route has its own path, which compares metrics
 * too. An error returns at once and nothing already written is rolled back.
 */
#include "netlink/sync.hpp"

#include <linux/rtnetlink.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstring>
#include <optional>
#include <unordered_map>

#include <fmt/format.h>

#include "netlink/routes.hpp"

namespace qv::netlink {

namespace {

struct PrefixHash {
    std::size_t operator()(const IpPrefix& p) const {
        std::size_t h = std::hash<std::uint8_t>{}(p.len()) ^ (p.addr().is_v6() ? 0x9e3779b97f4a7c15ull : 0);
        const auto& b = p.addr().v6_bytes();
        for (std::size_t i = 0; i < b.size(); i += 8) {
            std::uint64_t w;
            // Copied rather than cast, as the byte array need not be aligned for a 64-bit read.
            // The array's size must be a multiple of 8, or the last copy would run past its end.
            std::memcpy(&w, b.data() + i, 8);
            h = (h ^ std::hash<std::uint64_t>{}(w)) * 0x100000001b3ull;
        }
        return h;
    }
};

// The comparable form of a route: two equal targets mean nothing is sent. Metric and protocol are
// not part of it, so a listed route that differs only in those counts as in place. The writes
// dereference output unchecked, so a wanted target that is not unreachable must carry one.
struct Target {
    bool unreachable = false;
    std::optional<std::uint32_t> output;
    std::optional<IpAddr> gateway;
    friend bool operator==(const Target&, const Target&) = default;
};

bool kernel_made(const TableRoute& r) {
    return r.protocol == RTPROT_KERNEL || r.type == RTN_LOCAL || r.type == RTN_BROADCAST ||
           r.type == RTN_MULTICAST;
}

IpPrefix default_prefix(bool v4) {
    return v4 ? IpPrefix(IpAddr::v4(std::uint32_t{0}), 0) : IpPrefix(IpAddr::v6({}), 0);
}

// An unreachable route as the synchronisation writes it: without a metric, so that it replaces
// in place what the table routes for the prefix.
Status unreachable_without_metric(Transport& t, std::uint32_t table, const IpPrefix& prefix) {
    rtmsg rtm{};
    rtm.rtm_family = prefix.addr().is_v6() ? AF_INET6 : AF_INET;
    rtm.rtm_dst_len = prefix.len();
    rtm.rtm_protocol = RTPROT_STATIC;
    rtm.rtm_type = RTN_UNREACHABLE;
    rtm.rtm_scope = RT_SCOPE_UNIVERSE;
    auto m = Message::with(RTM_NEWROUTE, kReplaceOrCreate, rtm);
    // A default route is expressed by a destination length of 0, so it carries no address
    // attribute.
    if (prefix.len() != 0) m.put(RTA_DST, prefix.addr().data(), prefix.addr().size());
    // The table field of rtmsg is only 8 bits wide; the attribute holds 32, so a table such as
    // 1000 fits.
    m.put_u32(RTA_TABLE, table);
    return with_context(request(t, m), fmt::format("an unreachable route for {} in table {}", prefix, table));
}

// The socket lives only for this one call, so what f returns must not refer to the Transport. It
// must be a Result, as a failed open is returned through the same type.
template <class F>
auto on_own_socket(F&& f) -> decltype(f(std::declval<Transport&>())) {
    auto nl = open();
    if (!nl) return std::unexpected(nl.error());
    return f(**nl);
}

}  // namespace

Result<TableSyncCounts> table_prefixes_sync(Transport& t, std::uint32_t table,
                                            const std::vector<PrefixGroup>& groups) {
    return table_prefixes_sync(t, table, groups, [](std::uint32_t n) { return vrf_device_up(n); });
}

Result<TableSyncCounts> table_prefixes_sync(Transport& t, std::uint32_t table,
                                            const std::vector<PrefixGroup>& groups, const VrfUp& vrf_up) {
    auto listed = table_routes_list(t, table);
    if (!listed) return std::unexpected(listed.error());
    std::unordered_map<IpPrefix, Target, PrefixHash> current;
    current.reserve(listed->size());
    for (const TableRoute& r : *listed) {
        // Kept out of the map so that the last loop cannot delete it. A wanted prefix that only
        // such a route covers is therefore written as if it were absent.
        if (kernel_made(r)) continue;
        current[r.destination] =
            r.type == RTN_UNREACHABLE ? Target{true, {}, {}} : Target{false, r.output, r.gateway};
    }

    TableSyncCounts counts;
    std::unordered_map<IpPrefix, Target, PrefixHash> wanted;
    std::size_t named = 0;
    for (const PrefixGroup& g : groups) named += g.prefixes.size();
    wanted.reserve(named);
    std::optional<MainDefaults> defaults;  // read once, where a group goes by the uplink
    // The whole plan is made before the first write, so a failed device lookup or a failed read of
    // the main table returns with this table unchanged.
    for (const PrefixGroup& g : groups) {
        if (const auto* vrf = std::get_if<IntoVrf>(&g.target)) {
            auto index = vrf_up(vrf->vrf);
            if (!index) return std::unexpected(index.error());
            for (const IpPrefix& p : g.prefixes) wanted[p.masked()] = Target{false, *index, std::nullopt};
        } else if (std::holds_alternative<ByUplink>(g.target)) {
            if (!defaults) {
                auto read = main_default_routes(t);
                if (!read) return std::unexpected(read.error());
                defaults = *read;
            }
            for (const IpPrefix& p : g.prefixes) {
                const auto& uplink = defaults->of(p.family());
                if (!uplink) {
                    // Counted per naming: a prefix in two uplink groups adds 2, and a later group
                    // of another kind may still route it.
                    ++counts.without_uplink;
                    wanted.erase(p.masked());  // an earlier group's target no longer holds either
                    continue;
                }
                wanted[p.masked()] = Target{false, uplink->output, uplink->gateway};
            }
        } else {
            for (const IpPrefix& p : g.prefixes) wanted[p.masked()] = Target{true, {}, {}};
        }
    }

    for (const auto& [prefix, want] : wanted) {
        const auto have = current.find(prefix);
        if (have != current.end()) {
            if (have->second == want) {
                ++counts.kept;
                continue;
            }
            // A new gateway or device is written over the old route, but a change between
            // unreachable and routed deletes first. If the write then fails, the prefix stays
            // without the deleted route.
            if (have->second.unreachable != want.unreachable) {
                auto d = route_delete_from_table(t, table, prefix, std::nullopt, std::nullopt);
                if (!d) return std::unexpected(d.error());
            }
        }
        Status w = want.unreachable ? unreachable_without_metric(t, table, prefix)
                                    : route_in_table(t, table, prefix, *want.output, want.gateway,
                                                     std::nullopt, std::nullopt);
        if (!w) return std::unexpected(w.error());
        ++counts.routed;
    }
    for (const auto& [prefix, have] : current) {
        if (wanted.contains(prefix)) continue;
        auto d = route_delete_from_table(t, table, prefix, std::nullopt, std::nullopt);
        if (!d) return std::unexpected(d.error());
        // A deletion that reports false is no error, but is not counted.
        if (*d) ++counts.removed;
    }
    return counts;
}

Result<TableSyncCounts> table_prefixes_change(Transport& t, std::uint32_t table,
                                              const std::vector<PrefixChange>& changes, const VrfUp& vrf_up) {
    std::optional<MainDefaults> defaults;
    // What a target routes `prefix` by now; none for an uplink of a family the main table has
    // no default of.
    auto resolve = [&](const IpPrefix& prefix, const PrefixTarget& target) -> Result<std::optional<Target>> {
        if (const auto* vrf = std::get_if<IntoVrf>(&target)) {
            auto index = vrf_up(vrf->vrf);
            if (!index) return std::unexpected(index.error());
            return Target{false, *index, std::nullopt};
        }
        if (std::holds_alternative<ByUplink>(target)) {
            if (!defaults) {
                auto read = main_default_routes(t);
                if (!read) return std::unexpected(read.error());
                defaults = *read;
            }
            const auto& uplink = defaults->of(prefix.family());
            if (!uplink) return std::optional<Target>{};
            return Target{false, uplink->output, uplink->gateway};
        }
        return Target{true, {}, {}};
    };
    TableSyncCounts counts;
    // Each change is resolved and written before the next is looked at, so a failure leaves the
    // earlier ones applied.
    for (const PrefixChange& c : changes) {
        const IpPrefix prefix = c.prefix.masked();
        std::optional<Target> was, now;
        if (c.was) {
            // The old target is resolved with today's devices and defaults, so a failed lookup for
            // it ends the call even when the prefix is only to be removed.
            auto r = resolve(prefix, *c.was);
            if (!r) return std::unexpected(r.error());
            was = *r;
        }
        if (c.now) {
            auto r = resolve(prefix, *c.now);
            if (!r) return std::unexpected(r.error());
            now = *r;
            if (!now) ++counts.without_uplink;
        }
        // Resolved targets are compared, not the kinds asked for. An uplink without a default and
        // no route at all are both empty, so nothing is sent or counted as kept.
        if (was == now) {
            if (now) ++counts.kept;
            continue;
        }
        // Device 7 to device 9 is only a write; device 7 to unreachable is a delete and a write,
        // counted as one routed and none removed; device 7 to nothing is a delete, counted as
        // removed.
        if (was && (!now || was->unreachable != now->unreachable)) {
            auto d = route_delete_from_table(t, table, prefix, std::nullopt, std::nullopt);
            if (!d) return std::unexpected(d.error());
            if (!now && *d) ++counts.removed;
        }
        if (!now) continue;
        Status w = now->unreachable ? unreachable_without_metric(t, table, prefix)
                                    : route_in_table(t, table, prefix, *now->output, now->gateway,
                                                     std::nullopt, std::nullopt);
        if (!w) return std::unexpected(w.error());
        ++counts.routed;
    }
    return counts;
}

Result<TableSyncCounts> table_prefixes_sync(std::uint32_t table, const std::vector<PrefixGroup>& groups) {
    return on_own_socket([&](Transport& t) { return table_prefixes_sync(t, table, groups); });
}

Result<bool> table_default_route_sync(Transport& t, std::uint32_t table, bool v4, bool wanted,
                                      std::uint32_t metric, const std::vector<std::uint32_t>& keep) {
    auto defaults = main_default_routes(t);
    if (!defaults) return std::unexpected(defaults.error());
    // Empty both when no default is wanted and when the main table has none; either way the
    // defaults not exempted below are deleted.
    const std::optional<Uplink> target = wanted ? defaults->of(v4 ? Family::v4 : Family::v6) : std::nullopt;
    auto listed = table_routes_list(t, table);
    if (!listed) return std::unexpected(listed.error());
    const IpPrefix dflt = default_prefix(v4);
    bool in_place = false;
    // These point into the listing, which must stay unmodified until the deletions are done.
    std::vector<const TableRoute*> doomed;
    for (const TableRoute& r : *listed) {
        if (r.destination != dflt || kernel_made(r)) continue;
        if (r.metric.value_or(0) == kUnreachableMetric) continue;
        if (r.output && std::ranges::find(keep, *r.output) != keep.end()) continue;
        // A route listed without a metric counts as metric 0, so it matches a requested metric of
        // 0.
        if (target && r.gateway == target->gateway && r.output == target->output &&
            r.metric.value_or(0) == metric && r.type == RTN_UNICAST) {
            in_place = true;
            continue;
        }
        doomed.push_back(&r);
    }
    // Written before the deletions, so a failed write returns with the old defaults still in the
    // table.
    if (target && !in_place) {
        if (auto w = route_in_table(t, table, dflt, target->output, target->gateway, std::nullopt, metric);
            !w)
            return std::unexpected(w.error());
    }
    for (const TableRoute* r : doomed) {
        // Output and metric tell this route from other defaults of the same table, such as those
        // through the kept interfaces.
        auto d = route_delete_from_table(t, table, dflt, r->output, r->metric);
        if (!d) return std::unexpected(d.error());
    }
    return target.has_value() || !wanted;
}

Result<bool> table_default_route_sync(std::uint32_t table, bool v4, bool wanted, std::uint32_t metric,
                                      const std::vector<std::uint32_t>& keep) {
    return on_own_socket(
        [&](Transport& t) { return table_default_route_sync(t, table, v4, wanted, metric, keep); });
}

Result<std::vector<IpPrefix>> table_unreachable_prefixes(Transport& t, std::uint32_t table) {
    auto listed = table_routes_list(t, table);
    if (!listed) return std::unexpected(listed.error());
    std::vector<IpPrefix> out;
    for (const TableRoute& r : *listed)
        if (r.type == RTN_UNREACHABLE && r.metric == kUnreachableMetric && r.destination.len() > 0)
            out.push_back(r.destination);
    return out;
}

Result<std::vector<IpPrefix>> table_unreachable_prefixes(std::uint32_t table) {
    return on_own_socket([&](Transport& t) { return table_unreachable_prefixes(t, table); });
}

}  // namespace qv::netlink
