// The router's views for the rest of the daemon: set copies, set routes and changed sets.

#include <gtest/gtest.h>

#include "daemon/access/views.hpp"
#include "daemon/support/access.hpp"

namespace qv::daemon::access {
namespace {

using test::H;
using test::P;
using test::Ps;
using test::R;
using test::S;

// Checks three lookups by set name: the copy chosen for each name, the routers that serve a set's
// route, and the sets that differ from a given list. The first depends on hashes, taken from the
// caller's map or else from the router's computing plan; the second on the router's routes; the
// third compares two plain lists.
TEST(AccessViews, TheSetCopiesARouterWouldUse) {
    auto plan = std::make_shared<Computing>();
    plan->chain = {{"lab", H(3)}};
    Router router = router_with_computing(
        router_new_computed({S("office", {"10.1.0.0/16"}, 1), S("lab", {"10.3.0.0/16"}, 4)}, 1, 2, 10)
            .value(),
        plan);
    // Assigned directly so that each name has a written and a held copy with different hashes, and
    // the hash byte in the result tells which was chosen.
    router.held = {S("office", {"10.2.0.0/16"}, 2), S("lab", {"10.4.0.0/16"}, 3)};
    // Results come in the order of these names, and a name without a copy is skipped.
    const std::vector<std::string> names = {"office", "nowhere", "lab"};
    struct Case {
        const char* what;
        std::map<std::string, SetHash> chain;
        std::vector<std::pair<std::string, std::uint8_t>> got;
    } cases[] = {
        // No hash for office: the held copy; lab's from the plan's chain: the held copy of 3.
        {"the plan's hashes", {}, {{"office", 2}, {"lab", 3}}},
        {"the given hashes first", {{"office", H(1)}, {"lab", H(4)}}, {{"office", 1}, {"lab", 4}}},
    };
    for (const auto& c : cases) {
        std::vector<std::pair<std::string, std::uint8_t>> got;
        for (const auto& v : router_chosen_set_copies(names, c.chain, router)) {
            got.emplace_back(std::string(v.name), v.hash[0]);
            EXPECT_EQ(v.prefixes->size(), 1u) << c.what;
        }
        EXPECT_EQ(got, c.got) << c.what;
    }
}

TEST(AccessViews, TheRoutesThatServeEachSet) {
    // Office has two routes, and only the first one's routers show up in the expected views: r3 is
    // in neither of them.
    const auto router =
        router_new({R("10.0.0.0/8", {"r1"}), R("office", {"r1", "r2", "uplink"}), R("lab", {"r1"}),
                    R("office", {"r3"})},
                   {S("office", {"10.1.0.0/16", "10.2.0.0/16"}), S("lab", {"10.3.0.0/16"})}, 1, 2, 10)
            .value();
    const std::vector<std::string> names = {"lab", "office", "nowhere"};
    const auto views = router_set_route_views(names, router, RouteHop{"r1"});
    ASSERT_EQ(views.size(), 1u);  // lab's only router is the one left out; nothing names nowhere
    EXPECT_EQ(views[0].name, "office");
    EXPECT_EQ(views[0].prefixes, Ps({"10.1.0.0/16", "10.2.0.0/16"}));
    // An empty RouteHop stands for the uplink.
    EXPECT_EQ(views[0].vias, (std::vector<RouteHop>{RouteHop{"r2"}, RouteHop{}}));
    // The uplink entry equals only itself.
    const auto without_uplink = router_set_route_views(names, router, RouteHop{});
    // With r1 no longer excluded, lab has a router again and comes first, as in the names asked
    // for; office moves to index 1.
    ASSERT_EQ(without_uplink.size(), 2u);
    EXPECT_EQ(without_uplink[1].vias, (std::vector<RouteHop>{RouteHop{"r1"}, RouteHop{"r2"}}));
}

// The flag decides about sets of a given name with other content: office, with hash 1 against 9,
// is reported only when it is true. A name not given at all, like cdn, is reported either way, and
// the identical lab never.
TEST(AccessViews, SetsUnlikeTheGivenOnes) {
    const std::vector<Set> sets = {S("office", {"10.1.0.0/16"}, 1), S("lab", {"10.3.0.0/16"}, 2),
                                   S("cdn", {"198.51.100.0/24"}, 3)};
    const std::vector<Set> given = {S("office", {"10.9.0.0/16"}, 9), S("lab", {"10.3.0.0/16"}, 2)};
    auto names = [](const std::vector<Set>& v) {
        std::vector<std::string> out;
        for (const auto& s : v) out.push_back(s.name);
        return out;
    };
    EXPECT_EQ(names(sets_unlike_given(sets, given, false)), (std::vector<std::string>{"cdn"}));
    EXPECT_EQ(names(sets_unlike_given(sets, given, true)), (std::vector<std::string>{"office", "cdn"}));
}

}  // namespace
}  // namespace qv::daemon::access
