// The netlink layer's VRF operations against a kernel with VRF: devices that own their tables,
// an overlay interface placed in one, routes between the main table and VRFs, the interface
// rules that name a VRF device, and table synchronisation into VRFs, checked with `ip` and with
// traffic. Runs inside the VM (tests/vm/run), as root, each test in a namespace of its own.

#include <gtest/gtest.h>

#include <net/if.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include <asio/io_context.hpp>
#include <fmt/format.h>

#include "netlink/routes.hpp"
#include "netlink/rules.hpp"
#include "netlink/socket.hpp"
#include "netlink/support/netns.hpp"
#include "netlink/sync.hpp"
#include "tun/device.hpp"
#include "tun/netlink.hpp"
#include "tun/support/vrf.hpp"
#include "vm/support/packets.hpp"
#include "vm/support/vrf_traffic.hpp"

namespace qv::netlink {
namespace {

using testing::Netns;
using tun::testing::has;
using tun::testing::send_udp;
using tun::testing::table_is_empty;

IpPrefix prefix(const char* text) { return *IpPrefix::parse(text); }

std::size_t count(const std::string& text, const std::string& part) {
    std::size_t n = 0;
    for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
    return n;
}

TEST(VmNetlinkVrf, DeviceIsMadeOnceWithItsTableUpAndEndsInUnreachableDefaults) {
    QV_NETLINK_NETNS(ns);
    Netns::Inside in(ns);
    auto first = vrf_device_up(7);
    ASSERT_TRUE(first) << first.error().joined();
    EXPECT_EQ(*first, ::if_nametoindex("qvvrf7"));
    const std::string link = ns.ip("-d link show qvvrf7");
    EXPECT_TRUE(has(link, "vrf table 7")) << link;
    EXPECT_TRUE(has(link, ",UP,")) << link;
    const std::string v4 = ns.ip("route show table 7");
    EXPECT_TRUE(has(v4, "unreachable default proto static metric 4278198272")) << v4;
    EXPECT_TRUE(
        has(ns.ip("-6 route show table 7"), "unreachable default dev lo proto static metric 4278198272"))
        << ns.ip("-6 route show table 7");

    // Again: the same device, and the defaults replaced, not doubled.
    auto second = vrf_device_up(7);
    ASSERT_TRUE(second) << second.error().joined();
    EXPECT_EQ(*second, *first);
    EXPECT_EQ(count(ns.ip("route show table 7"), "unreachable default"), 1u) << ns.ip("route show table 7");
    EXPECT_EQ(count(ns.ip("-6 route show table 7"), "unreachable default"), 1u);

    // Brought down and stripped of its IPv4 default, it is mended by the next call.
    ns.ip("link set qvvrf7 down");
    ns.ip("route del unreachable default table 7 metric 4278198272");
    auto third = vrf_device_up(7);
    ASSERT_TRUE(third) << third.error().joined();
    EXPECT_EQ(*third, *first);
    EXPECT_TRUE(has(ns.ip("link show qvvrf7"), ",UP,")) << ns.ip("link show qvvrf7");
    EXPECT_EQ(ns.ip("route show table 7"), v4);
}

TEST(VmNetlinkVrf, VrfOfAnotherTableIsRefusedAndLeftAsItWas) {
    QV_NETLINK_NETNS(ns);
    ns.ip("link add qvvrf9 type vrf table 10");
    Netns::Inside in(ns);
    auto r = vrf_device_up(9);
    ASSERT_FALSE(r);
    EXPECT_TRUE(has(r.error().joined(),
                    "making the VRF qvvrf9: the VRF qvvrf9 exists already with table 10, not 9; remove it"))
        << r.error().joined();
    EXPECT_TRUE(table_is_empty(9));
    EXPECT_TRUE(table_is_empty(10));
    const std::string link = ns.ip("-d link show qvvrf9");
    EXPECT_TRUE(has(link, "vrf table 10")) << link;
    EXPECT_TRUE(has(link, "state DOWN")) << link;
}

// The steps that put an overlay interface into VRF n, as the TUN gate takes them: the device,
// the VRF, the enslaving, the addresses, the unreachable networks, the routes through it.
TEST(VmNetlinkVrf, OverlayInterfaceInAVrfCarriesTheVrfsTrafficAndOnlyIt) {
    QV_NETLINK_NETNS(ns);
    // The main table routes 10.200.0.0/16 out of v0: a VRF's packet that fell through to it
    // would leave there.
    ns.ip("addr add 10.9.0.1/24 dev v0");
    ns.ip("route add 10.200.0.0/16 via 10.9.0.2");
    Netns::Inside in(ns);
    asio::io_context io;
    auto device = tun::TunDevice::create(io.get_executor(), "qvtun5", 1280);
    ASSERT_TRUE(device) << device.error().joined();
    const std::uint32_t tun = device->index();
    auto vrf = vrf_device_up(5);
    ASSERT_TRUE(vrf) << vrf.error().joined();
    auto nl = open();
    ASSERT_TRUE(nl) << nl.error().joined();
    Transport& t = **nl;
    ASSERT_TRUE(interface_into_vrf(t, tun, *vrf));
    ASSERT_TRUE(tun::interface_address_add(tun, prefix("10.73.4.7/32")));
    ASSERT_TRUE(tun::interface_address_add(tun, prefix("fd73::7/64")));
    ASSERT_TRUE(route_unreachable_add(5, prefix("10.73.0.0/16")));
    ASSERT_TRUE(route_unreachable_add(5, prefix("fd73::/64")));
    ASSERT_TRUE(route_in_table(t, 5, prefix("10.73.0.0/16"), tun, std::nullopt, *IpAddr::parse("10.73.4.7"),
                               std::nullopt));
    ASSERT_TRUE(route_in_table(t, 5, prefix("10.90.0.0/16"), tun, std::nullopt, std::nullopt, std::nullopt));

    EXPECT_TRUE(has(ns.ip("link show qvtun5"), "master qvvrf5")) << ns.ip("link show qvtun5");
    const std::string table = ns.ip("route show table 5");
    EXPECT_TRUE(has(table, "10.73.0.0/16 dev qvtun5 proto static scope link src 10.73.4.7")) << table;
    EXPECT_TRUE(has(table, "unreachable 10.73.0.0/16 proto static metric 4278198272")) << table;
    EXPECT_TRUE(has(table, "10.90.0.0/16 dev qvtun5 proto static scope link")) << table;
    EXPECT_TRUE(has(table, "unreachable default proto static metric 4278198272")) << table;
    EXPECT_TRUE(
        has(ns.ip("-6 route show table 5"), "unreachable fd73::/64 dev lo proto static metric 4278198272"))
        << ns.ip("-6 route show table 5");
    const std::string main = ns.ip("route show table main");
    EXPECT_FALSE(has(main, "10.73.")) << main;
    EXPECT_FALSE(has(main, "10.90.")) << main;

    // An address the VRF's table does not route meets its unreachable default (EHOSTUNREACH; no
    // route at all would be ENETUNREACH).
    ASSERT_NO_FATAL_FAILURE(
        vm::support::expect_vrf_traffic(device->native_handle(), "qvtun5", "qvvrf5", 4005));
    // Outside the VRF the further prefix is not reached.
    EXPECT_EQ(send_udp("", vm::support::v4("10.90.1.2", 4005), "x"), ENETUNREACH);
}

TEST(VmNetlinkVrf, LinkToTheMainTableRoutesTheUplinkInAndTheNetworkBack) {
    QV_NETLINK_NETNS(ns);
    ns.ip("addr add 10.9.0.1/24 dev v0");
    ns.ip("route add default via 10.9.0.254");
    Netns::Inside in(ns);
    const std::vector<IpPrefix> uplink = {prefix("0.0.0.0/0"), prefix("::/0")};
    const std::vector<IpPrefix> back = {prefix("10.60.0.0/16"), prefix("fd60::/48")};
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round == 0 ? "first" : "again");
        auto unrouted = vrf_link_main(6, uplink, back);
        ASSERT_TRUE(unrouted) << unrouted.error().joined();
        // No IPv6 default in the main table: ::/0 is left unrouted, 0.0.0.0/0 routed all the same.
        EXPECT_EQ(*unrouted, (std::vector<IpPrefix>{prefix("::/0")}));
    }
    const std::string table = ns.ip("route show table 6");
    EXPECT_TRUE(has(table, "default via 10.9.0.254 dev v0 proto static")) << table;
    EXPECT_TRUE(has(table, "unreachable default proto static metric 4278198272")) << table;
    const std::string main = ns.ip("route show table main");
    EXPECT_EQ(count(main, "10.60.0.0/16"), 1u) << main;
    EXPECT_TRUE(has(main, "10.60.0.0/16 dev qvvrf6 proto static scope link")) << main;
    EXPECT_TRUE(has(ns.ip("-6 route show table main"), "fd60::/48 dev qvvrf6 proto static"))
        << ns.ip("-6 route show table main");

    // Another membership with the same addresses meets the first one's route.
    auto other = vrf_link_main(8, {}, {prefix("10.60.0.0/16")});
    ASSERT_FALSE(other);
    EXPECT_EQ(other.error().os_error(), EEXIST);
    EXPECT_TRUE(
        has(other.error().joined(),
            "routing 10.60.0.0/16 back into qvvrf8 in table 254: the table routes it into qvvrf6 already"))
        << other.error().joined();
    EXPECT_TRUE(has(ns.ip("route show table main"), "10.60.0.0/16 dev qvvrf6"))
        << ns.ip("route show table main");
}

TEST(VmNetlinkVrf, RoutesFromOneVrfsTableIntoAnother) {
    QV_NETLINK_NETNS(ns);
    Netns::Inside in(ns);
    ASSERT_TRUE(vrf_route_into(11, 12, {prefix("10.61.0.0/16"), prefix("fd61::/48")}));
    EXPECT_TRUE(has(ns.ip("-d link show qvvrf11"), "vrf table 11"));
    EXPECT_TRUE(has(ns.ip("-d link show qvvrf12"), "vrf table 12"));
    EXPECT_TRUE(has(ns.ip("route show table 11"), "10.61.0.0/16 dev qvvrf12 proto static scope link"))
        << ns.ip("route show table 11");
    EXPECT_TRUE(has(ns.ip("-6 route show table 11"), "fd61::/48 dev qvvrf12 proto static"))
        << ns.ip("-6 route show table 11");
    // Again: in place already.
    auto again = vrf_route_into(11, 12, {prefix("10.61.0.0/16")});
    EXPECT_TRUE(again) << again.error().joined();
    EXPECT_EQ(ns.ip("route show table 12"), "unreachable default proto static metric 4278198272 \n");
}

TEST(VmNetlinkVrf, InterfaceRulesNameTheVrfDeviceBesideTheKernelsOwnRule) {
    QV_NETLINK_NETNS(ns);
    Netns::Inside in(ns);
    ASSERT_TRUE(vrf_device_up(5));
    ASSERT_TRUE(interface_rules_sync({"v0"}, {}, 5, InterfaceRules{77, prefix("10.9.0.0/24"), std::nullopt}));
    const std::string rules = ns.ip("rule");
    EXPECT_TRUE(has(rules, "900:\tfrom 10.9.0.0/24 iif v0 lookup 77")) << rules;
    EXPECT_TRUE(has(rules, "900:\tfrom 10.9.0.0/24 iif qvvrf5 lookup 77\n")) << rules;
    EXPECT_FALSE(has(rules, "detached")) << rules;
    EXPECT_TRUE(has(rules, "1000:\tfrom all lookup [l3mdev-table]")) << rules;
    EXPECT_TRUE(has(ns.ip("-6 rule"), "900:\tfrom all iif qvvrf5 lookup 77")) << ns.ip("-6 rule");
    ASSERT_TRUE(interface_rules_sync({"v0"}, {}, 5, std::nullopt));
    EXPECT_FALSE(has(ns.ip("rule"), "900:")) << ns.ip("rule");
    EXPECT_TRUE(has(ns.ip("rule"), "[l3mdev-table]")) << ns.ip("rule");
}

// Traffic that arrives on an interface outside the VRF (a LAN, on the access side) is sent into
// the VRF's table by an interface rule, and leaves through the overlay interface enslaved to it.
TEST(VmNetlinkVrf, InterfaceRuleIntoAVrfsTableForwardsArrivingTrafficIntoItsTun) {
    QV_NETLINK_NETNS(ns);
    QV_NETLINK_NETNS(lan);
    lan.ip("link del v0");  // its own pair; it takes ns's v1 instead
    ns.ip(fmt::format("link set v1 netns {}", lan.name));
    ns.ip("addr add 10.9.0.1/24 dev v0");
    lan.ip("addr add 10.9.0.2/24 dev v1");
    lan.ip("link set v1 up");
    lan.ip("route add 10.90.0.0/16 via 10.9.0.1");
    auto [forwarding, out] =
        testing::run(fmt::format("ip netns exec {} sh -c 'echo 1 > /proc/sys/net/ipv4/ip_forward'", ns.name));
    ASSERT_TRUE(forwarding) << out;

    asio::io_context io;
    std::optional<tun::TunDevice> device;
    {
        Netns::Inside in(ns);
        auto made = tun::TunDevice::create(io.get_executor(), "qvtun5", 1280);
        ASSERT_TRUE(made) << made.error().joined();
        device.emplace(std::move(*made));
        auto vrf = vrf_device_up(5);
        ASSERT_TRUE(vrf) << vrf.error().joined();
        auto nl = open();
        ASSERT_TRUE(nl) << nl.error().joined();
        ASSERT_TRUE(interface_into_vrf(**nl, device->index(), *vrf));
        ASSERT_TRUE(route_in_table(**nl, 5, prefix("10.90.0.0/16"), device->index(), std::nullopt,
                                   std::nullopt, std::nullopt));
        ASSERT_TRUE(
            interface_rules_sync({"v0"}, {}, 5, InterfaceRules{5, prefix("10.9.0.0/24"), std::nullopt}));
    }
    EXPECT_TRUE(has(ns.ip("rule"), "900:\tfrom 10.9.0.0/24 iif v0 lookup 5")) << ns.ip("rule");
    // The main table has no route to 10.90.0.0/16: only the rule leads there.
    EXPECT_FALSE(has(ns.ip("route show table main"), "10.90.")) << ns.ip("route show table main");

    const sockaddr_in to = vm::support::v4("10.90.3.4", 4090);
    {
        Netns::Inside in(lan);
        ASSERT_EQ(send_udp("", to, "from the lan"), 0);
    }
    const auto got = vm::support::read_udp(device->native_handle(), to);
    ASSERT_TRUE(got) << "nothing from the LAN came out of qvtun5";
    EXPECT_EQ(got->payload, "from the lan");
    EXPECT_EQ(got->source, "10.9.0.2");
}

// A VRF's table led out by the uplink: its default route follows the main table's gateway,
// and the unreachable default that the VRF was made with stays when the uplink goes.
TEST(VmNetlinkVrf, UplinkDefaultInAVrfsTableComesAndGoesAboveItsUnreachableDefault) {
    QV_NETLINK_NETNS(ns);
    ns.ip("addr add 10.9.0.1/24 dev v0");
    ns.ip("route add default via 10.9.0.254");
    Netns::Inside in(ns);
    ASSERT_TRUE(vrf_device_up(6));
    auto up = table_default_route_sync(6, true, true, 100, {});
    ASSERT_TRUE(up) << up.error().joined();
    EXPECT_TRUE(*up);
    std::string table = ns.ip("route show table 6");
    EXPECT_TRUE(has(table, "default via 10.9.0.254 dev v0 proto static metric 100")) << table;
    EXPECT_TRUE(has(table, "unreachable default proto static metric 4278198272")) << table;
    // No IPv6 default in the main table: false, and the VRF's IPv6 unreachable default stays.
    auto v6 = table_default_route_sync(6, false, true, 100, {});
    ASSERT_TRUE(v6) << v6.error().joined();
    EXPECT_FALSE(*v6);
    EXPECT_TRUE(has(ns.ip("-6 route show table 6"), "unreachable default")) << ns.ip("-6 route show table 6");

    auto down = table_default_route_sync(6, true, false, 100, {});
    ASSERT_TRUE(down) << down.error().joined();
    EXPECT_TRUE(*down);
    table = ns.ip("route show table 6");
    EXPECT_FALSE(has(table, "via 10.9.0.254")) << table;
    EXPECT_TRUE(has(table, "unreachable default proto static metric 4278198272")) << table;
    // The VRF's traffic now meets the unreachable default instead of the main table's gateway.
    EXPECT_EQ(send_udp("qvvrf6", vm::support::v4("192.0.2.1", 9), "x"), EHOSTUNREACH);
}

TEST(VmNetlinkVrf, TableSyncRoutesIntoVrfsAndMovesAPrefixInPlace) {
    QV_NETLINK_NETNS(ns);
    Netns::Inside in(ns);
    const std::vector<IpPrefix> sets = {prefix("10.62.0.0/16"), prefix("fd62::/48")};
    auto first = table_prefixes_sync(20, {{sets, IntoVrf{6}}, {{prefix("10.63.0.0/16")}, Unreachable{}}});
    ASSERT_TRUE(first) << first.error().joined();
    EXPECT_EQ(*first, (TableSyncCounts{3, 0, 0, 0}));
    std::string v4 = ns.ip("route show table 20");
    EXPECT_TRUE(has(v4, "10.62.0.0/16 dev qvvrf6 proto static scope link")) << v4;
    EXPECT_TRUE(has(v4, "unreachable 10.63.0.0/16 proto static")) << v4;
    EXPECT_TRUE(has(ns.ip("-6 route show table 20"), "fd62::/48 dev qvvrf6 proto static"));

    // Unchanged: nothing written.
    auto same = table_prefixes_sync(20, {{sets, IntoVrf{6}}, {{prefix("10.63.0.0/16")}, Unreachable{}}});
    ASSERT_TRUE(same) << same.error().joined();
    EXPECT_EQ(*same, (TableSyncCounts{0, 3, 0, 0}));

    // Into another VRF, and the unreachable prefix gone.
    auto moved = table_prefixes_sync(20, {{sets, IntoVrf{7}}});
    ASSERT_TRUE(moved) << moved.error().joined();
    EXPECT_EQ(*moved, (TableSyncCounts{2, 0, 1, 0}));
    v4 = ns.ip("route show table 20");
    EXPECT_EQ(v4, "10.62.0.0/16 dev qvvrf7 proto static scope link \n");
    EXPECT_EQ(count(ns.ip("-6 route show table 20"), "fd62::/48"), 1u) << ns.ip("-6 route show table 20");
    EXPECT_TRUE(has(ns.ip("-6 route show table 20"), "fd62::/48 dev qvvrf7 proto static"));
}

}  // namespace
}  // namespace qv::netlink
