// The overlay interface's VRF placement on this host, in a namespace of the test's own (root
// only). Where the kernel has no VRF support the creation fails with the kernel's error and
// leaves no interface behind; a device that holds the VRF's name and is no VRF is refused. The
// placement itself, on a kernel with VRF, is shown in the VM (tests/vm).

#include <net/if.h>

#include <string>

#include <asio/io_context.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "netlink/routes.hpp"
#include "netlink/socket.hpp"
#include "netlink/support/netns.hpp"
#include "tun/interface.hpp"
#include "tun/support/vrf.hpp"

namespace qv::tun {
namespace {

using netlink::testing::Netns;
using testing::has;
using testing::kernel_has_vrf;
using testing::table_is_empty;

InterfaceRequest in_vrf(const char* name, std::uint32_t vrf) {
    return testing::in_vrf(name, vrf, {*IpPrefix::parse("10.90.0.0/16")});
}

TEST(TunVrfNetns, WithoutVrfSupportTheKernelsErrorAndNoInterfaceLeft) {
    QV_NETLINK_NETNS(ns);
    if (kernel_has_vrf(ns)) GTEST_SKIP() << "this kernel has VRF: the placement is tested in the VM";
    Netns::Inside in(ns);
    asio::io_context io;
    auto r = overlay_interface_create(io.get_executor(), in_vrf("qvtv1", 11));
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().joined().starts_with("making the VRF qvvrf11: ")) << r.error().joined();
    EXPECT_NE(r.error().os_error(), 0) << r.error().joined();
    EXPECT_EQ(::if_nametoindex("qvtv1"), 0u);
    EXPECT_EQ(::if_nametoindex("qvvrf11"), 0u);
    EXPECT_TRUE(table_is_empty(11));
    const std::string main = ns.ip("route show table main");
    EXPECT_FALSE(has(main, "10.73.")) << main;
    EXPECT_FALSE(has(main, "10.90.")) << main;
}

TEST(TunVrfNetns, VrfNameHeldByAnotherKindOfDeviceIsRefused) {
    QV_NETLINK_NETNS(ns);
    ns.ip("link add qvvrf12 type veth peer name qvvrf12p");
    Netns::Inside in(ns);
    asio::io_context io;
    auto r = overlay_interface_create(io.get_executor(), in_vrf("qvtv2", 12));
    ASSERT_FALSE(r);
    EXPECT_TRUE(
        has(r.error().joined(), "making the VRF qvvrf12: the device qvvrf12 exists already and is no VRF"))
        << r.error().joined();
    EXPECT_EQ(::if_nametoindex("qvtv2"), 0u);
    EXPECT_TRUE(table_is_empty(12));
    const std::string link = ns.ip("link show qvvrf12");
    EXPECT_TRUE(has(link, "state DOWN")) << link;
    EXPECT_FALSE(has(link, "master")) << link;
}

}  // namespace
}  // namespace qv::tun
