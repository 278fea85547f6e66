// A router's ways: which routers, the uplink or nothing each route leaves by, the reasons for
// the routers passed over, and the kernel plan around them; from written routes or a plan.

#include <gtest/gtest.h>

#include <tuple>

#include "daemon/access/ways.hpp"
#include "daemon/support/access.hpp"

namespace qv::daemon::access {
namespace {

using test::Id;
using test::Member;
using test::P;
using test::Ps;
using test::R;
using test::S;
using test::state_of;

using Names = std::vector<std::string>;

// Checks how a router turns its routes into kernel ways, with the reasons for the routers it
// passed over, and which table entries go with them. Written routes are judged against what
// members let out, who is unreachable and where the engine sends each prefix; a computing router
// takes the choice from its plan and checks only that the engine agrees. Both run through
// router_compute_ways, whose ways and reasons share the index of the route. The helper here makes
// one engine route, with an empty via for one that leads to no member.
EngineRoute E(const char* prefix, std::optional<std::string> via) {
    return EngineRoute{P(prefix), std::move(via)};
}

TEST(AccessWays, TablesInUseAndTheUplinksCopies) {
    const auto router = router_new({R("0.0.0.0/0", {"r1", "uplink"}), R("::/0", {"uplink"}),
                                    R("10.1.0.0/16", {"r1", "uplink"}), R("office", {"r2"}),
                                    R("10.2.0.0/16", {"uplink"}), R("0.0.0.0/0", {"uplink"})},
                                   {}, 1000, 1001, 1100)
                            .value();
    // Defaults share table 1000. Another route gets 1100 + 2 + its index if it names a router:
    // index 2 gives 1104 and index 3 gives 1105, while route 4, with the uplink alone, gets none.
    EXPECT_EQ(router_tables_in_use(router), (std::vector<std::uint32_t>{1000, 1104, 1105}));
    // Each entry is a route's index and its copy: the table, whether it is IPv4, and whether it
    // floats behind a router's entry. A route's own table gets a copy for both families. Route 5,
    // a second IPv4 default, adds nothing, nor does office, which names no uplink.
    const std::vector<std::pair<std::size_t, Uplink>> want = {
        {0, {1000, true, true}},    // the first IPv4 default, not alone: floating
        {1, {1000, false, false}},  // the IPv6 default, the uplink alone
        {2, {1104, true, true}},
        {2, {1104, false, true}},
    };
    EXPECT_EQ(router_uplink_routes(router), want);

    // The second decide entry has no table and is skipped; the same number in decide and carry is
    // listed twice, so the result is not a set.
    auto plan = std::make_shared<Computing>();
    plan->decide.resize(2);
    plan->decide[0].table = 1103;
    plan->carry.resize(1);
    plan->carry[0].table = 1103;
    const auto computing = router_with_computing(router_new_computed({}, 1000, 1001, 1100).value(), plan);
    EXPECT_EQ(router_tables_in_use(computing), (std::vector<std::uint32_t>{1000, 1103, 1103}));
    EXPECT_TRUE(router_uplink_routes(computing).empty());
}

// For a specific route the via list is walked in order. A router is passed over if it is no other
// member, does not let the route out or is unreachable, or if the engine sends the prefix
// elsewhere, and each time a reason is added. The uplink counts only if this router itself lets
// the route out; with nothing left the way is unreachable. A default follows the engine's own
// default of the same family instead.
TEST(AccessWays, EachRoutesWayAndWhyTheRoutersBeforeItWerePassedOver) {
    std::vector<IpPrefix> many;
    for (std::uint32_t k = 0; k < 257; ++k) many.push_back(IpPrefix(IpAddr::v4(0x0a000000u + (k << 8)), 24));
    const std::vector<Set> sets = {S("office", {"10.5.0.0/16", "10.6.0.0/16"}),
                                   Set{"big", SharedList<IpPrefix>(many), test::H(8)}};
    const Member a{"a", 1, {"192.168.0.0/16"}};
    const Member b{"b", 2, {"10.1.0.0/16"}};
    // This router, id 9, in two forms: one that lets nothing out, so its uplink cannot be used,
    // and one whose uplink can take private 10.x routes.
    const Member me_nothing{"me", 9};
    const Member me_10{"me", 9, {"10.0.0.0/8"}};
    // The members always include this router; unreachable holds member names; tables is the base
    // from which the routes' own table numbers are counted.
    struct Case {
        const char* what;
        RouterRoute route;
        std::vector<Member> members;
        std::set<std::string> unreachable;
        std::vector<EngineRoute> engine;
        KernelWay way;
        Names why;
        std::uint32_t tables = 1100;
    } cases[] = {
        {"the uplink alone, let out here",
         R("10.1.0.0/16", {"uplink"}),
         {me_10},
         {},
         {},
         KernelWay::uplink(),
         {}},
        {"the uplink alone, not let out here",
         R("10.1.0.0/16", {"uplink"}),
         {me_nothing},
         {},
         {},
         KernelWay::unreachable(),
         {"this router lets out no 10.1.0.0/16"}},
        {"the first router that lets it out, where the engine sends it",
         R("10.1.0.0/16", {"a", "b", "uplink"}),
         {me_nothing, a, b},
         {},
         {E("10.1.0.0/16", "b")},
         KernelWay::through({"b"}),
         {"a lets out no 10.1.0.0/16"}},
        {"that router unreachable",
         R("10.1.0.0/16", {"a", "b", "uplink"}),
         {me_nothing, a, b},
         {"b"},
         {E("10.1.0.0/16", "b")},
         KernelWay::unreachable(),
         {"a lets out no 10.1.0.0/16", "b unreachable", "this router lets out no 10.1.0.0/16"}},
        {"that router unreachable, the uplink lets it out",
         R("10.1.0.0/16", {"a", "b", "uplink"}),
         {me_10, a, b},
         {"b"},
         {E("10.1.0.0/16", "b")},
         KernelWay::uplink(),
         {"a lets out no 10.1.0.0/16", "b unreachable"}},
        {"a default goes where the engine sends it, in the via list or not",
         R("0.0.0.0/0", {"a", "b"}),
         {me_nothing, a, b, {"c", 3, {"0.0.0.0/0"}}},
         {},
         {E("0.0.0.0/0", "c")},
         KernelWay::through({"c"}),
         {"a lets out no 0.0.0.0/0", "b lets out no 0.0.0.0/0"}},
        {"a default's reasons stop at the engine's member",
         R("0.0.0.0/0", {"a", "b"}),
         {me_nothing, {"a", 1, {"0.0.0.0/0"}}, b},
         {},
         {E("::/0", "a"), E("0.0.0.0/0", "b")},
         KernelWay::through({"b"}),
         {"the engine sends it past a"}},
        {"a default the engine has no route for",
         R("::/0", {"a", "uplink"}),
         {me_nothing, a},
         {},
         {E("0.0.0.0/0", "a"), {std::nullopt, "a"}},
         KernelWay::unreachable(),
         {"a lets out no ::/0", "this router lets out no ::/0"}},
        {"no engine routes at all",
         R("10.1.0.0/16", {"b"}),
         {me_nothing, b},
         {},
         {},
         KernelWay::unreachable(),
         {"the engine sends it by another router"}},
        {"the engine sends it elsewhere",
         R("10.1.0.0/16", {"b"}),
         {me_nothing, a, b},
         {},
         {E("10.0.0.0/8", "a"), E("10.1.0.0/16", "a")},
         KernelWay::unreachable(),
         {"the engine sends it by another router"}},
        {"a set no [[set]] writes has no prefixes",
         R("lab", {"a", "b", "uplink"}),
         {me_nothing, a, b},
         {},
         {},
         KernelWay::unreachable(),
         {"a lets out no lab", "b lets out no lab", "this router lets out no lab"}},
        {"a set's prefixes by two routers, in name order",
         R("office", {"b", "a"}),
         {me_nothing, {"a", 1, {"10.5.0.0/16"}}, {"b", 2, {"10.6.0.0/16"}}},
         {},
         {E("10.5.0.0/16", "a"), E("10.6.0.0/16", "b")},
         KernelWay::through({"a", "b"}),
         {"b lets out no office"}},
        {"a set by name",
         R("office", {"a", "b"}),
         {me_nothing, a, {"b", 2, {}, {"office"}}},
         {},
         {E("10.5.0.0/16", "b"), E("10.6.0.0/16", "b")},
         KernelWay::through({"b"}),
         {"a lets out no office"}},
        {"names that are no other member",
         R("10.1.0.0/16", {"ghost", "me", "b"}),
         {me_nothing, b},
         {},
         {E("10.1.0.0/16", "b")},
         KernelWay::through({"b"}),
         {"ghost is no other member", "me is no other member"}},
        {"its routers' sets past the engine's room",
         R("10.0.0.0/8", {"b", "uplink"}),
         {me_10, {"b", 2, {"10.0.0.0/8"}, {"big"}}},
         {},
         {E("10.0.0.0/8", "b")},
         KernelWay::uplink(),
         {"its routers' sets would be more than 256 of the engine's routes"}},
        {"no way's table left near the top",
         R("10.1.0.0/16", {"b"}),
         {me_nothing, b},
         {},
         {E("10.1.0.0/16", "b")},
         KernelWay::unreachable(),
         {"the engine sends it by another router"},
         4294967294u},
    };
    for (const auto& c : cases) {
        // A default route via someone else first, so that no set's prefix goes by the default.
        const auto router = router_new({c.route, R("0.0.0.0/0", {"z"})}, sets, 1000, 1001, c.tables).value();
        const auto k = router_compute_ways(router, state_of(c.members), Id(9), c.unreachable, c.engine);
        // Two, because of the added default; the checks below look only at index 0, the case's own
        // route. These are ASSERTs since that index is read next.
        ASSERT_EQ(k.ways.size(), 2u) << c.what;
        ASSERT_EQ(k.why.size(), 2u) << c.what;
        EXPECT_EQ(k.ways[0], c.way) << c.what;
        EXPECT_EQ(k.why[0], c.why) << c.what;
        // 1102 is 1100 + 2 + 0, the first route's own table. It gets a default of each family into
        // the interface only when the route goes by routers. The engine's default cases use the
        // shared table 1000 instead, and uplink or unreachable ways add no such entry.
        const bool through_table = c.way.kind == KernelWay::Kind::routers && route_is_specific(c.route);
        EXPECT_EQ(k.into_interface.contains({1102, P("0.0.0.0/0")}), through_table) << c.what;
        EXPECT_EQ(k.into_interface.contains({1102, P("::/0")}), through_table) << c.what;
    }
}

TEST(AccessWays, AWaysText) {
    EXPECT_EQ(fmt_carry_way(KernelWay::through({"r2"})), "by r2");
    EXPECT_EQ(fmt_carry_way(KernelWay::through({"r2", "r3"})), "by r2, r3");
    EXPECT_EQ(fmt_carry_way(KernelWay::uplink()), "by the uplink");
    EXPECT_EQ(fmt_carry_way(KernelWay::unreachable()), "unreachable");
}

TEST(AccessWays, TheKernelPlanAroundTheWays) {
    // Route 1 is the only one with a table of its own, 1100 + 2 + 1 = 1103, as the defaults use
    // 1000 and route 2 names no router.
    const auto router = router_new({R("0.0.0.0/0", {"c", "uplink"}), R("10.1.0.0/16", {"b", "uplink"}),
                                    R("10.3.0.0/16", {"uplink"}), R("::/0", {"uplink"})},
                                   {S("mine", {"10.9.0.0/16", "10.8.0.0/16"})}, 1000, 1001, 1100)
                            .value();
    const auto state = state_of({
        {"me", 9, {"0.0.0.0/0"}, {}, {"mine"}},
        {"a", 1, {"10.0.0.0/8"}, {"lab"}},
        {"b", 2, {"10.1.0.0/16", "192.168.0.0/16"}},
        {"c", 3, {"0.0.0.0/0"}},
    });
    // These cover the different outcomes: a prefix sent to the member that announces it, one sent
    // to a while b's announcement covers it, one without a member, and an entry without a prefix.
    const std::vector<EngineRoute> engine = {E("10.1.0.0/16", "b"),
                                             E("0.0.0.0/0", "c"),
                                             E("192.168.5.0/24", "a"),
                                             E("172.16.0.0/12", std::nullopt),
                                             {std::nullopt, "b"}};
    const auto k = router_compute_ways(router, state, Id(9), {}, engine);
    EXPECT_EQ(k.ways, (std::vector<KernelWay>{KernelWay::through({"c"}), KernelWay::through({"b"}),
                                              KernelWay::unreachable(), KernelWay::unreachable()}));
    const std::set<std::pair<std::uint32_t, IpPrefix>> into = {
        {1000, P("0.0.0.0/0")},    // the default, to c
        {1101, P("10.1.0.0/16")},  // carry's: b announces it
        {1103, P("0.0.0.0/0")},
        {1103, P("::/0")},
    };
    EXPECT_EQ(k.into_interface, into);
    // What members announce, and what this router leaves out; not a default, not what no member
    // announces.
    EXPECT_EQ(k.carry_unreachable, (std::set<IpPrefix>{P("10.1.0.0/16"), P("10.8.0.0/16"), P("10.9.0.0/16"),
                                                       P("192.168.5.0/24")}));
    // Only the copies of routes this router lets out: its default, not 10.1.0.0/16 nor ::/0.
    EXPECT_EQ(k.uplinks, (std::set<Uplink>{{1000, true, true}}));
    // Route 2 has no table and is not let out here, so it is withheld. Route 3 is just as
    // unreachable but is a default, and defaults are never withheld.
    EXPECT_EQ(k.sets.withheld, (std::set<std::size_t>{2}));
    EXPECT_EQ(k.sets.left_out, Ps({"10.8.0.0/16", "10.9.0.0/16"}));
    // Only a names a set without a copy; "mine" is written.
    EXPECT_EQ(k.unheld, (std::set<std::pair<std::string, std::string>>{{"a", "lab"}}));
    EXPECT_TRUE(k.into_vrf.empty());
}

// Builds one entry of a computed plan. The table, the next hop's name and the uplink flag are
// passed separately from the ways, so a test can combine them freely, such as a way by a router
// for which no table was left.
Planned planned(std::vector<IpPrefix> prefixes, std::vector<control::Way> ways,
                std::optional<std::uint32_t> table, std::optional<std::string> next_hop, bool uplink,
                std::vector<control::Passed> passed = {}) {
    Planned p;
    p.route.prefixes = control::PrefixList(std::move(prefixes));
    // The candidates repeat the ways one for one, so each way in the entry also has a candidate
    // behind it.
    std::vector<control::Candidate> candidates;
    for (const auto& w : ways)
        candidates.emplace_back(0, w.is_uplink() ? control::Via::uplink() : control::Via::router(w.id));
    p.route.candidates = control::CandidateList(candidates);
    p.route.ways = control::WayList(ways);
    p.route.passed = control::PassedList(passed);
    p.table = table;
    p.next_hop = std::move(next_hop);
    p.uplink = uplink;
    return p;
}

// The plan has already chosen, so what members let out is not judged again. A way by a router
// stands only if it has a next hop and a table and the engine sends the prefix to that next hop;
// otherwise the uplink takes it where the entry allows that, or it becomes unreachable.
TEST(AccessWays, TheWaysOfAComputedPlan) {
    const auto by = [](std::uint8_t id) { return control::Way::router(Id(id), Id(id), 1); };
    auto plan = std::make_shared<Computing>();
    // Ids 4 and 7 have no name on purpose: a passed router without one is shown by its id, and the
    // entry by 4 comes without a next hop.
    plan->names = {{Id(2), "r2"}, {Id(3), "r3"}};
    plan->decide = {
        planned(Ps({"10.1.0.0/16"}), {by(2)}, 1102, "r2", false,
                {{Id(7), control::PassReason::SetBeyondWire}, {Id(3), control::PassReason::NoPath}}),
        planned(Ps({"192.168.0.0/16"}), {by(2)}, 1103, "r2",
                true),  // the engine's default covers no private range
        planned(Ps({"10.2.0.0/16"}), {by(3)}, std::nullopt, "r3", false),  // no table was left for it
        planned(Ps({"10.3.0.0/16"}), {by(4)}, 1104, std::nullopt, false),
        planned(Ps({"0.0.0.0/0", "::/0"}), {control::Way::uplink()}, std::nullopt, std::nullopt, true),
        planned(Ps({"10.5.0.0/16"}), {}, std::nullopt, std::nullopt, false),
    };
    // Carry's entry has a table and an uplink like the others, but must not show up among the
    // ways.
    plan->carry = {planned(Ps({"0.0.0.0/0"}), {by(2)}, 1106, "r2", true)};
    const auto router = router_with_computing(router_new_computed({}, 1000, 1001, 1100).value(), plan);
    const auto state = state_of({{"a", 1, {}, {"lab"}}});
    // A later engine route of a prefix replaces an earlier one.
    const std::vector<EngineRoute> engine = {E("10.1.0.0/16", "r3"),
                                             E("10.1.0.0/16", "r2"),
                                             E("0.0.0.0/0", "r2"),
                                             {std::nullopt, "r2"}};

    const auto k = router_compute_ways(router, state, Id(9), {}, engine);
    // One way for each of the six decide entries, in their order. The second falls back to the
    // uplink, as its entry allows it; the third and fourth have no uplink and end unreachable.
    EXPECT_EQ(k.ways, (std::vector<KernelWay>{KernelWay::through({"r2"}), KernelWay::uplink(),
                                              KernelWay::unreachable(), KernelWay::unreachable(),
                                              KernelWay::uplink(), KernelWay::unreachable()}));
    // Reasons from the plan's passed routers come first, then the one found here. The fifth entry
    // goes by the uplink as planned and needs none.
    const std::vector<Names> why = {
        {"0700000000 lets it out by a set, beyond a wire", "r3 has no path"},
        {"the engine sends it past r2 (past 256 of its routes)"},
        {"past the room of 64 ways' tables ([access] tables)"},
        {"its next hop is no member"},
        {},
        {"no router lets it out"},
    };
    EXPECT_EQ(k.why, why);
    // carry's route: its entries, but no way of its own.
    EXPECT_EQ(k.into_interface,
              (std::set<std::pair<std::uint32_t, IpPrefix>>{
                  {1102, P("0.0.0.0/0")}, {1102, P("::/0")}, {1106, P("0.0.0.0/0")}, {1106, P("::/0")}}));
    // Carry is reached from table 1001, whose default points on to table 1106.
    EXPECT_EQ(k.into_vrf,
              (std::set<std::tuple<std::uint32_t, IpPrefix, std::uint32_t>>{{1001, P("0.0.0.0/0"), 1106}}));
    // The entry with the uplink as its only way gives table 1000 one copy per family, not
    // floating. Tables 1103 and 1106 also have a way by r2, so their copies float behind it.
    EXPECT_EQ(k.uplinks, (std::set<Uplink>{{1000, true, false},
                                           {1000, false, false},
                                           {1103, true, true},
                                           {1103, false, true},
                                           {1106, true, true},
                                           {1106, false, true}}));
    // The copies follow from the plan and the two table numbers alone; engine routes and members
    // play no part in them.
    EXPECT_EQ(k.uplinks, computing_uplink_routes(*plan, 1000, 1001));
    // Withheld routes, left-out prefixes and carry's unreachable prefixes stay empty for a
    // computing router, while sets without a copy are still reported.
    EXPECT_EQ(k.sets, SetsPlan{});
    EXPECT_TRUE(k.carry_unreachable.empty());
    EXPECT_EQ(k.unheld, (std::set<std::pair<std::string, std::string>>{{"a", "lab"}}));

    // Without engine routes, every route to a router is sent past it.
    const auto none = router_compute_ways(router, state, Id(9), {}, {});
    // The first entry has a next hop and a table but no uplink to fall back on, so a missing
    // engine route leaves it unreachable.
    EXPECT_EQ(none.ways[0], KernelWay::unreachable());
    // Read from the back because the reasons for the passed routers stand before it.
    EXPECT_EQ(none.why[0].back(), "the engine sends it past r2 (past 256 of its routes)");
    // Carry's entries go as well: its default also needs an engine route to r2.
    EXPECT_EQ(none.into_interface.size(), 0u);

    // An empty plan has no ways.
    const auto empty =
        router_compute_ways(router_new_computed({}, 1000, 1001, 1100).value(), state, Id(9), {}, engine);
    // The engine routes and the members are still passed in, but without a plan they give no ways
    // and no entries.
    EXPECT_TRUE(empty.ways.empty() && empty.why.empty() && empty.uplinks.empty() &&
                empty.into_interface.empty());
}

}  // namespace
}  // namespace qv::daemon::access
