// An access router's records: the written table's longest-prefix lookups, the constructors and
// the table numbers near the top of their range.

#include <gtest/gtest.h>

#include <random>

#include "daemon/access/router.hpp"
#include "daemon/support/access.hpp"

namespace qv::daemon::access {
namespace {

using test::P;
using test::Ps;
using test::R;
using test::S;

// The position of a list is the route number that a lookup reports, so an empty list must stay in
// its place and not be skipped.
std::vector<SharedList<IpPrefix>> lists(std::vector<std::vector<IpPrefix>> v) {
    std::vector<SharedList<IpPrefix>> out;
    for (auto& l : v) out.emplace_back(std::move(l));
    return out;
}

// An entry matches when it contains the whole of the asked prefix; the longest match wins, and
// between equal entries the later route.
TEST(AccessWritten, TheLongestEntryWinsAndALaterRouteTakesAnEqualOne) {
    const Written w(lists({
        Ps({"0.0.0.0/0"}),                       // 0
        Ps({"10.0.0.0/8", "2001:db8::/32"}),     // 1
        Ps({"10.1.0.0/16", "10.2.0.0/16"}),      // 2
        Ps({"10.2.0.0/16", "2001:db8:5::/64"}),  // 3: takes 10.2.0.0/16 from 2
        Ps({"::/0"}),                            // 4
    }));
    EXPECT_EQ(w.size(), 7u);  // 10.2.0.0/16 once
    struct Case {
        const char* p;
        std::uint8_t min_len;
        std::optional<std::pair<const char*, std::size_t>> hit;
    } cases[] = {
        {"10.1.2.0/24", 0, {{"10.1.0.0/16", 2}}},
        {"10.2.9.9/32", 0, {{"10.2.0.0/16", 3}}},
        {"10.3.0.0/16", 0, {{"10.0.0.0/8", 1}}},
        {"10.0.0.0/8", 0, {{"10.0.0.0/8", 1}}},
        {"10.0.0.0/7", 0, {{"0.0.0.0/0", 0}}},  // wider than every specific entry
        {"10.0.0.0/7", 1, std::nullopt},        // and the default not asked for
        {"1.1.1.1/32", 0, {{"0.0.0.0/0", 0}}},
        {"1.1.1.1/32", 1, std::nullopt},
        {"2001:db8:5::/80", 0, {{"2001:db8:5::/64", 3}}},
        {"2001:db8:6::/48", 0, {{"2001:db8::/32", 1}}},
        {"2001:db9::/32", 0, {{"::/0", 4}}},
        {"2001:db9::/32", 1, std::nullopt},
    };
    for (const auto& c : cases) {
        auto hit = w.lookup(P(c.p), c.min_len);
        if (!c.hit) {
            EXPECT_FALSE(hit) << c.p;
            continue;
        }
        ASSERT_TRUE(hit) << c.p;
        EXPECT_EQ(hit->prefix, P(c.hit->first)) << c.p;
        EXPECT_EQ(hit->route, c.hit->second) << c.p;
    }
    auto by_address = w.lookup(test::A("10.1.200.7"));
    ASSERT_TRUE(by_address);
    EXPECT_EQ(by_address->route, 2u);
    // An empty table answers with no hit, even when defaults are allowed.
    EXPECT_FALSE(Written().lookup(P("10.0.0.0/8")));
}

// The lookup against a scan of every entry, on random tables of both families.
TEST(AccessWritten, AgreesWithALinearScan) {
    // A fixed seed, so a round that fails can be run again.
    std::mt19937 rng(7);
    auto random_prefix = [&](bool v4) {
        if (v4) {
            // Keeps 24 random bits under a first byte of 10, so that entries and probes often
            // overlap. Lengths run from 0 to 32, and masked() clears the host bits.
            const std::uint32_t a = (rng() & 0x00ff'ffffu) | 0x0a00'0000u;
            return IpPrefix(IpAddr::v4(a), std::uint8_t(rng() % 33)).masked();
        }
        std::array<std::uint8_t, 16> b{0x20, 0x01, 0x0d, 0xb8};
        // Bytes 4 to 7 take values 0 to 3 and the rest stay zero. With 16 random bytes, hardly a
        // probe would land in a longer entry.
        for (std::size_t k = 4; k < 8; ++k) b[k] = std::uint8_t(rng() % 4);
        return IpPrefix(IpAddr::v6(b), std::uint8_t(rng() % 129)).masked();
    };
    for (int round = 0; round < 20; ++round) {
        // One to six routes with zero to seven entries each, so routes without entries and
        // repeated prefixes are covered too.
        std::vector<std::vector<IpPrefix>> dests(1 + rng() % 6);
        for (auto& d : dests)
            for (int k = rng() % 8; k > 0; --k) d.push_back(random_prefix(rng() % 2));
        const Written w(lists(dests));
        for (int probe = 0; probe < 500; ++probe) {
            const IpPrefix p = random_prefix(rng() % 2);
            std::optional<Written::Hit> want;
            // The scan goes in route order and replaces the hit on an equal length as well. That
            // >= is what states the rule that a later route wins; a plain > would prefer the
            // earlier one.
            for (std::size_t i = 0; i < dests.size(); ++i)
                for (const auto& d : dests[i])
                    if (d.contains(p) && (!want || d.len() >= want->prefix.len())) want = Written::Hit{d, i};
            EXPECT_EQ(w.lookup(p), want) << p.to_string() << " round " << round;
        }
    }
}

// destinations runs parallel to routes: a prefix gives a list of one, a set name gives the
// prefixes of the set.
TEST(AccessRouter, DestinationsStandForTheRoutesPrefixesOrTheirSets) {
    const auto r =
        router_new({R("10.0.0.0/8", {"r1"}), R("office", {"r1", "uplink"}), R("lab", {"r2"}),
                    R("::/0", {"uplink"})},
                   {S("office", {"192.0.2.0/24", "10.9.0.0/16", "10.9.0.0/16"}), S("office", {"1.0.0.0/8"})},
                   1000, 1001, 1100)
            .value();
    ASSERT_EQ(r.destinations.size(), 4u);
    EXPECT_EQ(std::vector<IpPrefix>(r.destinations[0].begin(), r.destinations[0].end()), Ps({"10.0.0.0/8"}));
    // The first set of the name, in prefix order without the repeat.
    EXPECT_EQ(std::vector<IpPrefix>(r.destinations[1].begin(), r.destinations[1].end()),
              Ps({"10.9.0.0/16", "192.0.2.0/24"}));
    EXPECT_TRUE(r.destinations[2].empty());  // no [[set]] of that name
    EXPECT_FALSE(r.computed_mode());
    EXPECT_TRUE(r.held.empty());
    auto hit = r.written.lookup(P("10.9.1.0/24"));
    ASSERT_TRUE(hit);
    EXPECT_EQ(hit->route, 1u);
    // "uplink" is a way but no router, so it is left out of the names, and a route with nothing
    // else gives an empty list.
    EXPECT_EQ(router_route_router_names(r.routes, 1), std::vector<std::string>{"r1"});
    EXPECT_TRUE(router_route_router_names(r.routes, 3).empty());
}

// A router's mode is settled when it is made. Handing a plan to a written router leaves it
// written, with its routes as they were.
TEST(AccessRouter, APlanReplacesOnlyAComputingRoutersPlan) {
    const auto written = router_new({R("10.0.0.0/8", {"r1"})}, {}, 1000, 1001, 1100).value();
    auto plan = std::make_shared<Computing>();
    plan->chain["office"] = test::H(3);
    const std::shared_ptr<const Computing> shared = plan;

    const auto still = router_with_computing(written, shared);
    EXPECT_FALSE(still.computed_mode());
    EXPECT_EQ(still.routes, written.routes);

    const auto computed = router_new_computed({S("office", {"10.1.0.0/16"})}, 1000, 1001, 1100).value();
    ASSERT_TRUE(computed.computed_mode());
    // A new computing router already has an empty plan, so the pointer can be followed before a
    // first plan arrives.
    EXPECT_EQ(*computed.computing, Computing{});
    EXPECT_TRUE(computed.routes.empty() && computed.destinations.empty() && computed.written.empty());
    // Compares the pointers, so the router must hold the very plan it was given and not an equal
    // copy.
    EXPECT_EQ(router_with_computing(computed, shared).computing, shared);
    // Without a plan it stays a computing router.
    EXPECT_TRUE(router_with_computing(computed, nullptr).computed_mode());
}

// The sets' table is the given number, carry's the next, and route i's way has tables + 2 + i.
// With 4294967290, route 3 gets 4294967295, the last 32-bit number, and routes 4 and 5 get none
// instead of wrapping round to low numbers.
TEST(AccessRouter, TableNumbersNeverPassTheTop) {
    struct Case {
        const char* what;
        std::uint32_t tables;
        std::uint32_t carry;
        std::vector<std::optional<std::uint32_t>> ways;  // routes 0.. (all to sets, via a router)
    } cases[] = {
        {"an ordinary run", 1100, 1101, {1102, 1103, 1104}},
        {"the ways end at the top",
         4294967290u,
         4294967291u,
         {4294967292u, 4294967293u, 4294967294u, 4294967295u, std::nullopt, std::nullopt}},
        {"one below the top: carry's is the top", 4294967294u, 4294967295u, {std::nullopt}},
    };
    for (const auto& c : cases) {
        std::vector<RouterRoute> routes;
        // The routes go to set names via a router because such a route can have a table; a missing
        // number then comes from the range alone.
        for (std::size_t i = 0; i < c.ways.size(); ++i) routes.push_back(R("s" + std::to_string(i), {"r1"}));
        const auto r = router_new(routes, {}, 1000, 1001, c.tables).value();
        EXPECT_EQ(router_sets_table(r), c.tables) << c.what;
        EXPECT_EQ(router_carry_table(r), c.carry) << c.what;
        for (std::size_t i = 0; i < c.ways.size(); ++i)
            EXPECT_EQ(router_way_table(r, i), c.ways[i]) << c.what << i;
    }
    // With the top number for `tables`, carry's table would have none of its own: refused.
    for (auto r :
         {router_new({}, {}, 1000, 1001, 4294967295u), router_new_computed({}, 1000, 1001, 4294967295u)}) {
        ASSERT_FALSE(r);
        EXPECT_EQ(
            r.error().joined(),
            "[access] tables = 4294967295: carry's table, the next number, would pass the last table there "
            "is; choose a smaller number");
    }
    // Cut to 32 bits this sum would be 1102, the table of route 0. The second call lands exactly
    // on the top: 0 + 2 + 4294967293.
    EXPECT_FALSE(way_table_number(1100, std::size_t(1) << 32));
    EXPECT_EQ(way_table_number(0, 4294967293u), 4294967295u);
}

// A route's number comes from its index among all routes, not from a count of those with tables.
// Routes 0 to 2 have none, yet route 3 gets 1100 + 2 + 3 = 1105. Defaults, routes with the uplink
// first and routes without a way get none, while office gets one even though no such set is given.
TEST(AccessRouter, OnlyARouteToASetOrPrefixViaARouterFirstHasAWaysTable) {
    const auto r =
        router_new({R("0.0.0.0/0", {"r1"}), R("::/0", {"r1", "uplink"}), R("10.0.0.0/8", {"uplink"}),
                    R("10.1.0.0/16", {"r1", "uplink"}), R("office", {"r2"}), R("10.2.0.0/16", {})},
                   {}, 1000, 1001, 1100)
            .value();
    const std::optional<std::uint32_t> want[] = {std::nullopt, std::nullopt, std::nullopt,
                                                 1105,         1106,         std::nullopt};
    for (std::size_t i = 0; i < std::size(want); ++i) EXPECT_EQ(router_way_table(r, i), want[i]) << i;
    EXPECT_FALSE(router_way_table(r, 6));  // past the routes
}

}  // namespace
}  // namespace qv::daemon::access
