// Sets held and let out: which copy of a set the router uses, the covering rule between what a
// member lets out and leaves out, the sets' plan and the sets announced but not held.

#include <gtest/gtest.h>

#include <random>

#include "control/rules.hpp"
#include "daemon/access/sets.hpp"
#include "daemon/support/access.hpp"

namespace qv::daemon::access {
namespace {

using test::H;
using test::Id;
using test::Member;
using test::node_of;
using test::P;
using test::Ps;
using test::R;
using test::S;

// Checks what a member lets out and which copy of a named set a router works with. The first tests
// put single prefixes, then whole routes, to the covering rule, and compare it with a plain scan
// over random announcements. The later ones follow a set's name to its written or held copy, to
// the report of names without a copy, and into the sets' plan. Routers are built in written or
// computing mode and passed as values; this helper returns one with a plan whose chain gives the
// wanted hash per set name.
Router with_plan(Router r, std::map<std::string, SetHash> chain) {
    auto plan = std::make_shared<Computing>();
    plan->chain = std::move(chain);
    return router_with_computing(r, plan);
}

TEST(AccessLetOut, TheCoveringRuleBetweenLetAndLeave) {
    // One set is written and the other held, so the cases that name a set go through both places a
    // name is looked up in; "nowhere" is in neither.
    const auto router =
        router_set_held_sets(router_new({}, {S("office", {"10.1.0.0/16", "10.2.0.0/16"})}, 1, 2, 10).value(),
                             {S("cdn", {"198.51.100.0/24", "2001:db8:7::/48"}, 4)});
    struct Case {
        const char* what;
        Member m;
        const char* p;
        bool lets;
    } cases[] = {
        {"a default lets out the public Internet",
         {"a", 1, {"0.0.0.0/0"}, {}, {"8.8.0.0/16"}},
         "1.1.1.0/24",
         true},
        {"a longer leave wins", {"a", 1, {"0.0.0.0/0"}, {}, {"8.8.0.0/16"}}, "8.8.8.0/24", false},
        {"a default never covers a private range", {"a", 1, {"0.0.0.0/0"}, {}, {}}, "192.168.0.0/16", false},
        // As everywhere in the network, only a range's two ends are tested.
        {"a range whose ends are public", {"a", 1, {"0.0.0.0/0"}, {}, {}}, "8.0.0.0/6", true},
        {"a range starting in a private one", {"a", 1, {"0.0.0.0/0"}, {}, {}}, "10.0.0.0/7", false},
        {"a default covers a default", {"a", 1, {"0.0.0.0/0"}, {}, {}}, "0.0.0.0/0", true},
        {"the IPv6 default covers public IPv6", {"a", 1, {"::/0"}, {}, {}}, "2001:db8:5::/64", true},
        {"but not unique local addresses", {"a", 1, {"::/0"}, {}, {}}, "fd00:1::/32", false},
        {"nor the other family", {"a", 1, {"0.0.0.0/0"}, {}, {}}, "2001:db8:5::/64", false},
        {"a shorter leave loses", {"a", 1, {"10.0.0.0/8"}, {}, {"10.1.0.0/16"}}, "10.2.0.0/16", true},
        {"a longer leave wins inside", {"a", 1, {"10.0.0.0/8"}, {}, {"10.1.0.0/16"}}, "10.1.2.0/24", false},
        {"equal lengths leave it out", {"a", 1, {"10.1.0.0/16"}, {}, {"10.1.0.0/16"}}, "10.1.0.0/16", false},
        {"a let wider than the prefix lets nothing", {"a", 1, {"10.1.0.0/16"}, {}, {}}, "10.0.0.0/8", false},
        {"a written set lets out", {"a", 1, {}, {"office"}, {}}, "10.2.3.0/24", true},
        {"a held set lets out", {"a", 1, {}, {"cdn"}, {}}, "2001:db8:7:1::/64", true},
        {"a set left out leaves out", {"a", 1, {"10.0.0.0/8"}, {}, {"office"}}, "10.1.0.0/16", false},
        {"a set not held lets nothing", {"a", 1, {}, {"nowhere"}, {}}, "10.1.0.0/16", false},
        {"nor leaves anything out", {"a", 1, {"10.0.0.0/8"}, {}, {"nowhere"}}, "10.1.0.0/16", true},
        {"a left-out default only covers public space",
         {"a", 1, {"10.0.0.0/8"}, {}, {"0.0.0.0/0"}},
         "10.1.0.0/16",
         true},
    };
    for (const auto& c : cases) {
        const auto node = node_of(c.m);
        EXPECT_EQ(MemberLets(router, node).lets_out(P(c.p)), c.lets) << c.what;
    }
}

TEST(AccessLetOut, ARouteIsLetOutWhenAllItsPrefixesAreOrItsSetIsByName) {
    const auto router =
        router_new({R("office", {"a"}), R("lab", {"a"}), R("10.0.0.0/8", {"a"}), R("0.0.0.0/0", {"a"})},
                   {S("office", {"10.1.0.0/16", "192.168.1.0/24"})}, 1, 2, 10)
            .value();
    struct Case {
        const char* what;
        Member m;
        std::vector<bool> lets;  // per route
    } cases[] = {
        {"nothing announced", {"a", 1}, {false, false, false, false}},
        {"one of the set's prefixes is not enough", {"a", 1, {"10.0.0.0/8"}}, {false, false, true, false}},
        {"both of them", {"a", 1, {"10.0.0.0/8", "192.168.0.0/16"}}, {true, false, true, false}},
        {"a set by name, held or not", {"a", 1, {}, {"office", "lab"}}, {true, true, false, false}},
        {"a default lets out the default", {"a", 1, {"0.0.0.0/0"}}, {false, false, false, true}},
        {"leaving one prefix out withholds the set",
         {"a", 1, {"10.0.0.0/8", "192.168.0.0/16"}, {}, {"10.1.0.0/16"}},
         {false, false, true, false}},
    };
    for (const auto& c : cases) {
        const auto node = node_of(c.m);
        // The answer for all routes at once and the answers for one index at a time have to agree.
        EXPECT_EQ(router_member_lets_out_all(router, node), c.lets) << c.what;
        for (std::size_t i = 0; i < c.lets.size(); ++i)
            EXPECT_EQ(router_member_lets_out(router, node, i), c.lets[i]) << c.what << " route " << i;
    }
}

// The index against the rule read literally, over every let and leave, on random announcements.
TEST(AccessLetOut, AgreesWithTheRuleByScan) {
    // A fixed seed draws the same announcements on each run, so the round number in a failure
    // message leads back to the same case.
    std::mt19937 rng(11);
    // The prefixes nest inside one another, in public and private space and in both families, so
    // that random picks often give ties, longer leaves and defaults set against private ranges.
    const IpPrefix pool[] = {P("0.0.0.0/0"),  P("8.0.0.0/8"),     P("8.8.0.0/16"),      P("8.8.8.0/24"),
                             P("10.0.0.0/8"), P("10.1.0.0/16"),   P("10.1.2.0/24"),     P("192.168.0.0/16"),
                             P("::/0"),       P("2001:db8::/32"), P("2001:db8:5::/64"), P("fd00::/8")};
    const auto router = router_new({}, {}, 1, 2, 10).value();
    auto pick = [&] { return pool[rng() % std::size(pool)]; };
    for (int round = 0; round < 2000; ++round) {
        // Up to three lets and two leaves, possibly none, possibly the same prefix twice. The
        // leaves are also collected as plain prefixes, since the node wraps them as destinations
        // and the scan needs their lengths.
        control::Node n;
        for (int k = rng() % 4; k > 0; --k) n.routes.push_back(pick());
        std::vector<IpPrefix> leaves;
        for (int k = rng() % 3; k > 0; --k) {
            leaves.push_back(pick());
            n.leaves_out.push_back(Destination::prefix(leaves.back()));
        }
        const IpPrefix p = pick();
        // -1 stands for "nothing covers it". A default has length 0, so it still wins when no
        // leave covers the prefix: 0 > -1.
        int let = -1, leave = -1;
        for (const auto& l : n.routes)
            if (control::prefix_covers(l, p)) let = std::max<int>(let, l.len());
        for (const auto& l : leaves)
            if (control::prefix_covers(l, p)) leave = std::max<int>(leave, l.len());
        EXPECT_EQ(MemberLets(router, n).lets_out(p), let >= 0 && let > leave)
            << p.to_string() << " round " << round;
    }
}

// Written mode takes the written set whatever hash is wanted, and a held copy only when none is
// written. Computing mode looks for the wanted hash in both places first; failing that, or with no
// hash wanted, it prefers the held copy and falls back to the written one.
TEST(AccessSets, WhichCopyOfASetTheRouterUses) {
    const Set written = S("office", {"10.1.0.0/16"}, 1);
    const Set held = S("office", {"10.2.0.0/16"}, 2);
    const auto w_mode = router_new({}, {written}, 1, 2, 10).value();
    const auto c_mode = router_new_computed({written}, 1, 2, 10).value();
    // The held list is assigned directly because router_set_held_sets would drop this copy in
    // written mode, where the name is written too, and the first cases would have nothing to
    // choose between.
    auto hold = [&](const Router& r, std::vector<Set> kept) {
        Router out = r;
        out.held = std::move(kept);  // both copies side by side, as a test wants them
        return out;
    };
    // An empty wanted asks for no particular hash; an empty got expects a null pointer.
    struct Case {
        const char* what;
        Router router;
        std::optional<SetHash> wanted;
        std::optional<std::uint8_t> got;  // the hash byte of the copy
    } cases[] = {
        {"written mode: the written set", hold(w_mode, {held}), std::nullopt, 1},
        {"written mode ignores a wanted hash", hold(w_mode, {held}), H(2), 1},
        {"written mode: else the held copy", hold(router_new({}, {}, 1, 2, 10).value(), {held}), std::nullopt,
         2},
        {"computed: the written set of the wanted hash", hold(c_mode, {held}), H(1), 1},
        {"computed: the held copy of the wanted hash", hold(c_mode, {held}), H(2), 2},
        {"computed: neither matches, the held copy", hold(c_mode, {held}), H(9), 2},
        {"computed: neither matches, no copy held", c_mode, H(9), 1},
        {"computed: none wanted, the held copy", hold(c_mode, {held}), std::nullopt, 2},
        {"computed: none wanted, nothing held", c_mode, std::nullopt, 1},
        {"no set of the name", router_new_computed({}, 1, 2, 10).value(), H(1), std::nullopt},
    };
    for (const auto& c : cases) {
        const Set* s = sets_find_by_name(c.router, "office", c.wanted);
        if (!c.got) {
            EXPECT_EQ(s, nullptr) << c.what;
            continue;
        }
        // ASSERT, not EXPECT: the next line dereferences the pointer.
        ASSERT_NE(s, nullptr) << c.what;
        EXPECT_EQ(s->hash, H(*c.got)) << c.what;
    }
    // In computed mode the plan's chain says which hash is wanted.
    const auto planned = with_plan(hold(c_mode, {held}), {{"office", H(1)}});
    // Wanting hash 1 leads to the written set; the empty chain on the next line wants nothing,
    // which leads to the held copy with hash 2.
    EXPECT_EQ(router_set_named(planned, "office")->hash, H(1));
    EXPECT_EQ(router_set_named(with_plan(hold(c_mode, {held}), {}), "office")->hash, H(2));
}

TEST(AccessSets, HeldCopiesOfAWrittenSetAreDropped) {
    // Both kinds of rival to the written office are here: one with another hash and one with the
    // same hash 1.
    const std::vector<Set> kept = {S("cdn", {"198.51.100.0/24"}, 5), S("office", {"10.2.0.0/16"}, 2),
                                   S("office", {"10.1.0.0/16"}, 1), S("lab", {"10.3.0.0/16"}, 3)};
    auto names = [](const Router& r) {
        std::vector<std::pair<std::string, SetHash>> out;
        for (const auto& s : r.held) out.emplace_back(s.name, s.hash);
        return out;
    };
    const auto w =
        router_set_held_sets(router_new({}, {S("office", {"10.1.0.0/16"}, 1)}, 1, 2, 10).value(), kept);
    // In written mode the name alone decides: both held copies of office go, as the written set
    // would be used anyway.
    EXPECT_EQ(names(w), (std::vector<std::pair<std::string, SetHash>>{{"cdn", H(5)}, {"lab", H(3)}}));
    const auto c =
        router_set_held_sets(router_new_computed({S("office", {"10.1.0.0/16"}, 1)}, 1, 2, 10).value(), kept);
    // In computing mode only the copy with the written set's own hash goes; hash 2 may still be
    // the one a chain wants. The remaining sets keep the order they were given in.
    EXPECT_EQ(names(c),
              (std::vector<std::pair<std::string, SetHash>>{{"cdn", H(5)}, {"office", H(2)}, {"lab", H(3)}}));
}

TEST(AccessSets, UnheldSetsAreTheNamedOnesWithoutACopy) {
    const auto router = router_set_held_sets(router_new({}, {S("office", {"10.1.0.0/16"})}, 1, 2, 10).value(),
                                             {S("cdn", {"198.51.100.0/24"})});
    const std::vector<control::Node> nodes = {
        node_of({"zed", 1, {}, {"lab", "office"}, {"nowhere", "10.9.0.0/16"}}),
        node_of({"amy", 2, {}, {"lab", "cdn"}, {}}),
    };
    const std::set<std::pair<std::string, std::string>> want = {{"amy", "lab"},
                                                                {"zed", "lab"},
                                                                {"zed", "nowhere"}};
    EXPECT_EQ(router_unheld_sets(router, nodes), want);
    // A computing router finds a copy whatever hash the chain wants: only names it has no copy
    // of at all are unheld.
    const auto computing =
        with_plan(router_set_held_sets(router_new_computed({S("office", {"10.1.0.0/16"})}, 1, 2, 10).value(),
                                       {S("cdn", {"198.51.100.0/24"})}),
                  {{"office", H(7)}});
    EXPECT_EQ(router_unheld_sets(computing, nodes), want);
}

TEST(AccessSets, TheSetsPlan) {
    const auto router =
        router_new(
            {
                R("10.1.0.0/16", {"r1"}),      // 0: a way's table
                R("10.2.0.0/16", {"uplink"}),  // 1: none, let out here
                R("10.3.0.0/16", {"uplink"}),  // 2: none, not let out: withheld
                R("0.0.0.0/0", {"uplink"}),    // 3: a default is never withheld
                R("office", {}),               // 4: no via at all, not let out: withheld
            },
            {S("office", {"172.16.0.0/24"}), S("mine", {"10.2.9.0/24", "10.2.8.0/24"})}, 1, 2, 10)
            .value();
    const std::vector<control::Node> nodes = {
        node_of({"other", 2, {"10.0.0.0/8"}}),
        node_of({"me", 1, {"10.2.0.0/16"}, {}, {"mine", "10.2.8.0/24", "10.2.7.0/24"}}),
    };
    const auto plan = router_sets_plan(router, nodes, Id(1));
    EXPECT_EQ(plan.withheld, (std::set<std::size_t>{2, 4}));
    EXPECT_EQ(plan.left_out, Ps({"10.2.7.0/24", "10.2.8.0/24", "10.2.9.0/24"}));

    // Not a member: nothing is let out and nothing left out.
    const auto outside = router_sets_plan(router, nodes, Id(9));
    EXPECT_EQ(outside.withheld, (std::set<std::size_t>{1, 2, 4}));
    EXPECT_TRUE(outside.left_out.empty());

    // Near the top the routes via a router lose their tables, and are withheld unless let out.
    const auto top =
        router_new({R("10.3.0.0/16", {"r1"}), R("10.1.0.0/16", {"r1"}), R("10.2.0.0/16", {"r1"})}, {}, 1, 2,
                   4294967293u)
            .value();
    EXPECT_EQ(router_sets_plan(top, nodes, Id(1)).withheld, (std::set<std::size_t>{1}));
}

}  // namespace
}  // namespace qv::daemon::access
