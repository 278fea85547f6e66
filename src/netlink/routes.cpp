/*
 * Writes, deletes and lists kernel routes over routing netlink, and sets up the VRF devices whose
 * tables hold them. Functions that take a Transport work on the caller's socket; vrf_link_main and
 * vrf_route_into put them together on sockets of their own, and first call vrf_device_up, so that
 * a VRF's table has its unreachable defaults before other routes enter it. Adds replace or accept
 * a route that is already as wanted, so a call that failed halfway, leaving earlier routes in
 * place, can be repeated.
 */
#include "netlink/routes.hpp"

#include <linux/if_link.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <functional>
#include <sys/stat.h>

#include <fmt/format.h>

namespace qv::netlink {

namespace {

std::uint8_t family_of(const IpPrefix& p) { return p.addr().is_v6() ? AF_INET6 : AF_INET; }

rtmsg route_header(const IpPrefix& p, std::uint8_t protocol, std::uint8_t type, std::uint8_t scope) {
    rtmsg rtm{};
    rtm.rtm_family = family_of(p);
    rtm.rtm_dst_len = p.len();
    rtm.rtm_protocol = protocol;
    rtm.rtm_type = type;
    rtm.rtm_scope = scope;
    return rtm;  // the table travels in RTA_TABLE, the header's byte stays 0
}

void put_destination(Message& m, const IpPrefix& p) {
    if (p.len() == 0) return;
    const IpPrefix net = p.masked();
    m.put(RTA_DST, net.addr().data(), net.addr().size());
}

bool is_errno(const Error& e, int n) { return e.os_error() == n; }

// Every route of `family`, or with a socket that the kernel checks strictly only those of
// `table`: the kernel then leaves the namespace's other tables out of the answer. A strict kernel
// answers a table it has not made with ENOENT (IPv4) or nothing (IPv6); one that takes the option
// but not the filter (EINVAL, EOPNOTSUPP) gets the whole listing instead.
Status route_dump_each(Transport& t, std::uint8_t family, std::uint32_t table,
                       const std::function<void()>& restart,
                       const std::function<Status(const MessageView&)>& each) {
    rtmsg rtm{};
    rtm.rtm_family = family;
    // Names no table, so its answer covers all of them and the callback has to sort out the wanted
    // one.
    Message whole = Message::with(RTM_GETROUTE, kDump, rtm);
    if (!t.filters_dumps()) return dump_each(t, std::move(whole), restart, each);
    Message one = Message::with(RTM_GETROUTE, kDump, rtm);
    one.put_u32(RTA_TABLE, table);
    auto answered = dump_each(t, std::move(one), restart, each);
    if (answered) return answered;
    // No such table yet counts as an empty one; restart drops whatever the callback has gathered.
    if (is_errno(answered.error(), ENOENT)) {
        restart();
        return {};
    }
    if (is_errno(answered.error(), EINVAL) || is_errno(answered.error(), EOPNOTSUPP)) {
        restart();
        return dump_each(t, std::move(whole), restart, each);
    }
    return answered;
}

// Read where they lie in the answer: a table of 100,000 routes is listed on every sync.
Result<std::vector<TableRoute>> routes_of_family(Transport& t, std::uint8_t family, std::uint32_t table) {
    std::vector<TableRoute> out;
    const unsigned width = family == AF_INET ? 32 : 128;
    const IpAddr zero = family == AF_INET ? IpAddr::v4(std::uint32_t{0}) : IpAddr::v6({});
    auto listed = route_dump_each(
        t, family, table, [&] { out.clear(); },
        [&](const MessageView& m) -> Status {
            if (m.type != RTM_NEWROUTE) return {};
            rtmsg h{};
            std::memcpy(&h, m.header.data(), std::min(sizeof h, m.header.size()));
            // `width`, `zero` and the address size below hold for one family only.
            if (h.rtm_family != family) return {};
            // The first attribute of each type counts, as Message::find reads them.
            std::optional<std::span<const std::uint8_t>> in_table, output, metric, dst, gateway;
            // The slots point into the receive buffer, so what is kept is copied into `r` before
            // the callback returns.
            auto read =
                for_each_attribute(m.attributes, [&](std::uint16_t type, std::span<const std::uint8_t> v) {
                    auto first = [&](std::optional<std::span<const std::uint8_t>>& slot) {
                        if (!slot) slot = v;
                    };
                    switch (type) {
                    case RTA_TABLE: first(in_table); break;
                    case RTA_OIF: first(output); break;
                    case RTA_PRIORITY: first(metric); break;
                    case RTA_DST: first(dst); break;
                    case RTA_GATEWAY: first(gateway); break;
                    default: break;
                    }
                });
            auto u32_of =
                [](const std::optional<std::span<const std::uint8_t>>& v) -> std::optional<std::uint32_t> {
                if (!v || v->size() != 4) return std::nullopt;
                std::uint32_t x;
                std::memcpy(&x, v->data(), 4);
                return x;
            };
            auto address = [&](const std::optional<std::span<const std::uint8_t>>& v) {
                return v ? address_of(*v, family) : std::nullopt;
            };
            if (!read) return read;
            // Needed even after a filtered request, since this may be the whole listing. The
            // attribute goes before the header's byte, which cannot hold a table above 255.
            if (u32_of(in_table).value_or(h.rtm_table) != table || h.rtm_dst_len > width) return {};
            TableRoute r;
            r.destination = IpPrefix(address(dst).value_or(zero), h.rtm_dst_len);
            r.output = u32_of(output);
            r.metric = u32_of(metric);
            r.type = h.rtm_type;
            r.protocol = h.rtm_protocol;
            r.gateway = address(gateway);
            out.push_back(std::move(r));
            return {};
        });
    if (!listed) return std::unexpected(listed.error());
    return out;
}

// The first message of the answer to a request that asks for one object back.
Result<Message> fetch_one(Transport& t, const Message& m) {
    // One datagram is read, so the request must not ask for an ACK: that would stay in the socket
    // and be taken for the answer to the next request.
    if (auto r = t.send(encode(m)); !r) return std::unexpected(r.error());
    auto datagram = t.receive(kDumpDatagramBuffer);
    if (!datagram) return std::unexpected(datagram.error());
    auto d = decode(*datagram);
    if (!d) return std::unexpected(d.error());
    if (d->length == 0) return fail("a netlink message of no length");
    if (d->message.type == NLMSG_ERROR) {
        auto code = error_code(d->message);
        if (!code) return std::unexpected(code.error());
        // A code of -19 becomes error 19, ENODEV. An acknowledgement, 0, brings no object and so
        // becomes EPROTO instead of an error that reads as success.
        return std::unexpected(Error::from_os(*code < 0 ? -*code : (*code == 0 ? EPROTO : *code)));
    }
    return std::move(d->message);
}

// What the device with that index is: its kind and, for a VRF, its table.
struct LinkKind {
    std::string kind;
    std::optional<std::uint32_t> vrf_table;
};

Result<LinkKind> link_kind(Transport& t, std::uint32_t index) {
    ifinfomsg ifi{};
    ifi.ifi_family = AF_UNSPEC;
    ifi.ifi_index = static_cast<int>(index);
    auto m = fetch_one(t, Message::with(RTM_GETLINK, NLM_F_REQUEST, ifi));
    if (!m) return std::unexpected(m.error());
    LinkKind k;
    const Attribute* info = m->find(IFLA_LINKINFO);
    if (!info) return k;
    auto inner = info->nested();
    if (!inner) return std::unexpected(inner.error());
    for (const Attribute& a : *inner) {
        if (a.type == IFLA_INFO_KIND) k.kind = std::string(a.text());
        if (a.type == IFLA_INFO_DATA) {
            auto data = a.nested();
            if (!data) return std::unexpected(data.error());
            // The number of IFLA_VRF_TABLE means something else in the data of other kinds, so
            // `vrf_table` counts only once `kind` is known to be "vrf".
            for (const Attribute& d : *data)
                if (d.type == IFLA_VRF_TABLE) k.vrf_table = d.u32();
        }
    }
    return k;
}

}  // namespace

std::optional<IpAddr> address_of(const Attribute* a, std::uint8_t family) {
    if (!a) return std::nullopt;
    return address_of(a->value, family);
}

// The size has to fit the family: 16 bytes under AF_INET give nothing rather than a cut address.
std::optional<IpAddr> address_of(std::span<const std::uint8_t> value, std::uint8_t family) {
    if (family == AF_INET && value.size() == 4) {
        std::array<std::uint8_t, 4> b;
        std::memcpy(b.data(), value.data(), 4);
        return IpAddr::v4(b);
    }
    if (family == AF_INET6 && value.size() == 16) {
        std::array<std::uint8_t, 16> b;
        std::memcpy(b.data(), value.data(), 16);
        return IpAddr::v6(b);
    }
    return std::nullopt;
}

// Stays within the 15 characters Linux allows for an interface name: the longest number,
// 4294967295, has 10 digits after the 5 letters.
std::string vrf_name(std::uint32_t n) { return fmt::format("qvvrf{}", n); }

Status route_in_table(Transport& t, std::uint32_t table, const IpPrefix& prefix, std::uint32_t output,
                      const std::optional<IpAddr>& gateway, const std::optional<IpAddr>& source,
                      std::optional<std::uint32_t> metric) {
    // An IPv4 route without a gateway reaches its destination directly on the device, which is
    // link scope; with a gateway it is universe. IPv6 has no use for the scope.
    const std::uint8_t scope = prefix.addr().is_v4() && !gateway ? RT_SCOPE_LINK : RT_SCOPE_UNIVERSE;
    auto m = Message::with(RTM_NEWROUTE, kReplaceOrCreate,
                           route_header(prefix, RTPROT_STATIC, RTN_UNICAST, scope));
    put_destination(m, prefix);
    m.put_u32(RTA_TABLE, table);
    m.put_u32(RTA_OIF, output);
    if (gateway) m.put(RTA_GATEWAY, gateway->data(), gateway->size());
    if (source) m.put(RTA_PREFSRC, source->data(), source->size());
    if (metric) m.put_u32(RTA_PRIORITY, *metric);
    return with_context(request(t, m), fmt::format("routing {} in table {}", prefix, table));
}

Status route_unreachable_in_table(Transport& t, std::uint32_t table, const IpPrefix& prefix) {
    auto m = Message::with(RTM_NEWROUTE, kReplaceOrCreate,
                           route_header(prefix, RTPROT_STATIC, RTN_UNREACHABLE, RT_SCOPE_UNIVERSE));
    put_destination(m, prefix);
    m.put_u32(RTA_TABLE, table);
    // The metric is part of the route's key, so the replace touches only a route of this metric
    // and leaves a default with another one beside it.
    m.put_u32(RTA_PRIORITY, kUnreachableMetric);
    return with_context(request(t, m), fmt::format("an unreachable route for {} in table {}", prefix, table));
}

Status route_unreachable_add(std::uint32_t table, const IpPrefix& prefix) {
    auto nl = open();
    if (!nl) return std::unexpected(nl.error());
    return route_unreachable_in_table(**nl, table, prefix);
}

// Three outcomes: true when a route was taken out, false when there was none to take, an error for
// the rest. Leaving out output or metric widens the match; a destination held under several
// metrics may take a call for each.
Result<bool> route_delete_from_table(Transport& t, std::uint32_t table, const IpPrefix& prefix,
                                     std::optional<std::uint32_t> output,
                                     std::optional<std::uint32_t> metric) {
    // Protocol, type 0 and scope nowhere match a route of any protocol, type and scope.
    auto m = Message::with(RTM_DELROUTE, kChange, route_header(prefix, 0, 0, RT_SCOPE_NOWHERE));
    put_destination(m, prefix);
    m.put_u32(RTA_TABLE, table);
    if (output) m.put_u32(RTA_OIF, *output);
    if (metric) m.put_u32(RTA_PRIORITY, *metric);
    auto r = request(t, m);
    if (r) return true;
    if (is_errno(r.error(), ENOENT) || is_errno(r.error(), ESRCH)) return false;
    return std::unexpected(
        std::move(r.error()).context(fmt::format("taking {} out of table {}", prefix, table)));
}

Result<std::vector<TableRoute>> table_routes_list(Transport& t, std::uint32_t table) {
    auto v4 = routes_of_family(t, AF_INET, table);
    if (!v4) return v4;
    auto v6 = routes_of_family(t, AF_INET6, table);
    if (!v6) return v6;
    v4->insert(v4->end(), v6->begin(), v6->end());
    return v4;
}

Result<MainDefaults> main_default_routes(Transport& t) {
    auto routes = table_routes_list(t, kMainTable);
    if (!routes) return std::unexpected(routes.error());
    MainDefaults d;
    for (const TableRoute& r : *routes) {
        // Only a default with both gateway and device can be copied into another table by
        // vrf_link_main; a point-to-point default without a gateway is passed over. Per family the
        // first one listed is kept.
        if (r.destination.len() != 0 || !r.gateway || !r.output) continue;
        auto& slot = r.destination.addr().is_v4() ? d.v4 : d.v6;
        if (!slot) slot = Uplink{*r.gateway, *r.output};
    }
    return d;
}

Result<std::uint32_t> vrf_device_up(std::uint32_t n) {
    const std::string name = vrf_name(n);
    const std::string making = fmt::format("making the VRF {}", name);
    auto nl = open();
    if (!nl) return std::unexpected(std::move(nl.error()).context(making));
    Transport& t = **nl;
    if (::if_nametoindex(name.c_str()) == 0) {
        ifinfomsg ifi{};
        auto m = Message::with(RTM_NEWLINK, kCreateExclusive, ifi);
        m.put_string(IFLA_IFNAME, name);
        m.put_nested(IFLA_LINKINFO, {attribute_string(IFLA_INFO_KIND, "vrf"),
                                     nest(IFLA_INFO_DATA, {attribute_u32(IFLA_VRF_TABLE, n)})});
        // EEXIST means the device appeared between the lookup and this request; the checks below
        // decide whether it will do.
        if (auto r = request(t, m); !r && !is_errno(r.error(), EEXIST))
            return std::unexpected(std::move(r.error()).context(making));
    }
    const unsigned index = ::if_nametoindex(name.c_str());
    if (index == 0) return fail("the VRF {} is gone", name);
    // A device of that name made by someone else is used only when it does what the VRF must:
    // another kind, or another table, would let the traffic of the network leak past the table.
    auto kind = link_kind(t, index);
    if (!kind) {
        if (is_errno(kind.error(), ENODEV)) return fail("the VRF {} is gone", name);
        return std::unexpected(std::move(kind.error()).context(fmt::format("reading the device {}", name)));
    }
    if (kind->kind != "vrf")
        return fail(
            "{}: the device {} exists already and is no VRF (its kind: {}); remove it or choose another "
            "vrf number",
            making, name, kind->kind.empty() ? "none" : kind->kind);
    // An empty `vrf_table` differs from every number, so a VRF that reports no table is turned
    // down too.
    if (kind->vrf_table != n)
        return fail(
            "{}: the VRF {} exists already with table {}, not {}; remove it or choose another vrf number",
            making, name, kind->vrf_table ? fmt::format("{}", *kind->vrf_table) : "none", n);
    ifinfomsg up{};
    up.ifi_index = static_cast<int>(index);
    up.ifi_flags = IFF_UP;
    // The change mask limits the request to IFF_UP; the device's other flags stay as they are.
    up.ifi_change = IFF_UP;
    if (auto r = request(t, Message::with(RTM_SETLINK, kChange, up)); !r)
        return std::unexpected(std::move(r.error()).context(fmt::format("bringing the VRF {} up", name)));
    // A lookup that finds nothing in a VRF's table goes on to the next routing rules and so to the
    // main table. These defaults end it in the VRF, which is why both families get one before the
    // index is handed out.
    if (auto r = route_unreachable_in_table(t, n, IpPrefix(IpAddr::v4(std::uint32_t{0}), 0)); !r)
        return std::unexpected(r.error());
    if (auto r = route_unreachable_in_table(t, n, IpPrefix(IpAddr::v6({}), 0)); !r)
        return std::unexpected(r.error());
    return index;
}

Status interface_into_vrf(Transport& t, std::uint32_t index, std::uint32_t vrf_index) {
    ifinfomsg ifi{};
    ifi.ifi_index = static_cast<int>(index);
    auto m = Message::with(RTM_SETLINK, kChange, ifi);
    m.put_u32(IFLA_MASTER, vrf_index);
    return with_context(request(t, m), "putting the interface into its VRF");
}

// Points a prefix at the VRF's device, so that packets looked up in `table` are looked up again in
// the VRF's own table. The add is exclusive, unlike the one in route_in_table: a replace would
// silently take the prefix away from another VRF.
Status route_back_in_table(Transport& t, std::uint32_t table, const IpPrefix& prefix, std::uint32_t vrf,
                           std::uint32_t vrf_index) {
    auto m = Message::with(RTM_NEWROUTE, kCreateExclusive,
                           route_header(prefix, RTPROT_STATIC, RTN_UNICAST,
                                        prefix.addr().is_v4() ? RT_SCOPE_LINK : RT_SCOPE_UNIVERSE));
    put_destination(m, prefix);
    m.put_u32(RTA_TABLE, table);
    m.put_u32(RTA_OIF, vrf_index);
    auto r = request(t, m);
    if (r) return r;
    if (!is_errno(r.error(), EEXIST))
        return std::unexpected(
            std::move(r.error()).context(fmt::format("routing {} back in table {}", prefix, table)));
    auto listed = table_routes_list(t, table);
    if (!listed) return std::unexpected(listed.error());
    std::string others;
    const IpPrefix net = prefix.masked();
    for (const TableRoute& route : *listed) {
        if (route.destination != net) continue;
        if (route.output == vrf_index) return {};
        const auto name = route.output ? interface_name_of(*route.output) : std::nullopt;
        if (!others.empty()) others += ", ";
        others += name.value_or("no device");
    }
    // `others` is empty when the route went away between the add and the listing.
    return std::unexpected(
        Error(fmt::format("routing {} back into {} in table {}: the table routes it into {} already, "
                          "for another membership with the same addresses; give the networks "
                          "pools apart",
                          prefix, vrf_name(vrf), table, others.empty() ? "no device" : others),
              EEXIST));
}

Result<std::vector<IpPrefix>> vrf_link_main(std::uint32_t n, const std::vector<IpPrefix>& via_uplink,
                                            const std::vector<IpPrefix>& back) {
    auto index = vrf_device_up(n);
    if (!index) return std::unexpected(index.error());
    auto nl = open();
    if (!nl) return std::unexpected(nl.error());
    auto defaults = main_default_routes(**nl);
    if (!defaults) return std::unexpected(defaults.error());
    std::vector<IpPrefix> unrouted;
    for (const IpPrefix& p : via_uplink) {
        const auto& uplink = defaults->of(p.family());
        if (!uplink) {
            // No uplink in this family is no failure: with only an IPv4 default, an IPv6 prefix is
            // handed back to the caller and the loop goes on.
            unrouted.push_back(p);
            continue;
        }
        // Written into the VRF's table although the device is the main table's uplink; this is the
        // way out, and the loop below adds the way back through the main table.
        if (auto r = route_in_table(**nl, n, p, uplink->output, uplink->gateway, std::nullopt, std::nullopt);
            !r)
            return std::unexpected(r.error());
    }
    for (const IpPrefix& p : back)
        if (auto r = route_back_in_table(**nl, kMainTable, p, n, *index); !r)
            return std::unexpected(r.error());
    return unrouted;
}

Status vrf_route_into(std::uint32_t a, std::uint32_t b, const std::vector<IpPrefix>& prefixes) {
    // Both devices are set up before the first route. Of `a` only its table with the defaults
    // matters, so its index is dropped. One direction is written; the other needs a second call
    // with the two swapped.
    auto target = vrf_device_up(b);
    if (!target) return std::unexpected(target.error());
    if (auto own = vrf_device_up(a); !own) return std::unexpected(own.error());
    auto nl = open();
    if (!nl) return std::unexpected(nl.error());
    for (const IpPrefix& p : prefixes)
        if (auto r = route_back_in_table(**nl, a, p, b, *target); !r) return r;
    return {};
}

std::optional<std::string> interface_name_of(std::uint32_t index) {
    char name[IF_NAMESIZE + 1] = {};
    if (::if_indextoname(index, name) == nullptr) return std::nullopt;
    return std::string(name);
}

bool rp_filter_strict_at(const std::string& path) {
    struct stat st {};
    // A missing file or one that is not regular, such as a directory, counts as not strict.
    if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
    std::ifstream in(path);
    char buf[64];
    in.read(buf, sizeof buf);
    // A file shorter than the buffer ends the read early and sets the stream's fail state; gcount
    // still tells how many bytes arrived, 0 when the file could not be opened.
    std::string_view text(buf, static_cast<std::size_t>(in.gcount()));
    const auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
    while (!text.empty() && space(text.front())) text.remove_prefix(1);
    while (!text.empty() && space(text.back())) text.remove_suffix(1);
    // A 1 with its newline trims to strict; 0, which is off, and 2, which is loose, are not.
    return text == "1";
}

bool rp_filter_strict() { return rp_filter_strict_at("/proc/sys/net/ipv4/conf/all/rp_filter"); }

}  // namespace qv::netlink
