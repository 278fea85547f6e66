#include "control/routes.hpp"

#include <algorithm>
#include <array>
#include <numeric>
#include <random>

#include <gtest/gtest.h>

#include "control/rules.hpp"
#include "control/support/routes_model.hpp"
#include "control/support/routes_print.hpp"

namespace qv::control {
namespace {

NodeId id(std::uint8_t k) {
    NodeId n{};
    n.fill(k);
    return n;
}

IpPrefix pfx(std::string_view text) {
    auto p = IpPrefix::parse(text);
    EXPECT_TRUE(p) << text;
    return *p;
}

std::vector<IpPrefix> pfxs(std::initializer_list<std::string_view> texts) {
    std::vector<IpPrefix> out;
    for (auto t : texts) out.push_back(pfx(t));
    return out;
}

Node node(std::uint8_t k, std::string name, std::initializer_list<std::string_view> routes = {},
          std::vector<std::string> sets = {}, std::vector<Destination> leaves = {}) {
    Node n;
    n.id = id(k);
    n.name = std::move(name);
    n.routes = pfxs(routes);
    n.sets = std::move(sets);
    n.leaves_out = std::move(leaves);
    return n;
}

HeldSet held_set(std::initializer_list<std::string_view> prefixes) {
    HeldSet s;
    s.prefixes = pfxs(prefixes);
    s.hash = prefix_set_hash(s.prefixes);
    return s;
}

Row row(Destination to, std::vector<IpPrefix> prefixes, std::vector<Way> ways,
        std::vector<Passed> passed = {}) {
    return Row{std::move(to), std::move(prefixes), std::move(ways), std::move(passed)};
}
Destination P(std::string_view p) { return Destination::prefix(pfx(p)); }
Destination S(std::string name) { return Destination::set(std::move(name)); }
Way by(std::uint8_t router, std::uint8_t next, std::uint32_t hops) {
    return Way::router(id(router), id(next), hops);
}
Candidate cand(std::uint8_t specificity, std::uint8_t router) {
    return {specificity, Via::router(id(router))};
}
Candidate up(std::uint8_t specificity) { return {specificity, Via::uplink()}; }

// The real table, after checking that the plain model agrees with it.
Computed table(const std::vector<Node>& nodes, const std::map<std::string, SetHash>& chain,
               const HeldSets& held, const LinkRecords& records, const NodeId& me,
               const std::set<NodeId>& wires) {
    Computed real = compute_table(nodes, chain, held, records, me, wires);
    EXPECT_EQ(real, model::compute_table(nodes, chain, held, records, me, wires));
    return real;
}

TEST(ComputeTable, SquareLeavesByTheNeighbourWhoseNameSortsFirst) {
    //      B(2)
    //    /      \        this node A; D lets out 10.4.0.0/16.
    //  A(1)     D(4)     D's ids order against B and C does not matter, names do.
    //    \      /
    //      C(3)
    for (auto [b, c] : {std::pair<std::uint8_t, std::uint8_t>{2, 3}, {3, 2}}) {
        const std::vector<Node> nodes{node(1, "a"), node(b, "b"), node(c, "c"),
                                      node(4, "d", {"10.4.0.0/16"})};
        const LinkRecords records{{id(b), {id(1), id(4)}}, {id(c), {id(1), id(4)}}, {id(4), {id(b), id(c)}}};
        const Computed t = table(nodes, {}, {}, records, id(1), {id(b), id(c)});
        EXPECT_EQ(t.decide, (std::vector<Row>{row(P("10.4.0.0/16"), pfxs({"10.4.0.0/16"}), {by(4, b, 2)})}));
        EXPECT_EQ(t.carry, t.decide);
        EXPECT_EQ(t.routes, (std::vector<Route>{{pfxs({"10.4.0.0/16"}), {cand(16, 4)}, {by(4, b, 2)}, {}}}));
        EXPECT_EQ(t.paths.at(id(4)), (Path{id(b), 2}));
    }
}

TEST(ComputeTable, ChainOfRoutersWithDefaultRoutesLast) {
    // A(1) - B(2) - C(3) - D(4), this node A.
    //   A: 192.168.0.0/16           B: 2001:db8::/32
    //   C: 10.0.0.0/8               D: 10.0.0.0/8, 10.1.0.0/16, 0.0.0.0/0, ::/0
    const std::vector<Node> nodes{node(1, "a", {"192.168.0.0/16"}), node(2, "b", {"2001:db8::/32"}),
                                  node(3, "c", {"10.0.0.0/8"}),
                                  node(4, "d", {"10.0.0.0/8", "10.1.0.0/16", "0.0.0.0/0", "::/0"})};
    const LinkRecords records{{id(2), {id(1), id(3)}}, {id(3), {id(2), id(4)}}, {id(4), {id(3)}}};
    const Computed t = table(nodes, {}, {}, records, id(1), {id(2)});
    const std::vector<Row> want{
        row(P("10.0.0.0/8"), pfxs({"10.0.0.0/8"}), {by(3, 2, 2), by(4, 2, 3)}),
        row(P("10.1.0.0/16"), pfxs({"10.1.0.0/16"}), {by(4, 2, 3), by(3, 2, 2)}),
        row(P("192.168.0.0/16"), pfxs({"192.168.0.0/16"}), {Way::uplink()}),
        // ::/0 covers it too: D follows B at length 0.
        row(P("2001:db8::/32"), pfxs({"2001:db8::/32"}), {by(2, 2, 1), by(4, 2, 3)}),
        row(P("0.0.0.0/0"), pfxs({"0.0.0.0/0"}), {by(4, 2, 3)}),
        row(P("::/0"), pfxs({"::/0"}), {by(4, 2, 3)}),
    };
    EXPECT_EQ(t.decide, want);
    EXPECT_EQ(t.carry, want);
    // Routes by candidate key: [(0,B),(1,D)] < [(0,C),(0,D)] < [(0,D)] < [(0,D),(1,C)] < [(0,uplink)].
    const std::vector<Route> routes{
        {pfxs({"2001:db8::/32"}), {cand(32, 2), cand(0, 4)}, {by(2, 2, 1), by(4, 2, 3)}, {}},
        {pfxs({"10.0.0.0/8"}), {cand(8, 3), cand(8, 4)}, {by(3, 2, 2), by(4, 2, 3)}, {}},
        {pfxs({"0.0.0.0/0", "::/0"}), {cand(0, 4)}, {by(4, 2, 3)}, {}},
        {pfxs({"10.1.0.0/16"}), {cand(16, 4), cand(8, 3)}, {by(4, 2, 3), by(3, 2, 2)}, {}},
        {pfxs({"192.168.0.0/16"}), {up(16)}, {Way::uplink()}, {}},
    };
    EXPECT_EQ(t.routes, routes);
    EXPECT_EQ(t.carry_routes, routes);
}

TEST(ComputeTable, UplinkEndsTheWaysAndDropsWhatComesAfter) {
    // This node A and B (one wire) both let out 10.0.0.0/8; C lets out 10.0.0.0/16 more
    // specifically but has no path. A comes before B at equal length; B is dropped entirely.
    const std::vector<Node> nodes{node(1, "z", {"10.0.0.0/8"}), node(2, "a", {"10.0.0.0/8"}),
                                  node(3, "c", {"10.0.0.0/16"})};
    const LinkRecords records{{id(2), {id(1)}}};
    const Computed t = table(nodes, {}, {}, records, id(1), {id(2)});
    EXPECT_EQ(t.decide, (std::vector<Row>{
                            row(P("10.0.0.0/8"), pfxs({"10.0.0.0/8"}), {Way::uplink()}),
                            row(P("10.0.0.0/16"), pfxs({"10.0.0.0/16"}), {Way::uplink()},
                                {{id(3), PassReason::NoPath}}),
                        }));
    EXPECT_EQ(t.routes, (std::vector<Route>{{pfxs({"10.0.0.0/16"}),
                                             {cand(16, 3), up(8)},
                                             {Way::uplink()},
                                             {{id(3), PassReason::NoPath}}},
                                            {pfxs({"10.0.0.0/8"}), {up(8)}, {Way::uplink()}, {}}}));
}

TEST(ComputeTable, SetsBeyondAWire) {
    // A(1) - B(2) - C(3); E(5) has no wire at all.
    //   B lets out set "near" = {10.7.0.0/16}; C lets out set "svc" = {10.9.0.0/16} and routes
    //   10.8.0.0/16; C leaves out set "gone", which this node does not hold; E routes 10.6.0.0/16.
    std::vector<Node> nodes{node(1, "a"), node(2, "b", {}, {"near"}),
                            node(3, "c", {"10.8.0.0/16"}, {"svc"}, {S("gone")}),
                            node(5, "e", {"10.6.0.0/16"})};
    const HeldSets held{{"near", held_set({"10.7.0.0/16"})}, {"svc", held_set({"10.9.0.0/16"})}};
    std::map<std::string, SetHash> chain{{"near", held.at("near").hash}, {"svc", SetHash{1}}};
    const LinkRecords records{{id(2), {id(1), id(3)}}, {id(3), {id(2)}}};
    Computed t = table(nodes, chain, held, records, id(1), {id(2)});
    EXPECT_EQ(t.decide, (std::vector<Row>{
                            row(S("gone"), {}, {}),
                            row(S("near"), pfxs({"10.7.0.0/16"}), {by(2, 2, 1)}),
                            row(S("svc"), pfxs({"10.9.0.0/16"}), {}, {{id(3), PassReason::SetBeyondWire}}),
                            row(P("10.6.0.0/16"), pfxs({"10.6.0.0/16"}), {}, {{id(5), PassReason::NoPath}}),
                            row(P("10.8.0.0/16"), pfxs({"10.8.0.0/16"}), {by(3, 2, 2)}),
                        }));
    EXPECT_EQ(t.sets, (std::map<std::string, SetState>{
                          {"gone", SetState{SetState::Kind::NotHeld, {}}},
                          {"near", SetState{SetState::Kind::ChainsVersion, {}}},
                          {"svc", SetState{SetState::Kind::Other, held.at("svc").hash}},
                      }));
    // Carry has no set rows (this node names none) and other routers' sets count for nothing.
    EXPECT_EQ(t.carry, (std::vector<Row>{
                           row(P("10.6.0.0/16"), pfxs({"10.6.0.0/16"}), {}, {{id(5), PassReason::NoPath}}),
                           row(P("10.8.0.0/16"), pfxs({"10.8.0.0/16"}), {by(3, 2, 2)}),
                       }));

    // The same prefix routed directly by C is a way two hops off; its own prefix row is then
    // redundant with the set's row and is dropped.
    nodes[2].routes.push_back(pfx("10.9.0.0/16"));
    t = table(nodes, chain, held, records, id(1), {id(2)});
    EXPECT_EQ(t.decide[2], row(S("svc"), pfxs({"10.9.0.0/16"}), {by(3, 2, 2)}));
    ASSERT_EQ(t.decide.size(), 5u);
    EXPECT_EQ(t.decide[4].to, P("10.8.0.0/16"));
}

TEST(ComputeTable, CarryIgnoresOtherRoutersSets) {
    // A(1) - B(2), A - C(3).  A lets out set "mine" = {10.5.0.0/16}; B lets out set "theirs" =
    // {10.6.0.0/16} and "mine"; C routes 10.6.7.0/24.
    const std::vector<Node> nodes{node(1, "a", {}, {"mine"}), node(2, "b", {}, {"theirs", "mine"}),
                                  node(3, "c", {"10.6.7.0/24"})};
    const HeldSets held{{"mine", held_set({"10.5.0.0/16"})}, {"theirs", held_set({"10.6.0.0/16"})}};
    const LinkRecords records{{id(2), {id(1)}}, {id(3), {id(1)}}};
    const Computed t = table(nodes, {}, held, records, id(1), {id(2), id(3)});
    EXPECT_EQ(t.decide, (std::vector<Row>{
                            row(S("mine"), pfxs({"10.5.0.0/16"}), {Way::uplink()}),
                            row(S("theirs"), pfxs({"10.6.0.0/16"}), {by(2, 2, 1)}),
                            row(P("10.6.7.0/24"), pfxs({"10.6.7.0/24"}), {by(3, 3, 1), by(2, 2, 1)}),
                        }));
    EXPECT_EQ(t.carry, (std::vector<Row>{
                           row(S("mine"), pfxs({"10.5.0.0/16"}), {Way::uplink()}),
                           row(P("10.6.7.0/24"), pfxs({"10.6.7.0/24"}), {by(3, 3, 1)}),
                       }));
    EXPECT_EQ(t.carry_routes, (std::vector<Route>{
                                  {pfxs({"10.6.7.0/24"}), {cand(24, 3)}, {by(3, 3, 1)}, {}},
                                  {pfxs({"10.5.0.0/16"}), {up(16)}, {Way::uplink()}, {}},
                              }));
}

TEST(ComputeTable, LeavingOutBeatsEqualLengthAndLosesToLonger) {
    // B(2), one wire away: lets out 10.1.0.0/16 and leaves it out; lets out 10.2.1.0/24 inside
    // a left-out 10.2.0.0/16. Nobody lets 10.1.0.0/16 out.
    const std::vector<Node> nodes{node(1, "a"), node(2, "b", {"10.1.0.0/16", "10.2.1.0/24"}, {},
                                                     {P("10.1.0.0/16"), P("10.2.0.0/16")})};
    const LinkRecords records{{id(2), {id(1)}}};
    const Computed t = table(nodes, {}, {}, records, id(1), {id(2)});
    EXPECT_EQ(t.decide, (std::vector<Row>{
                            row(P("10.1.0.0/16"), pfxs({"10.1.0.0/16"}), {}),
                            row(P("10.2.0.0/16"), pfxs({"10.2.0.0/16"}), {}),
                            row(P("10.2.1.0/24"), pfxs({"10.2.1.0/24"}), {by(2, 2, 1)}),
                        }));
    EXPECT_EQ(t.routes.front(), (Route{pfxs({"10.1.0.0/16", "10.2.0.0/16"}), {}, {}, {}}));
}

TEST(ComputeTable, PrefixOfTwoSetsIsInBothAndSplitSetRowsCanGo) {
    // B(2) and C(3), both one wire away. Set "x" = {10.1.0.0/16, 10.2.0.0/16}, set "y" =
    // {10.1.0.0/16}. B lets out y, C lets out x. 10.1.0.0/16 is evaluated once: B and C let it
    // out, ordered by name; 10.2.0.0/16 only C.
    const std::vector<Node> nodes{node(1, "a"), node(2, "b", {}, {"y"}), node(3, "c", {}, {"x"})};
    const HeldSets held{{"x", held_set({"10.1.0.0/16", "10.2.0.0/16"})}, {"y", held_set({"10.1.0.0/16"})}};
    const LinkRecords records{{id(2), {id(1)}}, {id(3), {id(1)}}};
    const Computed t = table(nodes, {}, held, records, id(1), {id(2), id(3)});
    // x splits in two rows; its 10.1 row (ways B, C) is listed whole by y's single row with the
    // same ways, so it is dropped.
    EXPECT_EQ(t.decide, (std::vector<Row>{
                            row(S("x"), pfxs({"10.2.0.0/16"}), {by(3, 3, 1)}),
                            row(S("y"), pfxs({"10.1.0.0/16"}), {by(2, 2, 1), by(3, 3, 1)}),
                        }));
}

TEST(ComputeTable, RedundantRowsGoOnlyWhenAnotherSetsSingleRowListsThem) {
    // B(2) and C(3) one wire away; D(4) only names sets by leaving them out.
    //   p = q = {10.1/16, 10.2/16}, both let out by B: two single rows, equal, and both stay.
    //   r = {10.1/16, 10.3/16}: 10.1 by B, 10.3 by C's route, so r splits; its 10.1 row is
    //   listed by p's single row and goes, its 10.3 row stays.
    //   t = {10.3/16, 10.5/16}: splits too; its 10.3 row stays, since r's is not single.
    //   The prefix rows 10.3 and 10.5 (empty ways) go: a set row lists each with equal ways,
    //   single or not.
    const std::vector<Node> nodes{node(1, "a"), node(2, "b", {}, {"p", "q"}), node(3, "c", {"10.3.0.0/16"}),
                                  node(4, "d", {}, {}, {S("r"), S("t"), P("10.5.0.0/16")})};
    const HeldSets held{{"p", held_set({"10.1.0.0/16", "10.2.0.0/16"})},
                        {"q", held_set({"10.1.0.0/16", "10.2.0.0/16"})},
                        {"r", held_set({"10.1.0.0/16", "10.3.0.0/16"})},
                        {"t", held_set({"10.3.0.0/16", "10.5.0.0/16"})}};
    const LinkRecords records{{id(2), {id(1)}}, {id(3), {id(1)}}};
    const Computed t = table(nodes, {}, held, records, id(1), {id(2), id(3)});
    EXPECT_EQ(t.decide, (std::vector<Row>{
                            row(S("p"), pfxs({"10.1.0.0/16", "10.2.0.0/16"}), {by(2, 2, 1)}),
                            row(S("q"), pfxs({"10.1.0.0/16", "10.2.0.0/16"}), {by(2, 2, 1)}),
                            row(S("r"), pfxs({"10.3.0.0/16"}), {by(3, 3, 1)}),
                            row(S("t"), pfxs({"10.3.0.0/16"}), {by(3, 3, 1)}),
                            row(S("t"), pfxs({"10.5.0.0/16"}), {}),
                        }));
    // This node names no set, so carry keeps the prefix rows.
    EXPECT_EQ(t.carry, (std::vector<Row>{
                           row(P("10.3.0.0/16"), pfxs({"10.3.0.0/16"}), {by(3, 3, 1)}),
                           row(P("10.5.0.0/16"), pfxs({"10.5.0.0/16"}), {}),
                       }));
}

TEST(ComputeTable, ThisNodesDefaultRouteEndsEveryWayList) {
    // This node A lets out 0.0.0.0/0; B(2), one wire away, lets out 11.0.0.0/8 and 0.0.0.0/0;
    // C(3), out of reach, lets out 11.1.0.0/16: public space, which a default route covers.
    // B's default route comes after A's: dropped.
    const std::vector<Node> nodes{node(1, "z", {"0.0.0.0/0"}), node(2, "b", {"11.0.0.0/8", "0.0.0.0/0"}),
                                  node(3, "c", {"11.1.0.0/16"})};
    const LinkRecords records{{id(2), {id(1)}}};
    const Computed t = table(nodes, {}, {}, records, id(1), {id(2)});
    EXPECT_EQ(t.decide, (std::vector<Row>{
                            row(P("11.0.0.0/8"), pfxs({"11.0.0.0/8"}), {by(2, 2, 1), Way::uplink()}),
                            row(P("11.1.0.0/16"), pfxs({"11.1.0.0/16"}), {by(2, 2, 1), Way::uplink()},
                                {{id(3), PassReason::NoPath}}),
                            row(P("0.0.0.0/0"), pfxs({"0.0.0.0/0"}), {Way::uplink()}),
                        }));
    // Keys [(0,B),(1,up)] < [(0,C),(1,B),(2,up)] < [(0,up)].
    EXPECT_EQ(t.routes, (std::vector<Route>{
                            {pfxs({"11.0.0.0/8"}), {cand(8, 2), up(0)}, {by(2, 2, 1), Way::uplink()}, {}},
                            {pfxs({"11.1.0.0/16"}),
                             {cand(16, 3), cand(8, 2), up(0)},
                             {by(2, 2, 1), Way::uplink()},
                             {{id(3), PassReason::NoPath}}},
                            {pfxs({"0.0.0.0/0"}), {up(0)}, {Way::uplink()}, {}},
                        }));
    EXPECT_EQ(t.carry_routes, t.routes);
}

// A default route stands for the public address space of its family: it covers a public
// destination, but no private or special-use one, not even when nothing else reaches it.
struct DefaultRouteCase {
    const char* family;
    const char* all;   // the default route
    const char* priv;  // a private destination (a house LAN, a unique local range)
    const char* pub;   // a public one
};
const DefaultRouteCase default_route_cases[] = {
    {"IPv4", "0.0.0.0/0", "192.168.7.0/24", "8.8.8.0/24"},
    {"IPv6", "::/0", "fd12:3456:789a::/48", "2606:4700::/32"},
};

TEST(ComputeTable, ExitsDefaultRouteIsNoWayToAPrivateRangeWhoseRouterIsOutOfReach) {
    // B(2), one wire away, lets out the default route; C(3), out of reach, lets out a private
    // range and a public prefix. The private range has no way at all; the public one leaves
    // by B.
    for (const DefaultRouteCase& f : default_route_cases) {
        SCOPED_TRACE(f.family);
        const std::vector<Node> nodes{node(1, "a"), node(2, "b", {f.all}), node(3, "c", {f.priv, f.pub})};
        const LinkRecords records{{id(2), {id(1)}}};
        const Computed t = table(nodes, {}, {}, records, id(1), {id(2)});
        const std::vector<Row> want{
            row(P(f.pub), pfxs({f.pub}), {by(2, 2, 1)}, {{id(3), PassReason::NoPath}}),
            row(P(f.priv), pfxs({f.priv}), {}, {{id(3), PassReason::NoPath}}),
            row(P(f.all), pfxs({f.all}), {by(2, 2, 1)}),
        };
        EXPECT_EQ(t.decide, want);
        EXPECT_EQ(t.carry, want);
        // Keys [(0,B)] < [(0,C)] < [(0,C),(1,B)].
        const std::vector<Route> routes{
            {pfxs({f.all}), {cand(0, 2)}, {by(2, 2, 1)}, {}},
            {pfxs({f.priv}), {cand(pfx(f.priv).len(), 3)}, {}, {{id(3), PassReason::NoPath}}},
            {pfxs({f.pub}),
             {cand(pfx(f.pub).len(), 3), cand(0, 2)},
             {by(2, 2, 1)},
             {{id(3), PassReason::NoPath}}},
        };
        EXPECT_EQ(t.routes, routes);
        EXPECT_EQ(t.carry_routes, routes);
        const auto verdicts = prefix_verdicts(nodes, {}, pfx(f.priv));
        ASSERT_EQ(verdicts.size(), 2u);
        EXPECT_EQ(verdicts[0],
                  (PrefixVerdict{id(2), PrefixVerdict::Kind::neither, std::nullopt, std::nullopt}));
    }
}

TEST(ComputeTable, OwnDefaultRouteCarriesNoPrivateRangeOutOfTheUplink) {
    // This node A lets out the default route; C(3), out of reach, lets out a private range and
    // a public prefix. Neither deciding nor carrying sends the private range to the uplink.
    for (const DefaultRouteCase& f : default_route_cases) {
        SCOPED_TRACE(f.family);
        const std::vector<Node> nodes{node(1, "a", {f.all}), node(3, "c", {f.priv, f.pub})};
        const Computed t = table(nodes, {}, {}, {}, id(1), {});
        const std::vector<Row> want{
            row(P(f.pub), pfxs({f.pub}), {Way::uplink()}, {{id(3), PassReason::NoPath}}),
            row(P(f.priv), pfxs({f.priv}), {}, {{id(3), PassReason::NoPath}}),
            row(P(f.all), pfxs({f.all}), {Way::uplink()}),
        };
        EXPECT_EQ(t.decide, want);
        EXPECT_EQ(t.carry, want);
        for (const Route& r : t.carry_routes) {
            if (r.prefixes.front() == pfx(f.priv)) {
                EXPECT_TRUE(r.ways.empty());
            }
        }
    }
}

TEST(ComputeTable, DefaultRouteTestsBothEndsOfADestination) {
    // B(2) lets out 0.0.0.0/0, D(4) 192.0.0.0/16, both one wire away; E(5), out of reach, lets
    // out 192.0.0.0/24 (special-use) and 192.0.1.0/24 (public). 192.0.0.0/16 begins in a
    // special-use range, so B does not cover it; 192.0.1.0/24 inside it is public again.
    const std::vector<Node> nodes{node(1, "a"), node(2, "b", {"0.0.0.0/0"}), node(4, "d", {"192.0.0.0/16"}),
                                  node(5, "e", {"192.0.0.0/24", "192.0.1.0/24"})};
    const LinkRecords records{{id(2), {id(1)}}, {id(4), {id(1)}}};
    const Computed t = table(nodes, {}, {}, records, id(1), {id(2), id(4)});
    const Passed e_unreached{id(5), PassReason::NoPath};
    EXPECT_EQ(t.decide,
              (std::vector<Row>{
                  row(P("192.0.0.0/16"), pfxs({"192.0.0.0/16"}), {by(4, 4, 1)}),
                  row(P("192.0.0.0/24"), pfxs({"192.0.0.0/24"}), {by(4, 4, 1)}, {e_unreached}),
                  row(P("192.0.1.0/24"), pfxs({"192.0.1.0/24"}), {by(4, 4, 1), by(2, 2, 1)}, {e_unreached}),
                  row(P("0.0.0.0/0"), pfxs({"0.0.0.0/0"}), {by(2, 2, 1)}),
              }));
}

TEST(ComputeTable, DefaultRouteCoversAsPrefixCoversDoesAtEveryShortLengthAndAroundEachSpecialRange) {
    // C(3), out of reach, lets out every IPv4 prefix of length 1 to 10, and around each
    // special-use range of either family the prefixes from two bits shorter to two longer at
    // both its ends; B(2), one wire away, lets out both default routes. B is a way exactly
    // where its default route covers the prefix.
    Node c = node(3, "c");
    for (int len = 1; len <= 10; ++len)
        for (std::uint32_t i = 0; i < (1u << len); ++i)
            c.routes.push_back(IpPrefix(IpAddr::v4(i << (32 - len)), std::uint8_t(len)));
    for (const Family f : {Family::v4, Family::v6})
        for (const IpPrefix& r : special_ranges(f)) {
            const int width = static_cast<int>(r.addr().width());
            for (int len = std::max(1, r.len() - 2); len <= std::min(width, r.len() + 2); ++len)
                for (const IpAddr& end : {prefix_network_address(r), prefix_last_address(r)})
                    c.routes.push_back(IpPrefix(end, std::uint8_t(len)).masked());
        }
    std::sort(c.routes.begin(), c.routes.end());
    c.routes.erase(std::unique(c.routes.begin(), c.routes.end()), c.routes.end());
    const std::vector<Node> nodes{node(1, "a"), node(2, "b", {"0.0.0.0/0", "::/0"}), c};
    const LinkRecords records{{id(2), {id(1)}}};
    const Computed t = table(nodes, {}, {}, records, id(1), {id(2)});
    std::size_t covered = 0, not_covered = 0;
    for (const Row& r : t.decide) {
        if (r.to.as_prefix().len() == 0) continue;
        const bool by_default =
            prefix_covers(pfx(r.to.as_prefix().family() == Family::v4 ? "0.0.0.0/0" : "::/0"),
                          r.to.as_prefix());
        EXPECT_EQ(r.ways, by_default ? WayList{by(2, 2, 1)} : WayList{}) << r.to.to_string();
        ++(by_default ? covered : not_covered);
    }
    EXPECT_GT(covered, 100u);
    EXPECT_GT(not_covered, 100u);
}

TEST(PrefixVerdicts, DefaultRouteLetsOutOnlyWhatIsPublicAtBothEnds) {
    // A member that lets out both default routes and leaves out 8.8.0.0/16.
    const std::vector<Node> nodes{node(2, "b", {"0.0.0.0/0", "::/0"}, {}, {P("8.8.0.0/16")})};
    using K = PrefixVerdict::Kind;
    struct Case {
        const char* p;
        K verdict;
        const char* entry;
    };
    const Case cases[] = {
        {"1.1.1.0/24", K::lets_out, "0.0.0.0/0"},
        {"8.8.8.0/24", K::leaves_out, "8.8.0.0/16"},  // the leave is longer
        {"192.168.0.0/16", K::neither, nullptr},      // private
        {"100.64.1.0/24", K::neither, nullptr},       // shared address space
        {"96.0.0.0/4", K::lets_out, "0.0.0.0/0"},     // 100.64.0.0/10 inside, but both ends public
        {"64.0.0.0/2", K::neither, nullptr},          // its last address is loopback
        {"192.0.0.0/16", K::neither, nullptr},        // its first address is special-use
        {"0.0.0.0/0", K::lets_out, "0.0.0.0/0"},
        {"2606:4700::/32", K::lets_out, "::/0"},
        {"fd12::/16", K::neither, nullptr},
        {"::ffff:8.8.8.0/120", K::neither, nullptr},  // IPv4-mapped
        {"::/0", K::lets_out, "::/0"},
    };
    for (const Case& c : cases) {
        const auto v = prefix_verdicts(nodes, {}, pfx(c.p));
        ASSERT_EQ(v.size(), 1u);
        const auto entry = c.entry ? std::optional<IpPrefix>(pfx(c.entry)) : std::nullopt;
        EXPECT_EQ(v[0], (PrefixVerdict{id(2), c.verdict, std::nullopt, entry})) << c.p;
        EXPECT_EQ(v, model::prefix_verdicts(nodes, {}, pfx(c.p))) << c.p;
    }
}

TEST(ComputeTable, SetNamedBySeveralButNotHeld) {
    // This node A and B let out "gone", C leaves it out; nobody here holds it. One empty row in
    // decide and, since A names it, one in carry.
    const std::vector<Node> nodes{node(1, "a", {}, {"gone"}), node(2, "b", {"10.2.0.0/16"}, {"gone"}),
                                  node(3, "c", {}, {}, {S("gone")})};
    const std::map<std::string, SetHash> chain{{"gone", SetHash{5}}};
    const LinkRecords records{{id(2), {id(1)}}};
    const Computed t = table(nodes, chain, {}, records, id(1), {id(2)});
    const std::vector<Row> want{row(S("gone"), {}, {}),
                                row(P("10.2.0.0/16"), pfxs({"10.2.0.0/16"}), {by(2, 2, 1)})};
    EXPECT_EQ(t.decide, want);
    EXPECT_EQ(t.carry, want);
    EXPECT_EQ(t.sets, (std::map<std::string, SetState>{{"gone", SetState{SetState::Kind::NotHeld, {}}}}));
}

TEST(ComputeTable, EmptyHeldSetOfItsOwnAndNothingElse) {
    // This node A lets out a set it holds with no prefixes, and nobody has a route: no prefix
    // at all to evaluate, one empty row in decide and in carry.
    const std::vector<Node> nodes{node(1, "a", {}, {"none"}), node(2, "b")};
    const HeldSets held{{"none", held_set({})}};
    const Computed t = table(nodes, {}, held, {}, id(1), {});
    const std::vector<Row> want{row(S("none"), {}, {})};
    EXPECT_EQ(t.decide, want);
    EXPECT_EQ(t.carry, want);
    EXPECT_TRUE(t.routes.empty());
    EXPECT_TRUE(t.carry_routes.empty());
}

TEST(ComputeTable, ThisNodeOutsideTheDefinitionCarriesNoSets) {
    // This node (9) is wired to B(2) but is no member: carry has no set rows, and B's set counts
    // in decide only.
    const std::vector<Node> nodes{node(2, "b", {"11.2.0.0/16"}, {"s"}), node(3, "c", {"0.0.0.0/0"})};
    const HeldSets held{{"s", held_set({"11.7.0.0/16"})}};
    const LinkRecords records{{id(2), {id(9), id(3)}}, {id(3), {id(2)}}};
    const Computed t = table(nodes, {}, held, records, id(9), {id(2)});
    EXPECT_EQ(t.decide, (std::vector<Row>{
                            row(S("s"), pfxs({"11.7.0.0/16"}), {by(2, 2, 1), by(3, 2, 2)}),
                            row(P("11.2.0.0/16"), pfxs({"11.2.0.0/16"}), {by(2, 2, 1), by(3, 2, 2)}),
                            row(P("0.0.0.0/0"), pfxs({"0.0.0.0/0"}), {by(3, 2, 2)}),
                        }));
    EXPECT_EQ(t.carry, (std::vector<Row>{
                           row(P("11.2.0.0/16"), pfxs({"11.2.0.0/16"}), {by(2, 2, 1), by(3, 2, 2)}),
                           row(P("0.0.0.0/0"), pfxs({"0.0.0.0/0"}), {by(3, 2, 2)}),
                       }));
    EXPECT_EQ(t.sets,
              (std::map<std::string, SetState>{{"s", SetState{SetState::Kind::Other, held.at("s").hash}}}));
}

TEST(PrefixVerdicts, SayWhoLetsItOutAndByWhat) {
    const std::vector<Node> nodes{
        node(1, "a"),  // nothing announced: not in the answer
        node(2, "b", {"10.0.0.0/8"}, {"s"}, {P("10.1.0.0/16")}),
        node(3, "c", {"10.1.2.0/24"}, {}, {S("s")}),
    };
    const HeldSets held{{"s", held_set({"10.1.2.0/24", "10.3.0.0/16"})}};
    using K = PrefixVerdict::Kind;
    struct Case {
        const char* p;
        K b;
        std::optional<std::string> b_set;
        const char* b_entry;
        K c;
        std::optional<std::string> c_set;
        const char* c_entry;
    };
    const Case cases[] = {
        {"10.1.2.0/24", K::lets_out, "s", "10.1.2.0/24", K::leaves_out, "s", "10.1.2.0/24"},
        {"10.1.5.0/24", K::leaves_out, std::nullopt, "10.1.0.0/16", K::neither, std::nullopt, nullptr},
        {"10.3.1.0/24", K::lets_out, "s", "10.3.0.0/16", K::neither, std::nullopt, nullptr},
        {"10.9.0.0/16", K::lets_out, std::nullopt, "10.0.0.0/8", K::neither, std::nullopt, nullptr},
        {"192.168.0.0/16", K::neither, std::nullopt, nullptr, K::neither, std::nullopt, nullptr},
    };
    for (const Case& c : cases) {
        auto v = prefix_verdicts(nodes, held, pfx(c.p));
        ASSERT_EQ(v.size(), 2u);
        auto entry = [](const char* e) { return e ? std::optional<IpPrefix>(pfx(e)) : std::nullopt; };
        EXPECT_EQ(v[0], (PrefixVerdict{id(2), c.b, c.b_set, entry(c.b_entry)})) << c.p;
        EXPECT_EQ(v[1], (PrefixVerdict{id(3), c.c, c.c_set, entry(c.c_entry)})) << c.p;
    }
}

TEST(RowLookup, LongestPrefixWinsAndLaterOnTies) {
    const std::vector<Row> rows{row(P("10.0.0.0/8"), pfxs({"10.0.0.0/8", "10.1.0.0/16"}), {}),
                                row(S("s"), pfxs({"10.1.0.0/16", "0.0.0.0/0"}), {})};
    auto at = [&](const char* a) { return row_lookup(rows, *IpAddr::parse(a)); };
    EXPECT_EQ(at("10.1.2.3")->first, &rows[1]);
    EXPECT_EQ(at("10.1.2.3")->second, pfx("10.1.0.0/16"));
    EXPECT_EQ(at("10.2.0.1")->second, pfx("10.0.0.0/8"));
    EXPECT_EQ(at("11.0.0.1")->second, pfx("0.0.0.0/0"));
    EXPECT_FALSE(at("::1"));
}

TEST(PrefixList, ReadsAcrossItsRunsAndEqualsByItems) {
    const std::vector<IpPrefix> lies = pfxs({"10.1.0.0/16", "10.2.0.0/16", "10.3.0.0/16", "10.4.0.0/16"});
    // Runs of one list, out of their order there, and one run of a single prefix.
    auto runs = std::make_shared<std::vector<PrefixList::Run>>(
        std::vector<PrefixList::Run>{{lies.data() + 2, 2}, {lies.data(), 1}, {lies.data() + 1, 1}});
    const PrefixList split(
        SharedList<PrefixList::Run>(std::shared_ptr<const PrefixList::Run>(runs, runs->data()), 3), 4);
    const std::vector<IpPrefix> want = pfxs({"10.3.0.0/16", "10.4.0.0/16", "10.1.0.0/16", "10.2.0.0/16"});
    EXPECT_EQ(split.to_vector(), want);
    EXPECT_EQ(std::distance(split.begin(), split.end()), 4);
    EXPECT_EQ(split.size(), 4u);
    EXPECT_EQ(split.front(), pfx("10.3.0.0/16"));
    EXPECT_EQ(split, PrefixList(want));  // one run against three
    EXPECT_FALSE(split == PrefixList(lies));
    EXPECT_FALSE(split == PrefixList(pfxs({"10.3.0.0/16", "10.4.0.0/16", "10.1.0.0/16"})));
    EXPECT_EQ(PrefixList(std::vector<IpPrefix>{}), PrefixList{});
    EXPECT_TRUE(PrefixList{}.empty());
    EXPECT_EQ(PrefixList{}.begin(), PrefixList{}.end());
}

TEST(PrefixList, EqualsByItemsWhereItsRunsNameTheSameStretches) {
    const std::vector<IpPrefix> lies = pfxs({"10.1.0.0/16", "10.2.0.0/16", "10.3.0.0/16", "10.4.0.0/16"});
    std::vector<IpPrefix> other = lies;  // a copy of its own, with one prefix changed
    other[3] = pfx("10.9.0.0/16");
    auto list_of = [](std::vector<PrefixList::Run> runs) {
        std::size_t size = 0;
        for (const auto& r : runs) size += r.size();
        const std::size_t n = runs.size();
        auto kept = std::make_shared<std::vector<PrefixList::Run>>(std::move(runs));
        return PrefixList(
            SharedList<PrefixList::Run>(std::shared_ptr<const PrefixList::Run>(kept, kept->data()), n), size);
    };
    const PrefixList whole = list_of({{lies.data(), 4}});
    const struct {
        const char* name;
        PrefixList list;
        bool equal;
    } cases[] = {
        {"the same stretch, split elsewhere", list_of({{lies.data(), 1}, {lies.data() + 1, 3}}), true},
        {"the same stretch, split in three",
         list_of({{lies.data(), 2}, {lies.data() + 2, 1}, {lies.data() + 3, 1}}), true},
        {"a copy's stretch, equal items",
         list_of({{lies.data(), 2}, {other.data() + 2, 1}, {lies.data() + 3, 1}}), true},
        {"a shared stretch, then a copy's changed prefix", list_of({{lies.data(), 3}, {other.data() + 3, 1}}),
         false},
        {"the same memory, shifted by one", list_of({{lies.data() + 1, 3}, {lies.data(), 1}}), false},
        {"the stretch twice", list_of({{lies.data(), 2}, {lies.data(), 2}}), false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.list == whole, c.equal) << c.name;
        EXPECT_EQ(whole == c.list, c.equal) << c.name;
        EXPECT_EQ(c.list == PrefixList(c.list.to_vector()), true) << c.name;
    }
}

TEST(CandidatesWaysAndPassedLists, ReadAsTheItemsTheyWereMadeOf) {
    const std::vector<Candidate> cands{cand(24, 2), cand(24, 3),  up(16),
                                       cand(0, 4),  cand(128, 5), cand(255, 6)};
    const CandidateList c(cands);
    EXPECT_EQ(std::vector<Candidate>(c.begin(), c.end()), cands);
    EXPECT_EQ(c.size(), cands.size());
    EXPECT_EQ(c.front(), cand(24, 2));
    EXPECT_EQ(c[2], up(16));
    EXPECT_EQ(c, CandidateList(cands));
    EXPECT_FALSE(c == CandidateList({cand(24, 2), cand(24, 3), up(16), cand(0, 4), cand(128, 5)}));
    EXPECT_FALSE(c ==
                 CandidateList({cand(24, 2), cand(24, 3), up(16), cand(0, 4), cand(127, 5), cand(255, 6)}));
    EXPECT_EQ(CandidateList(std::vector<Candidate>{}), CandidateList{});
    EXPECT_TRUE(CandidateList{}.empty());

    const std::vector<Passed> passed{{id(2), PassReason::NoPath},
                                     {id(3), PassReason::SetBeyondWire},
                                     {id(2), PassReason::SetBeyondWire}};
    const PassedList p(passed);
    EXPECT_EQ(std::vector<Passed>(p.begin(), p.end()), passed);
    EXPECT_EQ(p.size(), 3u);
    EXPECT_EQ(p, PassedList(passed));
    EXPECT_FALSE(p == PassedList({{id(2), PassReason::NoPath},
                                  {id(3), PassReason::NoPath},
                                  {id(2), PassReason::SetBeyondWire}}));
    EXPECT_EQ(PassedList(std::vector<Passed>{}), PassedList{});
    EXPECT_EQ(PassedList{}.begin(), PassedList{}.end());

    // Ways of any kind, none of them left out, an uplink amid them included.
    const std::vector<Way> ways{by(2, 3, 2), Way::uplink(), Way::router(id(4), NodeId{}, 0), by(5, 5, 1)};
    const WayList w(ways);
    EXPECT_EQ(std::vector<Way>(w.begin(), w.end()), ways);
    EXPECT_EQ(w.size(), 4u);
    EXPECT_EQ(w, WayList(ways));
    EXPECT_FALSE(w == WayList({by(2, 3, 2), Way::uplink(), Way::router(id(4), NodeId{}, 0), by(5, 5, 2)}));
    EXPECT_EQ(WayList(std::vector<Way>{}), WayList{});
}

TEST(ComputeTable, RoutersFarApartInNameOrder) {
    // A thousand members: routers whose names lie far apart let out the same prefixes, which
    // puts routers far apart in one top group (by a set first, then directly: out of name
    // order), and near ones in another.
    std::vector<Node> nodes;
    for (int k = 0; k < 1000; ++k) {
        Node n;
        n.id.fill(0);
        n.id[0] = static_cast<std::uint8_t>(k >> 8);
        n.id[1] = static_cast<std::uint8_t>(k);
        n.id[2] = 1;
        n.name = "m" + std::to_string(1000 + k);
        nodes.push_back(std::move(n));
    }
    auto route = [&](int k, const char* p) { nodes[static_cast<std::size_t>(k)].routes.push_back(pfx(p)); };
    for (int k : {3, 998, 500}) route(k, "10.0.0.0/8");
    for (int k : {998, 7}) route(k, "10.1.0.0/16");
    for (int k : {40, 41, 42}) route(k, "10.1.3.0/24");
    route(2, "10.1.2.0/24");
    nodes[998].sets = {"s"};
    const HeldSets held{{"s", held_set({"10.1.2.0/24", "10.3.0.0/16"})}};
    LinkRecords records;
    for (int k = 1; k < 1000; ++k) records[nodes[0].id].insert(nodes[static_cast<std::size_t>(k)].id);
    const Computed t = table(nodes, {}, held, records, nodes[0].id, {});
    ASSERT_FALSE(t.routes.empty());
}

TEST(ComputeTable, ManyRoutesThatShareTheirFirstCandidatesComeInKeyOrder) {
    // Five routers let out a set of forty /24s, each of which one of forty others covers with a
    // /16, under one /8: forty route keys alike in their first five candidates, which part only
    // at the sixth. The /16 routers' names run against their ids, so key order is neither the
    // order of the prefixes nor that of the names.
    std::vector<Node> nodes{node(1, "me")};
    std::vector<IpPrefix> near;
    for (int i = 0; i < 40; ++i) near.push_back(pfx("10." + std::to_string(i) + ".1.0/24"));
    std::sort(near.begin(), near.end());
    HeldSet set{near, prefix_set_hash(near)};
    for (std::uint8_t k = 2; k <= 6; ++k) nodes.push_back(node(k, "a" + std::to_string(k), {}, {"near"}));
    for (int i = 0; i < 40; ++i) {
        Node x = node(static_cast<std::uint8_t>(10 + i), "x" + std::to_string(100 - i));
        x.routes = {pfx("10." + std::to_string(i) + ".0.0/16")};
        nodes.push_back(std::move(x));
    }
    nodes.push_back(node(60, "z", {"10.0.0.0/8"}));
    LinkRecords records;
    std::set<NodeId> wires;
    for (std::size_t k = 1; k < nodes.size(); ++k) {
        records[nodes[k].id].insert(id(1));
        wires.insert(nodes[k].id);
    }
    const Computed t = table(nodes, {}, {{"near", set}}, records, id(1), wires);
    // Each /24 alone in its route, the /16s and the /8 in theirs.
    EXPECT_EQ(t.routes.size(), 81u);
}

TEST(ComputeTable, TableOutlivesItsInputs) {
    // Rows and routes name prefixes where the held sets and the nodes keep them: the table
    // must keep those alive itself, as callers drop their inputs before their tables.
    std::optional<Computed> real;
    Computed want;
    {
        std::vector<Node> nodes{node(1, "a", {"10.8.0.0/16"}, {"s"}),
                                node(2, "b", {"10.9.0.0/16", "0.0.0.0/0"}, {"t"})};
        HeldSets held{{"s", held_set({"10.1.0.0/16", "10.1.1.0/24", "10.3.0.0/16"})},
                      {"t", held_set({"10.1.1.0/24", "10.2.0.0/16"})}};
        const LinkRecords records{{id(2), {id(1)}}};
        real = compute_table(nodes, {}, held, records, id(1), {id(2)});
        want = model::compute_table(nodes, {}, held, records, id(1), {id(2)});
        ASSERT_EQ(*real, want);
    }
    // What the inputs held is freed and written over.
    std::vector<std::vector<IpPrefix>> junk;
    for (int k = 0; k < 64; ++k) junk.emplace_back(64, pfx("192.0.2.0/24"));
    const Computed copy = *real;
    real.reset();
    EXPECT_EQ(copy, want);
}

// Random announcements over a small prefix universe, so that prefixes nest, repeat across
// nodes and sets, and get left out at every length. Default routes meet private, special-use
// and public destinations: 10/8 is private; 11/8 public; 100/8 is public around 100.64/10;
// 192/8 begins with the special-use 192.0.0.0/24, so 192.0.0.0/8 and /16 are not public while
// 192.0.1.0/24 is; IPv6 has public documentation space and a unique local range.
struct Random {
    std::mt19937 rng;
    explicit Random(unsigned seed) : rng(seed) {}
    int below(int n) { return std::uniform_int_distribution<int>(0, n - 1)(rng); }
    IpPrefix prefix() {
        if (below(12) == 0) return below(2) ? pfx("0.0.0.0/0") : pfx("::/0");
        if (below(4) == 0) {
            std::array<std::uint8_t, 16> b{0x20, 0x01, 0x0d, 0xb8, std::uint8_t(below(4) << 6)};
            if (below(3) == 0) b[0] = 0xfd, b[1] = 0x12;
            return IpPrefix(IpAddr::v6(b), std::uint8_t(32 + below(3) * 8)).masked();
        }
        static constexpr std::uint32_t firsts[] = {0x0a000000u, 0x0a000000u, 0x0b000000u, 0x64400000u,
                                                   0xc0000000u};
        const std::uint32_t a =
            firsts[below(5)] | std::uint32_t(below(4)) << 16 | std::uint32_t(below(4)) << 8;
        const std::uint8_t lens[] = {8, 12, 16, 20, 24};
        return IpPrefix(IpAddr::v4(a), lens[below(5)]).masked();
    }
};

TEST(ComputeTable, AgreesWithThePlainModel) {
    Random r(20261215);
    const std::vector<std::string> set_names{"s0", "s1", "s2", "s3", "s4"};
    for (int round = 0; round < 2000; ++round) {
        const int n = 2 + r.below(9);
        std::vector<std::uint8_t> ids(200);
        std::iota(ids.begin(), ids.end(), 1);
        std::shuffle(ids.begin(), ids.end(), r.rng);  // ids are unique in a definition
        std::vector<Node> nodes;
        for (int i = 0; i < n; ++i) {
            Node nd;
            nd.id = id(ids[i]);
            nd.name = std::string(1, char('a' + r.below(26))) + std::to_string(i);
            for (int k = r.below(4); k > 0; --k) nd.routes.push_back(r.prefix());
            for (int k = r.below(3); k > 0; --k) nd.sets.push_back(set_names[r.below(5)]);
            for (int k = r.below(3); k > 0; --k)
                nd.leaves_out.push_back(r.below(2) ? Destination::prefix(r.prefix())
                                                   : Destination::set(set_names[r.below(5)]));
            nodes.push_back(nd);
        }
        HeldSets held;
        std::map<std::string, SetHash> chain;
        for (const auto& s : set_names) {
            if (r.below(4) == 0) continue;
            std::set<IpPrefix> ps;
            for (int k = r.below(6); k > 0; --k)
                if (auto p = r.prefix(); p.len() != 0) ps.insert(p);
            HeldSet h{std::vector<IpPrefix>(ps.begin(), ps.end()), {}};
            h.hash = prefix_set_hash(h.prefixes);
            if (r.below(3)) chain[s] = r.below(4) ? h.hash : SetHash{9};
            held[s] = h;
        }
        LinkRecords records;
        std::set<NodeId> wires;
        const NodeId me = r.below(5) ? nodes[r.below(n)].id : id(250);
        for (const Node& a : nodes)
            for (const Node& b : nodes)
                if (r.below(3) == 0) (a.id == me ? wires : records[a.id]).insert(b.id);
        const Computed real = compute_table(nodes, chain, held, records, me, wires);
        const Computed want = model::compute_table(nodes, chain, held, records, me, wires);
        ASSERT_EQ(real.decide, want.decide) << "round " << round;
        ASSERT_EQ(real.carry, want.carry) << "round " << round;
        ASSERT_EQ(real.routes, want.routes) << "round " << round;
        ASSERT_EQ(real.carry_routes, want.carry_routes) << "round " << round;
        ASSERT_EQ(real.sets, want.sets) << "round " << round;
        ASSERT_EQ(real.paths, want.paths) << "round " << round;
    }
}

// One whole input of compute_table, so that a failing one can be shrunk and shown.
struct Input {
    std::vector<Node> nodes;
    std::map<std::string, SetHash> chain;
    HeldSets held;
    LinkRecords records;
    NodeId me{};
    std::set<NodeId> wires;
    std::vector<IpPrefix> asked;  // prefixes to ask prefix_verdicts about
};

// The first field where the real table and the model part ways, with both values; empty when
// they agree.
std::string differs(const Input& in) {
    const Computed real = compute_table(in.nodes, in.chain, in.held, in.records, in.me, in.wires);
    const Computed want = model::compute_table(in.nodes, in.chain, in.held, in.records, in.me, in.wires);
    auto cmp = [](const char* field, const auto& a, const auto& b) -> std::string {
        if (a == b) return {};
        return std::string(field) + "\nreal:  " + ::testing::PrintToString(a) +
               "\nmodel: " + ::testing::PrintToString(b);
    };
    for (std::string d :
         {cmp("decide", real.decide, want.decide), cmp("carry", real.carry, want.carry),
          cmp("routes", real.routes, want.routes), cmp("carry_routes", real.carry_routes, want.carry_routes),
          cmp("paths", real.paths, want.paths)})
        if (!d.empty()) return d;
    if (real.sets != want.sets) return "sets";
    for (const IpPrefix& p : in.asked)
        if (auto d = cmp("prefix_verdicts", prefix_verdicts(in.nodes, in.held, p),
                         model::prefix_verdicts(in.nodes, in.held, p));
            !d.empty())
            return d + "\nfor " + p.to_string();
    return {};
}

std::string describe(const Input& in) {
    std::string out = "this node " + short_id(in.me) + "\n";
    for (const Node& n : in.nodes) {
        out += "node " + short_id(n.id) + " " + n.name + " routes";
        for (const IpPrefix& p : n.routes) out += " " + p.to_string();
        out += " sets";
        for (const std::string& s : n.sets) out += " " + s;
        out += " leaves";
        for (const Destination& d : n.leaves_out)
            out += std::string(" ") + (d.is_set() ? "set:" : "") + d.to_string();
        out += "\n";
    }
    for (const auto& [name, h] : in.held) {
        auto c = in.chain.find(name);
        out += "held " + name +
               (c == in.chain.end()   ? " (chain: none)"
                : c->second == h.hash ? ""
                                      : " (chain: other)");
        for (const IpPrefix& p : h.prefixes) out += " " + p.to_string();
        out += "\n";
    }
    for (const auto& [from, to] : in.records) {
        out += "record " + short_id(from) + ":";
        for (const NodeId& t : to) out += " " + short_id(t);
        out += "\n";
    }
    out += "own wires:";
    for (const NodeId& t : in.wires) out += " " + short_id(t);
    out += "\nasked:";
    for (const IpPrefix& p : in.asked) out += " " + p.to_string();
    return out + "\n";
}

// Drops one piece of the input at a time for as long as the disagreement stays.
Input shrink(Input in) {
    auto still = [](const Input& c) { return !differs(c).empty(); };
    for (bool again = true; again;) {
        again = false;
        auto attempt = [&](auto edit) {
            for (std::size_t i = 0;; ++i) {
                Input c = in;
                if (!edit(c, i)) return;
                if (still(c)) {
                    in = std::move(c);
                    again = true;
                    --i;
                }
            }
        };
        auto erase_at = [](auto& v, std::size_t i) {
            if (i >= v.size()) return false;
            v.erase(v.begin() + static_cast<std::ptrdiff_t>(i));
            return true;
        };
        auto erase_prefix_at = [&](SharedList<IpPrefix>& list, std::size_t i) {
            std::vector<IpPrefix> v(list.begin(), list.end());
            if (!erase_at(v, i)) return false;
            list = std::move(v);
            return true;
        };
        auto erase_nth = [](auto& m, std::size_t i) {
            if (i >= m.size()) return false;
            m.erase(std::next(m.begin(), static_cast<std::ptrdiff_t>(i)));
            return true;
        };
        attempt([&](Input& c, std::size_t i) { return erase_at(c.nodes, i); });
        for (std::size_t k = 0; k < in.nodes.size(); ++k) {
            attempt([&](Input& c, std::size_t i) {
                return k < c.nodes.size() && erase_at(c.nodes[k].routes, i);
            });
            attempt(
                [&](Input& c, std::size_t i) { return k < c.nodes.size() && erase_at(c.nodes[k].sets, i); });
            attempt([&](Input& c, std::size_t i) {
                return k < c.nodes.size() && erase_at(c.nodes[k].leaves_out, i);
            });
        }
        attempt([&](Input& c, std::size_t i) { return erase_nth(c.held, i); });
        for (std::size_t k = 0; k < in.held.size(); ++k)
            attempt([&](Input& c, std::size_t i) {
                return k < c.held.size() &&
                       erase_prefix_at(
                           std::next(c.held.begin(), static_cast<std::ptrdiff_t>(k))->second.prefixes, i);
            });
        attempt([&](Input& c, std::size_t i) { return erase_nth(c.chain, i); });
        attempt([&](Input& c, std::size_t i) { return erase_nth(c.records, i); });
        for (std::size_t k = 0; k < in.records.size(); ++k)
            attempt([&](Input& c, std::size_t i) {
                return k < c.records.size() &&
                       erase_nth(std::next(c.records.begin(), static_cast<std::ptrdiff_t>(k))->second, i);
            });
        attempt([&](Input& c, std::size_t i) { return erase_nth(c.wires, i); });
        attempt([&](Input& c, std::size_t i) { return erase_at(c.asked, i); });
    }
    return in;
}

// Inputs built to nest deeply: prefixes come from a few base addresses with a handful of bits
// that may flip, cut at many lengths, so covers chain five and more deep and siblings sit under
// one cover. One IPv6 base begins with the same bytes as the IPv4 one and another is the
// IPv4-mapped form of it, so that the families must not mix.
struct Nested {
    std::mt19937 rng;
    explicit Nested(unsigned seed) : rng(seed) {}
    int below(int n) { return std::uniform_int_distribution<int>(0, n - 1)(rng); }
    bool one_in(int n) { return below(n) == 0; }
    template <class T>
    const T& pick(const std::vector<T>& v) {
        return v[static_cast<std::size_t>(below(static_cast<int>(v.size())))];
    }

    IpPrefix prefix(bool allow_default) {
        if (allow_default && one_in(14)) return one_in(2) ? pfx("0.0.0.0/0") : pfx("::/0");
        struct Base {
            const char* addr;
            std::vector<int> flips, lens;
        };
        // Besides: around and inside special-use ranges, where a default route covers a prefix
        // only when both its ends are public (100.64/10 inside 100/8; 192.0.0.0/24 at the start
        // of 192/8, 192.168/16 inside it; fc00::/7; :: and its neighbours).
        static const std::vector<Base> bases{
            {"10.1.2.0",
             {6, 12, 15, 17, 21, 23, 24, 26, 29},
             {4, 8, 12, 16, 18, 20, 22, 24, 25, 26, 28, 30, 32}},
            {"2001:db8::", {20, 33, 36, 40, 47, 52, 60, 100}, {16, 32, 33, 36, 40, 48, 56, 64, 127, 128}},
            {"a01:200::", {12, 15, 17, 23, 24, 26}, {8, 16, 24, 25, 26, 32, 64}},
            {"::ffff:10.1.2.0", {102, 108, 111, 119, 122}, {96, 104, 112, 120, 122, 128}},
            {"100.64.2.0", {1, 9, 17, 23}, {2, 8, 9, 10, 11, 16, 24}},
            {"192.0.0.0", {8, 10, 12, 23, 30}, {2, 8, 16, 23, 24, 25, 30}},
            {"fd00::", {6, 7, 8, 40}, {6, 7, 8, 16, 48}},
            {"::", {0, 126, 127}, {1, 8, 64, 126, 127, 128}},
        };
        const Base& b = bases[below(10) < 5 ? 0 : 1 + static_cast<std::size_t>(below(7))];
        const IpAddr base = *IpAddr::parse(b.addr);
        std::array<std::uint8_t, 16> bytes{};
        std::copy(base.data(), base.data() + base.size(), bytes.begin());
        for (int f : b.flips)
            if (one_in(3)) bytes[f / 8] ^= std::uint8_t(0x80 >> (f % 8));
        const IpAddr a = base.is_v4()
                             ? IpAddr::v4(std::array<std::uint8_t, 4>{bytes[0], bytes[1], bytes[2], bytes[3]})
                             : IpAddr::v6(bytes);
        return IpPrefix(a, std::uint8_t(pick(b.lens))).masked();
    }

    Input input() {
        Input in;
        const std::vector<std::string> set_names{"s0", "s1", "s2", "s3", "s4", "s5"};
        std::vector<std::vector<IpPrefix>> made;
        for (const std::string& s : set_names) {
            if (one_in(5)) continue;  // named perhaps, but not held
            const int size = std::array{0, 1, 3, 5, 20, 40}[static_cast<std::size_t>(below(6))];
            std::set<IpPrefix> ps;
            if (!made.empty() && one_in(2))  // shares part of an earlier set
                for (const IpPrefix& p : pick(made))
                    if (one_in(2)) ps.insert(p);
            // Now and then a default route too: set files refuse one, but the computation
            // takes whatever it is given.
            for (int tries = 0; static_cast<int>(ps.size()) < size && tries < 4 * size; ++tries)
                ps.insert(prefix(one_in(30)));
            std::vector<IpPrefix> listed(ps.begin(), ps.end());
            HeldSet h{listed, prefix_set_hash(listed)};
            made.push_back(listed);
            if (one_in(5)) {
                std::shuffle(listed.begin(), listed.end(), rng);  // not in prefix order
            } else if (one_in(4) && !listed.empty()) {
                // In prefix order, but some listed twice.
                for (int k = 1 + below(3); k > 0; --k) {
                    const auto at = listed.begin() + below(static_cast<int>(listed.size()));
                    listed.insert(at, *at);
                }
            }
            h.prefixes = std::move(listed);
            if (const int c = below(6); c != 0) in.chain[s] = c == 1 ? SetHash{7} : h.hash;
            in.held[s] = std::move(h);
        }
        if (one_in(4)) in.chain["s9"] = SetHash{3};  // the chain names it, nobody holds or names it

        const int n = 2 + below(8);
        std::vector<std::uint8_t> ids(200);
        std::iota(ids.begin(), ids.end(), 1);
        std::shuffle(ids.begin(), ids.end(), rng);
        const std::vector<std::string> stems{"a", "ab", "m", "z", "b"};
        auto held_prefixes = [&](const Node& nd) {
            std::vector<IpPrefix> out;
            for (const std::string& s : nd.sets)
                if (auto h = in.held.find(s); h != in.held.end())
                    out.insert(out.end(), h->second.prefixes.begin(), h->second.prefixes.end());
            return out;
        };
        for (int i = 0; i < n; ++i) {
            Node nd;
            nd.id = id(ids[static_cast<std::size_t>(i)]);
            nd.name = pick(stems) + std::to_string(i);
            for (int k = below(5); k > 0; --k) nd.routes.push_back(prefix(true));
            for (int k = below(3); k > 0; --k)
                nd.sets.push_back(one_in(8) ? std::string("s8") : pick(set_names));
            for (int k = below(4); k > 0; --k)
                nd.leaves_out.push_back(one_in(3) ? Destination::set(pick(set_names))
                                                  : Destination::prefix(prefix(true)));
            const std::vector<IpPrefix> by_set = held_prefixes(nd);
            if (!by_set.empty() && one_in(3)) nd.routes.push_back(pick(by_set));  // direct and by set at once
            if (!nd.sets.empty() && one_in(5)) nd.leaves_out.push_back(Destination::set(pick(nd.sets)));
            if (one_in(5)) {  // leaves out exactly what it lets out
                if (!nd.routes.empty() && one_in(2))
                    nd.leaves_out.push_back(Destination::prefix(pick(nd.routes)));
                else if (!by_set.empty()) nd.leaves_out.push_back(Destination::prefix(pick(by_set)));
            }
            if (i > 0 && one_in(3)) {  // the same route as an earlier node
                const Node& other = in.nodes[static_cast<std::size_t>(below(i))];
                if (!other.routes.empty()) nd.routes.push_back(pick(other.routes));
            }
            in.nodes.push_back(std::move(nd));
        }

        in.me = one_in(6) ? id(250) : in.nodes[static_cast<std::size_t>(below(n))].id;
        for (Node& nd : in.nodes) {
            if (nd.id != in.me) continue;
            if (one_in(3)) nd.routes.push_back(one_in(2) ? pfx("0.0.0.0/0") : pfx("::/0"));
            if (one_in(2)) nd.sets.push_back(pick(set_names));
            if (one_in(2)) nd.routes.push_back(prefix(false));
        }

        // Sparse wires, so that routers sit one, two and more hops off or out of reach; some
        // wires reported by one end only; some members without a record.
        auto report = [&](const NodeId& from, const NodeId& to) {
            if (from == in.me) in.wires.insert(to);
            else in.records[from].insert(to);
        };
        for (int i = 0; i < n; ++i)
            for (int j = i + 1; j < n; ++j) {
                const NodeId& a = in.nodes[static_cast<std::size_t>(i)].id;
                const NodeId& b = in.nodes[static_cast<std::size_t>(j)].id;
                const int x = below(10);
                if (x < 2) report(a, b), report(b, a);
                else if (x == 2) one_in(2) ? report(a, b) : report(b, a);
            }
        for (const Node& nd : in.nodes)
            if (nd.id != in.me && one_in(7)) {
                // No record at all, or one that lists nobody; either way a wire from this
                // node alone does not count, but only the first makes it one hop away.
                if (one_in(2)) in.records.erase(nd.id);
                else in.records[nd.id].clear();
                if (one_in(2)) in.wires.insert(nd.id);
            }
        if (one_in(5)) {  // a relay that is no member of the definition
            const NodeId relay = id(240);
            for (const Node& nd : in.nodes)
                if (one_in(3)) report(relay, nd.id), report(nd.id, relay);
        }
        if (one_in(8)) in.records[in.me].insert(in.nodes.front().id);  // gossip about this node: ignored

        // Asked about: exact entries, prefixes of the universe, and ones with host bits set.
        for (int k = 0; k < 3; ++k) {
            IpPrefix p = prefix(true);
            if (one_in(2)) {
                const Node& nd = pick(in.nodes);
                if (!nd.routes.empty()) p = pick(nd.routes);
            }
            if (one_in(4) && p.len() < p.addr().width()) {
                std::array<std::uint8_t, 16> b{};
                std::copy(p.addr().data(), p.addr().data() + p.addr().size(), b.begin());
                b[p.addr().size() - 1] |= 1;
                p = IpPrefix(p.addr().is_v4()
                                 ? IpAddr::v4(std::array<std::uint8_t, 4>{b[0], b[1], b[2], b[3]})
                                 : IpAddr::v6(b),
                             p.len());
            }
            in.asked.push_back(p);
        }
        return in;
    }
};

TEST(ComputeTable, AgreesWithThePlainModelOnDeepNests) {
    for (unsigned seed : {7u, 20261216u}) {
        Nested r(seed);
        for (int round = 0; round < 1500; ++round) {
            const Input in = r.input();
            if (differs(in).empty()) continue;
            const Input small = shrink(in);
            FAIL() << "seed " << seed << " round " << round << ", shrunk to:\n"
                   << describe(small) << differs(small);
        }
    }
}
}  // namespace
}  // namespace qv::control
