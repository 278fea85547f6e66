/*
 * Builds rule and route messages and sends them one at a time through a Transport, for two
 * separate groups of rules. The policy group is written and removed in a fixed order, so an error
 * midway stops at a known step. The interface group is compared with a dump of the kernel's rules,
 * and only the differences are sent. Nothing is remembered between calls: the kernel's tables are
 * the only state, so an entry already there on an exclusive add, or gone on a delete, counts as
 * success.
 */
#include "netlink/rules.hpp"

#include <linux/fib_rules.h>
#include <linux/rtnetlink.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <vector>

#include <fmt/format.h>

#include "netlink/routes.hpp"

namespace qv::netlink {

namespace {

std::uint8_t family(bool v6) { return v6 ? AF_INET6 : AF_INET; }

// The header's own table field stays 0: it has 8 bits, and a number such as 29046 only fits the
// FRA_TABLE attribute.
Message rule(std::uint16_t type, std::uint16_t flags, bool v6, std::uint8_t action) {
    fib_rule_hdr h{};
    h.family = family(v6);
    h.action = action;
    return Message::with(type, flags, h);
}

// The kernel matches a range of ports, so one port is a range with equal ends, in host byte order:
// 51820 becomes {51820, 51820}.
void put_port_range(Message& m, std::uint16_t port) {
    fib_rule_port_range range{port, port};
    m.put(FRA_SPORT_RANGE, &range, sizeof range);
}

// The rule at `priority` for one family, as written.
Message default_rule(bool v6, std::uint32_t priority, std::uint16_t port) {
    // Rules are tried in ascending priority, which is why a selector appears twice. 29038 looks in
    // the main table; if that has no route, 29040 ends the lookup before 29042 could send the
    // packet into table 29046. 29039 and 29041 are the same pair for marked sockets.
    const bool unreachable = priority == 29040 || priority == 29041;
    Message m = rule(RTM_NEWRULE, kCreateExclusive, v6, unreachable ? FR_ACT_UNREACHABLE : FR_ACT_TO_TBL);
    switch (priority) {
    case 29037: m.put_u32(FRA_SUPPRESS_PREFIXLEN, 0); break;
    case 29038:
    case 29040:
        m.put_u8(FRA_IP_PROTO, IPPROTO_UDP);
        put_port_range(m, port);
        break;
    case 29039:
    case 29041:
        m.put_u32(FRA_FWMARK, kSocketMark);
        // The full mask compares all 32 bits, so a mark that merely shares some bits does not
        // match.
        m.put_u32(FRA_FWMASK, 0xffffffff);
        break;
    default: break;
    }
    m.put_u32(FRA_PRIORITY, priority);
    if (!unreachable) m.put_u32(FRA_TABLE, priority == kLastRulePriority ? kDefaultRouteTable : kMainTable);
    return m;
}

// Destination length stays 0 and no destination is put, which makes this a default route. Install
// and reset both build from here, so a delete names the same table, type, protocol and scope as
// the add.
Message table_route(std::uint16_t type, std::uint16_t flags, bool v6, bool unreachable) {
    rtmsg rtm{};
    rtm.rtm_family = family(v6);
    rtm.rtm_protocol = RTPROT_STATIC;
    rtm.rtm_type = unreachable ? RTN_UNREACHABLE : RTN_UNICAST;
    // The IPv4 unicast route has an interface but no gateway, hence link scope. IPv4 deletion
    // compares the scope too, so it must not differ between add and delete.
    rtm.rtm_scope = !unreachable && !v6 ? RT_SCOPE_LINK : RT_SCOPE_UNIVERSE;
    auto m = Message::with(type, flags, rtm);
    m.put_u32(RTA_TABLE, kDefaultRouteTable);
    return m;
}

// The kernel answers ENOENT for a missing rule and ESRCH for a missing route.
bool gone(const Error& e) { return e.os_error() == ENOENT || e.os_error() == ESRCH; }

// Sends `m` until the kernel has nothing left to delete.
Status delete_all(Transport& t, const Message& m) {
    // One request takes out one entry, so success means asking again; only the "nothing there"
    // error ends the loop well, and any other error is returned.
    for (;;) {
        auto r = request(t, m);
        if (!r) return gone(r.error()) ? Status{} : r;
    }
}

// Deletes rules left by an install with another port. After a change from 51820 to 51821, the
// 29038 and 29040 rules for 51820 are still there, because adding the new ones does not replace
// them.
Status prune_other_ports(Transport& t, bool v6, std::uint16_t port) {
    auto rules = dump(t, rule(RTM_GETRULE, kDump, v6, 0));
    if (!rules) return std::unexpected(rules.error());
    for (const Message& r : *rules) {
        if (r.type != RTM_NEWRULE || r.header_as<fib_rule_hdr>().family != family(v6)) continue;
        const auto priority = r.u32(FRA_PRIORITY);
        const Attribute* range = r.find(FRA_SPORT_RANGE);
        if (!priority || !range || (*priority != 29038 && *priority != 29040)) continue;
        if (range->value.size() != sizeof(fib_rule_port_range)) continue;
        fib_rule_port_range old;
        std::memcpy(&old, range->value.data(), sizeof old);
        if (old.start == port) continue;
        // Rebuilding the rule with its old port gives the delete the same selectors the install
        // wrote, so the rule of the current port at the same priority is not hit.
        Message del = default_rule(v6, *priority, old.start);
        del.type = RTM_DELRULE;
        del.flags = kChange;
        if (auto d = request(t, del); !d && !gone(d.error())) return d;
    }
    return {};
}

}  // namespace

Status rule_add_if_absent(Transport& t, const Message& m) {
    Message add = m;
    add.type = RTM_NEWRULE;
    // Without the exclusive flag the kernel would accept an identical rule again, and repeated
    // installs would pile up duplicates.
    add.flags = kCreateExclusive;
    auto r = request(t, add);
    if (!r && r.error().os_error() == EEXIST) return {};
    return r;
}

Status policy_rules_install(Transport& t, bool v6, std::uint32_t overlay_index, std::uint16_t port) {
    // The unreachable default goes in before any rule leads to the table. Its metric is the
    // highest possible, so the overlay route wins whenever it exists.
    Message unreachable = table_route(RTM_NEWROUTE, kCreateExclusive, v6, true);
    unreachable.put_u32(RTA_PRIORITY, kTableUnreachableMetric);
    if (auto r = request(t, unreachable); !r && r.error().os_error() != EEXIST) return r;
    // The five exceptions come before the catch-all; otherwise the endpoint's own packets would
    // for a moment be routed into the overlay.
    for (std::uint32_t p = kFirstRulePriority; p < kLastRulePriority; ++p)
        if (auto r = rule_add_if_absent(t, default_rule(v6, p, port)); !r) return r;
    // Replacing rather than adding lets a repeated install move the route to a new interface
    // index. If this fails, the catch-all has not been written by this call.
    Message through = table_route(RTM_NEWROUTE, kReplaceOrCreate, v6, false);
    through.put_u32(RTA_OIF, overlay_index);
    if (auto r = request(t, through); !r) return r;
    if (auto r = rule_add_if_absent(t, default_rule(v6, kLastRulePriority, port)); !r) return r;
    return prune_other_ports(t, v6, port);
}

Status policy_rules_install(bool v6, std::uint32_t overlay_index, std::uint16_t port) {
    auto nl = open();
    if (!nl) return std::unexpected(nl.error());
    return policy_rules_install(**nl, v6, overlay_index, port);
}

Status policy_rules_reset(Transport& t, bool v6) {
    // Runs downwards so that the catch-all goes first: were the exceptions removed before it, the
    // traffic they cover would fall into table 29046.
    for (std::uint32_t p = kLastRulePriority; p >= kFirstRulePriority; --p) {
        // Only the priority is given, and the kernel compares just what a delete request names, so
        // rules of any port or mark go.
        Message m = rule(RTM_DELRULE, kChange, v6, 0);
        m.put_u32(FRA_PRIORITY, p);
        if (auto r = delete_all(t, m); !r) return r;
    }
    // No interface index is named, so the route is found whichever interface it uses. The routes
    // go last, when no policy rule leads to them any more.
    if (auto r = delete_all(t, table_route(RTM_DELROUTE, kChange, v6, false)); !r) return r;
    Message unreachable = table_route(RTM_DELROUTE, kChange, v6, true);
    unreachable.put_u32(RTA_PRIORITY, kTableUnreachableMetric);
    return delete_all(t, unreachable);
}

namespace {

Message interface_rule(std::uint16_t type, std::uint16_t flags, bool v6, const std::string& name,
                       std::uint32_t table, const std::optional<IpPrefix>& source) {
    fib_rule_hdr h{};
    h.family = family(v6);
    h.src_len = source ? source->len() : 0;
    h.action = FR_ACT_TO_TBL;
    auto m = Message::with(type, flags, h);
    m.put_string(FRA_IIFNAME, name);
    m.put_u32(FRA_PRIORITY, kInterfaceRulePriority);
    m.put_u32(FRA_TABLE, table);
    if (source) {
        const IpPrefix net = source->masked();
        m.put(FRA_SRC, net.addr().data(), net.addr().size());
    }
    return m;
}

struct ReadRule {
    std::string name;
    std::uint32_t table = 0;
    std::optional<IpPrefix> source;
};

std::optional<IpPrefix> source_of(const Message& m, bool v6) {
    const auto h = m.header_as<fib_rule_hdr>();
    const Attribute* src = m.find(FRA_SRC);
    const unsigned width = v6 ? 128 : 32;
    // The size check makes the fixed copies of 16 or 4 bytes below fit the attribute.
    if (!src || h.src_len > width || src->value.size() != width / 8) return std::nullopt;
    IpAddr a;
    if (v6) {
        std::array<std::uint8_t, 16> b;
        std::memcpy(b.data(), src->value.data(), 16);
        a = IpAddr::v6(b);
    } else {
        std::array<std::uint8_t, 4> b;
        std::memcpy(b.data(), src->value.data(), 4);
        a = IpAddr::v4(b);
    }
    return IpPrefix(a, h.src_len);
}

// Works in two passes: the dump sorts existing rules into kept and deleted, then each name without
// a kept rule gets a new one. A rule with the wrong table or source is therefore deleted and
// written anew, not changed in place.
Status interface_rules_of_family(Transport& t, bool v6, const std::vector<std::string>& names,
                                 const std::vector<std::string>& drop,
                                 const std::optional<InterfaceRules>& wanted) {
    const std::optional<IpPrefix> want_source =
        wanted ? (v6 ? wanted->source_v6 : wanted->source_v4) : std::nullopt;
    const auto same_source = [&](const std::optional<IpPrefix>& s) {
        if (!s || !want_source) return !s && !want_source;
        return *s == want_source->masked();
    };
    const auto named = [](const std::vector<std::string>& list, const std::string& n) {
        return std::ranges::find(list, n) != list.end();
    };
    auto rules = dump(t, rule(RTM_GETRULE, kDump, v6, 0));
    if (!rules) return std::unexpected(rules.error());
    std::vector<ReadRule> kept;
    for (const Message& m : *rules) {
        if (m.type != RTM_NEWRULE || m.header_as<fib_rule_hdr>().family != family(v6)) continue;
        const Attribute* iif = m.find(FRA_IIFNAME);
        if (!iif || m.u32(FRA_PRIORITY) != kInterfaceRulePriority) continue;
        // The attribute holds the full table number; the 8-bit header field serves only when it is
        // missing.
        ReadRule r{std::string(iif->text()), m.u32(FRA_TABLE).value_or(m.header_as<fib_rule_hdr>().table),
                   source_of(m, v6)};
        if (!named(names, r.name) && !named(drop, r.name)) continue;
        if (wanted && r.table == wanted->table && same_source(r.source) &&
            (drop.empty() || !named(drop, r.name))) {
            kept.push_back(std::move(r));
            continue;
        }
        // Built from what was read, not from what is wanted, so the delete names the old table and
        // source.
        const Message del = interface_rule(RTM_DELRULE, kChange, v6, r.name, r.table, r.source);
        if (auto d = request(t, del); !d && !gone(d.error()))
            return std::unexpected(std::move(d.error()).context(
                fmt::format("taking the rule from {} into table {} out", r.name, r.table)));
    }
    if (!wanted) return {};
    for (const std::string& name : names) {
        // Only a rule that stays counts: one of a name also being dropped was just deleted.
        if (std::ranges::any_of(kept, [&](const ReadRule& r) { return r.name == name; })) continue;
        const Message add =
            interface_rule(RTM_NEWRULE, kCreateExclusive, v6, name, wanted->table, want_source);
        // EEXIST means the same rule appeared after the dump, which is the wanted result.
        if (auto a = request(t, add); !a && a.error().os_error() != EEXIST)
            return std::unexpected(std::move(a.error()).context(
                fmt::format("the rule from {} into table {}", name, wanted->table)));
    }
    return {};
}

}  // namespace

Status interface_rules_sync(Transport& t, const std::vector<std::string>& keep,
                            const std::vector<std::string>& drop, std::uint32_t vrf,
                            const std::optional<InterfaceRules>& wanted) {
    std::vector<std::string> names = keep;
    names.push_back(vrf_name(vrf));
    // IPv4 is finished before IPv6 begins, and the first error ends the sync with earlier changes
    // left in place. A later call reads the rules again and continues from there.
    for (bool v6 : {false, true})
        if (auto r = interface_rules_of_family(t, v6, names, drop, wanted); !r) return r;
    return {};
}

Status interface_rules_sync(const std::vector<std::string>& keep, const std::vector<std::string>& drop,
                            std::uint32_t vrf, const std::optional<InterfaceRules>& wanted) {
    auto nl = open();
    if (!nl) return std::unexpected(nl.error());
    return interface_rules_sync(**nl, keep, drop, vrf, wanted);
}

Status policy_rules_reset(bool v6) {
    auto nl = open();
    if (!nl) return std::unexpected(nl.error());
    return policy_rules_reset(**nl, v6);
}

}  // namespace qv::netlink
