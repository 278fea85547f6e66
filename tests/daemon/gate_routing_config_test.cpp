// The access router a configuration makes: only with [access] serve and its three tables, in
// written mode with [[route]] to entries and computed mode without, and a set file that cannot
// be read fails it before anything of the network exists.

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "daemon/gate/routing_config.hpp"
#include "daemon/support/access.hpp"

namespace qv::daemon::gate {
namespace {

config::Config router_config(bool serve, bool tables, std::vector<config::RouterRoute> routes,
                             std::vector<config::SetConfig> sets = {}) {
    config::Config c;
    c.interface.vrf = 1001;
    c.forwarding.enabled = true;
    c.access = config::Access{};
    c.access->serve = serve;
    c.access->vrf = 1000;
    if (tables) c.access->tables = 1100;
    c.router_routes = std::move(routes);
    c.set = std::move(sets);
    return c;
}

TEST(GateRoutingConfig, ARouterOnlyWithServeAndItsTables) {
    const auto route = access::test::R("198.51.100.0/24", {"r2", "uplink"});
    struct Case {
        const char* what;
        config::Config config;
        bool router;
        bool computed;
    } cases[] = {
        {"no [access]", config::Config{}, false, false},
        {"not serving", router_config(false, true, {route}), false, false},
        {"no tables", router_config(true, false, {route}), false, false},
        {"written routes", router_config(true, true, {route}), true, false},
        {"no route written", router_config(true, true, {}), true, true},
    };
    for (const auto& c : cases) {
        auto router = router_from_config(c.config);
        ASSERT_TRUE(router) << c.what << ": " << router.error().joined();
        EXPECT_EQ(*router != nullptr, c.router) << c.what;
        const Routing routing = routing_from_config(c.config, *router);
        EXPECT_EQ(routing.router, *router) << c.what;
        EXPECT_EQ(routing.uplink, c.router) << c.what << ": a router lets what it carries out by its uplink";
        if (*router) {
            EXPECT_EQ((*router)->computed_mode(), c.computed) << c.what;
            EXPECT_EQ((*router)->decide, 1000u);
            EXPECT_EQ((*router)->carry, 1001u);
            EXPECT_EQ((*router)->tables, 1100u);
        }
    }
}

TEST(GateRoutingConfig, ASetFileThatCannotBeReadFailsTheRouter) {
    const auto missing = std::filesystem::temp_directory_path() / "qv-no-such-office.txt";
    auto router = router_from_config(router_config(true, true, {}, {config::SetConfig{"office", missing}}));
    ASSERT_FALSE(router);
    EXPECT_EQ(router.error().joined().rfind("reading the set office, " + missing.string() + ": ", 0), 0u)
        << router.error().joined();
}

}  // namespace
}  // namespace qv::daemon::gate

namespace qv::daemon::gate {
namespace {

// The data-plane engines dial with the wire's controller; everything else runs the endpoint's.
TEST(GateRoutingConfig, TheEnginesDialWithTheWiresController) {
    using C = config::Congestion;
    using P = p2p::CongestionControl;
    struct Case {
        C congestion, wire;
        P endpoint, engines;
    } cases[] = {
        {C::newreno, C::bbr, P::reno, P::bbr},
        {C::cubic, C::none, P::cubic, P::none},
        {C::bbr, C::newreno, P::bbr, P::reno},
    };
    for (const auto& c : cases) {
        config::Config config;
        config.endpoint.congestion = c.congestion;
        config.endpoint.wire_congestion = c.wire;
        config.endpoint.packet_threshold = 7;
        EXPECT_EQ(engine_transport(config)->congestion, c.endpoint);
        const auto wire = wire_transport(config);
        EXPECT_EQ(wire->congestion, c.engines);
        EXPECT_EQ(wire->packet_threshold, 7u);
    }
    // What runs for the wire's `none`: the library has no controller without a window.
    EXPECT_EQ(p2p::applied_congestion(P::none), P::cubic);
}

}  // namespace
}  // namespace qv::daemon::gate
