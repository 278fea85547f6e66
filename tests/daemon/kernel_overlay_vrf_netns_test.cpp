// The VRF set-up of an overlay interface on this host, in a namespace of the test's own (root
// only): without VRF support in the kernel the uplink's part fails with the kernel's error,
// unchanged; the interface rules of an earlier run are taken out either way. The whole set-up,
// on a kernel with VRF, runs in the VM (tests/vm).

#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/log.hpp"
#include "daemon/kernel/overlay_vrf.hpp"
#include "daemon/support/stderr_capture.hpp"
#include "netlink/support/netns.hpp"
#include "tun/support/vrf.hpp"

namespace qv::daemon::kernel {
namespace {

using netlink::testing::Netns;
using tun::testing::has;
using tun::testing::kernel_has_vrf;

constexpr const char* kGateInfo = "quorvanetd::tun_gate=info";

const IpPrefix kIpv6Range = tun::testing::kOverlayV6;
const std::optional<IpPrefix> kIpv4Range = tun::testing::kOverlayV4;

TEST(OverlayVrfNetns, WithoutVrfSupportTheUplinkFailsWithTheKernelsError) {
    QV_NETLINK_NETNS(ns);
    if (kernel_has_vrf(ns)) GTEST_SKIP() << "this kernel has VRF: the set-up is tested in the VM";
    ns.ip("addr add 10.9.0.1/24 dev v0");
    ns.ip("route add default via 10.9.0.254");
    ns.ip("rule add iif qvo1 lookup 21 pref 900");
    Netns::Inside in(ns);
    testing::CapturedLog log(kGateInfo);
    auto r = overlay_vrf_setup("qvo1", 21, true, kIpv6Range, kIpv4Range);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().joined().starts_with("making the VRF qvvrf21: ")) << r.error().joined();
    EXPECT_NE(r.error().os_error(), 0) << r.error().joined();
    EXPECT_FALSE(has(log.text(), "leaves by the host's uplink")) << log.text();
    // It stopped there: the main table and the rules are as they were.
    const std::string main = ns.ip("route show table main");
    EXPECT_FALSE(has(main, "10.73.")) << main;
    EXPECT_TRUE(has(ns.ip("rule show"), "iif qvo1 [detached] lookup 21")) << ns.ip("rule show");
}

// Without the uplink only the interface rules are brought in order, which needs no VRF: those
// of the interface, its VRF device and its access interface go, whatever their table; rules of
// other interfaces or at other priorities stay. (None of these interfaces exists: `ip` shows
// such rules "[detached]".)
TEST(OverlayVrfNetns, InterfaceRulesOfAnEarlierRunAreTakenOut) {
    struct Case {
        const char* name;
        const char* interface;
    };
    const Case cases[] = {
        {"short name", "qvo2"},
        // With the suffix "a" the name would exceed what the kernel takes.
        {"name of the kernel's most bytes", "qvo2xxxxxxxxxxx"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        QV_NETLINK_NETNS(ns);
        const std::string name = c.interface;
        for (const char* family : {"-4", "-6"}) {
            ns.ip(fmt::format("{} rule add iif {} lookup 22 pref 900", family, name));
            ns.ip(fmt::format("{} rule add iif qvvrf22 lookup 30 pref 900", family));
            ns.ip(fmt::format("{} rule add iif {} lookup 22 pref 901", family, name));
            ns.ip(fmt::format("{} rule add iif other0 lookup 22 pref 900", family));
            if (name.size() < 15) ns.ip(fmt::format("{} rule add iif {}a lookup 31 pref 900", family, name));
        }
        {
            Netns::Inside in(ns);
            testing::CapturedLog log(kGateInfo);
            auto r = overlay_vrf_setup(name, 22, false, kIpv6Range, kIpv4Range);
            ASSERT_TRUE(r) << r.error().joined();
            EXPECT_EQ(log.text(), "");
        }
        for (const char* family : {"-4", "-6"}) {
            const std::string rules = ns.ip(fmt::format("{} rule show", family));
            EXPECT_FALSE(has(rules, fmt::format("900:\tfrom all iif {} ", name))) << rules;
            EXPECT_FALSE(has(rules, fmt::format("iif {}a ", name))) << rules;
            EXPECT_FALSE(has(rules, "iif qvvrf22")) << rules;
            EXPECT_TRUE(has(rules, fmt::format("901:\tfrom all iif {} [detached] lookup 22", name))) << rules;
            EXPECT_TRUE(has(rules, "900:\tfrom all iif other0 [detached] lookup 22")) << rules;
        }
    }
}

}  // namespace
}  // namespace qv::daemon::kernel
