// The join wait, step by step on a clock moved by hand: what it announces, which blocks make its
// chain, and when it ends.

#include <filesystem>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/strand.hpp>
#include <asio/use_future.hpp>
#include <gtest/gtest.h>

#include "control/network_id.hpp"
#include "daemon/core/handler.hpp"
#include "daemon/core/join.hpp"
#include "daemon/core/network.hpp"
#include "daemon/membership/admission.hpp"
#include "daemon/membership/support.hpp"
#include "daemon/support/core_daemon.hpp"

namespace qv::daemon::core {
namespace {

using testing::genesis;
using testing::key;
using testing::owner;
using testing::signed_message;

// The tests compare this value with a chain's network and with its genesis block's signer: a
// network is identified by its owner's public key.
const control::NetworkId kNetwork = owner().public_key();

// Another owner's network whose genesis lists the same nodes.
std::vector<control::SignedBlock> other_network(const std::vector<crypto::SecretKey>& members) {
    // These genesis blocks are signed by key(2) instead of owner(). The signer alone puts them in
    // another network, since the member list can be the same as in the ticket's own chain.
    std::vector<control::Transaction> txs;
    for (std::size_t i = 0; i < members.size(); ++i)
        txs.push_back(testing::add_node(members[i], "x" + std::to_string(i)));
    return {control::block_new(key(2), 0, control::BlockId{}, 1'700'000'000'000, std::move(txs))};
}

class JoinWaitTest : public ::testing::Test {
protected:
    // The wait reads time from the manual clock, so its 5 s interval and 30 s limit pass only when
    // a test advances that clock.
    JoinWaitTest()
        : topic(hub, me.public_key()),
          wait(control::JoinTicket{kNetwork, contact.public_key()}, me, clock, "quorvanetd test", 7) {}

    // A blocks message from the contact, labelled with `network`.
    void blocks(const std::vector<control::SignedBlock>& b, const control::NetworkId& network = kNetwork,
                std::optional<std::uint64_t> head = std::nullopt) {
        // The announced head defaults to the last block of the batch, so `b` must not be empty. A
        // larger `head` makes the batch look like the first part of a longer chain: two blocks
        // with head 3 leave heights 2 and 3 still to come.
        control::HeadRef h{head.value_or(b.back().block.height), b.back().id()};
        topic.inbox.push_back(topic::Received{signed_message(contact, network, 5, control::Blocks{h, b}),
                                              contact.public_key()});
    }
    // Plays one round of the wait's loop: queued events first, then whatever is due by the clock.
    // An empty optional means the wait goes on; a filled one holds the final chain or the final
    // error. Tests therefore check `out` and then `*out`.
    std::optional<Result<control::Chain>> step() {
        while (!topic.inbox.empty()) {
            // The event is moved out before the pop, because pop_front destroys the queue's
            // element while handle_event still needs it.
            TopicEvent e = std::move(topic.inbox.front());
            topic.inbox.pop_front();
            if (auto out = wait.handle_event(e)) return out;
        }
        // Due work comes after the whole inbox, so a neighbour or a chain taken in this round can
        // already cause an announcement in the same round.
        return wait.handle_due(topic);
    }
    // Counts over everything sent since the fixture was made, so the tests compare running totals.
    // A message that does not read fails the test but does not stop the count.
    std::size_t announcements() const {
        std::size_t n = 0;
        for (const auto& m : topic.sent) {
            auto read = control::read_gossip_message(m);
            EXPECT_TRUE(read.has_value());
            if (read && std::holds_alternative<control::Announce>(read->message.payload)) ++n;
        }
        return n;
    }

    // Declaration order matters here: the topic is built from the hub and `me`, and the wait from
    // `me`, `contact` and the clock, so those must be initialised before their users.
    crypto::SecretKey me = key(7);
    crypto::SecretKey contact = key(8);
    std::shared_ptr<testing::ManualClock> clock = std::make_shared<testing::ManualClock>();
    testing::FakeHub hub;
    testing::FakeTopic topic;
    JoinWait wait;
};

TEST_F(JoinWaitTest, AnnouncesOnceANeighbourIsThereAndEveryFiveSecondsAfter) {
    wait.start(topic);
    EXPECT_FALSE(step());
    EXPECT_EQ(announcements(), 0u) << "no neighbour yet";
    // Time has not moved since the start, so the first announcement is caused by the neighbour and
    // not by the interval.
    topic.inbox.push_back(topic::NeighborUp{contact.public_key()});
    EXPECT_FALSE(step());
    ASSERT_EQ(announcements(), 1u);
    auto read = control::read_gossip_message(topic.sent[0]);
    ASSERT_TRUE(read);
    EXPECT_EQ(read->message.network, kNetwork);
    EXPECT_EQ(read->message.sender, me.public_key());
    const auto& a = std::get<control::Announce>(read->message.payload);
    // No chain is held yet, so there are no blocks for the locator to name.
    EXPECT_TRUE(a.locator.empty());
    EXPECT_EQ(a.software, "quorvanetd test");

    // The interval counts from the first announcement and includes its end: at 4999 ms nothing new
    // is sent, at 5000 ms the second one goes out.
    clock->advance(Millis(4999));
    EXPECT_FALSE(step());
    EXPECT_EQ(announcements(), 1u);
    clock->advance(Millis(1));
    EXPECT_FALSE(step());
    EXPECT_EQ(announcements(), 2u);
}

TEST_F(JoinWaitTest, AChainOfTheTicketsNetworkThatListsThisNodeEndsTheWait) {
    wait.start(topic);
    blocks({genesis({contact, me})});
    auto out = step();
    // The message tells the two failures apart: the wait ended with an error, or it did not end at
    // all.
    ASSERT_TRUE(out && *out) << (out && !*out ? out->error().joined() : "no outcome");
    EXPECT_EQ((*out)->network(), kNetwork);
    EXPECT_EQ((*out)->height(), 0u);
}

// A neighbour labels another owner's chain with the ticket's network: its genesis is of that
// other network, so it is no chain of the ticket's and the wait goes on to the true one.
TEST_F(JoinWaitTest, AHostileNeighboursChainOfAnotherNetworkIsRefused) {
    wait.start(topic);
    const auto theirs = other_network({contact, me});
    ASSERT_NE(theirs[0].block.network, kNetwork);
    // The false label gets the message past the check of its network, and the chain does list this
    // node, so only the genesis block's own network can be the reason for the refusal.
    blocks(theirs, kNetwork);
    EXPECT_FALSE(step());
    EXPECT_FALSE(wait.chain());
    // Labelled as what it is, it is not even read.
    blocks(theirs, theirs[0].block.network);
    EXPECT_FALSE(step());
    EXPECT_FALSE(wait.chain());

    // A refused chain must leave nothing behind that keeps the true one from being taken.
    blocks({genesis({contact, me})});
    auto out = step();
    ASSERT_TRUE(out && *out);
    EXPECT_EQ((*out)->network(), kNetwork);
    EXPECT_EQ((*out)->blocks()[0].block.signer, kNetwork);
}

TEST_F(JoinWaitTest, APartOfTheChainOrAChainWithoutThisNodeWaitsAndAsksAgainAtOnce) {
    wait.start(topic);
    topic.inbox.push_back(topic::NeighborUp{contact.public_key()});
    EXPECT_FALSE(step());
    ASSERT_EQ(announcements(), 1u);
    // Only 1 s of the 5 s interval has passed, so the second announcement below cannot come from
    // the timer. It has to come from the newly taken chain.
    clock->advance(Millis(1000));

    // Only the contact is listed: the chain is kept, and the next announcement names it at once.
    std::vector<control::SignedBlock> chain{genesis({contact})};
    blocks(chain);
    EXPECT_FALSE(step());
    ASSERT_TRUE(wait.chain());
    ASSERT_EQ(announcements(), 2u);
    auto read = control::read_gossip_message(topic.sent.back());
    ASSERT_TRUE(read);
    // The locator tells the contact which blocks are already held, so it has to be that of the
    // chain just kept.
    EXPECT_EQ(std::get<control::Announce>(read->message.payload).locator, wait.chain()->locator());

    // The owner adds this node; a batch that stops short of the sender's head does not end it.
    chain.push_back(control::chain_next_block(testing::chain_of(chain), owner(), 1'700'000'000'100,
                                              {testing::add_node(me, "n1")}));
    // Adds heights 2 and 3 on top of block 1, which lists this node.
    testing::grow(chain, 2, contact.public_key(), 3);
    // Block 1 already lists this node, but the batch ends at height 1 while the sender's head is
    // 3. The blocks are kept and the wait goes on, since the later ones could still change the
    // membership.
    blocks({chain[0], chain[1]}, kNetwork, chain.back().block.height);
    EXPECT_FALSE(step());
    EXPECT_EQ(wait.chain()->height(), 1u);
    // The full chain repeats blocks 0 and 1, which are held by now. The repetition does no harm,
    // and reaching height 3 ends the wait.
    blocks(chain);
    auto out = step();
    ASSERT_TRUE(out && *out);
    EXPECT_EQ((*out)->height(), 3u);
}

TEST_F(JoinWaitTest, UnreadableAndEmptyMessagesAreIgnoredAndTheLimitEndsItAfterThirtySeconds) {
    wait.start(topic);
    topic.inbox.push_back(topic::NeighborUp{contact.public_key()});
    topic.inbox.push_back(topic::Received{Bytes{1, 2, 3}, contact.public_key()});
    // Built by hand because the blocks() helper takes its head from the last block, and here there
    // is none.
    topic.inbox.push_back(
        topic::Received{signed_message(contact, kNetwork, 5, control::Blocks{control::HeadRef{}, {}}),
                        contact.public_key()});
    // A lag or a stream error does not end the wait, unlike topic::End.
    topic.inbox.push_back(topic::Lagged{});
    topic.inbox.push_back(topic::Error{"a stream failed"});
    EXPECT_FALSE(step());
    // The limit includes its end as well: one millisecond before it the wait still goes on, and
    // exactly at it the error comes.
    clock->advance(kJoinLimit - Millis(1));
    EXPECT_FALSE(step());
    clock->advance(Millis(1));
    auto out = step();
    ASSERT_TRUE(out && !*out);
    // The contact was a neighbour and sent messages, so the error blames the missing listing and
    // not the connection.
    EXPECT_EQ(out->error().joined(),
              fmt::format("no chain listing this node ({}) from member {} in time; the "
                          "owner must add this node first",
                          control::network_id_to_text(me.public_key()),
                          control::network_id_to_text(contact.public_key()).substr(0, 10)));
}

// A member never reached is not told to add this node: the error names the member and the last
// dial's failure, and the wait writes each new failure once while it waits.
TEST_F(JoinWaitTest, AMemberNeverReachedIsNamedWithWhyAtTheLimit) {
    // `failure` is what the wait's callback reports about the last dial, empty when it has nothing
    // to report; `shown` is the reason expected in the final error.
    struct Case {
        std::optional<std::string> failure;
        std::string shown;
    };
    const std::string member = control::network_id_to_text(contact.public_key()).substr(0, 10);
    const std::vector<Case> cases{
        {std::nullopt, "it did not answer"},
        {"no address known for node " + member, "no address known for node " + member},
        {"timed out", "timed out"},
        {"dial failed: closed by the peer: not a member (code 1)\x1b[2J",
         "dial failed: closed by the peer: not a member (code 1)\\u{1b}[2J"},
    };
    for (const auto& c : cases) {
        std::vector<p2p::NodeId> asked;
        // Each case needs a wait of its own, because the callback is fixed at construction. The
        // shared clock keeps running from case to case, so each wait must measure the limit from
        // its own beginning and not from the clock's zero.
        JoinWait unreached(control::JoinTicket{kNetwork, contact.public_key()}, me, clock, "quorvanetd test",
                           7, [&](const p2p::NodeId& id) {
                               asked.push_back(id);
                               return c.failure;
                           });
        unreached.start(topic);
        // No event is ever handed to this wait, so it never sees the contact as a neighbour.
        EXPECT_FALSE(unreached.handle_due(topic));
        clock->advance(kJoinLimit);
        auto out = unreached.handle_due(topic);
        ASSERT_TRUE(out && !*out);
        EXPECT_EQ(
            out->error().joined(),
            fmt::format("could not reach member {} in time to ask it for the chain: {}; this node finds the "
                        "member through a relay and lookup service that both use ([endpoint] relays and "
                        "lookup), through `mdns = true` on one local network, or through a [[hint]] with "
                        "the member's address",
                        member, c.shown));
        // Without this check the loop below would pass on an empty list, even if the callback had
        // never been asked.
        ASSERT_FALSE(asked.empty());
        for (const auto& id : asked) EXPECT_EQ(id, contact.public_key());
    }
}

TEST_F(JoinWaitTest, TheEndOfTheTopicEndsIt) {
    wait.start(topic);
    // The clock has not moved, so it is the event that ends the wait and not the limit.
    topic.inbox.push_back(topic::End{});
    auto out = step();
    ASSERT_TRUE(out && !*out);
    EXPECT_EQ(out->error().joined(), "the gossip topic closed");
}

// The join admits its contact alone and hands the endpoint its address alone.
TEST(JoinAdmission, TheContactAloneIsAdmittedAndTheAddressBookHoldsOnlyWhatWasGiven) {
    auto book = std::make_shared<p2p::AddressBook>();
    Admission admission(std::make_shared<SharedAdmissionTable>(), book);
    const auto a = key(1).public_key(), b = key(2).public_key(), c = key(3).public_key();
    { admission.table()->table.roles = {{a, Role::Member}, {b, Role::Member}}; }
    connections_close_unlisted(admission, c, Role::Member);
    // Admission follows the role table: `a` has a role in it and `c` has none.
    EXPECT_TRUE(admission.admit(a, ByteView(), nullptr).has_value());
    EXPECT_FALSE(admission.admit(c, ByteView(), nullptr).has_value());

    const p2p::NodeAddr first{a, {p2p::SocketAddr(asio::ip::make_address("192.0.2.1"), 7000)}, std::nullopt};
    const p2p::NodeAddr second{b, {p2p::SocketAddr(asio::ip::make_address("192.0.2.2"), 7000)}, std::nullopt};
    endpoint_lookup_add_members(admission, {first, second});
    EXPECT_TRUE(book->get(a));
    EXPECT_TRUE(book->get(b));
    // Each call replaces what the previous one gave: after {first, second}, a call with {second}
    // drops `a` and keeps `b`, and an empty list drops `b` too.
    endpoint_lookup_add_members(admission, {second});
    EXPECT_FALSE(book->get(a));
    EXPECT_TRUE(book->get(b));
    endpoint_lookup_add_members(admission, {});
    EXPECT_FALSE(book->get(b));
}

// The answers a join gives before it waits for anything, in process.
class JoinRequest : public testing::CoreDaemon {
protected:
    Result<ipc::JoinInfo> join(const std::string& ticket) { return run(join_request(*d_, ticket)); }
    std::string ticket_of(const control::NetworkId& network) const {
        return control::join_ticket_to_text(control::JoinTicket{network, contact.public_key()});
    }

    crypto::SecretKey contact = key(8);
};

TEST_F(JoinRequest, ACustomerIsToldBeforeTheTicketIsReadAndABadTicketChangesNothing) {
    config::Config c;
    c.interface.enabled = false;
    c.access = config::Access{};
    c.access->network = key(3).public_key();
    d_->config.set(std::make_shared<const config::Config>(std::move(c)));
    // This text would also fail as a ticket. Getting the customer error instead shows that the
    // configuration is checked first.
    auto customer = join("not a ticket");
    ASSERT_FALSE(customer);
    EXPECT_EQ(
        customer.error().joined(),
        fmt::format("this node attaches to network {} as a customer ([access] in its configuration): a node "
                    "attaches or is a member",
                    control::network_id_to_text(key(3).public_key())));

    config::Config plain;
    plain.interface.enabled = false;
    d_->config.set(std::make_shared<const config::Config>(std::move(plain)));
    { d_->admission->table()->table.roles.emplace(key(9).public_key(), Role::Member); }
    // It begins like a ticket but does not read as one. The role entered just above must survive
    // the failed join, hence the size of 1 below.
    auto bad = join("qvjoin0000");
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().joined(), "not a quorvanet join ticket");
    EXPECT_EQ(d_->admission->table()->table.roles.size(), 1u) << "the admission is as it was";
}

TEST_F(JoinRequest, InTheTicketsNetworkItAnswersAndInAnotherItRefuses) {
    const auto blocks = std::vector<control::SignedBlock>{genesis({me, contact})};
    auto entered = [&] {
        auto f = asio::co_spawn(io_, enter_with_stored_chain(*d_, testing::chain_of(blocks), std::nullopt),
                                asio::use_future);
        // A context that has run out of work stays stopped, and run() would return at once without
        // restart(). The future is read only after run(), since this same thread has to drive the
        // coroutine.
        io_.restart();
        io_.run();
        return f.get();
    }();
    ASSERT_TRUE(entered) << entered.error().joined();
    const auto held = d_->network.get().value;

    // Answered from the chain already held: the fixture has no gossip service, so a join that had
    // to wait for a chain would fail here.
    auto same = join(ticket_of(kNetwork));
    ASSERT_TRUE(same) << same.error().joined();
    EXPECT_EQ(same->network, control::network_id_to_text(kNetwork));
    EXPECT_EQ(same->name, "n0");
    EXPECT_EQ(same->members, 2u);

    auto other = join(ticket_of(key(2).public_key()));
    ASSERT_FALSE(other);
    EXPECT_EQ(other.error().joined(),
              fmt::format("already in network {}", control::network_id_to_text(kNetwork)));
    // Comparing the pointers shows that the refusal left the very same network object in place,
    // not an equal one built anew.
    EXPECT_EQ(d_->network.get().value, held);
}

TEST_F(JoinRequest, WithoutAGossipServiceItFailsAndAdmitsNobodyAfterwards) {
    auto failed = join(ticket_of(kNetwork));
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().joined(),
              "joining the network's gossip topic: the gossip service has shut down");
    EXPECT_FALSE(d_->network.get().value);
    // The contact's role must not outlive the failed join, or the node would go on admitting it
    // outside any network.
    EXPECT_TRUE(d_->admission->table()->table.roles.empty());
}

}  // namespace
}  // namespace qv::daemon::core
