// Applying a network state on an access router, over a real engine and the fake kernel: each
// route's way follows its routers' reachability, the way's table follows the way, each change of
// way is logged once, and a set the router does not hold is told once.

#include <gtest/gtest.h>

#include "control/routes.hpp"
#include "daemon/gate/apply.hpp"
#include "daemon/gate/refresh.hpp"
#include "daemon/support/access.hpp"
#include "daemon/support/gate.hpp"
#include "daemon/support/kernel_fake.hpp"

namespace qv::daemon::gate {
namespace {

using test::CapturedLog;
using test::count_of;
using test::Id;
using test::P;
using test::state_of;

constexpr std::uint32_t kOverlay = 7;

// This router r (1) announces the default route; r2 (2) announces 198.51.100.0/24; m (3) names
// a set r does not hold.
control::Definition routers() {
    auto d = state_of({{"r", 1, "10.4.0.1", {"0.0.0.0/0"}},
                       {"r2", 2, "10.4.0.2", {"198.51.100.0/24"}},
                       {"m", 3, "10.4.0.3"}});
    d.nodes[2].sets = {"office"};
    return d;
}

struct GateRouterApply : test::GateFixture {
    access::test::FakeHost fake;
    void SetUp() override {
        Routing routing;
        routing.forwarding = true;
        routing.uplink = true;
        routing.router = std::make_shared<const Router>(
            *access::router_new({access::test::R("198.51.100.0/24", {"r2", "uplink"}),
                                 access::test::R("0.0.0.0/0", {"uplink"})},
                                {}, 1000, 1001, 1100));
        make(routers(), 1, routing, Side::member(), P("10.4.0.1/16"));
        choice->applied.router = choice->routing.router;
        choice->router_index = kOverlay;
        choice->kernel_host = fake.host();
    }
    // Whether the way's table sends its traffic into the overlay interface.
    bool way_into_overlay() const {
        for (const auto& r : fake.routes(1102))
            if (r.destination.len() == 0 && r.output == kOverlay) return true;
        return false;
    }
};

TEST_F(GateRouterApply, WaysFollowTheirRoutersAndAreLoggedWhenTheyChange) {
    CapturedLog log("info");
    struct Step {
        const char* what;
        std::vector<std::uint8_t> up;
        std::vector<access::KernelWay> ways;
        bool into_overlay;
    } steps[] = {
        {"r2 out of reach", {}, {access::KernelWay::uplink(), access::KernelWay::uplink()}, false},
        {"r2 up", {2}, {access::KernelWay::through({"r2"}), access::KernelWay::uplink()}, true},
        {"the same again", {2}, {access::KernelWay::through({"r2"}), access::KernelWay::uplink()}, true},
        {"r2 gone", {}, {access::KernelWay::uplink(), access::KernelWay::uplink()}, false},
    };
    for (const auto& s : steps) {
        choice->applied.up.clear();
        for (auto i : s.up) choice->applied.up.insert(Id(i));
        apply_network_state(*choice, nullptr);
        EXPECT_EQ(choice->applied.kernel.ways, s.ways) << s.what;
        EXPECT_EQ(way_into_overlay(), s.into_overlay) << s.what;
    }
    const std::string text = log.text();
    // Both routes at first, then only the first route's moves.
    EXPECT_EQ(count_of(text, "way: by the uplink"), 3u) << text;
    EXPECT_EQ(count_of(text, "way: by r2"), 1u) << text;
    EXPECT_EQ(count_of(text, "an announcement names a set this router does not hold"), 1u) << text;
}

// A computing router installs its first table: the tables' defaults are settled once, the router
// with its plan is published; the same table again changes nothing and publishes nothing.
struct GateRouterInstall : test::GateFixture {
    access::test::FakeHost fake;
    void SetUp() override {
        Routing routing;
        routing.forwarding = true;
        routing.uplink = true;
        routing.router = std::make_shared<const Router>(*access::router_new_computed({}, 1000, 1001, 1100));
        make(routers(), 1, routing, Side::member(), P("10.4.0.1/16"));
        choice->applied.router = choice->routing.router;
        choice->router_index = kOverlay;
        choice->kernel_host = fake.host();
    }
    ComputedNow table() const {
        const auto& state = choice->applied.state;
        return ComputedNow{std::make_shared<const control::Computed>(
                               control::compute_table(state, {}, {}, choice->me, {})),
                           std::chrono::milliseconds(3)};
    }
};

TEST_F(GateRouterInstall, TheFirstTableSettlesTheDefaultsOnceAndTheSameTableIsNoNews) {
    CapturedLog log("info");
    const auto v0 = choice->planned.version();
    install_table(*choice, table());
    EXPECT_TRUE(choice->settled);
    EXPECT_TRUE(choice->unsettled.empty());
    EXPECT_EQ(choice->planned.version(), v0 + 1);
    ASSERT_TRUE(choice->applied.router && choice->applied.router->computing);
    EXPECT_FALSE(choice->applied.router->computing->decide.empty());
    ASSERT_TRUE(choice->computed.now);
    const auto syncs = fake.default_syncs.size();
    install_table(*choice, table());
    EXPECT_EQ(choice->planned.version(), v0 + 1);
    EXPECT_EQ(fake.default_syncs.size(), syncs);
    EXPECT_EQ(count_of(log.text(), "the tables as the first computation holds them"), 1u) << log.text();
}

}  // namespace
}  // namespace qv::daemon::gate
