/*
 * Judges a configuration that has been read, and refuses it with the text of the first rule it
 * breaks. `config_split_routes` has to run first: it sorts the raw `route` entries into
 * `member_routes` and `router_routes`, and the checks read those two lists, not `route`.
 * `config_check` then runs the general table of checks, the device or router rules of [access],
 * and the rules of a router's routes, sets and tables. Later checks lean on what earlier ones
 * established, so their order decides both the reported message and what a check may take for
 * granted. The checks read nothing but the configuration; the host is not consulted.
 */
#include "daemon/config/check.hpp"

#include <algorithm>
#include <cstdint>

#include "base/text.hpp"
#include "control/rules.hpp"

namespace qv::daemon::config {
namespace {

using control::is_dns_label;

// The messages that refuse a table spell these numbers out ("0, 253 to 255, 29046"), so a change
// here has to be made in those texts too. On Linux 253, 254 and 255 are the default, main and
// local tables, and 0 means no table given.
constexpr std::uint32_t kTakenTables[] = {0, 253, 254, 255, 29046};
// Takes 64 bits because the walk over a router's run of tables counts in 64 bits; a narrower
// parameter would cut the value before it is compared.
bool table_taken(std::uint64_t t) {
    return std::find(std::begin(kTakenTables), std::end(kTakenTables), t) != std::end(kTakenTables);
}

constexpr std::uint16_t kIpv6MinMtu = 1280;
constexpr std::size_t kMaxRouters = 16;
constexpr std::size_t kMaxDirect = 8;
constexpr std::size_t kMaxRegistrar = 256;
// One byte less than the 15 that `is_interface_name` allows, for the "a" that the access
// interface's name adds.
constexpr std::size_t kMaxRouterInterfaceName = 14;

// A name or text from the file as a message quotes it: as written, with control characters
// escaped so that the report cannot drive a terminal or start lines of its own.
std::string shown(std::string_view text) { return escape_controls(text); }

IpPrefix default_pool() { return IpPrefix(IpAddr::v4({10, 73, 0, 0}), 16); }

// Judges the spelling alone, nothing is looked up. Letters of both cases, digits, hyphens and dots
// pass, and each label between dots has 1 to 63 characters.
bool is_host_name(std::string_view name) {
    if (name.empty()) return false;
    for (char c : name) {
        bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                  c == '.';
        if (!ok) return false;
    }
    // Dots at the end are dropped before the labels are measured, so the rooted form
    // "example.com." passes. A name made of dots alone becomes empty here and is refused.
    std::string_view trimmed = name;
    while (!trimmed.empty() && trimmed.back() == '.') trimmed.remove_suffix(1);
    if (trimmed.empty()) return false;
    std::size_t start = 0;
    // Runs one step past the last character so that the final label is measured like the others.
    // For "ab.c" the dot at 2 closes a label of length 2 and sets `start` to 3, and the end at 4
    // closes one of length 1. In "a..b" the second dot finds length 0 and the name fails.
    for (std::size_t i = 0; i <= trimmed.size(); ++i)
        if (i == trimmed.size() || trimmed[i] == '.') {
            std::size_t len = i - start;
            if (len < 1 || len > 63) return false;
            start = i + 1;
        }
    return true;
}

bool is_loopback_listen(const IpAddr& a) {
    if (a.is_v4()) return a.v4_bytes()[0] == 127;
    return a == *IpAddr::parse("::1");
}

// True for addresses that mean nothing beyond this host or name a group: unspecified, loopback and
// multicast. The mask keeps the top four bits, so 224 to 239 match as the first byte (239 & 0xf0
// is 224) while 240 does not.
bool unreachable_through_exit(const IpAddr& a) {
    if (a.is_v4()) {
        auto b = a.v4_bytes();
        return a.v4_u32() == 0 || b[0] == 127 || (b[0] & 0xf0) == 224;
    }
    const auto& b = a.v6_bytes();
    // Looks at the first 15 bytes; the last one then tells `::` (0) and `::1` (1) from ordinary
    // addresses.
    bool zero = std::all_of(b.begin(), b.end() - 1, [](std::uint8_t x) { return x == 0; });
    return (zero && (b[15] == 0 || b[15] == 1)) || b[0] == 0xff;
}

// Compares entry `i` with the entries before it, so of two equal entries the later one is reported
// and the first never matches itself. Called for each `i` in turn it finds every duplicate, at
// quadratic cost, which suits lists written by hand.
template <class T, class Eq>
bool any_before(const std::vector<T>& v, std::size_t i, Eq&& eq) {
    for (std::size_t j = 0; j < i; ++j)
        if (eq(v[j], v[i])) return true;
    return false;
}

Status check_announce_interval(const Config& c) {
    if (c.announce_interval < 1) return fail("announce_interval must be at least 1 second");
    return {};
}

Status check_hints(const Config& c) {
    for (const auto& h : c.hint) {
        // `*` is no DNS label, so it has to be recognised before the label rule, which would
        // refuse it.
        if (h.name == "*") {
            if (!h.direct.empty())
                return fail("the [[hint]] for every member (`*`) takes a relay, not direct addresses");
        } else if (!is_dns_label(h.name)) {
            return fail(
                "[[hint]] name {} is no member's: a name is a DNS label (lowercase letters, digits and inner "
                "hyphens), or `*` for every member",
                shown(h.name));
        }
    }
    return {};
}

Status check_uplink(const Config& c) {
    if (c.uplink && c.uplink->interface.empty())
        return fail("[uplink] interface names the uplink, such as \"eth0\"");
    return {};
}

// Runs after `check_uplink`, so an uplink present here has a non-empty interface name, and the
// comparison with the LAN's name is between two real names.
Status check_lan(const Config& c) {
    if (!c.lan) return {};
    if (!c.uplink) return fail("[lan] needs [uplink]: the LAN reaches the Internet through it");
    if (c.lan->interface.empty() || c.lan->interface == c.uplink->interface)
        return fail("[lan] interface names the LAN, another interface than the uplink");
    const IpPrefix& a = c.lan->address;
    std::uint32_t host_mask = a.len() >= 32 ? 0 : (std::uint32_t(0xffffffff) >> a.len());
    std::uint32_t host = a.addr().v4_u32() & host_mask;
    if (a.len() < 16 || a.len() > 30 || host == 0 || host == host_mask)
        return fail(
            "[lan] address is the router's host address in a subnet of 4 to 65536 addresses, such as "
            "\"10.74.1.1/24\"");
    if (a.masked().overlaps(default_pool()))
        return fail("[lan] {} overlaps the overlay's default pool ({})", a.masked().to_string(),
                    default_pool().to_string());
    return {};
}

Status check_endpoint(const Config& c) {
    const auto& e = c.endpoint;
    if (!e.bind.empty() && e.port != 0)
        return fail("[endpoint] sets both `port` and `bind`; put the port in `bind`");
    // Counted per family, so one IPv4 address together with one IPv6 address is accepted, and an
    // empty `bind` as well.
    if (std::count_if(e.bind.begin(), e.bind.end(), [](const SocketAddr& s) { return s.ip.is_v4(); }) > 1 ||
        std::count_if(e.bind.begin(), e.bind.end(), [](const SocketAddr& s) { return s.ip.is_v6(); }) > 1)
        return fail("[endpoint] `bind` takes at most one IPv4 and one IPv6 address");
    for (const auto& u : e.lookup)
        if (u.scheme() != "http" && u.scheme() != "https")
            return fail("[endpoint] lookup {} is not an HTTP(S) URL", shown(u.href()));
    if (e.packet_threshold < 3) return fail("[endpoint] packet_threshold is at least 3 (RFC 9002's)");
    if (e.congestion == Congestion::none)
        return fail(
            "[endpoint] congestion = \"none\" would leave gossip and the SOCKS gate's streams without "
            "congestion control; `none` is for `wire_congestion` (the default)");
    // An entry with an empty address list is refused rather than read as "look it up"; leaving the
    // name out is how a lookup is asked for.
    for (const auto& [name, addrs] : e.hosts) {
        if (!is_host_name(name)) return fail("[endpoint] hosts: {} is not a host name", shown(name));
        if (addrs.empty())
            return fail("[endpoint] hosts: {} has no addresses (leave it out to look it up)", shown(name));
    }
    return {};
}

// The kernel takes the name as a C string: a NUL would cut it, and control characters would
// reach every tool that prints interface names.
bool is_interface_name(std::string_view name) {
    // 15 is the kernel's 16-byte name buffer less its closing NUL. The limit is on bytes, so a
    // name with non-ASCII letters may hold fewer characters.
    if (name.empty() || name.size() > 15 || name.find_first_of(" /") != std::string_view::npos) return false;
    // Decoded first because the controls 0x80 to 0x9f are meant as code points. Tested byte by
    // byte, "À" (c3 80) would be refused for its second byte. Text that is not valid UTF-8 is
    // refused as well.
    auto chars = utf8_decode(name);
    return chars && std::none_of(chars->begin(), chars->end(),
                                 [](char32_t c) { return c < 0x20 || (c >= 0x7f && c <= 0x9f); });
}

Status check_interface_name_and_mtu(const Config& c) {
    const auto& ifc = c.interface;
    if (!is_interface_name(ifc.name))
        return fail("interface name {} is not a valid Linux interface name", shown(ifc.name));
    if (ifc.mtu < kIpv6MinMtu)
        return fail("interface MTU {} is below the IPv6 minimum of {}", ifc.mtu, kIpv6MinMtu);
    return {};
}

// All four rules of one member route before the next route.
Status check_member_routes(const Config& c) {
    const auto& mr = c.member_routes;
    for (std::size_t i = 0; i < mr.size(); ++i) {
        const auto& r = mr[i];
        const std::string p = r.prefix.to_string();
        if (r.prefix.has_host_bits()) return fail("[[route]] {} has host bits set", p);
        if (any_before(mr, i,
                       [](const RouteChoice& a, const RouteChoice& b) { return a.prefix == b.prefix; }))
            return fail("[[route]] {} is listed twice", p);
        // A hop is accepted when it is a label and its first occurrence is at its own place. With
        // via a, b, a the search at k = 2 stops at index 0, not 2, so the repeat fails. An empty
        // via fails before the loop.
        bool via_ok = !r.via.empty();
        for (std::size_t k = 0; via_ok && k < r.via.size(); ++k)
            via_ok = is_dns_label(r.via[k]) &&
                     std::find(r.via.begin(), r.via.begin() + k, r.via[k]) == r.via.begin() + k;
        if (!via_ok) return fail("[[route]] {}: via names members, each once", p);
        // Asked inside the loop, so a configuration without member routes may leave the TUN gate
        // off.
        if (!c.interface.enabled) return fail("[[route]] {} needs a TUN gate (`[interface] enabled`)", p);
    }
    return {};
}

Status check_socks_listen(const Config& c) {
    if (c.socks && !is_loopback_listen(c.socks->listen.ip))
        return fail("[socks] listen = {} is not a loopback address", c.socks->listen.to_string());
    return {};
}

Status check_interface_vrf(const Config& c) {
    const auto& vrf = c.interface.vrf;
    if (vrf && table_taken(*vrf))
        return fail("[interface] vrf = {}: that routing table is taken (0, 253 to 255, 29046)", *vrf);
    return {};
}

Status check_forwarding_upstream(const Config& c) {
    if (!c.forwarding.upstream) return {};
    if (!c.interface.vrf) return fail("[forwarding] upstream needs [interface] vrf: a VRF of its own");
    if (!c.forwarding.enabled) return fail("[forwarding] upstream needs [forwarding] enabled = true");
    if (std::any_of(c.member_routes.begin(), c.member_routes.end(),
                    [](const RouteChoice& r) { return r.prefix.len() == 0; }))
        return fail("[forwarding] upstream routes the VRF's default; a default [[route]] would too");
    return {};
}

Status check_dns_servers(const Config& c) {
    // `servers` holds either the "exit" marker or a list of addresses. The branch has to return
    // before `std::get` below, which throws when the variant holds something other than the list.
    if (std::holds_alternative<DnsExit>(c.dns.servers)) {
        for (const auto& r : c.member_routes)
            if (r.prefix.len() == 0 && r.via.size() > 1)
                return fail(
                    "[dns] servers = \"exit\": the default [[route]] {} names several members, and the host's "
                    "DNS server, set at the start to the first one's, would stay there while the route goes "
                    "via another; list the servers instead",
                    r.prefix.to_string());
        return {};
    }
    for (const auto& s : std::get<std::vector<IpAddr>>(c.dns.servers))
        if (unreachable_through_exit(s))
            return fail("[dns] server {} cannot be reached through an exit", s.to_string());
    return {};
}

// The checks of single keys and of keys against each other, in the order whose first failure
// is reported.
constexpr Status (*kGeneralChecks[])(const Config&) = {
    check_announce_interval,
    check_hints,
    check_uplink,
    check_lan,
    check_endpoint,
    check_interface_name_and_mtu,
    check_member_routes,
    check_socks_listen,
    check_interface_vrf,
    check_forwarding_upstream,
    check_dns_servers,
};

// Stops at the first check that fails. A new rule takes effect by its entry in `kGeneralChecks`,
// and its place there decides which message wins when several rules are broken.
Status check_general(const Config& c) {
    for (auto check : kGeneralChecks) QV_TRY_VOID(check(c));
    return {};
}

constexpr std::string_view kServeOrAttach =
    "[access] serve = true is a router's, network, ipv4 and [[access.router]] a device's: a node serves access or "
    "attaches";
constexpr std::string_view kNeedsRole =
    "[access] needs serve = true (a router) or network (a device that attaches)";

// Reached when `network` or `ipv4` is set, so both mixtures end here: `serve` beside a device's
// key, and `ipv4` without the `network` it belongs to.
Status check_device(const Config& c, const Access& a) {
    if (a.serve) return fail(std::string(kServeOrAttach));
    if (!a.network) return fail(std::string(kNeedsRole));
    if (c.chain)
        return fail(
            "[access] network attaches this node to a network as a customer, and `chain` makes it a member: a "
            "node attaches or is a member");
    if (!c.member_routes.empty() || c.forwarding.enabled || c.forwarding.upstream)
        return fail(
            "[access] network: a device's routes are its routers' default routes, and it carries nothing for "
            "others; [[route]] and [forwarding] are a member's");
    if (c.resolver || c.socks) return fail("[access] network: [resolver] and [socks] are a member's");
    if (!c.interface.enabled || c.interface.vrf)
        return fail(
            "[access] network needs a TUN gate in the host's own tables: its default routes are the host's");
    if (a.router.empty() || a.router.size() > kMaxRouters)
        return fail("[access] network needs its routers: one to {} [[access.router]]", kMaxRouters);
    if (a.pin && !is_dns_label(*a.pin))
        return fail("[access] pin = {}: a router's name, a DNS label", shown(*a.pin));
    // The text has to parse before its scheme and host can be asked for; a parse failure keeps the
    // parser's own error and adds the key to it. The length limit applies to the text as written,
    // in bytes.
    if (a.registrar) {
        auto url = Url::parse(*a.registrar);
        if (!url)
            return std::unexpected(
                Error(url.error())
                    .context(fmt::format("[access] registrar = {}: not a URL", shown(*a.registrar))));
        if (url->scheme() != "https" || url->host().empty())
            return fail("[access] registrar = {}: the registrar's https URL, with its host",
                        shown(*a.registrar));
        if (a.registrar->size() > kMaxRegistrar)
            return fail("[access] registrar: at most {} bytes", kMaxRegistrar);
    }
    // Names and ids both have to be unique, and they are checked separately: two entries with
    // different names but the same id are still one router listed twice.
    for (std::size_t i = 0; i < a.router.size(); ++i) {
        const auto& r = a.router[i];
        if (!is_dns_label(r.name) ||
            any_before(a.router, i,
                       [](const AccessRouter& x, const AccessRouter& y) { return x.name == y.name; }))
            return fail("[[access.router]] name {}: a DNS label, each router's its own", shown(r.name));
        if (any_before(a.router, i,
                       [](const AccessRouter& x, const AccessRouter& y) { return x.id == y.id; }))
            return fail("[[access.router]] {}: listed twice", shown(r.name));
        if (r.direct.size() > kMaxDirect)
            return fail("[[access.router]] {}: at most {} direct addresses", shown(r.name), kMaxDirect);
    }
    // The rule for the pool is the control side's own; its error is passed on with the key and
    // value put in front as context.
    if (a.ipv4) {
        if (auto s = control::ipv4_pool_check(a.ipv4->addr(), a.ipv4->len()); !s)
            return std::unexpected(
                s.error().to_error().context(fmt::format("[access] ipv4 = \"{}\"", a.ipv4->to_string())));
    }
    return {};
}

// Reached when neither `network` nor `ipv4` is set, so an [access] section without `serve` has no
// role at all and gets the message that names both.
Status check_router(const Config& c, const Access& a) {
    if (!a.serve) return fail(std::string(kNeedsRole));
    if (!a.router.empty()) return fail(std::string(kServeOrAttach));
    if (!c.interface.enabled || !c.forwarding.enabled)
        return fail(
            "[access] serve needs a TUN gate and [forwarding] enabled = true: a router carries its customers' "
            "traffic by the routes the owner gave it");
    if (!c.interface.vrf)
        return fail(
            "[access] serve needs [interface] vrf: customers' traffic is the membership's to route, in a VRF "
            "whose table ends in \"unreachable\", never by the host's own tables");
    // A 15-byte name passes the general check but fails here, since the added "a" would make it
    // 16.
    if (c.interface.name.size() > kMaxRouterInterfaceName)
        return fail(
            "[access] serve: the interface name {} leaves no room for the access interface's, which adds an "
            "\"a\" (at most {} bytes)",
            shown(c.interface.name), kMaxRouterInterfaceName);
    return {};
}

// True as soon as one hop is a router, so a route via a, then uplink counts, and one via uplink
// alone does not.
bool names_router(const RouterRoute& r) {
    return std::any_of(r.via.begin(), r.via.end(), [](const RouteHop& h) { return !h.is_uplink(); });
}
bool is_default(const RouterRoute& r) { return r.to.is_prefix() && r.to.prefix().len() == 0; }

// Leaves the uplink out, so via a, b and via a, b, uplink give the same list and count as the same
// order in `check_one_order`.
std::vector<std::string> router_names(const RouterRoute& r) {
    std::vector<std::string> out;
    for (const auto& h : r.via)
        if (h.router) out.push_back(*h.router);
    return out;
}

// One order of routers for what the routers' interface is handed, unless both default routes
// name routers.
Status check_one_order(const std::vector<RouterRoute>& routes) {
    // Asks for one family at a time, as the exemption below needs a default route via routers for
    // IPv4 and for IPv6 both.
    auto names_default = [&](bool v4) {
        return std::any_of(routes.begin(), routes.end(), [&](const RouterRoute& r) {
            return is_default(r) && r.to.prefix().addr().is_v4() == v4 && names_router(r);
        });
    };
    if (names_default(true) && names_default(false)) return {};
    const RouterRoute* first = nullptr;
    // Comparing with the first route that names routers is enough, since equality carries over to
    // the rest. Defaults and routes via the uplink alone are passed over. If the first goes via a,
    // b, then a, b, uplink agrees with it, while b, a fails although the routers are the same.
    for (const auto& r : routes) {
        if (is_default(r) || !names_router(r)) continue;
        if (!first) {
            first = &r;
            continue;
        }
        if (router_names(r) != router_names(*first))
            return fail(
                "[[route]] to = \"{}\" goes via {} and to = \"{}\" via {}, and a default route names no router: "
                "the engine would need two orders of routers for what the kernel hands the routers' interface, "
                "and it does not choose a wire by set yet (ADR 0030, step 2); name the same routers, or route "
                "the default via routers",
                shown(first->to.to_string()), shown(route_via_text(first->via)), shown(r.to.to_string()),
                shown(route_via_text(r.via)));
    }
    return {};
}

}  // namespace

// The uplink adds nothing to the text: a, b, uplink gives "a, b", and a route via the uplink alone
// gives an empty string.
std::string route_via_text(const std::vector<RouteHop>& via) {
    std::string out;
    for (const auto& h : via)
        if (h.router) out += (out.empty() ? "" : ", ") + *h.router;
    return out;
}

// Clears both lists first, so a second run does not double the routes. On failure they hold the
// entries before the faulty one, and the configuration should not be used.
Status config_split_routes(Config& c) {
    c.member_routes.clear();
    c.router_routes.clear();
    for (const auto& w : c.route) {
        // Equal means both present or both absent; past this line exactly one is set, which is
        // what makes the dereference of `to` further down valid.
        if (w.prefix.has_value() == w.to.has_value())
            return fail(
                "a [[route]] has `prefix` (a member's route into its network) or `to` (a router's route, with "
                "[access] serve), one of them");
        if (w.prefix) {
            c.member_routes.push_back(RouteChoice{*w.prefix, w.via});
            continue;
        }
        RouterRoute r;
        // A text that is a whole CIDR prefix of either family is a prefix; anything else names a set.
        if (auto p = IpPrefix::parse(*w.to)) r.to.v = *p;
        else r.to.v = *w.to;
        // The word "uplink" becomes a hop without a router name, which is how the rest of the code
        // tells it from a router. Names are taken unchecked here; `config_check_router_routes`
        // judges them, as it does a `to` that was no prefix and so became a set name.
        for (const auto& name : w.via) r.via.push_back(name == "uplink" ? RouteHop{} : RouteHop{name});
        c.router_routes.push_back(std::move(r));
    }
    return {};
}

// Any device key selects the device's rules, even beside `serve`, because `check_device` is the
// one that reports the mixture. Without an [access] section there is nothing to check.
Status config_check_access(const Config& c) {
    if (!c.access) return {};
    const Access& a = *c.access;
    if (a.network || a.ipv4) return check_device(c, a);
    return check_router(c, a);
}

Status config_check_router_routes(const Config& c) {
    const auto& rr = c.router_routes;
    // A node that does not serve access must have none of the router's keys. They are refused
    // rather than ignored, and such a node is then done.
    if (!c.access || !c.access->serve) {
        if (!rr.empty() || !c.set.empty() || (c.resolver && !c.resolver->sets.empty()) ||
            (c.access && (c.access->vrf || c.access->tables)))
            return fail(
                "[[route]] to, [[set]], [access] vrf and tables, and [resolver] sets are a router's that serves "
                "access ([access] serve = true, ADR 0030): a member of a network routes by [[route]] prefix");
        return {};
    }
    const Access& a = *c.access;
    constexpr std::string_view kMembers =
        "{}: with [access] serve the routes are [[route]] to and via (ADR 0030, step 2); {} is a member's, whose network "
        "is its own";
    if (!c.member_routes.empty()) return fail(fmt::runtime(kMembers), "[[route]] prefix", "[[route]] prefix");
    if (c.forwarding.upstream)
        return fail(fmt::runtime(kMembers), "[forwarding] upstream", "[forwarding] upstream");
    // `check_router` has already asked for [interface] vrf when `config_check` runs, but this
    // function can also be called by itself, and the dereferences below need all three values.
    if (!a.vrf || !a.tables || !c.interface.vrf)
        return fail(
            "[access] serve needs [access] vrf (the access side's routing domain, where customers' packets are "
            "decided) and tables (the sets' table, and the ways' after it), beside [interface] vrf (the "
            "routers' interface's, where what another router hands this one is carried)");
    const std::uint32_t vrf = *a.vrf, tables = *a.tables, ifc_vrf = *c.interface.vrf;
    if (table_taken(vrf) || vrf == ifc_vrf)
        return fail(
            "[access] vrf = {}: a table of its own, not [interface] vrf's nor one of 0, 253 to 255, 29046",
            vrf);
    // The run of tables, counted in 64 bits so that a `tables` near the top cannot wrap around.
    const std::uint64_t last = std::uint64_t(tables) + (rr.empty() ? 65 : std::uint64_t(rr.size()) + 1);
    // `last` is the end of the run, itself included. With `tables` = 1000 and 3 routes it is 1004:
    // 1000 for the sets, 1001 for carry, 1002 to 1004 for the routes. Without routes the run
    // reaches 1065. With 4294967290 and 5 routes it would be 4294967296, one past the largest
    // table number, and is refused.
    if (last > 0xffffffffULL)
        return fail("[access] tables = {}: no room for a table per route after it", tables);
    // The counter is 64 bits wide because `last` may be 0xffffffff, where a 32-bit one would wrap
    // to 0 and never end the loop. With `tables` = 250, one route ends at 252 and passes; two
    // reach 253, which is taken.
    for (std::uint64_t t = tables; t <= last; ++t)
        if (table_taken(t) || t == vrf || t == ifc_vrf)
            return fail(
                "[access] tables = {}: the tables {} to {} (the sets', carry's, then a way's per route) overlap "
                "a VRF's or one of 0, 253 to 255, 29046",
                tables, tables, last);
    for (std::size_t i = 0; i < c.set.size(); ++i) {
        const auto& s = c.set[i];
        // "uplink" would pass as a label, but it is the reserved word for the last hop of a via.
        if (!is_dns_label(s.name) || s.name == "uplink")
            return fail("[[set]] name {}: a DNS label, and not \"uplink\"", shown(s.name));
        if (any_before(c.set, i, [](const SetConfig& x, const SetConfig& y) { return x.name == y.name; }))
            return fail("[[set]] {} is listed twice", shown(s.name));
    }
    auto is_set_name = [&](const std::string& n) {
        return std::any_of(c.set.begin(), c.set.end(), [&](const SetConfig& s) { return s.name == n; });
    };
    for (std::size_t i = 0; i < rr.size(); ++i) {
        const auto& r = rr[i];
        const std::string target = shown(r.to.to_string());
        // The sets were checked above, so a name found here is a valid one. A mistyped prefix also
        // ends here, having been read as a set name.
        if (!r.to.is_prefix() && !is_set_name(r.to.set_name()))
            return fail("[[route]] to = \"{}\": no such prefix or [[set]]", target);
        if (r.to.is_prefix() && r.to.prefix().has_host_bits())
            return fail("[[route]] to = \"{}\" has host bits set", target);
        if (any_before(rr, i, [](const RouterRoute& x, const RouterRoute& y) { return x.to == y.to; }))
            return fail("[[route]] to = \"{}\" is listed twice", target);
        bool ok = !r.via.empty();
        // Finds the first uplink, which has to be the last hop: a, uplink passes, uplink, a does
        // not. A second uplink fails too, as the first is then no longer last.
        auto up = std::find_if(r.via.begin(), r.via.end(), [](const RouteHop& h) { return h.is_uplink(); });
        if (ok && up != r.via.end() && up + 1 != r.via.end()) ok = false;
        for (std::size_t k = 0; ok && k < r.via.size(); ++k) {
            if (std::find(r.via.begin(), r.via.begin() + k, r.via[k]) != r.via.begin() + k) ok = false;
            else if (r.via[k].router && !is_dns_label(*r.via[k].router)) ok = false;
        }
        if (!ok)
            return fail(
                "[[route]] to = \"{}\": via names routers, each once, then \"uplink\" if at all, last: the "
                "uplink is the last resort, which nothing follows",
                target);
    }
    if (c.resolver) {
        const auto& sets = c.resolver->sets;
        for (std::size_t i = 0; i < sets.size(); ++i) {
            // With no routes there may be no [[set]] to match, so any DNS label is accepted; once
            // a route exists, the name has to be a configured set.
            bool known = is_set_name(sets[i]) || (rr.empty() && is_dns_label(sets[i]));
            if (!known || std::find(sets.begin(), sets.begin() + i, sets[i]) != sets.begin() + i)
                return fail("[resolver] sets: {} names no [[set]], or is listed twice", shown(sets[i]));
        }
    }
    // Last, because it compares the vias of different routes and counts on each of them having
    // passed its own checks.
    if (!rr.empty()) QV_TRY_VOID(check_one_order(rr));
    return {};
}

// `config_split_routes` has to have filled the route lists before this, otherwise the route rules
// pass over empty lists.
Status config_check(const Config& c) {
    QV_TRY_VOID(check_general(c));
    QV_TRY_VOID(config_check_access(c));
    return config_check_router_routes(c);
}

}  // namespace qv::daemon::config
