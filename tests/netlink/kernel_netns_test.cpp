// Routes, unreachable routes, VRF devices and the default route's rules written into a real
// kernel, each test in a namespace of its own, checked with `ip`.

#include <gtest/gtest.h>

#include <linux/rtnetlink.h>
#include <net/if.h>

#include <algorithm>
#include <cerrno>
#include <string>

#include <fmt/format.h>

#include "netlink/routes.hpp"
#include "netlink/rules.hpp"
#include "netlink/socket.hpp"
#include "netlink/support/netns.hpp"
#include "netlink/support/rule_text.hpp"

namespace qv::netlink {
namespace {

using testing::Netns;

// The parse result is dereferenced without a check, so the text must be a valid prefix. The tests
// pass literals.
IpPrefix prefix(const char* text) { return *IpPrefix::parse(text); }
IpAddr address(const char* text) { return *IpAddr::parse(text); }

bool has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// The lines of `text` that hold `part`, in order.
std::vector<std::string> lines_with(const std::string& text, const std::string& part) {
    std::vector<std::string> out;
    std::size_t at = 0;
    while (at < text.size()) {
        std::size_t end = text.find('\n', at);
        // The last line may lack a newline. It then ends at the end of the text, and the step past
        // it below ends the loop.
        if (end == std::string::npos) end = text.size();
        std::string line = text.substr(at, end - at);
        if (has(line, part)) out.push_back(line);
        at = end + 1;
    }
    return out;
}

bool table_is_empty(std::uint32_t table) {
    auto nl = open();
    // A socket that does not open, or a listing that fails, gives false just as a filled table
    // does, so true means the table was really read and found empty.
    if (!nl) return false;
    auto routes = table_routes_list(**nl, table);
    return routes && routes->empty();
}

TEST(NetlinkKernelNetns, RoutesAndUnreachableRoutesInNumberedTables) {
    QV_NETLINK_NETNS(ns);
    ns.ip("addr add 10.9.0.1/24 dev v0");
    // With nodad the kernel skips duplicate address detection, so the address can be used at once
    // instead of staying tentative for a while.
    ns.ip("-6 addr add fd09::1/64 dev v0 nodad");
    // Interface indexes and netlink sockets belong to a network namespace, so this has to come
    // before the index lookup and before open(). In the other order they would refer to the
    // namespace the test was started in.
    Netns::Inside in(ns);
    const std::uint32_t v0 = ::if_nametoindex("v0");
    ASSERT_NE(v0, 0u);
    auto nl = open();
    ASSERT_TRUE(nl) << nl.error().joined();
    Transport& t = **nl;

    ASSERT_TRUE(route_in_table(t, 100, prefix("10.20.0.0/16"), v0, std::nullopt, std::nullopt, std::nullopt));
    ASSERT_TRUE(route_in_table(t, 100, prefix("10.30.0.7/16"), v0, address("10.9.0.2"), std::nullopt, 50));
    ASSERT_TRUE(
        route_in_table(t, 100, prefix("0.0.0.0/0"), v0, address("10.9.0.2"), std::nullopt, std::nullopt));
    // Replacing is idempotent.
    ASSERT_TRUE(route_in_table(t, 100, prefix("10.20.0.0/16"), v0, std::nullopt, std::nullopt, std::nullopt));
    ASSERT_TRUE(route_unreachable_in_table(t, 100, prefix("10.40.0.0/16")));
    ASSERT_TRUE(route_unreachable_in_table(t, 100, prefix("fd40::/48")));
    ASSERT_TRUE(
        route_in_table(t, 100, prefix("fd50::/48"), v0, address("fd09::2"), std::nullopt, std::nullopt));

    const std::string v4 = ns.ip("route show table 100");
    // This prefix was written twice above. One line in the listing shows that the second write
    // replaced the first instead of adding a route beside it.
    EXPECT_EQ(lines_with(v4, "10.20.0.0/16").size(), 1u) << v4;
    EXPECT_TRUE(has(v4, "10.20.0.0/16 dev v0 proto static scope link")) << v4;
    EXPECT_TRUE(has(v4, "10.30.0.0/16 via 10.9.0.2 dev v0 proto static metric 50")) << v4;
    EXPECT_TRUE(has(v4, "default via 10.9.0.2 dev v0 proto static")) << v4;
    // Linux prefers the route with the lower metric, so an unreachable route with a metric this
    // high gives way to an ordinary route for the same prefix and takes effect when there is none.
    EXPECT_TRUE(has(v4, "unreachable 10.40.0.0/16 proto static metric 4278198272")) << v4;
    const std::string v6 = ns.ip("-6 route show table 100");
    // The kernel ties an IPv6 unreachable route to the loopback device, hence "dev lo" here and no
    // device in the IPv4 line.
    EXPECT_TRUE(has(v6, "unreachable fd40::/48 dev lo proto static metric 4278198272")) << v6;
    EXPECT_TRUE(has(v6, "fd50::/48 via fd09::2 dev v0 proto static")) << v6;

    auto listed = table_routes_list(t, 100);
    ASSERT_TRUE(listed) << listed.error().joined();
    // The listing covers both families: 10.20, 10.30, the IPv4 default, 10.40, fd40 and fd50 make
    // six, with the repeated write counted once.
    EXPECT_EQ(listed->size(), 6u);
    // The checks in the loop run for matching routes, so a missing route would pass unnoticed
    // without this flag.
    bool saw_unreachable6 = false;
    for (const TableRoute& r : *listed) {
        if (r.destination == prefix("fd40::/48")) {
            saw_unreachable6 = true;
            EXPECT_EQ(r.type, RTN_UNREACHABLE);
            EXPECT_EQ(r.metric, kUnreachableMetric);
        }
        if (r.destination == prefix("10.30.0.0/16")) {
            EXPECT_EQ(r.gateway, address("10.9.0.2"));
            EXPECT_EQ(r.output, v0);
            EXPECT_EQ(r.metric, 50u);
        }
    }
    EXPECT_TRUE(saw_unreachable6);

    // The result has three outcomes: true when a route was deleted, false when there was none to
    // delete, and an error otherwise. The second call below relies on "none there" not being an
    // error.
    auto deleted = route_delete_from_table(t, 100, prefix("10.20.0.0/16"), std::nullopt, std::nullopt);
    ASSERT_TRUE(deleted) << deleted.error().joined();
    EXPECT_TRUE(*deleted);
    deleted = route_delete_from_table(t, 100, prefix("10.20.0.0/16"), std::nullopt, std::nullopt);
    ASSERT_TRUE(deleted) << deleted.error().joined();
    EXPECT_FALSE(*deleted);
    EXPECT_FALSE(has(ns.ip("route show table 100"), "10.20.0.0/16"));

    // A refusal names what was being written and keeps the kernel's number.
    auto bad = route_in_table(t, 100, prefix("10.60.0.0/16"), 9999, std::nullopt, std::nullopt, std::nullopt);
    ASSERT_FALSE(bad);
    EXPECT_TRUE(has(bad.error().joined(), "routing 10.60.0.0/16 in table 100: ")) << bad.error().joined();
    // No device has index 9999, which the kernel answers with ENODEV.
    EXPECT_EQ(bad.error().os_error(), ENODEV);
}

// A socket that counts the route messages the kernel answers on it.
class CountingRoutes final : public Transport {
public:
    // Takes ownership of the wrapped socket, which lives as long as this object.
    explicit CountingRoutes(std::unique_ptr<Transport> inner) : inner_(std::move(inner)) {}
    Status send(std::span<const std::uint8_t> datagram) override { return inner_->send(datagram); }
    // Hands the datagram on unchanged. The counting works on a view of its bytes, so the caller
    // sees what it would see without the wrapper.
    Result<std::vector<std::uint8_t>> receive(std::size_t capacity) override {
        auto datagram = inner_->receive(capacity);
        if (!datagram) return datagram;
        std::span<const std::uint8_t> rest(*datagram);
        // One datagram can hold several netlink messages, so it is walked to its end.
        while (!rest.empty()) {
            auto d = decode(rest);
            // A message that cannot be decoded ends the count. So does a length of 0, since the
            // walk would otherwise never move forward.
            if (!d || d->length == 0) break;
            if (d->message.type == RTM_NEWROUTE) ++routes;
            // Netlink pads messages to four bytes: a length of 41 moves on by (41 + 3) & ~3 = 44.
            // The last message may come without its padding, and the minimum keeps the step from
            // passing the end of the buffer.
            rest = rest.subspan(std::min((d->length + 3) & ~std::size_t{3}, rest.size()));
        }
        return datagram;
    }
    // Forwarded, because the listing has to learn how the wrapped socket behaves, not how the
    // wrapper does.
    bool filters_dumps() const override { return inner_->filters_dumps(); }
    std::size_t routes = 0;

private:
    std::unique_ptr<Transport> inner_;
};

// A table's listing is the same whether the kernel filters the dump or the whole namespace's
// routes come back and are filtered here; the strict socket receives only the table's own.
TEST(NetlinkKernelNetns, RouteDumpsAskTheKernelForTheirTableOnly) {
    QV_NETLINK_NETNS(ns);
    ns.ip("addr add 10.9.0.1/24 dev v0");
    ns.ip("-6 addr add fd09::1/64 dev v0 nodad");
    for (int i = 0; i < 60; ++i)
        ns.ip(fmt::format("route add unreachable 10.{}.{}.0/24 table 200", 100 + i / 100, i % 100));
    ns.ip("route add 10.20.0.0/16 dev v0 table 100");
    ns.ip("route add unreachable 10.40.0.0/16 table 100");
    ns.ip("-6 route add fd50::/48 via fd09::2 dev v0 table 100");
    Netns::Inside in(ns);

    auto strict = open();
    auto plain = open_unfiltered();
    ASSERT_TRUE(strict && plain);
    EXPECT_FALSE((*plain)->filters_dumps());
    CountingRoutes s(std::move(*strict)), p(std::move(*plain));
    // Reduces each route to its destination and type and sorts the result, so the two listings
    // compare equal even if the routes arrive in another order.
    auto text = [](const std::vector<TableRoute>& routes) {
        std::vector<std::string> out;
        for (const TableRoute& r : routes) out.push_back(fmt::format("{} {}", r.destination, r.type));
        std::ranges::sort(out);
        return out;
    };
    auto by_kernel = table_routes_list(s, 100);
    auto by_us = table_routes_list(p, 100);
    ASSERT_TRUE(by_kernel && by_us);
    EXPECT_EQ(text(*by_kernel), text(*by_us));
    // The numbers are the kernel's route types: 1 is an ordinary unicast route, 7 an unreachable
    // one.
    EXPECT_EQ(text(*by_kernel),
              (std::vector<std::string>{"10.20.0.0/16 1", "10.40.0.0/16 7", "fd50::/48 1"}));
    // The unfiltered socket received the ballast as well, although its listing came out the same.
    EXPECT_GT(p.routes, 60u);
    // Placed after the comparisons on purpose: those hold on any kernel, while the exact count
    // below needs a kernel that filters the dump itself.
    if (!s.filters_dumps())
        GTEST_SKIP() << "this kernel does not check dumps strictly: both listings are whole";
    // Exactly the three routes put into table 100, over both families.
    EXPECT_EQ(s.routes, 3u);

    // A table the kernel has never made is empty, not an error, in both families.
    s.routes = 0;
    auto none = table_routes_list(s, 300);
    ASSERT_TRUE(none) << none.error().joined();
    EXPECT_TRUE(none->empty());
    EXPECT_EQ(s.routes, 0u);
}

TEST(NetlinkKernelNetns, MainDefaultsAreTheGatewaysOfTheMainTable) {
    QV_NETLINK_NETNS(ns);
    ns.ip("addr add 10.9.0.1/24 dev v0");
    ns.ip("route add default via 10.9.0.254 dev v0");
    Netns::Inside in(ns);
    auto nl = open();
    ASSERT_TRUE(nl);
    auto d = main_default_routes(**nl);
    ASSERT_TRUE(d) << d.error().joined();
    ASSERT_TRUE(d->v4);
    EXPECT_EQ(d->v4->gateway, address("10.9.0.254"));
    EXPECT_EQ(d->v4->output, ::if_nametoindex("v0"));
    // No IPv6 default route was added. The call still succeeds and leaves that family empty.
    EXPECT_FALSE(d->v6);
}

TEST(NetlinkKernelNetns, VrfDeviceFailsWithTheKernelsErrorOrIsAVrfOfItsTable) {
    QV_NETLINK_NETNS(ns);
    Netns::Inside in(ns);
    // Whether this works depends on the kernel having VRF support, so both outcomes are accepted
    // and each is checked in full.
    auto r = vrf_device_up(7);
    if (!r) {
        // A kernel without VRF support: the error says so and nothing else was made.
        EXPECT_TRUE(has(r.error().joined(), "making the VRF qvvrf7: ")) << r.error().joined();
        EXPECT_NE(r.error().os_error(), 0) << r.error().joined();
        // After a failure neither the device nor a route in its table may be left behind.
        EXPECT_EQ(::if_nametoindex("qvvrf7"), 0u);
        EXPECT_TRUE(table_is_empty(7));
    } else {
        EXPECT_TRUE(has(ns.ip("-d link show qvvrf7"), "vrf table 7")) << ns.ip("-d link show qvvrf7");
        // This default makes a lookup that finds nothing in the table end there. Without it the
        // lookup would go on to the rules that follow and could leave through the main table.
        EXPECT_TRUE(has(ns.ip("route show table 7"), "unreachable default"));
    }
}

TEST(NetlinkKernelNetns, VrfNameHeldByAnotherKindOfDeviceIsRefused) {
    QV_NETLINK_NETNS(ns);
    // Takes the name the VRF would get, with a device of another kind.
    ns.ip("link add qvvrf8 type veth peer name qvvrf8p");
    Netns::Inside in(ns);
    auto r = vrf_device_up(8);
    ASSERT_FALSE(r);
    EXPECT_TRUE(has(r.error().joined(), "making the VRF qvvrf8: ")) << r.error().joined();
    // The error names the kind of device found, which tells the reader why the name cannot be
    // used.
    EXPECT_TRUE(has(r.error().joined(), "veth")) << r.error().joined();
    // Nothing was written into its table, and the device was left as it was.
    EXPECT_TRUE(table_is_empty(8));
    // The veth was created down and is still down, so the refused call did not bring it up.
    EXPECT_TRUE(has(ns.ip("link show qvvrf8"), "state DOWN")) << ns.ip("link show qvvrf8");
}

// The rules are tried from the lowest priority number upwards. The first uses the main table but
// rejects a result of prefix length 0, so its default route is passed over. Traffic from the UDP
// port or with the mark may then use the main table in full, and if that has no route it meets an
// unreachable rule instead of reaching table 29046. Everything else falls through to that table.
// The lines match the output of `ip rule`, with {} in place of the port.
const char* const kRuleLines[] = {
    "29037:\tfrom all lookup main suppress_prefixlength 0",
    "29038:\tfrom all ipproto udp sport {} lookup main",
    "29039:\tfrom all fwmark 0x7176 lookup main",
    "29040:\tfrom all ipproto udp sport {} unreachable",
    "29041:\tfrom all fwmark 0x7176 unreachable",
    "29042:\tfrom all lookup 29046",
};

// The lines at the six priorities of the default route's rules, by value.
std::vector<std::string> default_rules(const std::string& ip_rule) {
    return testing::rules_at(ip_rule, 29037, 29042);
}

std::vector<std::string> expected_rules(std::uint16_t port) {
    std::vector<std::string> out;
    // The format text is picked at run time, so fmt cannot check it while compiling and needs
    // fmt::runtime. Lines without {} ignore the port.
    for (const char* l : kRuleLines) out.push_back(fmt::format(fmt::runtime(l), port));
    return out;
}

TEST(NetlinkKernelNetns, DefaultRouteRulesFailClosedAndMoveWithThePort) {
    QV_NETLINK_NETNS(ns);
    Netns::Inside in(ns);
    const std::uint32_t v0 = ::if_nametoindex("v0");
    for (bool v6 : {false, true}) {
        const std::string fam = v6 ? "-6 " : "";
        SCOPED_TRACE(v6 ? "IPv6" : "IPv4");
        ASSERT_TRUE(policy_rules_install(v6, v0, 5000));
        EXPECT_EQ(default_rules(ns.ip(fam + "rule")), expected_rules(5000));
        const std::string table = ns.ip(fam + "route show table 29046");
        // `ip` prints the scope for IPv4 routes and not for IPv6 ones, so the expected text
        // differs by family.
        EXPECT_TRUE(has(table, v6 ? "default dev v0 proto static" : "default dev v0 proto static scope link"))
            << table;
        EXPECT_TRUE(has(table, "unreachable default")) << table;
        // This is the largest metric there is, so the unreachable default loses to the device's
        // default and takes over once that route is gone, for instance with its device. Traffic is
        // then refused rather than sent elsewhere.
        EXPECT_TRUE(has(table, "metric 4294967295")) << table;

        // The same again changes nothing.
        ASSERT_TRUE(policy_rules_install(v6, v0, 5000));
        EXPECT_EQ(default_rules(ns.ip(fam + "rule")), expected_rules(5000));
        EXPECT_EQ(ns.ip(fam + "route show table 29046"), table);

        // A new port: the old port's two rules go, the new port's stay.
        ASSERT_TRUE(policy_rules_install(v6, v0, 6000));
        // The whole list is compared, so a rule still holding port 5000 would show up as an extra
        // line.
        EXPECT_EQ(default_rules(ns.ip(fam + "rule")), expected_rules(6000));
    }
    // Reset removes everything, twice over without error; a second rule at one priority goes too.
    ns.ip("rule add priority 29041 fwmark 0x1 lookup main");
    for (bool v6 : {false, true}) {
        const std::string fam = v6 ? "-6 " : "";
        ASSERT_TRUE(policy_rules_reset(v6));
        ASSERT_TRUE(policy_rules_reset(v6));
        EXPECT_TRUE(default_rules(ns.ip(fam + "rule")).empty()) << ns.ip(fam + "rule");
        // An empty listing shows that both default routes of the table went along with the rules.
        EXPECT_EQ(ns.ip(fam + "route show table 29046"), "");
    }
}

std::vector<std::string> interface_rules(const std::string& ip_rule) {
    std::vector<std::string> out;
    // Keeps the rules at priorities 900 and 901 that match an incoming interface, and so leaves
    // out the kernel's own rules, which match none.
    for (const std::string& line : lines_with(ip_rule, "iif"))
        if (line.starts_with("900:") || line.starts_with("901:")) out.push_back(line);
    return out;
}

TEST(NetlinkKernelNetns, InterfaceRulesFollowTheWantedTableAndSource) {
    QV_NETLINK_NETNS(ns);
    ns.ip("rule add priority 901 iif v0 lookup 90");  // another priority: never touched
    ns.ip("rule add priority 900 iif v1 lookup 91");  // of a name being dropped
    Netns::Inside in(ns);
    const std::vector<std::string> keep = {"v0"};
    // No device qvvrf5 exists here: its rules are written all the same, shown "[detached]".
    InterfaceRules w{77, prefix("10.9.0.0/24"), std::nullopt};

    // The number 5 stands for the device name qvvrf5, which gets the same rule as the names in
    // `keep`. The rule of v1 survives this call because v1 is neither kept nor dropped. Rules of
    // equal priority are listed in the order they were added, so v1's comes first.
    ASSERT_TRUE(interface_rules_sync(keep, {}, 5, w));
    EXPECT_EQ(interface_rules(ns.ip("rule")),
              (std::vector<std::string>{"900:\tfrom all iif v1 lookup 91",
                                        "900:\tfrom 10.9.0.0/24 iif v0 lookup 77",
                                        "900:\tfrom 10.9.0.0/24 iif qvvrf5 [detached] lookup 77",
                                        "901:\tfrom all iif v0 lookup 90"}))
        << ns.ip("rule");
    // The source prefix was given for IPv4 and left empty for IPv6, so these rules match any
    // source.
    EXPECT_EQ(interface_rules(ns.ip("-6 rule")),
              (std::vector<std::string>{"900:\tfrom all iif v0 lookup 77",
                                        "900:\tfrom all iif qvvrf5 [detached] lookup 77"}));

    // The same again changes nothing.
    const std::string before = ns.ip("rule");
    // Comparing the full output also catches a rule that was added a second time.
    ASSERT_TRUE(interface_rules_sync(keep, {}, 5, w));
    EXPECT_EQ(ns.ip("rule"), before);

    // Another table: the old rules go, the new ones come; the dropped name's rule goes too.
    w.table = 78;
    ASSERT_TRUE(interface_rules_sync(keep, {"v1"}, 5, w));
    EXPECT_EQ(interface_rules(ns.ip("rule")),
              (std::vector<std::string>{"900:\tfrom 10.9.0.0/24 iif v0 lookup 78",
                                        "900:\tfrom 10.9.0.0/24 iif qvvrf5 [detached] lookup 78",
                                        "901:\tfrom all iif v0 lookup 90"}))
        << ns.ip("rule");

    // A name both kept and dropped ends with its rule in place, not without one.
    ASSERT_TRUE(interface_rules_sync(keep, {"v0"}, 5, w));
    // One match rules out both faults: a rule deleted last and so missing, and a rule added twice.
    EXPECT_EQ(lines_with(ns.ip("rule"), "iif v0 lookup 78").size(), 1u) << ns.ip("rule");

    // Nothing wanted: only deletions.
    ASSERT_TRUE(interface_rules_sync(keep, {}, 5, std::nullopt));
    // With nothing wanted, the rules of the kept name and of qvvrf5 at priority 900 go as well.
    // The rule at 901 is still there after all the calls.
    EXPECT_EQ(interface_rules(ns.ip("rule")), (std::vector<std::string>{"901:\tfrom all iif v0 lookup 90"}));
    EXPECT_TRUE(interface_rules(ns.ip("-6 rule")).empty()) << ns.ip("-6 rule");
}

TEST(NetlinkKernelNetns, RouteBackIntoADeviceIsExclusive) {
    QV_NETLINK_NETNS(ns);
    Netns::Inside in(ns);
    const std::uint32_t v0 = ::if_nametoindex("v0"), v1 = ::if_nametoindex("v1");
    auto nl = open();
    ASSERT_TRUE(nl);
    // The fourth argument is the number used for the qvvrf name in messages, the fifth the index
    // of the device the route points into.
    ASSERT_TRUE(route_back_in_table(**nl, 80, prefix("10.1.0.0/16"), 3, v0));
    // The same route again: in place already.
    auto again = route_back_in_table(**nl, 80, prefix("10.1.0.0/16"), 3, v0);
    EXPECT_TRUE(again) << again.error().joined();
    // Into another device: refused, naming both.
    auto other = route_back_in_table(**nl, 80, prefix("10.1.0.0/16"), 4, v1);
    ASSERT_FALSE(other);
    // EEXIST is the kernel's answer when a route is to be created but exists already. Unlike
    // route_in_table, which replaces, this call leaves the earlier route alone.
    EXPECT_EQ(other.error().os_error(), EEXIST);
    EXPECT_TRUE(has(other.error().joined(),
                    "routing 10.1.0.0/16 back into qvvrf4 in table 80: the table routes it into v0 already"))
        << other.error().joined();
    const std::string t = ns.ip("route show table 80");
    // After the refusal the table still holds a single route for the prefix, and it still points
    // into v0.
    EXPECT_EQ(lines_with(t, "10.1.0.0/16").size(), 1u) << t;
    EXPECT_TRUE(has(t, "10.1.0.0/16 dev v0 proto static scope link")) << t;
    EXPECT_EQ(interface_name_of(v1), "v1");
    // An index without a device gives no name instead of an error.
    EXPECT_EQ(interface_name_of(999999), std::nullopt);
}

}  // namespace
}  // namespace qv::netlink
