// The overlay interface placed in a VRF, made in one call as the TUN gate makes it: the VRF
// device owns table n, the TUN is its slave, the routes and the unreachable networks land in
// table n and nowhere else, and a datagram sent from a socket bound to the VRF device comes out
// of the TUN. Runs inside the VM (tests/vm/run), as root, each test in a namespace of its own.

#include <gtest/gtest.h>

#include <net/if.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <string>

#include <asio/io_context.hpp>
#include <fmt/format.h>

#include "netlink/routes.hpp"
#include "netlink/socket.hpp"
#include "netlink/support/netns.hpp"
#include "tun/interface.hpp"
#include "tun/support/vrf.hpp"
#include "vm/support/packets.hpp"
#include "vm/support/vrf_traffic.hpp"

namespace qv::tun {
namespace {

using netlink::testing::Netns;
using testing::has;
using testing::send_udp;
using testing::table_is_empty;

InterfaceRequest in_vrf(const char* name, std::uint32_t vrf) {
    return testing::in_vrf(name, vrf, {*IpPrefix::parse("10.90.0.0/16")});
}

TEST(VmTunVrf, InterfaceInItsVrfTakesTheVrfsTrafficAndOnlyIt) {
    QV_NETLINK_NETNS(ns);
    // The main table routes 10.200.0.0/16 out of v0: a VRF's packet that fell through to it
    // would leave there. Table 6 already routes the further prefix elsewhere: the placement
    // replaces that route.
    ns.ip("addr add 10.9.0.1/24 dev v0");
    ns.ip("route add 10.200.0.0/16 via 10.9.0.2");
    ns.ip("route add 10.90.0.0/16 via 10.9.0.2 table 6");
    Netns::Inside in(ns);
    asio::io_context io;
    auto made = overlay_interface_create(io.get_executor(), in_vrf("qvtv6", 6));
    ASSERT_TRUE(made) << made.error().joined();
    EXPECT_EQ(made->name, "qvtv6");

    const std::string vrf = ns.ip("-d link show qvvrf6");
    EXPECT_TRUE(has(vrf, "vrf table 6")) << vrf;
    EXPECT_TRUE(has(vrf, ",UP,")) << vrf;
    const std::string tun = ns.ip("-d link show qvtv6");
    EXPECT_TRUE(has(tun, "master qvvrf6")) << tun;
    EXPECT_TRUE(has(tun, "vrf_slave table 6")) << tun;
    EXPECT_TRUE(has(tun, ",UP,")) << tun;
    const std::string addresses = ns.ip("addr show dev qvtv6");
    EXPECT_TRUE(has(addresses, "inet 10.73.4.7/32")) << addresses;
    EXPECT_TRUE(has(addresses, "inet6 fd73:1:2::7/48")) << addresses;

    const std::string v4 = ns.ip("route show table 6");
    EXPECT_TRUE(has(v4, "10.73.0.0/16 dev qvtv6 proto static scope link src 10.73.4.7")) << v4;
    EXPECT_TRUE(has(v4, "10.90.0.0/16 dev qvtv6 proto static scope link")) << v4;
    EXPECT_FALSE(has(v4, "10.90.0.0/16 via")) << v4;
    EXPECT_TRUE(has(v4, "unreachable 10.73.0.0/16 proto static metric 4278198272")) << v4;
    EXPECT_TRUE(has(v4, "unreachable default proto static metric 4278198272")) << v4;
    const std::string v6 = ns.ip("-6 route show table 6");
    EXPECT_TRUE(has(v6, "fd73:1:2::/48 dev qvtv6 proto kernel")) << v6;
    EXPECT_TRUE(has(v6, "unreachable fd73:1:2::/48 dev lo proto static metric 4278198272")) << v6;
    EXPECT_TRUE(has(v6, "unreachable default dev lo proto static metric 4278198272")) << v6;
    for (const char* family : {"-4", "-6"}) {
        const std::string main = ns.ip(fmt::format("{} route show table main", family));
        EXPECT_FALSE(has(main, "qvtv6")) << main;
        EXPECT_FALSE(has(main, "10.73.")) << main;
        EXPECT_FALSE(has(main, "fd73:")) << main;
    }

    ASSERT_NO_FATAL_FAILURE(
        vm::support::expect_vrf_traffic(made->device.native_handle(), "qvtv6", "qvvrf6", 4006));
    // Outside the VRF the overlay is not reached.
    EXPECT_EQ(send_udp("", vm::support::v4("10.73.9.9", 4006), "x"), ENETUNREACH);
}

TEST(VmTunVrf, DroppedInterfaceLeavesItsVrfForTheNextOne) {
    QV_NETLINK_NETNS(ns);
    Netns::Inside in(ns);
    asio::io_context io;
    InterfaceRequest request = in_vrf("qvtv7", 7);
    request.ipv6.reset();
    {
        auto first = overlay_interface_create(io.get_executor(), request);
        ASSERT_TRUE(first) << first.error().joined();
    }
    // The TUN and its routes are gone; the VRF and its unreachable routes stay.
    EXPECT_EQ(::if_nametoindex("qvtv7"), 0u);
    const unsigned vrf = ::if_nametoindex("qvvrf7");
    ASSERT_NE(vrf, 0u);
    std::string v4 = ns.ip("route show table 7");
    EXPECT_FALSE(has(v4, "qvtv7")) << v4;
    EXPECT_TRUE(has(v4, "unreachable 10.73.0.0/16 proto static metric 4278198272")) << v4;
    // Without an IPv6 address, no IPv6 network is written.
    EXPECT_FALSE(has(ns.ip("-6 route show table 7"), "fd73:")) << ns.ip("-6 route show table 7");

    auto second = overlay_interface_create(io.get_executor(), request);
    ASSERT_TRUE(second) << second.error().joined();
    EXPECT_EQ(::if_nametoindex("qvvrf7"), vrf);
    EXPECT_TRUE(has(ns.ip("link show qvtv7"), "master qvvrf7")) << ns.ip("link show qvtv7");
    v4 = ns.ip("route show table 7");
    EXPECT_TRUE(has(v4, "10.73.0.0/16 dev qvtv7 proto static scope link src 10.73.4.7")) << v4;
    EXPECT_EQ(v4.find("unreachable 10.73.0.0/16"), v4.rfind("unreachable 10.73.0.0/16")) << v4;
}

TEST(VmTunVrf, VrfOfAnotherTableIsRefusedAndNoInterfaceLeft) {
    QV_NETLINK_NETNS(ns);
    ns.ip("link add qvvrf8 type vrf table 9");
    Netns::Inside in(ns);
    asio::io_context io;
    auto made = overlay_interface_create(io.get_executor(), in_vrf("qvtv8", 8));
    ASSERT_FALSE(made);
    EXPECT_TRUE(has(made.error().joined(),
                    "making the VRF qvvrf8: the VRF qvvrf8 exists already with table 9, not 8"))
        << made.error().joined();
    EXPECT_EQ(::if_nametoindex("qvtv8"), 0u);
    // Nothing was written into either table (a table without routes does not exist for `ip`).
    for (std::uint32_t table : {8u, 9u}) EXPECT_TRUE(table_is_empty(table)) << table;
}

}  // namespace
}  // namespace qv::tun
