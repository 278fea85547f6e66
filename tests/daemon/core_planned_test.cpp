// The access router's planned routes: which route gets a kernel table, which number, and the
// name of its next hop.

#include <gtest/gtest.h>

#include "daemon/core/planned.hpp"

namespace qv::daemon::core {
namespace {

control::NodeId id(std::uint8_t n) {
    control::NodeId i{};
    i.fill(n);
    return i;
}

control::Route route(std::vector<control::Candidate> candidates, std::vector<control::Way> ways = {}) {
    control::Route r;
    r.candidates = candidates;
    r.ways = ways;
    return r;
}

const control::Candidate kRouter{24, control::Via::router(id(1))};
const control::Candidate kUplink{0, control::Via::uplink()};

TEST(PlannedRoutes, TablesGoToRoutesWhoseFirstCandidateIsARouterAndStopAfterSixtyFour) {
    PlanContext ctx{0, 1000, nullptr};
    std::vector<control::Route> first(40, route({kRouter}));
    // An uplink first uses no number, even with a router after it.
    first.insert(first.begin() + 1, route({kUplink, kRouter}));
    first.insert(first.begin() + 2, route({}));
    const auto a = planned_routes(first, ctx);
    ASSERT_EQ(a.size(), 42u);
    EXPECT_EQ(a[0].table, 1002u);
    EXPECT_FALSE(a[1].table);
    EXPECT_TRUE(a[1].uplink);
    EXPECT_FALSE(a[2].table);
    EXPECT_FALSE(a[2].uplink);
    EXPECT_EQ(a[3].table, 1003u);
    EXPECT_FALSE(a[0].uplink);
    // The numbers go on in the next list of the same installation, to base + 65 and no further.
    const auto b = planned_routes(std::vector<control::Route>(30, route({kRouter})), ctx);
    EXPECT_EQ(b[0].table, 1042u);
    EXPECT_EQ(b[23].table, 1065u);
    EXPECT_FALSE(b[24].table);
    EXPECT_FALSE(b[29].table);
    EXPECT_EQ(ctx.handed_out, kPlannedTablesMost);
}

TEST(PlannedRoutes, ANumberPastTheThirtyTwoBitRangeIsNoTableButIsUsedUp) {
    PlanContext ctx{0, 0xffff'fffdu, nullptr};
    const auto p = planned_routes(std::vector<control::Route>(3, route({kRouter})), ctx);
    EXPECT_EQ(p[0].table, 0xffff'ffffu);
    EXPECT_FALSE(p[1].table);
    EXPECT_FALSE(p[2].table);
    EXPECT_EQ(ctx.handed_out, 3u);
}

TEST(PlannedRoutes, TheNextHopIsNamedFromTheFirstRouterWay) {
    const std::map<control::NodeId, std::string> names{{id(2), "hop"}};
    PlanContext ctx{0, 0, &names};
    const auto p =
        planned_routes({route({kRouter}, {control::Way::router(id(1), id(2), 2)}),
                        route({kRouter}, {control::Way::router(id(1), id(3), 2)}),
                        route({kUplink}, {control::Way::uplink(), control::Way::router(id(1), id(2), 1)}),
                        route({kRouter})},
                       ctx);
    EXPECT_EQ(p[0].next_hop, "hop");
    EXPECT_FALSE(p[1].next_hop);
    EXPECT_FALSE(p[2].next_hop);
    EXPECT_FALSE(p[3].next_hop);
    EXPECT_EQ(p[0].route, route({kRouter}, {control::Way::router(id(1), id(2), 2)}));
}

}  // namespace
}  // namespace qv::daemon::core
