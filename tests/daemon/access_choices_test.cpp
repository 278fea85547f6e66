// A router's route choices and carry routes: from its written routes and what their routers
// announce, from a computation's plan, and the members each choice goes via now.

#include <gtest/gtest.h>

#include <random>

#include "control/rules.hpp"
#include "daemon/access/choices.hpp"
#include "daemon/access/sets.hpp"
#include "daemon/support/access.hpp"

namespace qv::daemon::access {
namespace {

using test::Id;
using test::Member;
using test::node_of;
using test::P;
using test::Ps;
using test::R;
using test::S;
using test::state_of;

using Names = std::vector<std::string>;
using O = ChoiceOrigin;

// One expected choice. A case lists its choices in the order the router must give them, since the
// comparison is by position.
struct Want {
    const char* prefix;
    Names via;
    ChoiceOrigin origin;
};

void expect_choices(const RouterChoices& got, const std::vector<Want>& want, const std::string& what = "") {
    ASSERT_EQ(got.routes.size(), got.origins.size()) << what;
    std::vector<std::string> g, w;
    auto text = [](const IpPrefix& p, const Names& via, const ChoiceOrigin& o) {
        std::string t = p.to_string() + " [";
        // The last name is recognised by its address, not its value, so a list that repeats a name
        // still gets its commas right.
        for (const auto& n : via) t += n + (&n == &via.back() ? "" : ",");
        t += "] ";
        t += o.kind == O::Kind::own        ? "Own"
             : o.kind == O::Kind::in_table ? "InTable"
                                           : "Borrowed(" + std::to_string(o.index) + ")";
        return t;
    };
    for (std::size_t k = 0; k < got.routes.size(); ++k)
        g.push_back(text(got.routes[k].prefix, got.routes[k].via, got.origins[k]));
    for (const auto& x : want) w.push_back(text(P(x.prefix), x.via, x.origin));
    EXPECT_EQ(g, w) << what;
}

// The expected values are indexes into the case's route list. A family first looks for its own
// default; failing that, it takes the first specific route of either family that names a router.
// In the third case the first ::/0 has only the uplink and ends the IPv6 walk, so the second ::/0
// at index 1 is not used and both families get index 2.
TEST(AccessChoices, TheFamilyDefaultRoute) {
    struct Case {
        const char* what;
        std::vector<RouterRoute> routes;
        std::optional<std::size_t> v4, v6;
    } cases[] = {
        {"each family's own", {R("10.0.0.0/8", {"r2"}), R("0.0.0.0/0", {"r1"}), R("::/0", {"r3"})}, 1, 2},
        {"else the first specific route of either family",
         {R("0.0.0.0/0", {"uplink"}), R("office", {"uplink"}), R("2001:db8::/32", {"r2"}),
          R("10.0.0.0/8", {"r3"})},
         2,
         2},
        {"a default with no routers stops only its own walk",
         {R("::/0", {"uplink"}), R("::/0", {"r9"}), R("office", {"r4"})},
         2,
         2},
        {"nothing names a router",
         {R("0.0.0.0/0", {"uplink"}), R("10.0.0.0/8", {"uplink"})},
         std::nullopt,
         std::nullopt},
        {"no routes", {}, std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(router_family_default_route(c.routes, Family::v4), c.v4) << c.what;
        EXPECT_EQ(router_family_default_route(c.routes, Family::v6), c.v6) << c.what;
    }
}

TEST(AccessChoices, TheMostSpecificRouteTakesANestedPrefix) {
    const auto router = router_new({R("0.0.0.0/0", {"r1"}), R("10.0.0.0/8", {"r2"}), R("office", {"r3"}),
                                    R("10.1.0.0/16", {"r4"}), R("2001:db8::/32", {"r5"})},
                                   {S("office", {"10.1.0.0/16", "10.2.0.0/16"})}, 1, 2, 10)
                            .value();
    struct Case {
        std::size_t i;
        const char* p;
        const char* d;
        std::optional<const char*> x;
    } cases[] = {
        {1, "10.9.0.0/16", "10.0.0.0/8", "10.9.0.0/16"},   // d contains p
        {1, "8.0.0.0/6", "10.0.0.0/8", "10.0.0.0/8"},      // p contains d
        {1, "11.0.0.0/8", "10.0.0.0/8", std::nullopt},     // apart
        {1, "10.1.2.0/24", "10.0.0.0/8", std::nullopt},    // a longer route holds it
        {3, "10.1.2.0/24", "10.1.0.0/16", "10.1.2.0/24"},  // the later of two equal ones
        {2, "10.1.2.0/24", "10.1.0.0/16", std::nullopt},
        {2, "10.2.0.0/24", "10.2.0.0/16", "10.2.0.0/24"},
        {4, "2001:db8:1::/48", "2001:db8::/32", "2001:db8:1::/48"},
        {4, "10.0.0.0/8", "2001:db8::/32", std::nullopt},  // another family
    };
    for (const auto& c : cases) {
        const auto x = route_lookup_longest(router, c.i, P(c.p), P(c.d));
        // The message in the else branch dereferences x only when the expectation fails, which is
        // just when x has a value.
        if (c.x) EXPECT_EQ(x, P(*c.x)) << c.p << " in route " << c.i;
        else EXPECT_FALSE(x) << c.p << " in route " << c.i << " gave " << x->to_string();
    }
}

TEST(AccessChoices, ChoicesFromTheWrittenRoutes) {
    const Member r1{"r1", 1, {"0.0.0.0/0"}};
    const Member r2{"r2", 2, {"10.1.0.0/16"}};
    const Member r3{"r3", 3};
    struct Case {
        const char* what;
        std::vector<RouterRoute> routes;
        std::vector<Member> members;
        std::vector<Want> want;
    } cases[] = {
        {"the IPv6 default borrows the first specific route",
         {R("0.0.0.0/0", {"r1"}), R("10.0.0.0/8", {"r2", "r3"})},
         {r1, r2, r3},
         {{"10.1.0.0/16", {"r2", "r3"}, O::own()},
          {"0.0.0.0/0", {"r1"}, O::own()},
          {"::/0", {"r2", "r3"}, O::borrowed(1)}}},
        {"both defaults borrow without a default route",
         {R("10.0.0.0/8", {"r2", "r3"})},
         {r1, r2, r3},
         {{"10.1.0.0/16", {"r2", "r3"}, O::own()},
          {"0.0.0.0/0", {"r2", "r3"}, O::borrowed(0)},
          {"::/0", {"r2", "r3"}, O::borrowed(0)}}},
        {"a wider announcement gives the route's own prefix",
         {R("10.1.0.0/16", {"r2"})},
         {{"r2", 2, {"10.0.0.0/8", "0.0.0.0/0"}}},
         {{"10.1.0.0/16", {"r2"}, O::own()},
          {"0.0.0.0/0", {"r2"}, O::borrowed(0)},
          {"::/0", {"r2"}, O::borrowed(0)}}},
        {"of two equal destinations the later route takes the prefix",
         {R("10.1.0.0/16", {"r2"}), R("lab", {"r3"})},
         {{"r2", 2, {"10.1.5.0/24"}}, {"r3", 3, {"10.1.6.0/24"}}},
         {{"10.1.6.0/24", {"r3"}, O::own()},
          {"0.0.0.0/0", {"r2"}, O::borrowed(0)},
          {"::/0", {"r2"}, O::borrowed(0)}}},
        {"this node's own announcement and unknown names give nothing",
         {R("10.0.0.0/8", {"me", "ghost"})},
         {{"me", 9, {"10.1.0.0/16"}}},
         {{"0.0.0.0/0", {"me", "ghost"}, O::borrowed(0)}, {"::/0", {"me", "ghost"}, O::borrowed(0)}}},
        {"routes via the uplink alone give no choices",
         {R("0.0.0.0/0", {"uplink"}), R("10.0.0.0/8", {"uplink"})},
         {r1, r2},
         {}},
    };
    for (const auto& c : cases) {
        const auto router = router_new(c.routes, {S("lab", {"10.1.0.0/16"})}, 1, 2, 10).value();
        // Id 9 is the deciding node itself, which is why the member "me" with that id contributes
        // no announcement, although its name stays in the borrowed choices.
        expect_choices(router_route_choices(router, state_of(c.members), Id(9)), c.want, c.what);
    }
}

TEST(AccessChoices, SetsTheRoutersLetOutAreNarrowedToTheDestination) {
    // r2 lets out the set "cdn"; r3 lets out "big", more prefixes than the engine has room for.
    std::vector<IpPrefix> many;
    for (std::uint32_t k = 0; k < 257; ++k) many.push_back(IpPrefix(IpAddr::v4(0x0a000000u + (k << 8)), 24));
    const Set big{"big", SharedList<IpPrefix>(many), test::H(8)};
    const Set cdn = S("cdn", {"10.7.0.0/16", "198.51.100.128/25", "203.0.113.0/24", "2001:db8:5::/64"}, 4);
    const auto router =
        router_set_held_sets(router_new({R("10.0.0.0/8", {"r2"}), R("198.51.100.0/24", {"r2"}),
                                         R("0.0.0.0/0", {"r3"}), R("10.128.0.0/9", {"r3"})},
                                        {}, 1, 2, 10)
                                 .value(),
                             {cdn, big});
    // No set called "nowhere" is held by the router, so naming it must add nothing and must not
    // fail.
    const auto state = state_of({{"r2", 2, {}, {"cdn", "nowhere"}}, {"r3", 3, {}, {"big"}}});
    // The shared result is copied into a plain pair, so that a case can compare the prefixes and
    // the too_many flag in one expectation.
    auto let_out = [&](const Router& r, std::size_t i, const control::Definition& s) {
        auto got = router_route_let_out_prefixes(r, i, s, Id(9));
        return std::make_pair(std::vector<IpPrefix>(got.prefixes.begin(), got.prefixes.end()), got.too_many);
    };
    using Got = std::pair<std::vector<IpPrefix>, bool>;
    // Each route keeps what lies in it; the IPv6 prefix goes by the default, which borrows r2's
    // first route.
    EXPECT_EQ(let_out(router, 0, state), Got(Ps({"10.7.0.0/16"}), false));
    EXPECT_EQ(let_out(router, 1, state), Got(Ps({"198.51.100.128/25"}), false));
    // The IPv4 default goes via r3 as route 3 does: "big" adds nothing there, so it is not
    // counted either.
    EXPECT_EQ(let_out(router, 3, state), Got({}, false));

    // Where the default goes elsewhere the 257 count, and the route takes nothing from sets...
    const auto plain = router_set_held_sets(
        router_new({R("192.0.2.0/24", {"r2"}), R("10.0.0.0/9", {"r3"})}, {}, 1, 2, 10).value(), {big});
    EXPECT_EQ(let_out(plain, 1, state), Got({}, true));
    // ...while its routers' announced routes still count.
    expect_choices(router_route_choices(plain, state_of({{"r3", 3, {"10.1.0.0/16"}, {"big"}}}), Id(9)),
                   {{"10.1.0.0/16", {"r3"}, O::own()},
                    {"0.0.0.0/0", {"r2"}, O::borrowed(0)},
                    {"::/0", {"r2"}, O::borrowed(0)}});
}

// Builds one planned route. Passing no hop, or false for table, leaves that field unset and gives
// a route from which no choice may be made.
Planned planned(std::vector<IpPrefix> prefixes, std::optional<std::string> hop, bool table = true) {
    Planned p;
    p.route.prefixes = control::PrefixList(std::move(prefixes));
    p.next_hop = std::move(hop);
    if (table) p.table = 1102;
    return p;
}

// The router is first built without a plan, and the plan is attached afterwards. Before that step
// it has no choices, as the first case of the next test shows.
Router computing(std::vector<Planned> decide, std::vector<Planned> carry = {}) {
    auto plan = std::make_shared<Computing>();
    plan->decide = std::move(decide);
    plan->carry = std::move(carry);
    return router_with_computing(router_new_computed({}, 1, 2, 10).value(), plan);
}

TEST(AccessChoices, ChoicesFromAComputationsPlan) {
    // The state lists no nodes, so each choice below comes from the plan alone and needs no
    // announcement.
    const auto state = state_of({});
    struct Case {
        const char* what;
        Router router;
        std::vector<Want> want;
    } cases[] = {
        {"no plan yet: no choices", router_new_computed({}, 1, 2, 10).value(), {}},
        {"a planned default fixes the default hop",
         computing({planned(Ps({"10.1.0.0/16", "10.2.0.0/16"}), "r2"),
                    planned(Ps({"0.0.0.0/0", "10.3.0.0/16"}), "r1")}),
         {{"10.1.0.0/16", {"r2"}, O::in_table()},
          {"10.2.0.0/16", {"r2"}, O::in_table()},
          {"0.0.0.0/0", {"r1"}, O::in_table()}}},
        {"else the hop of most prefixes, a tie to the first name",
         computing(
             {planned(Ps({"10.1.0.0/16", "2001:db8:1::/48"}), "r2"), planned(Ps({"10.2.0.0/16"}), "r1")}),
         {{"10.1.0.0/16", {"r2"}, O::in_table()},
          {"0.0.0.0/0", {"r1"}, O::in_table()},
          {"::/0", {"r2"}, O::in_table()}}},
        {"routes without a next hop or a table are no hops",
         computing({planned(Ps({"10.1.0.0/16"}), std::nullopt), planned(Ps({"10.2.0.0/16"}), "r2", false),
                    planned(Ps({"10.3.0.0/16"}), "r3")}),
         {{"0.0.0.0/0", {"r3"}, O::in_table()}}},
        {"the first hop of a prefix holds; carry's plan counts too",
         computing({planned(Ps({"10.1.0.0/16"}), "r2"), planned(Ps({"0.0.0.0/0"}), "r1")},
                   {planned(Ps({"10.1.0.0/16", "10.4.0.0/16"}), "r4")}),
         {{"10.1.0.0/16", {"r2"}, O::in_table()},
          {"10.4.0.0/16", {"r4"}, O::in_table()},
          {"0.0.0.0/0", {"r1"}, O::in_table()}}},
    };
    for (const auto& c : cases) expect_choices(router_route_choices(c.router, state, Id(9)), c.want, c.what);
}

TEST(AccessChoices, APlanGivesAtMost256SpecificChoices) {
    std::vector<IpPrefix> many;
    for (std::uint32_t k = 0; k < 300; ++k) many.push_back(IpPrefix(IpAddr::v4(0x0a000000u + (k << 8)), 24));
    std::vector<IpPrefix> elsewhere;
    // With 301 prefixes against 300, r1 becomes the default hop by count. All its prefixes then go
    // by the default, and only those of r2 compete for the 256 places.
    for (std::uint32_t k = 0; k < 301; ++k)
        elsewhere.push_back(IpPrefix(IpAddr::v4(0x0b000000u + (k << 8)), 24));
    const auto router = computing({planned(many, "r2"), planned(elsewhere, "r1")});
    const auto got = router_route_choices(router, state_of({}), Id(9));
    // The 300 prefixes of r2 are cut to 256, and the IPv4 default makes 257. No IPv6 default is
    // added, since the plan has no IPv6 prefix.
    ASSERT_EQ(got.routes.size(), 257u);
    // The cut keeps the front of the planned order, so the first 256 prefixes must come back
    // unchanged and in place.
    for (std::size_t k = 0; k < 256; ++k) EXPECT_EQ(got.routes[k].prefix, many[k]);
    EXPECT_EQ(got.routes.back(), (RouteChoice{P("0.0.0.0/0"), {"r1"}}));
}

TEST(AccessCarry, WhatARouterCarries) {
    const auto router = router_new({}, {S("office", {"10.9.0.0/16", "198.51.100.0/24"})}, 1, 2, 10).value();
    struct Case {
        const char* what;
        std::vector<Member> members;
        std::vector<IpPrefix> carry;
    } cases[] = {
        {"a default covers the public prefixes, not the private",
         {{"a", 1, {"0.0.0.0/0", "8.8.8.0/24"}}, {"b", 2, {"10.0.0.0/8"}}},
         Ps({"0.0.0.0/0", "10.0.0.0/8"})},
        {"without a default everything stays, sorted and once",
         {{"a", 1, {"8.8.8.0/24", "10.0.0.0/8"}}, {"b", 2, {"2001:db8::/32", "8.8.8.0/24"}}},
         Ps({"8.8.8.0/24", "10.0.0.0/8", "2001:db8::/32"})},
        {"the IPv6 default covers only IPv6",
         {{"a", 1, {"::/0", "2001:db8::/32", "8.8.8.0/24", "fd00::/8"}}},
         Ps({"::/0", "8.8.8.0/24", "fd00::/8"})},
        {"sets count by their prefixes; a set not held gives nothing",
         {{"a", 1, {"0.0.0.0/0"}, {"office", "nowhere"}}},
         Ps({"0.0.0.0/0", "10.9.0.0/16"})},
        {"a set that two members name, once",
         {{"a", 1, {}, {"office"}}, {"b", 2, {"10.9.0.0/16"}, {"office"}}},
         Ps({"10.9.0.0/16", "198.51.100.0/24"})},
        {"nothing announced", {{"a", 1}}, {}},
    };
    for (const auto& c : cases) {
        const auto state = state_of(c.members);
        EXPECT_EQ(router_carry_routes(router, state.nodes), c.carry) << c.what;
    }
}

TEST(AccessInEffect, AChoiceGoesViaTheFirstMemberThatCarriesIt) {
    const auto router =
        router_new({R("0.0.0.0/0", {"r1"}), R("10.0.0.0/8", {"r2", "r3"}), R("office", {"r2", "r3"})},
                   {S("office", {"172.16.5.0/24"})}, 1, 2, 10)
            .value();
    const auto state = state_of({
        {"me", 9},
        {"r1", 1, {"0.0.0.0/0"}},
        {"r2", 2, {"10.0.0.0/8"}, {}, {"10.1.0.0/16"}},
        {"r3", 3, {"10.0.0.0/8", "172.16.0.0/12"}},
    });
    // The choices and the origins below are parallel lists, matched by index. A borrowed default
    // is judged by the destination of the route it borrows, not by ::/0 itself, which is why the
    // two ::/0 entries can go via different members.
    const std::vector<RouteChoice> routes = {
        {P("10.1.0.0/16"), {"r2", "r3"}},        // own: r2 leaves it out
        {P("10.2.0.0/16"), {"r2", "r3"}},        // own: r2 lets it out
        {P("0.0.0.0/0"), {"r1"}},                // own default
        {P("::/0"), {"r2", "r3"}},               // borrows route 1 (10/8): both let it out
        {P("::/0"), {"r2", "r3"}},               // borrows route 2 (office): only r3 lets it out
        {P("10.5.0.0/16"), {"me", "r9", "r2"}},  // this node and a stranger are passed over
        {P("192.0.2.0/24"), {"r1"}},             // in the table: carried whatever r1 announces
        {P("192.168.7.0/24"), {"r1"}},           // own: r1's default covers no special range
    };
    const std::vector<ChoiceOrigin> origins = {O::own(),       O::own(), O::own(),      O::borrowed(1),
                                               O::borrowed(2), O::own(), O::in_table(), O::own()};
    // Each case lists one expected member per choice, in the order of routes, with nullopt where
    // no listed member both carries the choice and is reachable.
    struct Case {
        const char* what;
        std::set<std::string> unreachable;
        std::vector<std::optional<std::string>> via;
    } cases[] = {
        {"all up", {}, {"r3", "r2", "r1", "r2", "r3", "r2", "r1", std::nullopt}},
        {"r2 goes", {"r2"}, {"r3", "r3", "r1", "r3", "r3", std::nullopt, "r1", std::nullopt}},
        {"r2 and r3 go",
         {"r2", "r3"},
         {std::nullopt, std::nullopt, "r1", std::nullopt, std::nullopt, std::nullopt, "r1", std::nullopt}},
        {"r2 comes back", {"r3"}, {std::nullopt, "r2", "r1", "r2", std::nullopt, "r2", "r1", std::nullopt}},
    };
    for (const auto& c : cases) {
        auto got = router_choices_chosen(router, state, Id(9), routes, origins, c.unreachable);
        // The result is dereferenced on the next line, so a refusal has to end the test here.
        ASSERT_TRUE(got) << c.what;
        EXPECT_EQ(*got, c.via) << c.what;
    }
    for (std::size_t k = 0; k < routes.size(); ++k) {
        const auto* n = control::definition_node_by_name(state, "r3");
        EXPECT_EQ(router_member_carries(router, *n, routes[k].prefix, origins[k]), k != 2 && k != 7) << k;
    }

    // Origins that do not fit the choices are refused, not read past their end.
    EXPECT_FALSE(router_choices_chosen(router, state, Id(9), routes, std::span(origins).first(3), {}));
    // The count fits here, but the origin points at route 7 of a router that has three routes.
    const std::vector<ChoiceOrigin> bad = {O::borrowed(7)};
    EXPECT_FALSE(router_choices_chosen(router, state, Id(9), std::span(routes).first(1), bad, {}));
}

// Step B read literally: every route and every destination prefix scanned.
std::optional<IpPrefix> lookup_by_scan(const Router& router, std::size_t i, const IpPrefix& p,
                                       const IpPrefix& d) {
    std::optional<IpPrefix> x;
    if (d.contains(p)) x = p;
    else if (p.contains(d)) x = d;
    if (!x) return std::nullopt;
    // Holds the prefix length and route index of the best match so far.
    std::optional<std::pair<int, std::size_t>> best;
    for (std::size_t j = 0; j < router.routes.size(); ++j) {
        // Default routes do not compete for a specific prefix, so a prefix that only a default
        // holds yields nothing.
        if (!route_is_specific(router.routes[j])) continue;
        // The >= makes a later route win over an earlier one of equal length. A strict comparison
        // would give the prefix to the first of them and contradict the rule the router follows.
        for (const auto& r : router.destinations[j])
            if (r.contains(*x) && (!best || int(r.len()) >= best->first)) best = {{int(r.len()), j}};
    }
    return best && best->second == i ? x : std::nullopt;
}

// The choices of written routes against the steps read literally, on random routers: the
// binary searches over a set's sorted prefixes must find what a scan of every pair finds.
TEST(AccessChoices, WrittenChoicesAgreeWithTheStepsByScan) {
    // The fixed seed produces the same 300 routers on every run, so a failing round number can be
    // reproduced.
    std::mt19937 rng(5);
    auto random_prefix = [&] {
        const std::uint32_t a = 0x0a000000u | ((rng() % 4) << 16) | ((rng() % 4) << 8);
        return IpPrefix(IpAddr::v4(a), std::uint8_t(8 + rng() % 17)).masked();
    };
    const Names routers = {"r1", "r2", "r3"};
    for (int round = 0; round < 300; ++round) {
        std::vector<Set> sets;
        for (const char* name : {"s1", "s2", "s3"}) {
            std::vector<IpPrefix> ps;
            // A set gets at most five prefixes before duplicates are removed, and may stay empty.
            // That is far below the sizes at which prefixes are cut or refused.
            for (int k = rng() % 6; k > 0; --k) ps.push_back(random_prefix());
            // Sorting comes first because std::unique removes only neighbouring duplicates, and
            // because the router's searches rely on sorted sets.
            std::sort(ps.begin(), ps.end());
            ps.erase(std::unique(ps.begin(), ps.end()), ps.end());
            sets.push_back(Set{name, SharedList<IpPrefix>(ps), test::H(1)});
        }
        std::vector<RouterRoute> routes;
        // At least one route is written, and every route names a router. No destination is shorter
        // than /8, so there is no default route and both families borrow the first route.
        for (int k = 1 + rng() % 4; k > 0; --k) {
            // Routes lead to s1, s2 or a single prefix. The third set, s3, is kept for the members
            // to announce, so announced sets and destination sets stay distinct.
            const std::string to =
                rng() % 2 ? std::string("s") + char('1' + rng() % 2) : random_prefix().to_string();
            routes.push_back(R(to, {routers[rng() % 3]}));
        }
        std::vector<Member> members;
        for (std::uint8_t k = 0; k < 3; ++k) {
            // The members get ids 1 to 3, so none of them is the deciding node, whose id is 9.
            Member m{routers[k], std::uint8_t(k + 1)};
            for (int n = rng() % 3; n > 0; --n) m.routes.push_back(random_prefix().to_string());
            if (rng() % 2) m.sets.push_back("s3");
            members.push_back(m);
        }
        const auto router = router_new(routes, sets, 1, 2, 10).value();
        const auto state = state_of(members);

        // A set's prefixes go by the default when the default goes via the route's routers.
        const auto j = router_family_default_route(routes, Family::v4);
        std::map<IpPrefix, std::size_t> want;
        for (std::size_t i = 0; i < routes.size(); ++i)
            for (const auto& name : router_route_router_names(routes, i)) {
                // Every router a route can name is among the three members, so the lookup finds a
                // node and the pointer can be used without a check. The same holds for s3 below,
                // which each round creates.
                const auto* n = control::definition_node_by_name(state, name);
                std::vector<IpPrefix> ps(n->routes);
                // With route 0 lending the default, this is true for each route that goes via the
                // same router as route 0. Such a route takes only the prefixes its member
                // announces directly, not those of s3.
                const bool by_default =
                    j && router_route_router_names(routes, *j) == router_route_router_names(routes, i);
                for (const auto& s : n->sets) {
                    const Set* set = router_set_named(router, s);
                    if (!by_default) ps.insert(ps.end(), set->prefixes.begin(), set->prefixes.end());
                }
                for (const auto& p : ps)
                    for (const auto& d : router.destinations[i])
                        if (auto x = lookup_by_scan(router, i, p, d)) {
                            want.emplace(*x, i);
                            // The router's own pairwise lookup is compared too, for each pair in
                            // which the scan finds a prefix.
                            EXPECT_EQ(route_lookup_longest(router, i, p, d), x);
                        }
            }
        const auto got = router_route_choices(router, state, Id(9));
        std::map<IpPrefix, Names> got_specific;
        // Length 0 marks the defaults, which are left out because the scan computes only specific
        // choices.
        for (const auto& c : got.routes)
            if (c.prefix.len() > 0) got_specific.emplace(c.prefix, c.via);
        std::map<IpPrefix, Names> want_specific;
        for (const auto& [x, i] : want) want_specific.emplace(x, router_route_router_names(routes, i));
        // Only the most specific route yields a prefix, so each has one route however it is found.
        ASSERT_EQ(got_specific.size(), want_specific.size()) << "round " << round;
        for (const auto& [x, via] : want_specific) {
            auto it = got_specific.find(x);
            ASSERT_NE(it, got_specific.end()) << x.to_string() << " round " << round;
            EXPECT_EQ(it->second, via) << x.to_string() << " round " << round;
        }
    }
}

}  // namespace
}  // namespace qv::daemon::access
