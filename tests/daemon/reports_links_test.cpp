// The links report built from routers' records: records, links and the ways over counting links.

#include "daemon/core/reports_links.hpp"

#include <chrono>
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "daemon/membership/support.hpp"

namespace qv::daemon::core {
namespace {

using namespace std::chrono_literals;

// Repeats one byte over the whole id, so ids order by that byte and are easy to recognise in
// output.
p2p::NodeId id(std::uint8_t b) {
    p2p::NodeId n{};
    n.fill(b);
    return n;
}
// The text form of id(b): 32 bytes at two digits each make 64 characters, so id(0x05) reads "0505"
// and so on.
std::string hex(std::uint8_t b) {
    std::string s;
    for (int i = 0; i < 32; ++i) s += fmt::format("{:02x}", b);
    return s;
}

// Named so that name order and id order differ: zeta has the lower id, alpha the higher.
const p2p::NodeId kMe = id(0x01), kZeta = id(0x05), kC = id(0x07), kAlpha = id(0x09), kGone = id(0xab);

// Lists four of the five ids above. kGone is left out on purpose so that reports must fall back to
// its short id.
control::Definition names() {
    control::Definition d;
    d.network = id(0xee);
    for (auto [n, name] : {std::pair{kMe, "me"}, {kZeta, "zeta"}, {kC, "c"}, {kAlpha, "alpha"}}) {
        control::Node node;
        node.id = n;
        node.name = name;
        d.nodes.push_back(node);
    }
    return d;
}

// A fixed time makes the ages exact, and lying far past the clock's start it leaves room to
// subtract from it.
const Instant kNow = Instant() + 5000h;

// own holds the wires this node claims itself; records maps another node to the wires that node
// claims, with their time of arrival.
struct Inputs {
    std::set<p2p::NodeId> own;
    LinkRecordMap records;
};
// The default arrival is the time of the report, which gives an age of 0.
LinkRecord rec(std::set<p2p::NodeId> wires, Instant arrived = kNow) { return {std::move(wires), 1, arrived}; }

ipc::LinksInfo build(const Inputs& s) {
    const auto d = names();
    return links_info_build({d.network, kMe, s.own, s.records, d, kNow});
}

using LinkList = std::vector<ipc::LinkInfo>;
using Paths = std::vector<ipc::HopsInfo>;

// A link is a pair of names in name order plus whether both ends claim it. A path is the
// destination, the first hop and the number of hops, and only links claimed by both ends carry
// one.
TEST(ReportsLinks, LinksAndWays) {
    struct Case {
        const char* what;
        Inputs in;
        LinkList links;
        Paths paths;
    };
    // In the chain, me and zeta claim each other, and so do zeta and c, so c is 2 hops away by way
    // of zeta. With two first hops, c is 2 hops away through either; alpha wins by name although
    // its id 0x09 is above zeta's 0x05. With the gossiped record, own is empty, so only zeta's
    // claim remains and the link counts for no path.
    const Case cases[] = {
        {"no wires and no records", {}, {}, {}},
        {"wired both ways", {{kZeta}, {{kZeta, rec({kMe})}}}, {{"me", "zeta", true}}, {{"zeta", "zeta", 1}}},
        {"only this node claims the wire", {{kZeta}, {}}, {{"me", "zeta", false}}, {}},
        {"only the other end claims it", {{}, {{kZeta, rec({kMe})}}}, {{"me", "zeta", false}}, {}},
        {"a chain of two links",
         {{kZeta}, {{kZeta, rec({kMe, kC})}, {kC, rec({kZeta})}}},
         {{"c", "zeta", true}, {"me", "zeta", true}},
         {{"c", "zeta", 2}, {"zeta", "zeta", 1}}},
        {"two first hops reach the same router: the one whose name sorts first",
         {{kZeta, kAlpha}, {{kZeta, rec({kMe, kC})}, {kAlpha, rec({kMe, kC})}, {kC, rec({kZeta, kAlpha})}}},
         {{"alpha", "c", true}, {"alpha", "me", true}, {"c", "zeta", true}, {"me", "zeta", true}},
         {{"alpha", "alpha", 1}, {"c", "alpha", 2}, {"zeta", "zeta", 1}}},
        {"a gossiped record of this node gives way to its own wires",
         {{}, {{kMe, rec({kZeta})}, {kZeta, rec({kMe})}}},
         {{"me", "zeta", false}},
         {}},
        {"a node the definition no longer lists goes by its short id",
         {{kGone}, {{kGone, rec({kMe})}}},
         {{"ababababab", "me", true}},
         {{"ababababab", "ababababab", 1}}},
    };
    for (const auto& c : cases) {
        const auto info = build(c.in);
        EXPECT_EQ(info.network, hex(0xee)) << c.what;
        // The lists are compared as vectors, so the sort order is part of what is tested.
        EXPECT_EQ(info.links, c.links) << c.what;
        EXPECT_EQ(info.paths, c.paths) << c.what;
    }
}

TEST(ReportsLinks, RecordsSortedByNameWithThisNodesOwn) {
    Inputs s;
    s.own = {kZeta, kAlpha};
    // An arrival 179 seconds before the report must show as 179000 milliseconds.
    s.records = {{kZeta, rec({kMe, kC}, kNow - 179s)},
                 {kAlpha, rec({}, kNow + 3s)},  // arrived after the clock was read: age 0
                 {kGone, rec({kZeta}, kNow - 1ms)}};
    const auto info = build(s);
    // The short id "ababababab" sorts before "alpha" because b comes before l. The wires within a
    // record are sorted by name as well: zeta has the lower id but follows alpha.
    const std::vector<ipc::LinkRecordInfo> want{
        {"ababababab", hex(0xab), {"zeta"}, 1, false},
        {"alpha", hex(0x09), {}, 0, false},
        {"me", hex(0x01), {"alpha", "zeta"}, 0, true},
        {"zeta", hex(0x05), {"c", "me"}, 179000, false},
    };
    EXPECT_EQ(info.records, want);

    const auto alone = build({});
    // Even with no wires and no records this node reports itself, with an empty wire list.
    ASSERT_EQ(alone.records.size(), 1u);
    EXPECT_EQ(alone.records[0], (ipc::LinkRecordInfo{"me", hex(0x01), {}, 0, true}));
}

// Through the membership: a node without a link store forwards for no one; aged records go.
TEST(ReportsLinks, RequestReply) {
    using namespace testing;
    // Declared before the net so that it is destroyed after it, while the net may still use the
    // directory.
    TempDir dir;
    Net net(dir.path());
    const auto me = key(10), other = key(11);
    auto links = std::make_shared<Links>();
    // Both nodes get the same chain; only this one is given a link store, which is the sole reason
    // their answers differ.
    auto& node = net.add(me, chain_of({genesis({me, other})}), 300, links);
    auto& bare = net.add(other, chain_of({genesis({me, other})}));

    auto no_store = links_request_reply(bare.membership);
    ASSERT_FALSE(no_store.has_value());
    EXPECT_EQ(no_store.error().joined(), kForwardsForNoOne);

    const Result<std::shared_ptr<Membership>> outside = std::unexpected(Error("not in a network yet"));
    // A membership that is itself an error passes its own message through instead of the one about
    // forwarding.
    EXPECT_EQ(links_request_reply(outside).error().joined(), "not in a network yet");

    // The test keeps a pointer to the store that the node was given, so wires set here show up in
    // its next report.
    links->wires.set({other.public_key()});
    node.membership->with_state([&](MembershipState& s) {
        link_record_take(s.links.records, other.public_key(), 1, {me.public_key()}, net.clock->now());
    });
    // Asks anew and returns a copy, so a report taken before the clock moves stays as it was.
    auto wires_of = [&]() {
        auto r = links_request_reply(node.membership);
        EXPECT_TRUE(r.has_value());
        return std::get<ipc::LinksInfo>(*r);
    };
    net.clock->advance(179s);
    auto fresh = wires_of();
    ASSERT_EQ(fresh.records.size(), 2u);
    // n0 is this node and sorts first, so the received record is at index 1.
    EXPECT_EQ(fresh.records[1].name, "n1");
    EXPECT_EQ(fresh.records[1].age_ms, 179000u);
    EXPECT_EQ(fresh.paths, (Paths{{"n1", "n1", 1}}));

    // The record is now 179 + 2 = 181 seconds old and no longer counts.
    net.clock->advance(2s);
    auto aged = wires_of();
    ASSERT_EQ(aged.records.size(), 1u);
    EXPECT_TRUE(aged.records[0].this_node);
    // This node still claims its wire, so the link stays listed, but with n1's record gone nobody
    // confirms it and the path disappears.
    EXPECT_EQ(aged.links, (LinkList{{"n0", "n1", false}}));
    EXPECT_TRUE(aged.paths.empty());
}

// The status report's summary: the wires by name or short id in byte order, the records held
// and the oldest one's age; absent without a link store, and aged records gone first.
TEST(ReportsLinks, StatusSummary) {
    using namespace testing;
    TempDir dir;
    Net net(dir.path());
    const auto me = key(10), other = key(11), third = key(12);
    const auto chain = chain_of({genesis({me, other, third})});
    auto links = std::make_shared<Links>();
    auto& node = net.add(me, chain, 300, links);
    auto& bare = net.add(other, chain);
    EXPECT_EQ(links_summary_build(*bare.membership), std::nullopt);

    const auto empty = links_summary_build(*node.membership);
    ASSERT_TRUE(empty);
    // With a store but nothing in it the summary is present and has no oldest age; that differs
    // from the nullopt of a node without a store.
    EXPECT_EQ(*empty, (ipc::LinksSummary{.wires = {}, .records = 0, .oldest_ms = std::nullopt}));

    // A wire to a node the chain does not list goes by its short id, which sorts before names.
    p2p::NodeId unlisted{};
    unlisted.fill(0xfe);
    links->wires.set({other.public_key(), unlisted});
    node.membership->with_state([&](MembershipState& s) {
        link_record_take(s.links.records, other.public_key(), 1, {me.public_key()}, net.clock->now());
    });
    net.clock->advance(100s);
    // Arrives 100 seconds after the first record and claims no wires, yet it still counts as a
    // record held.
    node.membership->with_state([&](MembershipState& s) {
        link_record_take(s.links.records, third.public_key(), 1, {}, net.clock->now());
    });
    net.clock->advance(79s + 500ms);
    auto both = links_summary_build(*node.membership);
    ASSERT_TRUE(both);
    // The ages are now 100 + 79.5 = 179.5 seconds and 79.5 seconds, so both are held and the older
    // gives 179500. The wires come from this node's own store, not from the records.
    EXPECT_EQ(*both, (ipc::LinksSummary{.wires = {"fefefefefe", "n1"}, .records = 2, .oldest_ms = 179500}));

    // One more second puts the first record at 180.5 seconds, past the limit, while the second is
    // at 80.5 and becomes the oldest at 80500. The wires do not age with the records.
    net.clock->advance(1s);
    auto one = links_summary_build(*node.membership);
    ASSERT_TRUE(one);
    EXPECT_EQ(*one, (ipc::LinksSummary{.wires = {"fefefefefe", "n1"}, .records = 1, .oldest_ms = 80500}));
}

}  // namespace
}  // namespace qv::daemon::core
