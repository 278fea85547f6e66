#include "control/routes.hpp"

#include <numeric>
#include <random>

#include <gtest/gtest.h>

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
Candidate cand(std::uint8_t specificity, std::uint8_t router) { return {specificity, Via::router(id(router))}; }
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
        const std::vector<Node> nodes{node(1, "a"), node(b, "b"), node(c, "c"), node(4, "d", {"10.4.0.0/16"})};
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
    EXPECT_EQ(t.routes, (std::vector<Route>{{pfxs({"10.0.0.0/16"}), {cand(16, 3), up(8)}, {Way::uplink()},
                                             {{id(3), PassReason::NoPath}}},
                                            {pfxs({"10.0.0.0/8"}), {up(8)}, {Way::uplink()}, {}}}));
}

TEST(ComputeTable, SetsBeyondAWire) {
    // A(1) - B(2) - C(3); E(5) has no wire at all.
    //   B lets out set "near" = {10.7.0.0/16}; C lets out set "svc" = {10.9.0.0/16} and routes
    //   10.8.0.0/16; C leaves out set "gone", which this node does not hold; E routes 10.6.0.0/16.
    std::vector<Node> nodes{node(1, "a"), node(2, "b", {}, {"near"}),
                            node(3, "c", {"10.8.0.0/16"}, {"svc"}, {S("gone")}), node(5, "e", {"10.6.0.0/16"})};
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
    const std::vector<Node> nodes{
        node(1, "a"),
        node(2, "b", {"10.1.0.0/16", "10.2.1.0/24"}, {}, {P("10.1.0.0/16"), P("10.2.0.0/16")})};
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

// Random announcements over a small prefix universe, so that prefixes nest, repeat across
// nodes and sets, and get left out at every length.
struct Random {
    std::mt19937 rng;
    explicit Random(unsigned seed) : rng(seed) {}
    int below(int n) { return std::uniform_int_distribution<int>(0, n - 1)(rng); }
    IpPrefix prefix() {
        if (below(12) == 0) return below(2) ? pfx("0.0.0.0/0") : pfx("::/0");
        if (below(4) == 0) {
            std::array<std::uint8_t, 16> b{0x20, 0x01, 0x0d, 0xb8, std::uint8_t(below(4) << 6)};
            return IpPrefix(IpAddr::v6(b), std::uint8_t(32 + below(3) * 8)).masked();
        }
        const std::uint32_t a = 0x0a000000u | std::uint32_t(below(4)) << 16 | std::uint32_t(below(4)) << 8;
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
            HeldSet h{{ps.begin(), ps.end()}, {}};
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

}  // namespace
}  // namespace qv::control
