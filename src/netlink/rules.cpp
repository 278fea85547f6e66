#include "netlink/rules.hpp"

#include <linux/fib_rules.h>
#include <linux/rtnetlink.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "netlink/routes.hpp"

namespace qv::netlink {

namespace {

std::uint8_t family(bool v6) { return v6 ? AF_INET6 : AF_INET; }

Message rule(std::uint16_t type, std::uint16_t flags, bool v6, std::uint8_t action) {
    fib_rule_hdr h{};
    h.family = family(v6);
    h.action = action;
    return Message::with(type, flags, h);
}

void put_port_range(Message& m, std::uint16_t port) {
    fib_rule_port_range range{port, port};
    m.put(FRA_SPORT_RANGE, &range, sizeof range);
}

// The rule at `priority` for one family, as written.
Message default_rule(bool v6, std::uint32_t priority, std::uint16_t port) {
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
            m.put_u32(FRA_FWMASK, 0xffffffff);
            break;
        default: break;
    }
    m.put_u32(FRA_PRIORITY, priority);
    if (!unreachable) m.put_u32(FRA_TABLE, priority == kLastRulePriority ? kDefaultRouteTable : kMainTable);
    return m;
}

Message table_route(std::uint16_t type, std::uint16_t flags, bool v6, bool unreachable) {
    rtmsg rtm{};
    rtm.rtm_family = family(v6);
    rtm.rtm_protocol = RTPROT_STATIC;
    rtm.rtm_type = unreachable ? RTN_UNREACHABLE : RTN_UNICAST;
    rtm.rtm_scope = !unreachable && !v6 ? RT_SCOPE_LINK : RT_SCOPE_UNIVERSE;
    auto m = Message::with(type, flags, rtm);
    m.put_u32(RTA_TABLE, kDefaultRouteTable);
    return m;
}

bool gone(const Error& e) { return e.os_error() == ENOENT || e.os_error() == ESRCH; }

// Sends `m` until the kernel has nothing left to delete.
Status delete_all(Transport& t, const Message& m) {
    for (;;) {
        auto r = request(t, m);
        if (!r) return gone(r.error()) ? Status{} : r;
    }
}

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
    add.flags = kCreateExclusive;
    auto r = request(t, add);
    if (!r && r.error().os_error() == EEXIST) return {};
    return r;
}

Status policy_rules_install(Transport& t, bool v6, std::uint32_t overlay_index, std::uint16_t port) {
    Message unreachable = table_route(RTM_NEWROUTE, kCreateExclusive, v6, true);
    unreachable.put_u32(RTA_PRIORITY, kTableUnreachableMetric);
    if (auto r = request(t, unreachable); !r && r.error().os_error() != EEXIST) return r;
    for (std::uint32_t p = kFirstRulePriority; p < kLastRulePriority; ++p)
        if (auto r = rule_add_if_absent(t, default_rule(v6, p, port)); !r) return r;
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
    for (std::uint32_t p = kLastRulePriority; p >= kFirstRulePriority; --p) {
        Message m = rule(RTM_DELRULE, kChange, v6, 0);
        m.put_u32(FRA_PRIORITY, p);
        if (auto r = delete_all(t, m); !r) return r;
    }
    if (auto r = delete_all(t, table_route(RTM_DELROUTE, kChange, v6, false)); !r) return r;
    Message unreachable = table_route(RTM_DELROUTE, kChange, v6, true);
    unreachable.put_u32(RTA_PRIORITY, kTableUnreachableMetric);
    return delete_all(t, unreachable);
}

Status policy_rules_reset(bool v6) {
    auto nl = open();
    if (!nl) return std::unexpected(nl.error());
    return policy_rules_reset(**nl, v6);
}

}  // namespace qv::netlink
