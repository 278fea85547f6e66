// A router's first tables against the fake kernel: the ways' devices, the sets' table, and the
// uplink's copies that its own announcement asks for, recorded only where they stand.

#include <gtest/gtest.h>

#include "daemon/access/first_tables.hpp"
#include "daemon/support/access.hpp"
#include "daemon/support/kernel_fake.hpp"
#include "daemon/support/stderr_capture.hpp"

namespace qv::daemon::access {
namespace {

using test::FakeHost;
using test::Member;
using test::P;
using test::R;
using test::state_of;

constexpr std::uint32_t kOverlay = 7;

Router written_router() {
    return *router_new({R("198.51.100.0/24", {"r2", "uplink"}), R("0.0.0.0/0", {"uplink"})}, {}, 1000, 1001,
                       1100);
}

bool has_default(const std::vector<netlink::TableRoute>& routes, std::uint32_t metric) {
    for (const auto& r : routes)
        if (r.destination.len() == 0 && r.metric == metric && r.output == test::kUplinkDevice) return true;
    return false;
}

TEST(AccessFirstTables, TheUplinkCopiesTheRoutersAnnouncementAsksFor) {
    const Router router = written_router();
    const auto state = state_of({Member("r", 1, {"0.0.0.0/0"}), Member("r2", 2, {"198.51.100.0/24"})});
    FakeHost fake;
    testing::CapturedLog log("quorvanetd::tun_gate=info");
    auto kernel = router_first_tables(router, state, test::Id(1), kOverlay, fake.host());
    ASSERT_TRUE(kernel) << kernel.error().joined();
    // decide's plain copy of the IPv4 default (no route writes IPv6's), the way's floating ones.
    const std::set<Uplink> want{{1000, true, false}, {1102, true, true}, {1102, false, true}};
    EXPECT_EQ(kernel->uplinks, want);
    EXPECT_TRUE(has_default(fake.routes(1000), 0));
    EXPECT_TRUE(has_default(fake.routes(1102), 2048));
    EXPECT_FALSE(has_default(fake.routes(1102), 0));
    // The sets' table sends the destination into its way's table.
    bool into_way = false;
    for (const auto& r : fake.routes(1100)) into_way |= r.destination == P("198.51.100.0/24");
    EXPECT_TRUE(into_way);
    const std::string text = log.text();
    EXPECT_NE(text.find("no IPv6 default route written"), std::string::npos) << text;
    EXPECT_EQ(text.find("no IPv4 default route written"), std::string::npos) << text;
}

// Without the host's IPv4 default there is nothing to copy: warned, and left out of the record so
// that the first write copies it once the host has one (a DHCP uplink that comes later).
TEST(AccessFirstTables, AnUplinkTheHostLacksIsNotRecorded) {
    const Router router = written_router();
    const auto state = state_of({Member("r", 1, {"0.0.0.0/0"}), Member("r2", 2, {"198.51.100.0/24"})});
    FakeHost fake;
    std::erase_if(fake.kernel.routes, [](const auto& r) {
        return r.table == netlink::kMainTable && r.route.destination.family() == Family::v4;
    });
    testing::CapturedLog log("quorvanetd::tun_gate=info");
    auto kernel = router_first_tables(router, state, test::Id(1), kOverlay, fake.host());
    ASSERT_TRUE(kernel) << kernel.error().joined();
    EXPECT_EQ(kernel->uplinks, (std::set<Uplink>{{1102, false, true}}));
    const std::string text = log.text();
    EXPECT_NE(text.find("no IPv4 default route in the main table: the uplink is no way here"),
              std::string::npos)
        << text;

    // The host's default comes; the first write takes the difference.
    test::add_main_default(fake.kernel, false);
    Kernel plan = *kernel;
    plan.uplinks = first_uplinks(router, state, test::Id(1));
    const Kernel written = write_kernel_routes(router, kOverlay, *kernel, plan, fake.host());
    EXPECT_EQ(written.uplinks, plan.uplinks);
    EXPECT_TRUE(has_default(fake.routes(1000), 0));
}

// A router whose own announcement lets nothing out copies no uplink, and a node the state does
// not list is no member: none either.
TEST(AccessFirstTables, NoCopyForWhatTheRouterDoesNotLetOut) {
    const Router router = written_router();
    for (const auto& state : {state_of({Member("r", 1), Member("r2", 2, {"198.51.100.0/24"})}),
                              state_of({Member("r2", 2, {"198.51.100.0/24"})})}) {
        FakeHost fake;
        auto kernel = router_first_tables(router, state, test::Id(1), kOverlay, fake.host());
        ASSERT_TRUE(kernel) << kernel.error().joined();
        EXPECT_TRUE(kernel->uplinks.empty());
        EXPECT_FALSE(has_default(fake.routes(1000), 0));
    }
}

}  // namespace
}  // namespace qv::daemon::access
