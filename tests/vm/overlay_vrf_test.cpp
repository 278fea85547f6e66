// The VRF set-up of the TUN gate's bring-up, on a node without a router, after the overlay
// interface was made in its VRF: the uplink's defaults into the VRF's table, the overlay's
// ranges routed back from the main table, the warnings for the defaults the main table lacks,
// and the interface rules of an earlier run taken out. Runs inside the VM (tests/vm/run), as
// root, each test in a namespace of its own.

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <string>
#include <vector>

#include <asio/io_context.hpp>
#include <fmt/format.h>

#include "base/log.hpp"
#include "daemon/kernel/overlay_vrf.hpp"
#include "daemon/support/stderr_capture.hpp"
#include "netlink/routes.hpp"
#include "netlink/support/netns.hpp"
#include "tun/interface.hpp"
#include "tun/support/vrf.hpp"
#include "vm/support/packets.hpp"

namespace qv::daemon::kernel {
namespace {

using netlink::testing::Netns;
using tun::testing::has;
using tun::testing::in_vrf;
using tun::testing::send_udp;

constexpr const char* kGateInfo = "quorvanetd::tun_gate=info";

const IpPrefix kIpv6Range = tun::testing::kOverlayV6;
const IpPrefix kIpv4Range = tun::testing::kOverlayV4;

// The rules an earlier run may have left at the interface rules' priority, in both families.
void leave_interface_rules(const Netns& ns, const std::string& name, std::uint32_t vrf) {
    for (const char* family : {"-4", "-6"}) {
        ns.ip(fmt::format("{} rule add iif {} lookup 40 pref 900", family, name));
        ns.ip(fmt::format("{} rule add iif {}a lookup 41 pref 900", family, name));
        ns.ip(fmt::format("{} rule add iif qvvrf{} lookup 41 pref 900", family, vrf));
    }
}

void expect_no_interface_rules(const Netns& ns) {
    for (const char* family : {"-4", "-6"}) {
        const std::string rules = ns.ip(fmt::format("{} rule show", family));
        EXPECT_FALSE(has(rules, "900:")) << rules;
        EXPECT_TRUE(has(rules, "1000:\tfrom all lookup [l3mdev-table]")) << rules;
    }
}

TEST(VmOverlayVrf, UplinkLetsTheVrfOutAndRoutesTheOverlayBack) {
    QV_NETLINK_NETNS(ns);
    // An IPv4 uplink only.
    ns.ip("addr add 10.9.0.1/24 dev v0");
    ns.ip("route add default via 10.9.0.254");
    leave_interface_rules(ns, "qvtv5", 5);
    Netns::Inside in(ns);
    asio::io_context io;
    auto made = tun::overlay_interface_create(io.get_executor(), in_vrf("qvtv5", 5));
    ASSERT_TRUE(made) << made.error().joined();
    daemon::testing::CapturedLog log(kGateInfo);
    auto r = overlay_vrf_setup("qvtv5", 5, true, kIpv6Range, kIpv4Range);
    ASSERT_TRUE(r) << r.error().joined();
    EXPECT_EQ(
        log.records(),
        (std::vector<std::string>{
            "WARN quorvanetd::tun_gate: no IPv6 default route in the main table: ::/0 not routed by the "
            "uplink",
            "INFO quorvanetd::tun_gate: what this node carries for its network leaves by the host's uplink "
            "vrf=5",
        }));

    const std::string table = ns.ip("route show table 5");
    EXPECT_TRUE(has(table, "default via 10.9.0.254 dev v0 proto static")) << table;
    EXPECT_TRUE(has(table, "unreachable default proto static metric 4278198272")) << table;
    EXPECT_FALSE(has(ns.ip("-6 route show table 5"), "default via")) << ns.ip("-6 route show table 5");
    const std::string main = ns.ip("route show table main");
    EXPECT_TRUE(has(main, "10.73.0.0/16 dev qvvrf5 proto static scope link")) << main;
    EXPECT_TRUE(has(ns.ip("-6 route show table main"), "fd73:1:2::/48 dev qvvrf5 proto static"))
        << ns.ip("-6 route show table main");
    expect_no_interface_rules(ns);

    // From the VRF, what the overlay does not hold leaves by the uplink instead of meeting the
    // unreachable default; from the host, the overlay is reached through the VRF.
    EXPECT_EQ(send_udp("qvvrf5", vm::support::v4("10.200.0.1", 4008)), 0);
    EXPECT_TRUE(has(ns.ip("route get 10.200.0.1 vrf qvvrf5"), "via 10.9.0.254 dev v0"))
        << ns.ip("route get 10.200.0.1 vrf qvvrf5");
    const sockaddr_in member = vm::support::v4("10.73.9.9", 4008);
    ASSERT_EQ(send_udp("", member), 0);
    EXPECT_TRUE(vm::support::read_udp(made->device.native_handle(), member))
        << "nothing from the host to 10.73.9.9 came out of qvtv5";

    // Again, as the next bring-up: the same tables, nothing doubled.
    auto again = overlay_vrf_setup("qvtv5", 5, true, kIpv6Range, kIpv4Range);
    ASSERT_TRUE(again) << again.error().joined();
    EXPECT_EQ(ns.ip("route show table 5"), table);
    EXPECT_EQ(ns.ip("route show table main"), main);
}

TEST(VmOverlayVrf, WithoutDefaultRoutesEachFamilyIsWarnedAbout) {
    QV_NETLINK_NETNS(ns);
    Netns::Inside in(ns);
    asio::io_context io;
    auto made = tun::overlay_interface_create(io.get_executor(), in_vrf("qvtv6", 6));
    ASSERT_TRUE(made) << made.error().joined();
    daemon::testing::CapturedLog log(kGateInfo);
    // An overlay without IPv4: only its IPv6 range is routed back.
    auto r = overlay_vrf_setup("qvtv6", 6, true, kIpv6Range, std::nullopt);
    ASSERT_TRUE(r) << r.error().joined();
    EXPECT_EQ(
        log.records(),
        (std::vector<std::string>{
            "WARN quorvanetd::tun_gate: no IPv4 default route in the main table: 0.0.0.0/0 not routed by the "
            "uplink",
            "WARN quorvanetd::tun_gate: no IPv6 default route in the main table: ::/0 not routed by the uplink",
            "INFO quorvanetd::tun_gate: what this node carries for its network leaves by the host's uplink vrf=6",
        }));
    EXPECT_FALSE(has(ns.ip("route show table main"), "qvvrf6")) << ns.ip("route show table main");
    EXPECT_TRUE(has(ns.ip("-6 route show table main"), "fd73:1:2::/48 dev qvvrf6 proto static"))
        << ns.ip("-6 route show table main");
}

TEST(VmOverlayVrf, WithoutTheUplinkOnlyTheRulesAreTakenOut) {
    QV_NETLINK_NETNS(ns);
    ns.ip("addr add 10.9.0.1/24 dev v0");
    ns.ip("route add default via 10.9.0.254");
    leave_interface_rules(ns, "qvtv7", 7);
    Netns::Inside in(ns);
    asio::io_context io;
    auto made = tun::overlay_interface_create(io.get_executor(), in_vrf("qvtv7", 7));
    ASSERT_TRUE(made) << made.error().joined();
    const std::string table = ns.ip("route show table 7");
    daemon::testing::CapturedLog log(kGateInfo);
    auto r = overlay_vrf_setup("qvtv7", 7, false, kIpv6Range, kIpv4Range);
    ASSERT_TRUE(r) << r.error().joined();
    EXPECT_EQ(log.records(), std::vector<std::string>{});
    EXPECT_EQ(ns.ip("route show table 7"), table);
    EXPECT_FALSE(has(ns.ip("route show table main"), "qvvrf7")) << ns.ip("route show table main");
    expect_no_interface_rules(ns);
    // What the VRF's table does not route stays unreachable.
    EXPECT_EQ(send_udp("qvvrf7", vm::support::v4("10.200.0.1", 4008)), EHOSTUNREACH);
}

// Another membership's VRF routes the same range from the main table already: the error is the
// kernel side's, unchanged, and the rules are not touched.
TEST(VmOverlayVrf, RangeRoutedIntoAnotherVrfFailsWithTheKernelSidesError) {
    QV_NETLINK_NETNS(ns);
    leave_interface_rules(ns, "qvtv8", 8);
    Netns::Inside in(ns);
    ASSERT_TRUE(netlink::vrf_link_main(3, {}, {kIpv4Range}));
    asio::io_context io;
    auto made = tun::overlay_interface_create(io.get_executor(), in_vrf("qvtv8", 8));
    ASSERT_TRUE(made) << made.error().joined();
    daemon::testing::CapturedLog log(kGateInfo);
    auto r = overlay_vrf_setup("qvtv8", 8, true, kIpv6Range, kIpv4Range);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().os_error(), EEXIST);
    EXPECT_EQ(
        r.error().joined(),
        "routing 10.73.0.0/16 back into qvvrf8 in table 254: the table routes it into qvvrf3 already, for "
        "another membership with the same addresses; give the networks pools apart");
    EXPECT_EQ(log.records(), std::vector<std::string>{});
    EXPECT_TRUE(has(ns.ip("rule show"), "900:\tfrom all iif qvtv8a")) << ns.ip("rule show");
}

}  // namespace
}  // namespace qv::daemon::kernel
