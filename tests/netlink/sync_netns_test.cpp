// Table synchronisation against a real kernel: only what differs is written or removed, and what
// the kernel made itself stays. Each test in a namespace of its own, checked with `ip route`.

#include <gtest/gtest.h>

#include <net/if.h>

#include <string>

#include "netlink/routes.hpp"
#include "netlink/support/netns.hpp"
#include "netlink/sync.hpp"

namespace qv::netlink {
namespace {

using testing::Netns;

// The result of parse is dereferenced unchecked, so pass valid prefixes only.
IpPrefix prefix(const char* text) { return *IpPrefix::parse(text); }
bool has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// Gives v0 an address in both families but a default route in IPv4 only. The tests lean on that
// gap: an IPv6 prefix meant for the uplink finds none. nodad skips duplicate address detection, so
// the IPv6 address is usable at once.
struct Fixture {
    explicit Fixture(Netns& ns) {
        ns.ip("addr add 10.9.0.1/24 dev v0");
        ns.ip("-6 addr add fd09::1/64 dev v0 nodad");
        ns.ip("route add default via 10.9.0.254 dev v0");
    }
};

TEST(TableSyncNetns, WritesAndRemovesOnlyWhatDiffers) {
    QV_NETLINK_NETNS(ns);
    Fixture f(ns);
    // The starting table holds one route for each outcome: 10.1 and 10.2 are already right, 10.3
    // is in no group, 10.4 has the wrong kind, and fd04::/48 is wanted but has no IPv6 uplink.
    ns.ip("route add table 50 10.1.0.0/16 via 10.9.0.254 dev v0 proto static");
    ns.ip("route add table 50 unreachable 10.2.0.0/16");
    ns.ip("route add table 50 10.3.0.0/16 dev v0");
    ns.ip("route add table 50 unreachable 10.4.0.0/16");
    ns.ip("-6 route add table 50 fd04::/48 via fd09::2 dev v0");
    // What the kernel makes itself, in the same table: never taken away.
    ns.ip("route add table 50 local 10.9.0.77 dev v0");
    // The local route above was added without "proto kernel", so its type has to spare it; this
    // one has both marks.
    ns.ip("route add table 50 broadcast 10.9.0.255 dev v0 proto kernel scope link src 10.9.0.1");
    // An ordinary unicast route, so its protocol is all that marks it as the kernel's.
    ns.ip("route add table 50 10.8.0.0/16 dev v0 proto kernel");
    // The sync functions take no socket, so the calling thread has to be in the namespace before
    // they run. Declared after ns, this is destroyed first, and the thread is back in its own
    // namespace before that one is deleted.
    Netns::Inside in(ns);

    const std::vector<PrefixGroup> groups = {
        {{prefix("10.1.0.0/16"), prefix("10.4.0.0/16"), prefix("10.5.0.0/16"), prefix("fd04::/48")},
         ByUplink{}},
        {{prefix("10.2.0.0/16"), prefix("10.6.0.0/16")}, Unreachable{}},
    };
    auto counts = table_prefixes_sync(50, groups);
    ASSERT_TRUE(counts) << counts.error().joined();
    // Routed are 10.4 (was unreachable), 10.5 and 10.6; kept are 10.1 and 10.2; removed are 10.3
    // and fd04::/48. The change of 10.4 counts as routed and not as removed. fd04::/48 counts
    // twice, as removed and as without an uplink.
    EXPECT_EQ(*counts, (TableSyncCounts{.routed = 3, .kept = 2, .removed = 2, .without_uplink = 1}));

    const std::string v4 = ns.ip("route show table 50");
    EXPECT_TRUE(has(v4, "10.1.0.0/16 via 10.9.0.254 dev v0 proto static")) << v4;
    EXPECT_TRUE(has(v4, "unreachable 10.2.0.0/16")) << v4;
    EXPECT_FALSE(has(v4, "10.3.0.0/16")) << v4;
    EXPECT_TRUE(has(v4, "10.4.0.0/16 via 10.9.0.254 dev v0 proto static")) << v4;
    EXPECT_FALSE(has(v4, "unreachable 10.4.0.0/16")) << v4;
    EXPECT_TRUE(has(v4, "10.5.0.0/16 via 10.9.0.254 dev v0 proto static")) << v4;
    EXPECT_TRUE(has(v4, "unreachable 10.6.0.0/16")) << v4;
    EXPECT_TRUE(has(v4, "local 10.9.0.77 dev v0")) << v4;
    EXPECT_TRUE(has(v4, "broadcast 10.9.0.255 dev v0")) << v4;
    EXPECT_TRUE(has(v4, "10.8.0.0/16 dev v0 proto kernel")) << v4;
    EXPECT_FALSE(has(ns.ip("-6 route show table 50"), "fd04::/48"));

    // Unchanged groups: nothing written, everything kept, the table as it was.
    auto again = table_prefixes_sync(50, groups);
    ASSERT_TRUE(again) << again.error().joined();
    // The five kept are 10.1, 10.2, 10.4, 10.5 and 10.6. The prefix without an uplink is counted
    // on each run, though there is nothing left to remove for it.
    EXPECT_EQ(*again, (TableSyncCounts{.routed = 0, .kept = 5, .removed = 0, .without_uplink = 1}));
    EXPECT_EQ(ns.ip("route show table 50"), v4);

    // No groups: every route goes but those the kernel made.
    auto empty = table_prefixes_sync(50, {});
    ASSERT_TRUE(empty) << empty.error().joined();
    EXPECT_EQ(empty->removed, 5u);
    const std::string left = ns.ip("route show table 50");
    EXPECT_TRUE(has(left, "local 10.9.0.77 dev v0")) << left;
    EXPECT_TRUE(has(left, "broadcast 10.9.0.255 dev v0")) << left;
    EXPECT_TRUE(has(left, "10.8.0.0/16 dev v0 proto kernel")) << left;
    EXPECT_FALSE(has(left, "10.1.0.0/16")) << left;
    EXPECT_FALSE(has(left, "unreachable")) << left;
}

TEST(TableSyncNetns, LastGroupNamingAPrefixWins) {
    QV_NETLINK_NETNS(ns);
    Fixture f(ns);
    Netns::Inside in(ns);
    // The groups are settled before writing, so the prefix is routed once and not first as
    // unreachable: routed is 1, not 2.
    auto counts = table_prefixes_sync(51, {{{prefix("10.1.0.0/16")}, Unreachable{}},
                                           {{prefix("10.1.0.0/16")}, ByUplink{}}});
    ASSERT_TRUE(counts) << counts.error().joined();
    EXPECT_EQ(counts->routed, 1u);
    const std::string t = ns.ip("route show table 51");
    EXPECT_TRUE(has(t, "10.1.0.0/16 via 10.9.0.254 dev v0")) << t;
    EXPECT_FALSE(has(t, "unreachable")) << t;
}

TEST(TableSyncNetns, DefaultRouteFollowsTheUplinkAndSparesTheOthers) {
    QV_NETLINK_NETNS(ns);
    Fixture f(ns);
    ns.ip("addr add 10.10.0.1/24 dev v1");
    // A default through the uplink's interface but an old gateway, which the sync has to replace.
    // The defaults in this table have different metrics because the kernel refuses to add a second
    // IPv4 route with the same prefix and metric.
    ns.ip("route add table 60 default via 10.9.0.253 dev v0 metric 30");
    ns.ip("route add table 60 default dev v1 metric 20");
    ns.ip("route add table 60 unreachable default metric 4278198272");
    Netns::Inside in(ns);
    // Interface indexes belong to a namespace, so this lookup has to come after the thread has
    // moved.
    const std::uint32_t v1 = ::if_nametoindex("v1");

    auto r = table_default_route_sync(60, true, true, 10, {v1});
    ASSERT_TRUE(r) << r.error().joined();
    EXPECT_TRUE(*r);
    std::string t = ns.ip("route show table 60");
    EXPECT_TRUE(has(t, "default via 10.9.0.254 dev v0 proto static metric 10")) << t;
    EXPECT_FALSE(has(t, "10.9.0.253")) << t;
    EXPECT_TRUE(has(t, "default dev v1")) << t;
    EXPECT_TRUE(has(t, "unreachable default")) << t;

    // In place already: nothing changes.
    r = table_default_route_sync(60, true, true, 10, {v1});
    ASSERT_TRUE(r);
    EXPECT_EQ(ns.ip("route show table 60"), t);

    // Not wanted: the uplink's default goes, the kept interface's and the unreachable one stay.
    r = table_default_route_sync(60, true, false, 10, {v1});
    ASSERT_TRUE(r);
    // True although the route was just removed: the result does not say whether the table now has
    // the uplink's default. It is false further down, where the main table has no default of that
    // family.
    EXPECT_TRUE(*r);
    t = ns.ip("route show table 60");
    EXPECT_FALSE(has(t, "10.9.0.254")) << t;
    EXPECT_TRUE(has(t, "default dev v1")) << t;
    EXPECT_TRUE(has(t, "unreachable default")) << t;

    // No IPv6 default in the main table.
    r = table_default_route_sync(60, false, true, 10, {});
    ASSERT_TRUE(r) << r.error().joined();
    EXPECT_FALSE(*r);
}

TEST(TableSyncNetns, UnreachablePrefixesAreThoseWithTheirMetric) {
    QV_NETLINK_NETNS(ns);
    Netns::Inside in(ns);
    // Opened after the move, since a netlink socket stays tied to the namespace it was created in.
    auto nl = open();
    ASSERT_TRUE(nl);
    ASSERT_TRUE(route_unreachable_in_table(**nl, 70, prefix("10.1.0.0/16")));
    ASSERT_TRUE(route_unreachable_in_table(**nl, 70, prefix("0.0.0.0/0")));
    ASSERT_TRUE(route_unreachable_in_table(**nl, 70, prefix("fd01::/48")));
    ns.ip("route add table 70 unreachable 10.2.0.0/16");
    auto p = table_unreachable_prefixes(70);
    ASSERT_TRUE(p) << p.error().joined();
    // The order is part of the comparison: IPv4 prefixes come before IPv6 ones.
    EXPECT_EQ(*p, (std::vector<IpPrefix>{prefix("10.1.0.0/16"), prefix("fd01::/48")}));
}

}  // namespace
}  // namespace qv::netlink
