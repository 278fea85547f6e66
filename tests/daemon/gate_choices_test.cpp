// Route choices, carry routes and the routes in effect of a member and of a customer device:
// pure functions over network states.

#include <gtest/gtest.h>

#include "control/addressing.hpp"
#include "daemon/gate/addresses.hpp"
#include "daemon/gate/route_choices.hpp"
#include "daemon/support/gate.hpp"

namespace qv::daemon::gate {
namespace {

using test::Id;
using test::P;
using test::Ps;
using test::state_of;

using Names = std::vector<std::string>;

// Builds network states, choices and route plans by hand, passes them to the routing and
// addressing functions and compares the results; no daemon or interface is started. The tests
// follow the path of a configured route: router_compute_route_choices makes a plan of routes and
// carried prefixes, routes_in_effect picks one member for a route, and overlay_addresses turns
// both into peers, ranges and served prefixes. track_route_members then compares two sets of
// routes in effect. The number in a state row is the node's id, so a call with Id(1) speaks for
// the row numbered 1.
Routing routes_of(std::vector<std::pair<std::string, Names>> routes, bool forwarding = false) {
    Routing r;
    r.forwarding = forwarding;
    for (auto& [prefix, via] : routes) r.routes.push_back(RouteChoice{P(prefix), via});
    return r;
}

// Carried prefixes come from the node's own row in the state, found by id, and only while
// forwarding is on. The configured routes play no part: they are left empty in each case.
TEST(GateCarry, WhatAMemberCarries) {
    const auto state = state_of({{"a", 1, "10.4.0.1", {"10.1.0.0/16", "0.0.0.0/0", "10.1.0.0/16"}},
                                 {"b", 2, "10.4.0.2", {"192.168.0.0/24"}}});
    struct Case {
        const char* what;
        bool forwarding;
        std::uint8_t me;
        std::vector<IpPrefix> carry;
    } cases[] = {
        {"forwarding off: nothing, whatever it announces", false, 1, {}},
        {"its own routes as announced, duplicates and defaults included", true, 1,
         Ps({"10.1.0.0/16", "0.0.0.0/0", "10.1.0.0/16"})},
        {"another member's routes are not its own", true, 2, Ps({"192.168.0.0/24"})},
        {"a node the state does not list carries nothing", true, 9, {}},
    };
    for (const auto& c : cases) {
        Choice choice;
        choice.routing.forwarding = c.forwarding;
        auto plan = router_compute_route_choices(choice, nullptr, state, Id(c.me), std::nullopt);
        EXPECT_EQ(plan.carry, c.carry) << c.what;
        EXPECT_FALSE(plan.origins) << c.what;
    }
}

TEST(GateChoices, AMemberUsesItsConfiguredRoutes) {
    const auto state = state_of({{"a", 1}, {"b", 2}});
    Choice choice;
    // Node 1 is itself the member a, yet its name stays in both via lists. The plan copies the
    // configuration as it stands; leaving out this node is the work of routes_in_effect.
    choice.routing = routes_of({{"10.1.0.0/16", {"b", "a"}}, {"0.0.0.0/0", {"a"}}});
    auto plan = router_compute_route_choices(choice, nullptr, state, Id(1), std::nullopt);
    EXPECT_EQ(plan.routes, choice.routing.routes);
}

// With measurement on, the empty via lists are filled with the names of the state's nodes, in the
// state's order. A pin only moves its name to the front and leaves the rest in order: pinning c
// turns a, b, c into c, a, b.
TEST(GateChoices, AMeasuringDeviceGoesViaEveryNodePinnedFirst) {
    const auto state = state_of({{"a", 1}, {"b", 2}, {"c", 3}});
    Choice choice;
    choice.routing = routes_of({{"10.0.0.0/8", {}}, {"0.0.0.0/0", {}}});
    choice.routing.choose.emplace(Settings{}, std::nullopt);
    struct Case {
        std::optional<std::string> pinned;
        Names via;
    } cases[] = {
        {std::nullopt, {"a", "b", "c"}},
        {"b", {"b", "a", "c"}},
        {"c", {"c", "a", "b"}},
        {"z", {"a", "b", "c"}},  // a pin that stands in no list changes nothing
    };
    for (const auto& c : cases) {
        // No row of the state has id 9, so the device is none of the listed nodes and all three
        // names stay.
        auto plan = router_compute_route_choices(choice, nullptr, state, Id(9), c.pinned);
        ASSERT_EQ(plan.routes.size(), 2u);
        EXPECT_EQ(plan.routes[0].prefix, P("10.0.0.0/8"));
        EXPECT_EQ(plan.routes[1].prefix, P("0.0.0.0/0"));
        for (const auto& r : plan.routes) EXPECT_EQ(r.via, c.via) << c.pinned.value_or("-");
    }
    // base_route_choices takes no pin, so its list is the plain state order that the plans above
    // start from.
    EXPECT_EQ(base_route_choices(choice.routing, state.nodes)[0].via, (Names{"a", "b", "c"}));
}

// The result is the union of the via lists that hold at least two names. In the last case d is
// left out because its only route has one way, while b and c come from the route that has two.
TEST(GateFollowed, NamesOfRoutesWithMoreThanOneWay) {
    struct Case {
        const char* what;
        std::vector<std::pair<std::string, Names>> routes;
        std::set<std::string> followed;
    } cases[] = {
        {"routes with one way", {{"10.1.0.0/16", {"a"}}, {"0.0.0.0/0", {"b"}}}, {}},
        {"(a, b) and (b, c)", {{"10.1.0.0/16", {"a", "b"}}, {"10.2.0.0/16", {"b", "c"}}}, {"a", "b", "c"}},
        {"one way beside two", {{"10.1.0.0/16", {"d"}}, {"10.2.0.0/16", {"c", "b"}}}, {"b", "c"}},
    };
    for (const auto& c : cases) EXPECT_EQ(multi_way_vias(routes_of(c.routes)), c.followed) << c.what;
}

// For a route, the names in via are tried in order. One is passed over if it is unreachable, is
// this node, has no member, or announces no prefix that contains the route. If none is left the
// route stays in the result with no via.
TEST(GateInEffect, TheFirstMemberThatCanCarryTheRoute) {
    const auto state = state_of({{"me", 1, "10.4.0.1", {"10.0.0.0/8"}},
                                 {"a", 2, "10.4.0.2", {"10.0.0.0/8", "fd10::/32"}},
                                 {"b", 3, "10.4.0.3", {"10.1.0.0/16", "0.0.0.0/0"}},
                                 {"a", 4, "10.4.0.4", {"192.168.0.0/16"}}});
    struct Case {
        const char* what;
        std::string prefix;
        Names via;
        std::set<std::string> unreachable;
        std::optional<std::string> chosen;
    } cases[] = {
        {"the first way when it is reachable", "10.1.2.0/24", {"a", "b"}, {}, "a"},
        {"the next way when the first is unreachable", "10.1.2.0/24", {"a", "b"}, {"a"}, "b"},
        {"no way when both are unreachable", "10.1.2.0/24", {"a", "b"}, {"a", "b"}, std::nullopt},
        {"a single member that does not announce it", "172.16.0.0/12", {"a"}, {}, std::nullopt},
        {"never this node itself", "10.1.0.0/16", {"me", "b"}, {}, "b"},
        {"only this node", "10.1.0.0/16", {"me"}, {}, std::nullopt},
        {"a name no member bears", "10.1.0.0/16", {"zz", "b"}, {}, "b"},
        {"the first member of a name decides", "192.168.1.0/24", {"a"}, {}, std::nullopt},
        {"a wider prefix than announced", "10.0.0.0/7", {"a"}, {}, std::nullopt},
        {"IPv6 by containment", "fd10:0:1::/48", {"b", "a"}, {}, "a"},
        {"a default route covers an announced default", "0.0.0.0/0", {"a", "b"}, {}, "b"},
    };
    for (const auto& c : cases) {
        RoutePlan plan;
        plan.routes = {RouteChoice{P(c.prefix), c.via}};
        auto routes = routes_in_effect(state, Id(1), plan, c.unreachable);
        ASSERT_EQ(routes.size(), 1u);
        // The configured choice is handed back whole, also when no member was chosen, so a reader
        // can tell which route has no way.
        EXPECT_EQ(routes[0].choice, plan.routes[0]) << c.what;
        EXPECT_EQ(routes[0].via, c.chosen) << c.what;
    }
}

TEST(GateAddresses, AMembersPeersWithTheirAddressesAndRoutes) {
    // This node stands second in the state and b has the same IPv4 address as it. The peers come
    // out in state order without this node: a, b, c.
    const auto state = state_of({{"a", 2, "10.4.0.2", {"10.1.0.0/16", "10.2.0.0/16"}},
                                 {"me", 1, "10.4.0.1", {}},
                                 {"b", 3, "10.4.0.1", {"10.2.0.0/16"}},
                                 {"c", 4, std::nullopt, {}}});
    RoutePlan plan;
    plan.routes = {RouteChoice{P("10.1.0.0/16"), {"a"}}, RouteChoice{P("10.2.0.0/16"), {"b", "a"}},
                   RouteChoice{P("10.9.0.0/16"), {"c"}}};
    // This node's row announces nothing, so the served and forwarded prefixes checked below can
    // only come from the plan.
    plan.carry = Ps({"192.168.7.0/24"});
    auto got = overlay_addresses(state, Id(1), Side::member(), P("10.4.0.1/16"), plan, {});
    ASSERT_TRUE(got) << got.error().text();
    const auto& [settings, in_effect] = *got;
    ASSERT_EQ(settings.peers.size(), 3u);
    EXPECT_EQ(settings.peers[0].name, "a");
    EXPECT_EQ(settings.peers[0].ipv4, test::A("10.4.0.2"));
    EXPECT_EQ(settings.peers[0].ipv6, control::overlay_member_v6_address(test::kNetwork, Id(2)));
    EXPECT_EQ(settings.peers[0].routes, Ps({"10.1.0.0/16"}));
    EXPECT_EQ(settings.peers[1].name, "b");
    EXPECT_EQ(settings.peers[1].ipv4, std::nullopt) << "a peer with this node's own address gets none";
    EXPECT_EQ(settings.peers[1].routes, Ps({"10.2.0.0/16"}));
    EXPECT_EQ(settings.peers[2].ipv4, std::nullopt);
    EXPECT_TRUE(settings.peers[2].routes.empty());
    EXPECT_EQ(settings.local_ipv6, control::overlay_member_v6_address(test::kNetwork, Id(1)));
    EXPECT_EQ(settings.local_ipv4, P("10.4.0.1/16"));
    EXPECT_EQ(settings.ranges.ipv4, P("10.4.0.0/16"));
    EXPECT_EQ(settings.ranges.ipv6, control::overlay_v6_prefix(test::kNetwork));
    EXPECT_EQ(settings.served, plan.carry);
    EXPECT_EQ(in_effect.forwarding, plan.carry);
    ASSERT_EQ(in_effect.routes.size(), 3u);
    EXPECT_EQ(in_effect.routes[0].via, "a");
    EXPECT_EQ(in_effect.routes[1].via, "b");
    EXPECT_EQ(in_effect.routes[2].via, std::nullopt);
}

// Two other members with one address fail the whole call, unlike a peer that shares this node's
// own address, which only loses its IPv4 address.
TEST(GateAddresses, ThePeerTablesErrorUnchanged) {
    const auto state = state_of({{"me", 1, "10.4.0.1"}, {"a", 2, "10.4.0.2"}, {"b", 3, "10.4.0.2"}});
    auto got = overlay_addresses(state, Id(1), Side::member(), P("10.4.0.1/16"), RoutePlan{}, {});
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().text(), "overlay address 10.4.0.2 is assigned twice");
}

// Of the three routers only r1, which the routes in effect go via, gets addresses and routes. The
// others remain in the peer list, without addresses.
TEST(GateAddresses, ACustomerDeviceReachesItsGatewaysOnlyThroughItsRouter) {
    auto state = state_of({{"r0", 2}, {"r1", 3, std::nullopt, {"0.0.0.0/0", "::/0"}}, {"r2", 4}}, false);
    RoutePlan plan;
    plan.routes = {RouteChoice{P("0.0.0.0/0"), {"r1"}}, RouteChoice{P("::/0"), {"r1"}}};
    const auto side = Side::customer(P("10.200.3.17/24"));
    auto got = overlay_addresses(state, Id(1), side, P("10.200.3.17/24"), plan, {});
    ASSERT_TRUE(got) << got.error().text();
    const auto& settings = got->first;
    ASSERT_EQ(settings.peers.size(), 3u);
    EXPECT_EQ(settings.peers[1].ipv4, test::A("10.200.3.1"));
    EXPECT_EQ(settings.peers[1].ipv6, control::overlay_customer_v6_address(test::kNetwork));
    EXPECT_EQ(settings.peers[1].routes, Ps({"0.0.0.0/0", "::/0"}));
    for (std::size_t i : {0u, 2u}) {
        EXPECT_EQ(settings.peers[i].ipv4, std::nullopt);
        EXPECT_EQ(settings.peers[i].ipv6, std::nullopt);
    }
    // Subnet 1 of the network's /48, with this node's interface id.
    auto own = control::overlay_member_v6_address(test::kNetwork, Id(1)).v6_bytes();
    // Bytes 0 to 5 hold the /48 and bytes 6 and 7 the subnet number, high byte first, so index 7
    // is its low byte. The interface id in bytes 8 to 15 stays as it was.
    own[7] = 1;
    EXPECT_EQ(settings.local_ipv6, IpAddr::v6(own));
    EXPECT_EQ(settings.ranges.ipv4, std::nullopt);
    EXPECT_EQ(settings.ranges.customers, P("10.200.3.0/24"));
}

TEST(GateAddresses, AnAccessAddressMustLeaveTheRoutersTheirs) {
    struct Case {
        const char* access;
        const char* gateway;
        const char* error;  // none: accepted
    } cases[] = {
        {"10.200.3.17/24", "10.200.3.1", nullptr},
        {"10.200.3.2/30", "10.200.3.1", nullptr},
        {"10.200.3.1/24", "10.200.3.1",
         "the access address 10.200.3.1 is the routers' own address on the access side: the ticket must give "
         "another"},
        {"10.200.3.0/31", "10.200.3.1",
         "the access network 10.200.3.0/31 is too small: the routers need its first address beside this device's"},
        {"10.200.3.7/32", "10.200.3.8",
         "the access network 10.200.3.7/32 is too small: the routers need its first address beside this device's"},
        {"255.255.255.255/32", "255.255.255.255",
         "the access network 255.255.255.255/32 is too small: the routers need its first address beside this "
         "device's"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(access_gateway(P(c.access)), test::A(c.gateway)) << c.access;
        auto r = access_address_check(P(c.access));
        if (!c.error) EXPECT_TRUE(r) << c.access;
        else {
            ASSERT_FALSE(r) << c.access;
            EXPECT_EQ(r.error().joined(), c.error);
        }
    }
}

TEST(GateAddresses, OverlayRangesOfEachSide) {
    auto state = state_of({}, false);
    auto r = overlay_ranges_for(Side::member(), state);
    EXPECT_EQ(r.ipv4, P("10.73.0.0/16")) << "a network without a pool";
    EXPECT_EQ(r.customers, std::nullopt);
    state.pool = P("10.4.0.0/16");
    state.customer_pool = P("100.64.0.0/24");
    r = overlay_ranges_for(Side::member(), state);
    EXPECT_EQ(r.ipv4, P("10.4.0.0/16"));
    EXPECT_EQ(r.customers, P("100.64.0.0/24"));
    // Both pools are still set in the state, so the empty ranges show that the customer side does
    // not read them. Its customers range comes from the access address, which is absent here.
    r = overlay_ranges_for(Side::customer(std::nullopt), state);
    EXPECT_EQ(r.ipv4, std::nullopt);
    EXPECT_EQ(r.customers, std::nullopt);
}

// A name is started when a route now goes via it, no route did before, and a node bears it. The
// returned names do not follow the order of the routes: in the last case b's route comes first,
// but a is listed first.
TEST(GateTracking, AConnectAheadTaskPerMemberNewlyGoneVia) {
    const auto state = state_of({{"a", 2}, {"b", 3}});
    auto in_effect = [](std::vector<std::pair<std::string, std::optional<std::string>>> rs) {
        std::vector<RouteInEffect> out;
        // The configured via list is left empty because only the member in effect counts for the
        // comparison.
        for (auto& [p, via] : rs) out.push_back(RouteInEffect{RouteChoice{P(p), {}}, via});
        return out;
    };
    struct Case {
        const char* what;
        std::vector<RouteInEffect> before, now;
        Names started;
    } cases[] = {
        {"a is new, b stays",
         in_effect({{"10.1.0.0/16", "b"}}),
         in_effect({{"10.1.0.0/16", "b"}, {"10.2.0.0/16", "a"}}),
         {"a"}},
        {"a name that is no member", in_effect({}), in_effect({{"10.1.0.0/16", "zz"}}), {}},
        {"members routes stop going via",
         in_effect({{"10.1.0.0/16", "a"}}),
         in_effect({{"10.1.0.0/16", {}}}),
         {}},
        {"every new one, in order",
         in_effect({}),
         in_effect({{"10.1.0.0/16", "b"}, {"10.2.0.0/16", "a"}}),
         {"a", "b"}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(track_route_members(nullptr, {}, c.before, c.now, state.nodes), c.started) << c.what;
}

}  // namespace
}  // namespace qv::daemon::gate
