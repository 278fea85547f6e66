#include "control/links.hpp"

#include <gtest/gtest.h>

namespace qv::control {
namespace {

NodeId id(std::uint8_t k) {
    NodeId n{};
    n.fill(k);
    return n;
}

TEST(WireList, CountsOnlyWhatBothEndsReport) {
    // 1 and 2 list each other; 3 lists 1, which does not list 3; 4 lists itself.
    const LinkRecords records{{id(1), {id(2)}}, {id(2), {id(1)}}, {id(3), {id(1)}}, {id(4), {id(4)}}};
    const std::vector<Link> want{{id(1), id(2), true}, {id(1), id(3), false}};
    EXPECT_EQ(wire_list(records, id(9), {}), want);
}

TEST(WireList, OwnWiresReplaceAGossipedRecordOfThisNode) {
    // Gossip claims this node (1) is wired to 3; its own wires say 2.
    const LinkRecords records{{id(1), {id(3)}}, {id(2), {id(1)}}, {id(3), {id(1)}}};
    const std::vector<Link> want{{id(1), id(2), true}, {id(1), id(3), false}};
    EXPECT_EQ(wire_list(records, id(1), {id(2)}), want);
    // No path runs over the one-sided wire to 3.
    const Paths paths = compute_paths(records, id(1), {id(2)}, {});
    EXPECT_EQ(paths, (Paths{{id(2), Path{id(2), 1}}}));
}

TEST(Paths, EmptyWithoutCountingOrOwnWires) {
    const LinkRecords records{{id(2), {id(3)}}, {id(3), {id(2)}}};
    EXPECT_TRUE(compute_paths(records, id(1), {}, {}).empty());
}

TEST(Paths, SquareTakesTheNextHopWhoseNameSortsFirst) {
    //      B
    //    /   \        this node A; B is named "b", C "c": D is reached by B, 2 hops,
    //  A       D      whatever the order of the four ids.
    //    \   /
    //      C
    const std::uint8_t orders[][4] = {{1, 2, 3, 4}, {1, 3, 2, 4}, {4, 3, 2, 1}, {2, 4, 1, 3}, {3, 1, 4, 2}};
    for (const auto& o : orders) {
        const NodeId a = id(o[0]), b = id(o[1]), c = id(o[2]), d = id(o[3]);
        const LinkRecords records{{b, {a, d}}, {c, {a, d}}, {d, {b, c}}};
        const std::map<NodeId, std::string> names{{a, "a"}, {b, "b"}, {c, "c"}, {d, "d"}};
        const Paths want{{b, Path{b, 1}}, {c, Path{c, 1}}, {d, Path{b, 2}}};
        EXPECT_EQ(compute_paths(records, a, {b, c}, names), want) << int(o[0]) << int(o[1]);
    }
}

TEST(Paths, UnnamedNeighboursComeBeforeNamedOnes) {
    // This node 1 has neighbours 2 ("z") and 5 (no name); both reach 9.
    const LinkRecords records{{id(2), {id(1), id(9)}}, {id(5), {id(1), id(9)}}, {id(9), {id(2), id(5)}}};
    const Paths paths = compute_paths(records, id(1), {id(2), id(5)}, {{id(2), "z"}});
    EXPECT_EQ(paths.at(id(9)), (Path{id(5), 2}));
}

TEST(Paths, WiredMemberWithoutRecordIsOneHopAndLeadsNowhere) {
    // 2 is wired to this node but has published nothing; 3 claims a wire to 2 only.
    // 4 has published a record without this node: not one hop away.
    const LinkRecords records{{id(3), {id(2)}}, {id(4), {id(7)}}};
    const Paths paths = compute_paths(records, id(1), {id(2), id(4)}, {});
    EXPECT_EQ(paths, (Paths{{id(2), Path{id(2), 1}}}));
}

TEST(Paths, ChainGivesRisingHops) {
    // 1 - 2 - 3 - 4, this node 1.
    const LinkRecords records{{id(2), {id(1), id(3)}}, {id(3), {id(2), id(4)}}, {id(4), {id(3)}}};
    const Paths want{{id(2), Path{id(2), 1}}, {id(3), Path{id(2), 2}}, {id(4), Path{id(2), 3}}};
    EXPECT_EQ(compute_paths(records, id(1), {id(2)}, {}), want);
}

}  // namespace
}  // namespace qv::control
