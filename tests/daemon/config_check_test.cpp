/*
 * Runs small TOML texts through the configuration reader and its checks, and compares the exact
 * message that comes back. The texts are written out or assembled by helpers that start from a
 * valid router or device and add one change. They go as Case values through one parameterized
 * test, which calls outcome to turn a result into "ok" or the bare message. Since a text with
 * several mistakes yields the first one found, the expected messages also fix the order of the
 * checks. A separate test at the end looks at the parsed routes themselves instead of the
 * messages.
 */
#include <gtest/gtest.h>

#include "daemon/config/check.hpp"
#include "daemon/config/load.hpp"
#include "daemon/config/read.hpp"

namespace qv::daemon::config {
namespace {

// The id that router entries get unless a caller passes another. It has to be one the reader
// accepts, or a case would stop at reading and never reach the check it is about. Entries that
// share it differ in name only, which is what the duplicate-id case relies on.
constexpr const char* kKey = "5866666666666666666666666666666666666666666666666666666666666666";

// Reduces a run of the reader and the checks to one string that can be compared with
// Case::expected. There are three outcomes: "ok", the message of a failed check, and a marked text
// for any other error.
std::string outcome(const std::string& text) {
    auto r = config_parse_and_check(text);
    if (r) return "ok";
    // A failed check has "invalid configuration" as the first link of its error chain. Anything
    // else, such as text that could not be read at all, gets a prefix that no expected message
    // begins with, so a typing mistake in a case cannot pass for the refusal it wants.
    if (r.error().chain().front() != "invalid configuration") return "not a check: " + r.error().joined();
    // Cuts the 23 characters of "invalid configuration: " and keeps the rest, with the causes
    // still joined. For example, "invalid configuration: announce_interval must be at least 1
    // second" becomes "announce_interval must be at least 1 second", so the cases needn't repeat
    // the common start.
    return r.error().joined().substr(std::string("invalid configuration: ").size());
}

// One input and the outcome it must have. The fields are filled by position in the lists below, so
// the text has to stay first and the expected outcome second.
struct Case {
    std::string text;
    std::string expected;  // "ok" or the check's message (with its causes joined by ": ")
    // GoogleTest finds this by argument-dependent lookup and uses it to show a parameter. It
    // prints the configuration text, where the default for a type it can't print would be a dump
    // of the object's bytes.
    friend void PrintTo(const Case& c, std::ostream* os) { *os << c.text; }
};

// Empty because no state is shared between cases. It gives the two lists, General and Access, one
// test to run, so a new case needs only a new line in a list.
class Checks : public testing::TestWithParam<Case> {};
TEST_P(Checks, InTheirOrder) { EXPECT_EQ(outcome(GetParam().text), GetParam().expected) << GetParam().text; }

// Expected both for a route with `prefix` and `to` and for a route with neither. Those two cases
// also set announce_interval to 0, which is refused by itself in the case after them, so they show
// that the shape of routes is checked before the interval.
const std::string kBothOrNeither =
    "a [[route]] has `prefix` (a member's route into its network) or `to` (a router's route, with [access] serve), "
    "one of them";

// A router that serves access, valid as it stands.
const std::string kRouter =
    "[interface]\nvrf = 10\n[forwarding]\nenabled = true\n[access]\nserve = true\nvrf = 20\ntables = 100\n";

// Appends to the valid router, whose text ends inside [access]. What is added should open a table
// of its own, such as [[route]]; a bare key placed first would be read as a key of [access]. This
// is also how routes are stacked to compare their orders: via a, b for one and a, b, uplink for
// another is accepted, as the routers come in the same order, while a, b beside b, a is refused.
// Default routes via a router for both IPv4 and IPv6 lift that refusal; one for IPv4 alone does
// not.
std::string router_with(const std::string& more) { return kRouter + more; }

// Builds one [[access.router]] table. `more` follows the id, so plain keys in it, such as a
// `direct` list, belong to this router until another header begins. Name and id are put between
// the quotes unescaped and must not contain quotes or backslashes that TOML would interpret. Used
// without an [access] header, the table still brings `access` into being, which is how a router
// entry alone comes to be refused for having no role.
std::string router_entry(const std::string& name, const std::string& id = kKey,
                         const std::string& more = "") {
    return "[[access.router]]\nname = \"" + name + "\"\nid = \"" + id + "\"\n" + more;
}
// A customer device, valid as it stands; `extra` goes into [access], `routers` after it.
std::string device(const std::string& extra = "", const std::string& routers = router_entry("r1"),
                   const std::string& before = "") {
    // The order of the parts matters to TOML. `before` comes first because a top-level key such as
    // `chain` can only stand ahead of the first table header. `extra` must come before the
    // routers, since after an [[access.router]] header its keys would belong to that router.
    // Passing an empty `routers` gives a device with none, which is refused. The network is 64 hex
    // digits, all the same.
    return before + "[access]\nnetwork = \"" + std::string(64, 'a') + "\"\n" + extra + routers;
}

// Makes n router entries named r0, r1 and so on, all with the same id. With n = 2 the names differ
// but the ids don't, so the second entry, r1, is reported as listed twice. With n = 17 the ids
// repeat as well, yet the expected message is the limit of 16 routers, which shows that the count
// is checked before the entries are compared. With n = 0 the text is empty.
std::string routers(int n) {
    std::string out;
    // Distinct ids: the basepoint for the first, then other points (multiples are valid
    // encodings only by chance, so use the same id and expect the later check to differ).
    for (int i = 0; i < n; ++i) out += router_entry("r" + std::to_string(i));
    return out;
}

INSTANTIATE_TEST_SUITE_P(
    General, Checks,
    testing::Values(
        Case{"", "ok"},
        Case{"announce_interval = 0\n[[route]]\nprefix = \"10.0.0.0/8\"\nto = \"x\"\nvia = \"a\"",
             kBothOrNeither},
        Case{"announce_interval = 0\n[[route]]\nvia = \"a\"", kBothOrNeither},
        Case{"announce_interval = 0", "announce_interval must be at least 1 second"},
        Case{"announce_interval = 1", "ok"},
        Case{"[[hint]]\nname = \"*\"\nrelay = \"https://r.example\"", "ok"},
        Case{"[[hint]]\nname = \"*\"\ndirect = [\"1.2.3.4:5\"]",
             "the [[hint]] for every member (`*`) takes a relay, not direct addresses"},
        Case{
            "[[hint]]\nname = \"Laptop\"",
            "[[hint]] name Laptop is no member's: a name is a DNS label (lowercase letters, digits and inner "
            "hyphens), or `*` for every member"},
        Case{"[uplink]\ninterface = \"\"", "[uplink] interface names the uplink, such as \"eth0\""},
        Case{"[lan]\ninterface = \"eth1\"\naddress = \"192.168.7.1/24\"",
             "[lan] needs [uplink]: the LAN reaches the Internet through it"},
        Case{"[uplink]\ninterface = \"eth0\"\n[lan]\ninterface = \"eth0\"\naddress = \"192.168.7.1/24\"",
             "[lan] interface names the LAN, another interface than the uplink"},
        Case{"[uplink]\ninterface = \"eth0\"\n[lan]\ninterface = \"eth1\"\naddress = \"192.168.7.1/24\"",
             "ok"},
        Case{
            "[uplink]\ninterface = \"eth0\"\n[lan]\ninterface = \"eth1\"\naddress = \"192.168.7.0/24\"",
            "[lan] address is the router's host address in a subnet of 4 to 65536 addresses, such as \"10.74.1.1/24\""},
        Case{
            "[uplink]\ninterface = \"eth0\"\n[lan]\ninterface = \"eth1\"\naddress = \"192.168.7.255/24\"",
            "[lan] address is the router's host address in a subnet of 4 to 65536 addresses, such as \"10.74.1.1/24\""},
        Case{
            "[uplink]\ninterface = \"eth0\"\n[lan]\ninterface = \"eth1\"\naddress = \"10.1.0.1/15\"",
            "[lan] address is the router's host address in a subnet of 4 to 65536 addresses, such as \"10.74.1.1/24\""},
        Case{
            "[uplink]\ninterface = \"eth0\"\n[lan]\ninterface = \"eth1\"\naddress = \"10.1.0.1/31\"",
            "[lan] address is the router's host address in a subnet of 4 to 65536 addresses, such as \"10.74.1.1/24\""},
        Case{"[uplink]\ninterface = \"eth0\"\n[lan]\ninterface = \"eth1\"\naddress = \"10.73.4.1/24\"",
             "[lan] 10.73.4.0/24 overlaps the overlay's default pool (10.73.0.0/16)"},
        Case{"[uplink]\ninterface = \"eth0\"\n[lan]\ninterface = \"eth1\"\naddress = \"10.72.255.1/24\"",
             "ok"},
        Case{"[endpoint]\nbind = [\"0.0.0.0:1\", \"[::]:1\"]", "ok"},
        Case{"[endpoint]\nbind = [\"0.0.0.0:1\", \"1.2.3.4:1\"]",
             "[endpoint] `bind` takes at most one IPv4 and one IPv6 address"},
        Case{"[endpoint]\nport = 5\nbind = [\"0.0.0.0:1\", \"1.2.3.4:1\"]",
             "[endpoint] sets both `port` and `bind`; put the port in `bind`"},
        Case{"[endpoint]\nlookup = [\"https://a.example\", \"ftp://b.example\"]",
             "[endpoint] lookup ftp://b.example/ is not an HTTP(S) URL"},
        Case{"[endpoint]\npacket_threshold = 2", "[endpoint] packet_threshold is at least 3 (RFC 9002's)"},
        Case{"[endpoint]\npacket_threshold = 3", "ok"},
        Case{
            "[endpoint]\ncongestion = \"none\"",
            "[endpoint] congestion = \"none\" would leave gossip and the SOCKS gate's streams without congestion "
            "control; `none` is for `wire_congestion` (the default)"},
        Case{"[endpoint]\nwire_congestion = \"none\"\ncongestion = \"newreno\"", "ok"},
        Case{
            "[endpoint]\nhosts = { \"relay.home\" = [\"1.2.3.4\"], \"relay.home.\" = [\"1.2.3.4\"], \"Relay-1\" = [\"::1\"] }",
            "ok"},
        Case{"[endpoint]\nhosts = { \"a..b\" = [\"1.2.3.4\"] }", "[endpoint] hosts: a..b is not a host name"},
        Case{"[endpoint]\nhosts = { \"a_b\" = [\"1.2.3.4\"] }", "[endpoint] hosts: a_b is not a host name"},
        Case{"[endpoint]\nhosts = { \"\" = [\"1.2.3.4\"] }", "[endpoint] hosts:  is not a host name"},
        Case{"[endpoint]\nhosts = { \"" + std::string(64, 'a') + "\" = [\"1.2.3.4\"] }",
             "[endpoint] hosts: " + std::string(64, 'a') + " is not a host name"},
        Case{"[endpoint]\nhosts = { \"a\" = [] }",
             "[endpoint] hosts: a has no addresses (leave it out to look it up)"},
        Case{"[interface]\nname = \"abcdefghijklmno\"", "ok"},
        Case{"[interface]\nname = \"abcdefghijklmnop\"",
             "interface name abcdefghijklmnop is not a valid Linux interface name"},
        Case{"[interface]\nname = \"\"", "interface name  is not a valid Linux interface name"},
        Case{"[interface]\nname = \"a b\"", "interface name a b is not a valid Linux interface name"},
        Case{"[interface]\nname = \"a/b\"", "interface name a/b is not a valid Linux interface name"},
        // The kernel would see "ab" of "ab\0c"; control characters are refused too, and quoted escaped.
        Case{"[interface]\nname = \"ab\\u0000c\"",
             "interface name ab\\u{0}c is not a valid Linux interface name"},
        Case{"[interface]\nname = \"\\u001b[2J x\"",
             "interface name \\u{1b}[2J x is not a valid Linux interface name"},
        Case{"[interface]\nname = \"qv\\u007f\"",
             "interface name qv\\u{7f} is not a valid Linux interface name"},
        Case{"[interface]\nname = \"q\\tv\"", "interface name q\\tv is not a valid Linux interface name"},
        Case{"[interface]\nname = \"qv\\u0085\"",
             "interface name qv\\u{85} is not a valid Linux interface name"},
        Case{"[interface]\nname = \"qv\u00e9\"", "ok"},
        Case{
            "[[hint]]\nname = \"a\\nb\"",
            "[[hint]] name a\\nb is no member's: a name is a DNS label (lowercase letters, digits and inner hyphens), "
            "or `*` for every member"},
        Case{"[interface]\nmtu = 1279", "interface MTU 1279 is below the IPv6 minimum of 1280"},
        Case{"[[route]]\nprefix = \"10.1.2.3/16\"\nvia = \"a\"", "[[route]] 10.1.2.3/16 has host bits set"},
        Case{
            "[[route]]\nprefix = \"10.1.0.0/16\"\nvia = \"a\"\n[[route]]\nprefix = \"10.1.0.0/16\"\nvia = \"b\"",
            "[[route]] 10.1.0.0/16 is listed twice"},
        Case{"[[route]]\nprefix = \"10.1.0.0/16\"\nvia = []",
             "[[route]] 10.1.0.0/16: via names members, each once"},
        Case{"[[route]]\nprefix = \"10.1.0.0/16\"\nvia = \"A\"",
             "[[route]] 10.1.0.0/16: via names members, each once"},
        Case{"[[route]]\nprefix = \"10.1.0.0/16\"\nvia = [\"a\", \"a\"]",
             "[[route]] 10.1.0.0/16: via names members, each once"},
        Case{"[[route]]\nprefix = \"10.1.0.0/16\"\nvia = \"uplink\"", "ok"},
        Case{"[interface]\nenabled = false\n[[route]]\nprefix = \"10.1.0.0/16\"\nvia = \"a\"",
             "[[route]] 10.1.0.0/16 needs a TUN gate (`[interface] enabled`)"},
        Case{"[interface]\nenabled = false\n[[route]]\nprefix = \"10.1.2.0/16\"\nvia = \"a\"",
             "[[route]] 10.1.2.0/16 has host bits set"},
        Case{"[socks]\nlisten = \"127.0.0.2:1080\"\nvia = \"x\"", "ok"},
        Case{"[socks]\nlisten = \"[::1]:1080\"\nvia = \"x\"", "ok"},
        Case{"[socks]\nlisten = \"0.0.0.0:1080\"\nvia = \"x\"",
             "[socks] listen = 0.0.0.0:1080 is not a loopback address"},
        Case{"[socks]\nlisten = \"[::ffff:127.0.0.1]:1080\"\nvia = \"x\"",
             "[socks] listen = [::ffff:127.0.0.1]:1080 is not a loopback address"},
        Case{"[interface]\nvrf = 252", "ok"}, Case{"[interface]\nvrf = 256", "ok"},
        Case{"[interface]\nvrf = 0",
             "[interface] vrf = 0: that routing table is taken (0, 253 to 255, 29046)"},
        Case{"[interface]\nvrf = 253",
             "[interface] vrf = 253: that routing table is taken (0, 253 to 255, 29046)"},
        Case{"[interface]\nvrf = 29046",
             "[interface] vrf = 29046: that routing table is taken (0, 253 to 255, 29046)"},
        Case{"[forwarding]\nupstream = \"uplink\"\nenabled = true",
             "[forwarding] upstream needs [interface] vrf: a VRF of its own"},
        Case{"[interface]\nvrf = 5\n[forwarding]\nupstream = \"uplink\"",
             "[forwarding] upstream needs [forwarding] enabled = true"},
        Case{
            "[interface]\nvrf = 5\n[forwarding]\nupstream = \"uplink\"\nenabled = true\n[[route]]\nprefix = \"0.0.0.0/0\"\nvia = \"a\"",
            "[forwarding] upstream routes the VRF's default; a default [[route]] would too"},
        Case{
            "[dns]\nservers = \"exit\"\n[[route]]\nprefix = \"::/0\"\nvia = [\"a\", \"b\"]",
            "[dns] servers = \"exit\": the default [[route]] ::/0 names several members, and the host's DNS server, "
            "set at the start to the first one's, would stay there while the route goes via another; list the "
            "servers instead"},
        Case{"[dns]\nservers = \"exit\"\n[[route]]\nprefix = \"::/0\"\nvia = \"a\"", "ok"},
        Case{"[dns]\nservers = [\"127.0.0.53\"]",
             "[dns] server 127.0.0.53 cannot be reached through an exit"},
        Case{"[dns]\nservers = [\"9.9.9.9\", \"ff02::1\"]",
             "[dns] server ff02::1 cannot be reached through an exit"},
        Case{"[dns]\nservers = [\"::\"]", "[dns] server :: cannot be reached through an exit"},
        Case{"[dns]\nservers = [\"9.9.9.9\"]", "ok"}));

// For an [access] section that chooses no role: empty, or with only a pin, an address or router
// entries. None of these implies that the node is a device; only `network` does that, as only
// `serve = true` makes it a router.
const std::string kNeedsRole = "[access] needs serve = true (a router) or network (a device that attaches)";
// For a node that claims both roles. Adding `serve = true` to a valid device gives this, and so
// does a serving router with an [[access.router]] entry, even where `network` is missing.
const std::string kServeOrAttach =
    "[access] serve = true is a router's, network, ipv4 and [[access.router]] a device's: a node serves access or "
    "attaches";
// For router keys on a node that doesn't serve access. An empty `sets` list in [resolver] counts
// as not given and passes, while one with a name in it is refused. The text is shared by three
// cases, so a change of wording in the check is followed here once.
const std::string kRouterOnly =
    "[[route]] to, [[set]], [access] vrf and tables, and [resolver] sets are a router's that serves access ([access] "
    "serve = true, ADR 0030): a member of a network routes by [[route]] prefix";

INSTANTIATE_TEST_SUITE_P(
    Access, Checks,
    testing::Values(
        Case{"[access]", kNeedsRole}, Case{"[access]\npin = \"r1\"", kNeedsRole},
        Case{router_entry("r1"), kNeedsRole}, Case{"[access]\nipv4 = \"10.60.0.2/24\"", kNeedsRole},
        Case{device("serve = true\n"), kServeOrAttach},
        Case{"[access]\nserve = true\n" + router_entry("r1"), kServeOrAttach}, Case{device(), "ok"},
        Case{
            device("", router_entry("r1"), "chain = \"/c\"\n[resolver]\nhere = \"127.0.0.1:53\"\n"),
            "[access] network attaches this node to a network as a customer, and `chain` makes it a member: a node "
            "attaches or is a member"},
        Case{
            device("", router_entry("r1"), "[[route]]\nprefix = \"10.0.0.0/8\"\nvia = \"a\"\n"),
            "[access] network: a device's routes are its routers' default routes, and it carries nothing for "
            "others; [[route]] and [forwarding] are a member's"},
        Case{device("", router_entry("r1"), "[resolver]\nhere = \"127.0.0.1:53\"\n"),
             "[access] network: [resolver] and [socks] are a member's"},
        Case{device("", router_entry("r1"), "[interface]\nvrf = 7\n"),
             "[access] network needs a TUN gate in the host's own tables: its default routes are the host's"},
        Case{device("", ""), "[access] network needs its routers: one to 16 [[access.router]]"},
        Case{device("", routers(17)), "[access] network needs its routers: one to 16 [[access.router]]"},
        Case{device("pin = \"R1\"\n"), "[access] pin = R1: a router's name, a DNS label"},
        Case{device("registrar = \"not a url\"\n"),
             "[access] registrar = not a url: not a URL: relative URL without a base"},
        Case{device("registrar = \"http://reg.example\"\n"),
             "[access] registrar = http://reg.example: the registrar's https URL, with its host"},
        Case{device("registrar = \"https://reg.example/" + std::string(256 - 20, 'x') + "\"\n"), "ok"},
        Case{device("registrar = \"https://reg.example/" + std::string(257 - 20, 'x') + "\"\n"),
             "[access] registrar: at most 256 bytes"},
        Case{device("", router_entry("r1") + router_entry("r1")),
             "[[access.router]] name r1: a DNS label, each router's its own"},
        Case{device("", router_entry("R1")), "[[access.router]] name R1: a DNS label, each router's its own"},
        Case{device("", routers(2)), "[[access.router]] r1: listed twice"},
        Case{device("", router_entry(
                            "r1", kKey,
                            "direct = [\"1.1.1.1:1\",\"1.1.1.1:2\",\"1.1.1.1:3\",\"1.1.1.1:4\",\"1.1.1.1:5\","
                            "\"1.1.1.1:6\",\"1.1.1.1:7\",\"1.1.1.1:8\",\"1.1.1.1:9\"]\n")),
             "[[access.router]] r1: at most 8 direct addresses"},
        Case{
            device("ipv4 = \"10.60.0.1/24\"\n"),
            "[access] ipv4 = \"10.60.0.1/24\": 10.60.0.1 is the routers' own address on the customers' side"},
        Case{device("ipv4 = \"10.60.0.2/24\"\n"), "ok"},
        Case{
            device("ipv4 = \"10.60.0.255/24\"\n"),
            "[access] ipv4 = \"10.60.0.255/24\": 10.60.0.255 is not a host address in the pool 10.60.0.0/24"},
        Case{device("ipv4 = \"8.8.8.2/24\"\n"),
             "[access] ipv4 = \"8.8.8.2/24\": the pool 8.8.8.0/24 is not inside a private-use range (10/8, "
             "172.16/12, 192.168/16, 100.64/10)"},
        // a router
        Case{kRouter, "ok"},
        Case{
            "[interface]\nvrf = 10\n[access]\nserve = true\nvrf = 20\ntables = 100\n",
            "[access] serve needs a TUN gate and [forwarding] enabled = true: a router carries its customers' "
            "traffic by the routes the owner gave it"},
        Case{
            "[forwarding]\nenabled = true\n[access]\nserve = true\nvrf = 20\ntables = 100\n",
            "[access] serve needs [interface] vrf: customers' traffic is the membership's to route, in a VRF whose "
            "table ends in \"unreachable\", never by the host's own tables"},
        Case{
            "[interface]\nvrf = 10\nname = \"abcdefghijklmn\"\n[forwarding]\nenabled = true\n[access]\nserve = true\nvrf = 20\ntables = 100\n",
            "ok"},
        Case{
            "[interface]\nvrf = 10\nname = \"abcdefghijklmno\"\n[forwarding]\nenabled = true\n[access]\nserve = true\nvrf = 20\ntables = 100\n",
            "[access] serve: the interface name abcdefghijklmno leaves no room for the access interface's, which adds "
            "an \"a\" (at most 14 bytes)"},
        // only a router that serves access has router keys
        Case{"[[route]]\nto = \"10.0.0.0/8\"\nvia = \"a\"", kRouterOnly},
        Case{"[[set]]\nname = \"a\"\nprefixes = \"/p\"", kRouterOnly},
        Case{"[resolver]\nhere = \"127.0.0.1:53\"\nsets = [\"a\"]", kRouterOnly},
        Case{"[resolver]\nhere = \"127.0.0.1:53\"\nsets = []", "ok"},
        Case{
            router_with("[[route]]\nprefix = \"10.0.0.0/8\"\nvia = \"a\"\n"),
            "[[route]] prefix: with [access] serve the routes are [[route]] to and via (ADR 0030, step 2); [[route]] "
            "prefix is a member's, whose network is its own"},
        Case{
            "[interface]\nvrf = 10\n[forwarding]\nenabled = true\nupstream = \"uplink\"\n[access]\nserve = true\nvrf = 20\ntables = 100\n",
            "[forwarding] upstream: with [access] serve the routes are [[route]] to and via (ADR 0030, step 2); "
            "[forwarding] upstream is a member's, whose network is its own"},
        Case{
            "[interface]\nvrf = 10\n[forwarding]\nenabled = true\n[access]\nserve = true\nvrf = 20\n",
            "[access] serve needs [access] vrf (the access side's routing domain, where customers' packets are "
            "decided) and tables (the sets' table, and the ways' after it), beside [interface] vrf (the routers' "
            "interface's, where what another router hands this one is carried)"},
        Case{
            "[interface]\nvrf = 20\n[forwarding]\nenabled = true\n[access]\nserve = true\nvrf = 20\ntables = 100\n",
            "[access] vrf = 20: a table of its own, not [interface] vrf's nor one of 0, 253 to 255, 29046"},
        Case{
            "[interface]\nvrf = 10\n[forwarding]\nenabled = true\n[access]\nserve = true\nvrf = 103\ntables = 100\n"
            "[[route]]\nto = \"10.1.0.0/16\"\nvia = \"a\"\n[[route]]\nto = \"10.2.0.0/16\"\nvia = \"a\"\n[[route]]\nto = \"10.3.0.0/16\"\nvia = \"a\"\n",
            "[access] tables = 100: the tables 100 to 104 (the sets', carry's, then a way's per route) overlap a "
            "VRF's or one of 0, 253 to 255, 29046"},
        Case{
            "[interface]\nvrf = 10\n[forwarding]\nenabled = true\n[access]\nserve = true\nvrf = 165\ntables = 100\n",
            "[access] tables = 100: the tables 100 to 165 (the sets', carry's, then a way's per route) overlap a "
            "VRF's or one of 0, 253 to 255, 29046"},
        Case{
            "[interface]\nvrf = 10\n[forwarding]\nenabled = true\n[access]\nserve = true\nvrf = 166\ntables = 100\n",
            "ok"},
        // the run of tables near the top of the 32-bit range: no wrap-around
        Case{
            "[interface]\nvrf = 10\n[forwarding]\nenabled = true\n[access]\nserve = true\nvrf = 20\ntables = 4294967290\n",
            "[access] tables = 4294967290: no room for a table per route after it"},
        Case{
            "[interface]\nvrf = 10\n[forwarding]\nenabled = true\n[access]\nserve = true\nvrf = 20\ntables = 4294967295\n"
            "[[route]]\nto = \"10.1.0.0/16\"\nvia = \"a\"\n",
            "[access] tables = 4294967295: no room for a table per route after it"},
        Case{
            "[interface]\nvrf = 10\n[forwarding]\nenabled = true\n[access]\nserve = true\nvrf = 20\ntables = 4294967293\n"
            "[[route]]\nto = \"10.1.0.0/16\"\nvia = \"a\"\n",
            "ok"},
        Case{router_with("[[set]]\nname = \"uplink\"\nprefixes = \"/p\"\n"),
             "[[set]] name uplink: a DNS label, and not \"uplink\""},
        Case{
            router_with(
                "[[set]]\nname = \"office\"\nprefixes = \"/p\"\n[[set]]\nname = \"office\"\nprefixes = \"/q\"\n"),
            "[[set]] office is listed twice"},
        Case{router_with("[[route]]\nto = \"office\"\nvia = \"a\"\n"),
             "[[route]] to = \"office\": no such prefix or [[set]]"},
        Case{router_with("[[route]]\nto = \"10.8.0.1\"\nvia = \"a\"\n"),
             "[[route]] to = \"10.8.0.1\": no such prefix or [[set]]"},
        Case{router_with("[[route]]\nto = \"10.1.2.0/16\"\nvia = \"a\"\n"),
             "[[route]] to = \"10.1.2.0/16\" has host bits set"},
        Case{router_with(
                 "[[route]]\nto = \"0.0.0.0/0\"\nvia = \"a\"\n[[route]]\nto = \"0.0.0.0/0\"\nvia = \"b\"\n"),
             "[[route]] to = \"0.0.0.0/0\" is listed twice"},
        Case{router_with("[[route]]\nto = \"0.0.0.0/0\"\nvia = \"uplink\"\n"), "ok"},
        Case{router_with("[[route]]\nto = \"0.0.0.0/0\"\nvia = [\"a\", \"b\", \"uplink\"]\n"), "ok"},
        Case{
            router_with("[[route]]\nto = \"0.0.0.0/0\"\nvia = [\"uplink\", \"a\"]\n"),
            "[[route]] to = \"0.0.0.0/0\": via names routers, each once, then \"uplink\" if at all, last: the uplink "
            "is the last resort, which nothing follows"},
        Case{
            router_with("[[route]]\nto = \"0.0.0.0/0\"\nvia = [\"a\", \"a\"]\n"),
            "[[route]] to = \"0.0.0.0/0\": via names routers, each once, then \"uplink\" if at all, last: the uplink "
            "is the last resort, which nothing follows"},
        Case{
            router_with("[[route]]\nto = \"0.0.0.0/0\"\nvia = []\n"),
            "[[route]] to = \"0.0.0.0/0\": via names routers, each once, then \"uplink\" if at all, last: the uplink "
            "is the last resort, which nothing follows"},
        Case{router_with("[resolver]\nhere = \"127.0.0.1:53\"\nsets = [\"anything\"]\n"), "ok"},
        Case{
            router_with(
                "[resolver]\nhere = \"127.0.0.1:53\"\nsets = [\"anything\"]\n[[route]]\nto = \"0.0.0.0/0\"\nvia = \"a\"\n"),
            "[resolver] sets: anything names no [[set]], or is listed twice"},
        Case{
            router_with(
                "[[set]]\nname = \"office\"\nprefixes = \"/p\"\n[[route]]\nto = \"office\"\nvia = [\"a\", \"b\"]\n"
                "[[route]]\nto = \"10.9.0.0/16\"\nvia = [\"a\", \"b\", \"uplink\"]\n"),
            "ok"},
        Case{
            router_with(
                "[[set]]\nname = \"office\"\nprefixes = \"/p\"\n[[route]]\nto = \"office\"\nvia = [\"a\", \"b\"]\n"
                "[[route]]\nto = \"10.9.0.0/16\"\nvia = [\"b\", \"a\"]\n"),
            "[[route]] to = \"office\" goes via a, b and to = \"10.9.0.0/16\" via b, a, and a default route names no "
            "router: the engine would need two orders of routers for what the kernel hands the routers' interface, "
            "and it does not choose a wire by set yet (ADR 0030, step 2); name the same routers, or route the "
            "default via routers"},
        Case{
            router_with(
                "[[set]]\nname = \"office\"\nprefixes = \"/p\"\n[[route]]\nto = \"office\"\nvia = [\"a\", \"b\"]\n"
                "[[route]]\nto = \"10.9.0.0/16\"\nvia = [\"b\", \"a\"]\n[[route]]\nto = \"0.0.0.0/0\"\nvia = \"a\"\n"
                "[[route]]\nto = \"::/0\"\nvia = \"a\"\n"),
            "ok"},
        Case{
            router_with(
                "[[set]]\nname = \"office\"\nprefixes = \"/p\"\n[[route]]\nto = \"office\"\nvia = [\"a\", \"b\"]\n"
                "[[route]]\nto = \"10.9.0.0/16\"\nvia = [\"b\", \"a\"]\n[[route]]\nto = \"0.0.0.0/0\"\nvia = \"a\"\n"),
            "[[route]] to = \"office\" goes via a, b and to = \"10.9.0.0/16\" via b, a, and a default route names no "
            "router: the engine would need two orders of routers for what the kernel hands the routers' interface, "
            "and it does not choose a wire by set yet (ADR 0030, step 2); name the same routers, or route the "
            "default via routers"},
        Case{
            router_with(
                "[[route]]\nto = \"10.9.0.0/16\"\nvia = \"uplink\"\n[[route]]\nto = \"10.8.0.0/16\"\nvia = \"a\"\n"),
            "ok"}));

// Looks at the structure that splitting produces, which the message cases can't show. It calls the
// reading and splitting steps itself, because this text would not survive the full run: it has
// `to` routes without [access] serve, and a target that is no prefix.
TEST(Split, RouteTargetsAndHops) {
    auto doc = toml::parse(
        "[[route]]\nto = \"10.8.0.0/16\"\nvia = [\"a\", \"uplink\"]\n[[route]]\nto = \"10.8.0.1\"\nvia = [\"a\"]\n");
    // Reading comes first and works on the parsed TOML document. Its result is asserted before
    // use, as everything below dereferences it.
    auto r = config_read_root(doc);
    ASSERT_TRUE(r);
    // Splitting takes the configuration that was just read, and the routes are then looked up in
    // that same object. The call must therefore stay ahead of the checks on router_routes.
    ASSERT_TRUE(config_split_routes(*r));
    // An assertion and not an expectation: the lines below index both elements, and with fewer
    // routes they would read past the end of the vector.
    ASSERT_EQ(r->router_routes.size(), 2u);
    EXPECT_TRUE(r->router_routes[0].to.is_prefix());
    // The word "uplink" does not stay a name. It becomes an empty RouteHop, while "a" becomes a
    // hop holding that name, so the list a, uplink turns into one named hop and one
    // default-constructed hop, in the order written.
    EXPECT_EQ(r->router_routes[0].via, (std::vector<RouteHop>{RouteHop{"a"}, RouteHop{}}));
    EXPECT_FALSE(r->router_routes[1].to.is_prefix());
    // Only routers appear in the text of a hop list. The uplink is left out, so a, uplink reads
    // "a", and a list with the uplink alone gives an empty string. Two routes that differ only in
    // a final uplink therefore have the same text.
    EXPECT_EQ(route_via_text(r->router_routes[0].via), "a");
    EXPECT_EQ(route_via_text({RouteHop{}}), "");

    // A member's route goes through the full run, since it needs no [access] section. It has
    // `prefix` where a router's route has `to`, and so it ends up in a list of its own,
    // member_routes.
    auto m = config_parse_and_check("[[route]]\nprefix = \"10.0.0.0/8\"\nvia = \"uplink\"\n");
    ASSERT_TRUE(m);
    // For a member's route "uplink" stays a plain string, unlike the empty hop in a router's
    // route. A single string for `via` is stored as a list of one, so later code meets the same
    // form whether the configuration gave a string or an array.
    EXPECT_EQ(m->member_routes, (std::vector<RouteChoice>{{*IpPrefix::parse("10.0.0.0/8"), {"uplink"}}}));
}

}  // namespace
}  // namespace qv::daemon::config
