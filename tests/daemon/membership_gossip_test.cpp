// The membership over a gossip topic: announcement schedule, block batches, forks, longer
// branches, link records and catching up, all on a clock moved by hand.

#include <algorithm>
#include <ctime>
#include <iostream>
#include <limits>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/log.hpp"
#include "daemon/membership/jitter.hpp"
#include "daemon/membership/support.hpp"
#include "daemon/state/chain_file.hpp"
#include "daemon/support/stderr_capture.hpp"

namespace qv::daemon {
namespace {

using namespace testing;
using control::SignedBlock;

control::GossipMessage decoded(const Bytes& b) {
    auto m = control::read_gossip_message(b);
    EXPECT_TRUE(m.has_value());
    return m->message;
}

// `from`'s message of `time` arrives at `n`, and the net carries what follows from it.
void receive(Net& net, Member& n, const crypto::SecretKey& from, std::uint64_t time,
             control::GossipPayload payload) {
    n.topic->inbox.push_back(
        topic::Received{signed_message(from, n.membership->network(), time, std::move(payload)),
                        from.public_key()});
    net.pump();
}

// How many blocks of the kept branch `n` holds; 0 without one.
std::uint64_t branch_tip(const Member& n) {
    return n.membership->with_state([](const MembershipState& s) { return s.branch ? s.branch->tip() : 0; });
}

TEST(MembershipClock, RandomDurationsStayWithinTheirBound) {
    EXPECT_EQ(random_duration_up_to(Millis(0)), Millis(0));
    for (int i = 0; i < 2000; ++i) {
        Millis d = random_duration_up_to(Millis(3000));
        ASSERT_GE(d.count(), 0);
        ASSERT_LE(d.count(), 3000);
    }
    const Millis most = Millis::max();
    EXPECT_LE(random_duration_up_to(most), most);
}

TEST(MembershipSchedule, AnnouncementsFallBetweenHalfAndOneAndAHalfIntervals) {
    for (std::uint64_t secs : {1u, 300u}) {
        SCOPED_TRACE(secs);
        TempDir dir;
        Net net(dir.path());
        const auto a = key(10), b = key(11);
        Member& n = net.add(a, chain_of({genesis({a, b})}), secs);
        net.add(b, chain_of({genesis({a, b})}), secs);  // a neighbour: no rejoin is due
        net.start();
        const Millis interval(secs * 1000);
        const Instant t0 = net.clock->now();
        EXPECT_GE(n.loop->announce_at(), t0);
        EXPECT_LE(n.loop->announce_at(), t0 + interval / 2);
        for (int i = 0; i < 40; ++i) {
            const Instant at = n.loop->announce_at();
            EXPECT_EQ(n.loop->next_deadline(), at);
            net.clock->advance_to(at);
            const std::size_t before = n.topic->sent.size();
            n.loop->handle_due();
            ASSERT_EQ(n.topic->sent.size(), before + 1);
            EXPECT_TRUE(std::holds_alternative<control::Announce>(decoded(n.topic->sent.back()).payload));
            const auto gap = n.loop->announce_at() - at;
            EXPECT_GE(gap, interval / 2);
            EXPECT_LE(gap, interval * 3 / 2);
        }
    }
}

// An interval of billions of years: the next announcement lies at the end of time instead of
// wrapping around into the past, where it would fall due at every turn.
TEST(MembershipSchedule, AnEnormousIntervalNeverFallsDue) {
    for (int i = 0; i < 20; ++i) {
        TempDir dir;
        Net net(dir.path());
        const auto a = key(10), b = key(11);
        Member& n = net.add(a, chain_of({genesis({a, b})}), std::numeric_limits<std::uint64_t>::max());
        net.start();
        EXPECT_GT(n.loop->announce_at(), net.clock->now());
        net.clock->advance(std::chrono::hours(24 * 365));
        n.loop->handle_due();
        EXPECT_TRUE(n.topic->sent.empty());
    }
}

TEST(MembershipSchedule, ALonelyNodeRejoinsWithADoublingBackoff) {
    TempDir dir;
    Net net(dir.path());
    const auto a = key(10), b = key(11);
    Member& n = net.add(a, chain_of({genesis({a, b})}));
    net.start();  // no other node: alone
    std::vector<long> gaps;
    Instant last = net.clock->now();
    for (int i = 0; i < 8; ++i) {
        const Instant at = n.loop->rejoin_at();
        net.clock->advance_to(at);
        n.loop->handle_due();
        gaps.push_back(std::chrono::duration_cast<std::chrono::seconds>(at - last).count());
        last = at;
    }
    EXPECT_EQ(gaps, (std::vector<long>{2, 4, 8, 16, 32, 60, 60, 60}));
    ASSERT_EQ(n.topic->joins.size(), 8u);
    EXPECT_EQ(n.topic->joins.back(), std::vector<p2p::NodeId>{b.public_key()});
    n.loop->handle_event(topic::NeighborUp{b.public_key()});
    EXPECT_EQ(n.loop->rejoin_backoff(), kRejoinFirst);
    EXPECT_FALSE(n.loop->alone());
}

// Lost events may have told of a neighbour that came or went meanwhile: the loop reads the
// neighbours anew from the topic, or it stays alone beside a neighbour (no rejoin needed, yet its
// links record is never sent) or waits on one that left (and never rejoins).
TEST(MembershipSchedule, AfterLostEventsTheNeighboursAreReadAnew) {
    const auto a = key(10), b = key(11);
    struct Case {
        const char* name;
        std::vector<p2p::NodeId> before, after;
    };
    const std::vector<Case> cases{
        {"one came", {}, {b.public_key()}},
        {"the only one left", {b.public_key()}, {}},
    };
    auto records_sent = [](const Member& n) {
        return std::count_if(n.topic->sent.begin(), n.topic->sent.end(), [](const Bytes& m) {
            return std::holds_alternative<control::Wires>(decoded(m).payload);
        });
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        Net net(dir.path());
        auto links = std::make_shared<Links>();
        Member& n = net.add(a, chain_of({genesis({a, b})}), 300, links);
        n.topic->neighbours = c.before;
        net.start();
        n.loop->handle_due();  // the first links record: sent to a neighbour, dropped alone
        ASSERT_EQ(n.loop->alone(), c.before.empty());
        const auto records = records_sent(n);

        // The topic's queue overflowed: what changed is only in its current neighbours.
        net.clock->advance(kRecordSpacing);
        n.topic->neighbours = c.after;
        n.topic->inbox.push_back(topic::Lagged{});
        net.pump();
        EXPECT_EQ(n.loop->alone(), c.after.empty());
        net.clock->advance_to(n.loop->rejoin_at());
        n.loop->handle_due();
        EXPECT_EQ(n.topic->joins.size(), c.after.empty() ? 1u : 0u) << "a rejoin only when alone";
        // A first neighbour gets this node's links record at once, as after its NeighborUp.
        EXPECT_EQ(records_sent(n), records + (c.before.empty() && !c.after.empty() ? 1 : 0));
    }
}

TEST(MembershipBroadcast, WithoutASenderAnAnnouncementIsStillRecorded) {
    TempDir dir;
    Net net(dir.path());
    const auto a = key(10), b = key(11);
    Member& n = net.add(a, chain_of({genesis({a, b})}));
    n.membership->set_gossip(nullptr);
    n.membership->announce();
    n.membership->broadcast_blocks(0);
    EXPECT_TRUE(n.topic->sent.empty());
    EXPECT_TRUE(n.membership->with_state(
        [&](const MembershipState& s) { return s.announcements.contains(a.public_key()); }));
}

TEST(MembershipBroadcast, BatchesStayWithinTheBudget) {
    TempDir dir;
    Net net(dir.path());
    const auto a = key(10), b = key(11);
    std::vector<SignedBlock> blocks{genesis({a, b})};
    grow(blocks, 400, b.public_key(), 1);
    const std::size_t heavy_at = blocks.size();
    blocks.push_back(tag_block(blocks.back(), b.public_key(), 7, 57));  // alone over the budget
    grow(blocks, 3, b.public_key(), 2);
    ASSERT_GT(blocks[heavy_at].record.size(), kBlockBatchBudget);
    Member& n = net.add(a, chain_of(blocks));
    const control::HeadRef head = n.membership->chain_blocks().head();

    struct Case {
        std::uint64_t from;
        std::size_t first_height;
        bool empty;
    };
    for (Case c : {Case{0, 0, false}, Case{37, 37, false}, Case{heavy_at, heavy_at, false},
                   Case{head.height + 1, 0, true}}) {
        SCOPED_TRACE(c.from);
        n.membership->broadcast_blocks(c.from);
        const Bytes& sent = n.topic->sent.back();
        EXPECT_LE(sent.size(), control::gossip_max_size);
        const control::GossipMessage message = decoded(sent);
        const auto* m = std::get_if<control::Blocks>(&message.payload);
        ASSERT_NE(m, nullptr);
        EXPECT_EQ(m->head, head);
        if (c.empty) {
            EXPECT_TRUE(m->blocks.empty());
            continue;
        }
        ASSERT_FALSE(m->blocks.empty());
        EXPECT_EQ(m->blocks.front().block.height, c.first_height);
        std::size_t total = 0;
        for (const auto& blk : m->blocks) total += blk.record.size();
        const std::uint64_t next = m->blocks.back().block.height + 1;
        if (m->blocks.size() > 1) {
            EXPECT_LE(total, kBlockBatchBudget);
        }
        if (next <= head.height) {
            EXPECT_GT(total + blocks[next].record.size(), kBlockBatchBudget);
        }
    }
}

TEST(MembershipLinks, RecordsAgeOutAt180Seconds) {
    TempDir dir;
    Net net(dir.path());
    const auto a = key(10), b = key(11);
    auto links = std::make_shared<Links>();
    Member& n = net.add(a, chain_of({genesis({a, b})}), 300, links);
    net.start();
    auto send_wires = [&](std::uint64_t time) {
        receive(net, n, b, time, control::Wires{{a.public_key()}, false});
    };
    send_wires(5000);
    ASSERT_EQ(links->records.get().value.size(), 1u);
    EXPECT_TRUE(links->routers.get().value.contains(b.public_key()));
    const Instant arrived = links->records.get().value.at(b.public_key()).arrived;
    // The same time again is not newer: nothing changes, the arrival included.
    net.clock->advance(std::chrono::seconds(100));
    send_wires(5000);
    EXPECT_EQ(links->records.get().value.at(b.public_key()).arrived, arrived);

    net.clock->advance(std::chrono::seconds(79));
    n.membership->links_current();
    EXPECT_EQ(links->records.get().value.size(), 1u);
    net.clock->advance(std::chrono::seconds(1));
    n.membership->links_current();
    EXPECT_TRUE(links->records.get().value.empty());
    EXPECT_FALSE(links->routers.get().value.contains(b.public_key()));
}

TEST(MembershipLinks, RoutersAreMembersThatLetOutOrHoldARecord) {
    TempDir dir;
    Net net(dir.path());
    const auto a = key(10), b = key(11), c = key(12);
    std::vector<SignedBlock> blocks{genesis({a, b, c})};
    blocks.push_back(
        control::block_new(owner(), 1, blocks.back().id(), 2,
                           {control::SetRoutes{b.public_key(), {*IpPrefix::parse("192.168.9.0/24")}},
                            control::SetRoutes{a.public_key(), {*IpPrefix::parse("192.168.8.0/24")}}}));
    auto links = std::make_shared<Links>();
    Member& n = net.add(a, chain_of(blocks), 300, links);
    net.start();
    n.membership->refresh();
    EXPECT_EQ(links->routers.get().value, std::set<p2p::NodeId>{b.public_key()});  // never this node
    const std::uint64_t version = links->routers.version();
    n.membership->refresh();
    EXPECT_EQ(links->routers.version(), version);  // unchanged: nobody is woken
    receive(net, n, c, 1, control::Wires{{}, false});
    EXPECT_EQ(links->routers.get().value, (std::set<p2p::NodeId>{b.public_key(), c.public_key()}));
}

TEST(MembershipLinks, AskingRecordIsAnsweredNoSoonerThanFiveSecondsAfterOurLast) {
    TempDir dir;
    Net net(dir.path());
    const auto a = key(10), b = key(11);
    auto links = std::make_shared<Links>();
    Member& n = net.add(a, chain_of({genesis({a, b})}), 300, links);
    net.add(b, chain_of({genesis({a, b})}));
    net.start();
    // The loop's first record goes out at once, since a neighbour is there.
    n.loop->handle_due();
    ASSERT_EQ(n.topic->sent.size(), 1u);
    const Instant first = net.clock->now();
    receive(net, n, b, 10, control::Wires{{}, true});
    const auto due = n.membership->with_state([](const MembershipState& s) { return s.record.due; });
    ASSERT_TRUE(due.has_value());
    EXPECT_GE(*due, first + kRecordSpacing);
}

TEST(MembershipAdoption, GossipBlocksCancelTheReplyAndAreNotSentAgain) {
    TempDir dir;
    Net net(dir.path());
    const auto a = key(10), b = key(11);
    std::vector<SignedBlock> blocks{genesis({a, b})};
    grow(blocks, 2, b.public_key(), 1);
    Member& n = net.add(a, chain_of({blocks.front()}));
    n.membership->with_state([&](MembershipState& s) {
        s.reply = net.clock->now() + Millis(100);
        s.reply_from = 0;
        s.ask = net.clock->now() + Millis(100);
    });
    auto r = n.membership->apply_blocks({blocks[1], blocks[2]}, Via{b.public_key()});
    ASSERT_TRUE(r.has_value());
    EXPECT_TRUE(std::holds_alternative<control::merge::Extended>(*r));
    EXPECT_TRUE(n.membership->with_state(
        [](const MembershipState& s) { return !s.reply && !s.reply_from && !s.ask && !s.news_from; }));
    EXPECT_TRUE(n.topic->sent.empty());
}

TEST(MembershipAdoption, OutsideBlocksAreBroadcastOrKeptAsNews) {
    TempDir dir;
    Net net(dir.path());
    const auto a = key(10), b = key(11);
    std::vector<SignedBlock> blocks{genesis({a, b})};
    grow(blocks, 4, b.public_key(), 1);
    Member& n = net.add(a, chain_of({blocks.front()}));
    // Before the topic is up: remembered from the lowest new height, never raised.
    n.membership->set_gossip(nullptr);
    ASSERT_TRUE(n.membership->apply_outside_blocks({blocks[1], blocks[2]}).has_value());
    ASSERT_TRUE(n.membership->apply_outside_blocks({blocks[3]}).has_value());
    EXPECT_EQ(n.membership->with_state([](const MembershipState& s) { return s.news_from; }),
              std::optional<std::uint64_t>(1));
    // With the topic: the new blocks go out at once, from the first new height.
    n.membership->set_gossip(n.topic);
    ASSERT_TRUE(n.membership->apply_outside_blocks({blocks[4]}).has_value());
    ASSERT_EQ(n.topic->sent.size(), 1u);
    const control::GossipMessage m = decoded(n.topic->sent.back());
    const auto* sent = std::get_if<control::Blocks>(&m.payload);
    ASSERT_NE(sent, nullptr);
    EXPECT_EQ(sent->blocks, std::vector<SignedBlock>{blocks[4]});
}

TEST(MembershipAdoption, AChainThatDropsThisNodeIsAdoptedWithAWarning) {
    TempDir dir;
    Net net(dir.path());
    const auto a = key(10), b = key(11);
    std::vector<SignedBlock> blocks{genesis({a, b})};
    blocks.push_back(
        control::block_new(owner(), 1, blocks.back().id(), 2, {control::RemoveNode{a.public_key()}}));
    Member& n = net.add(a, chain_of({blocks.front()}));
    CapturedLog log("quorvanetd::membership=info");
    auto r = n.membership->apply_outside_blocks({blocks[1]});
    ASSERT_TRUE(r.has_value());
    const std::string text = log.text();
    const auto adopted = text.find("adopted blocks"),
               warned = text.find("the network no longer lists this node");
    ASSERT_NE(warned, std::string::npos) << text;
    EXPECT_LT(adopted, warned);
    EXPECT_TRUE(chain_file_read(n.membership->path()).has_value());
}

struct Forked {
    crypto::SecretKey a = key(10), b = key(11);
    std::vector<SignedBlock> ours, theirs;
    Forked(std::size_t ours_more, std::size_t theirs_more) {
        ours = {genesis({a, b})};
        theirs = ours;
        grow(ours, ours_more, a.public_key(), 1);
        grow(theirs, theirs_more, b.public_key(), 2);
    }
};

TEST(MembershipForks, AForkIsWarnedOfOnceHoweverItShows) {
    Forked f(1, 1);
    TempDir dir;
    Net net(dir.path());
    Member& n = net.add(f.a, chain_of(f.ours));
    net.start();
    const control::Chain theirs = chain_of(f.theirs);
    CapturedLog log("quorvanetd::membership=warn");
    for (std::uint64_t t : {100u, 200u, 300u}) {
        receive(net, n, f.b, t, control::Announce{theirs.locator(), "x", 1});
    }
    // The same fork as a branch of blocks no longer than ours.
    receive(net, n, f.b, 400, control::Blocks{theirs.head(), {f.theirs[1]}});
    const std::string text = log.text();
    EXPECT_EQ(count_of(text, "a member holds another branch of the chain"), 1u) << text;
    EXPECT_EQ(count_of(text, "a branch of the chain no longer than ours"), 0u) << text;
    EXPECT_EQ(n.membership->with_state([](const MembershipState& s) { return s.fork_reported; }),
              std::optional<std::uint64_t>(1));
    EXPECT_EQ(n.membership->chain_blocks().head(), chain_of(f.ours).head());
}

TEST(MembershipForks, ALongerBranchIsFollowedAndStored) {
    Forked f(1, 2);
    TempDir dir;
    Net net(dir.path());
    Member& a = net.add(f.a, chain_of(f.ours));
    Member& b = net.add(f.b, chain_of(f.theirs));
    net.start();
    CapturedLog log("quorvanetd::membership=warn");
    const control::HeadRef want = chain_of(f.theirs).head();
    ASSERT_TRUE(
        net.run_until([&] { return a.membership->chain_blocks().head() == want; }, std::chrono::minutes(10)));
    EXPECT_EQ(count_of(log.text(), "followed a longer branch of the chain"), 1u) << log.text();
    auto stored = chain_file_read(a.membership->path());
    ASSERT_TRUE(stored.has_value());
    EXPECT_EQ(*stored, control::chain_to_text(f.theirs));
    EXPECT_EQ(b.membership->chain_blocks().head(), want);
}

// Our branch is longer than one batch of theirs reaches: every batch of theirs merges as "not
// longer". The parts are kept and the branch is followed once it is whole enough.
TEST(MembershipForks, ABranchLongerByMoreThanABatchIsFollowed) {
    TempDir dir;
    Net net(dir.path());
    const auto a = key(10), b = key(11);
    std::vector<SignedBlock> ours{genesis({a, b})};
    std::vector<SignedBlock> theirs = ours;
    grow(ours, 100, a.public_key(), 1);
    grow(theirs, 160, b.public_key(), 2, 4);  // about 4 KiB a block: some 14 a batch
    Member& na = net.add(a, chain_of(ours));
    net.add(b, chain_of(theirs));
    net.start();
    const control::HeadRef want = chain_of(theirs).head();
    EXPECT_TRUE(
        net.run_until([&] { return na.membership->chain_blocks().head() == want; }, std::chrono::hours(1)));
    EXPECT_EQ(na.membership->chain_blocks().blocks(), theirs);
}

// Blocks of another network that name the kept branch's last block as their parent do not
// join it: they would only make the branch fail its merge and be dropped.
TEST(MembershipForks, BlocksOfAnotherNetworkDoNotJoinAKeptBranch) {
    Forked f(3, 6);
    TempDir dir;
    Net net(dir.path());
    Member& n = net.add(f.a, chain_of(f.ours));
    net.start();
    const control::HeadRef their_head = chain_of(f.theirs).head();
    receive(net, n, f.b, 1, control::Blocks{their_head, {f.theirs[1], f.theirs[2]}});
    ASSERT_EQ(branch_tip(n), 2u);
    const auto stranger = key(2);
    auto forged =
        control::block_new(stranger, 3, f.theirs[2].id(), 5, {control::SetTags{f.b.public_key(), {"z"}}});
    receive(net, n, f.b, 2, control::Blocks{their_head, {forged}});
    EXPECT_EQ(branch_tip(n), 2u);
    // The branch goes on from where it was with the true next blocks.
    receive(net, n, f.b, 3, control::Blocks{their_head, {f.theirs[3], f.theirs[4]}});
    EXPECT_EQ(n.membership->chain_blocks().blocks(),
              std::vector<SignedBlock>(f.theirs.begin(), f.theirs.begin() + 5));
}

// A batch of a branch no longer than ours that adds nothing to what is held of it: the same
// answer would come back, so no ask goes out for it.
TEST(MembershipForks, NoAskAfterABatchThatAddsNothing) {
    Forked f(3, 6);
    TempDir dir;
    Net net(dir.path());
    Member& n = net.add(f.a, chain_of(f.ours));
    net.start();
    const control::HeadRef their_head = chain_of(f.theirs).head();
    auto batch = [&](std::uint64_t t) {
        receive(net, n, f.b, t, control::Blocks{their_head, {f.theirs[1], f.theirs[2]}});
    };
    auto ask = [&] { return n.membership->with_state([](const MembershipState& s) { return s.ask; }); };
    batch(1);
    EXPECT_TRUE(ask().has_value());  // the branch grew: ask for what follows
    n.membership->with_state([](MembershipState& s) { s.ask.reset(); });
    net.clock->advance(std::chrono::seconds(10));
    batch(2);
    EXPECT_FALSE(ask().has_value());
}

// A member whose wall clock stepped back sends announcements older than the one held; its
// head still counts.
TEST(MembershipAnnouncements, AnAnnouncementWithAnEarlierTimeIsStillCompared) {
    TempDir dir;
    Net net(dir.path());
    const auto a = key(10), b = key(11);
    std::vector<SignedBlock> ours{genesis({a, b})};
    std::vector<SignedBlock> theirs = ours;
    grow(theirs, 5, b.public_key(), 2);
    Member& n = net.add(a, chain_of(ours));
    net.start();
    auto announce = [&](std::uint64_t t, const std::vector<SignedBlock>& blocks) {
        receive(net, n, b, t, control::Announce{chain_of(blocks).locator(), "x", 1});
    };
    announce(1'000'000, ours);
    EXPECT_FALSE(n.membership->with_state([](const MembershipState& s) { return s.ask.has_value(); }));
    announce(500'000, theirs);
    EXPECT_TRUE(n.membership->with_state([](const MembershipState& s) { return s.ask.has_value(); }));
    EXPECT_EQ(n.membership->with_state(
                  [&](const MembershipState& s) { return s.announcements.at(b.public_key()).time; }),
              1'000'000u);
}

TEST(MembershipAnnouncements, AsksAreSpacedForEachSender) {
    TempDir dir;
    Net net(dir.path());
    const auto a = key(10), b = key(11), c = key(12);
    Member& n = net.add(a, chain_of({genesis({a, b, c})}));
    auto ask = [&] { return n.membership->with_state([](const MembershipState& s) { return s.ask; }); };
    auto clear = [&] { n.membership->with_state([](MembershipState& s) { s.ask.reset(); }); };
    const Instant t0 = net.clock->now();
    n.membership->ask_now(b.public_key());
    EXPECT_EQ(ask(), t0);
    clear();
    n.membership->ask_now(b.public_key());
    EXPECT_EQ(ask(), t0 + kAskSpacing);
    n.membership->ask_now(b.public_key());
    EXPECT_EQ(ask(), t0 + kAskSpacing);  // a third ask within the spacing waits as long
    n.membership->ask_now(c.public_key());
    EXPECT_EQ(ask(), t0);  // another sender is not held back by the first
    clear();
    net.clock->advance(kAskSpacing * 3);
    n.membership->ask_now(b.public_key());
    EXPECT_EQ(ask(), net.clock->now());
}

// Unlinked batches from one member, however many, make this node announce at most once per
// spacing.
TEST(MembershipAnnouncements, UnlinkedBatchesDoNotDriveOurSending) {
    TempDir dir;
    Net net(dir.path());
    const auto a = key(10), b = key(11);
    std::vector<SignedBlock> theirs{genesis({a, b})};
    grow(theirs, 5, b.public_key(), 2);
    Member& n = net.add(a, chain_of({theirs.front()}));
    net.start();
    const control::HeadRef head = chain_of(theirs).head();
    const std::size_t before = n.topic->sent.size();
    for (std::uint64_t t = 1; t <= 50; ++t) {
        receive(net, n, b, t, control::Blocks{head, {theirs[4]}});
        n.loop->handle_due();
        net.clock->advance(Millis(10));
    }
    const std::size_t sent = n.topic->sent.size() - before;
    EXPECT_GE(sent, 1u);
    EXPECT_LE(sent, 2u);
}

TEST(MembershipCatchUp, ANodeFromTheGenesisCatchesUpWithA3000BlockChain) {
    TempDir dir;
    Net net(dir.path());
    const auto a = key(10), b = key(11), c = key(12);
    std::vector<SignedBlock> full{genesis({a, b, c})};
    grow(full, 2999, a.public_key(), 1);
    Member& late = net.add(b, chain_of({full.front()}));
    net.add(a, chain_of(full));
    net.add(c, chain_of(full));
    net.start();
    const control::HeadRef want = chain_of(full).head();
    const std::uint64_t genesis_height = chain_of({full.front()}).head().height;
    auto seconds_since = [&](Instant t) {
        return std::chrono::duration_cast<std::chrono::duration<double>>(net.clock->now() - t).count();
    };
    const Instant t0 = net.clock->now();
    const std::clock_t cpu0 = std::clock();
    // The first batch comes after the first announcement the late node hears, at a random time.
    ASSERT_TRUE(net.run_until([&] { return late.membership->chain_blocks().head().height > genesis_height; },
                              std::chrono::hours(1)));
    const Instant first_batch = net.clock->now();
    ASSERT_TRUE(
        net.run_until([&] { return late.membership->chain_blocks().head() == want; }, std::chrono::hours(1)));
    const double cpu = double(std::clock() - cpu0) / CLOCKS_PER_SEC;
    const double clock_s = seconds_since(t0), rest_s = seconds_since(first_batch);
    std::cout << "catch-up of 3000 blocks: " << clock_s << " s on the test clock (" << rest_s
              << " s after the first batch), " << cpu << " s of CPU, " << net.hub().messages << " messages, "
              << net.hub().bytes << " bytes\n";
    RecordProperty("clock_seconds", std::to_string(clock_s));
    RecordProperty("cpu_seconds", std::to_string(cpu));
    // After the first batch, a node still behind asks for the next as soon as one is merged
    // (once per ask spacing at most), so the rest takes seconds. Waiting for the members' next
    // announcements instead takes the best part of an hour, which the limits above let through.
    EXPECT_LE(rest_s, 60.0);
    auto stored = chain_file_read(late.membership->path());
    ASSERT_TRUE(stored.has_value());
    EXPECT_EQ(*stored, control::chain_to_text(full));
}

}  // namespace
}  // namespace qv::daemon
