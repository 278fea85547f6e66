// Entering a network in process: the slot, the stored chain file and the reports that read them.

#include <filesystem>
#include <fstream>
#include <sstream>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/strand.hpp>
#include <asio/use_future.hpp>
#include <gtest/gtest.h>

#include "control/chain_text.hpp"
#include "daemon/config/load.hpp"
#include "daemon/core/handler.hpp"
#include "daemon/core/network.hpp"
#include "daemon/core/status.hpp"
#include "daemon/kernel/restart_mark.hpp"
#include "daemon/membership/support.hpp"
#include "daemon/run/start_hooks.hpp"
#include "daemon/support/core_daemon.hpp"

namespace qv::daemon::core {
namespace {

namespace fs = std::filesystem;
using testing::chain_of;
using testing::genesis;
using testing::key;

// A missing file reads as an empty string, so tests that expect no file ask fs::exists instead.
std::string slurp(const fs::path& p) {
    std::ifstream f(p, std::ios::binary);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

class CoreNetwork : public testing::CoreDaemon {
protected:
    // This node (key 7) and one other, signed by the chain owner of the membership tests.
    std::vector<control::SignedBlock> ours() { return {genesis({key(7), key(8)})}; }
    // Another owner's network that lists this node as well, and a block on top of it.
    std::vector<control::SignedBlock> theirs() {
        // This node is listed here on purpose: when this chain is refused, a missing listing
        // cannot be the reason.
        std::vector<control::Transaction> txs{testing::add_node(key(7), "elsewhere")};
        std::vector<control::SignedBlock> b{
            control::block_new(key(2), 0, control::BlockId{}, 1'700'000'000'000, std::move(txs))};
        // Block 1 names block 0 by its id and is stamped one millisecond later. Taken alone it is
        // a chain without a genesis block, which a later test uses.
        b.push_back(control::block_new(key(2), 1, b[0].id(), 1'700'000'000'001,
                                       {control::SetTags{key(7).public_key(), {"t"}}}));
        return b;
    }
};

TEST_F(CoreNetwork, TheStoredChainIsEnteredAndItsChainMembersAndStatusAnswered) {
    const auto blocks = ours();
    std::ofstream(d_->state_dir.chain()) << control::chain_to_text(blocks);
    // The last argument carries blocks from a chain file to adopt on entry; nullopt means there
    // are none and only the stored chain counts.
    ASSERT_TRUE(run(enter_with_stored_chain(*d_, chain_of(blocks), std::nullopt)));
    const auto net = d_->network.get().value;
    ASSERT_TRUE(net && net->membership);
    EXPECT_EQ(net->network, blocks[0].block.network);
    EXPECT_FALSE(net->member);  // no TUN gate: [interface] enabled = false

    Handler h(d_);
    // The second argument says whether the caller is privileged. Reports are answered without it.
    auto chain = run(h.handle(ipc::req::Chain{}, false));
    ASSERT_TRUE(chain) << chain.error();
    EXPECT_EQ(std::get<ipc::ChainReply>(*chain).chain, control::chain_to_text(blocks));

    auto members = run(h.handle(ipc::req::Members{}, false));
    ASSERT_TRUE(members) << members.error();
    const auto& m = std::get<ipc::MembersInfo>(*members);
    ASSERT_EQ(m.members.size(), 2u);
    // Members come in the order of the genesis block, where key(7) stands first as "n0".
    EXPECT_EQ(m.members[0].name, "n0");
    EXPECT_TRUE(m.members[0].this_node);
    EXPECT_FALSE(m.members[1].this_node);

    StatusInputs inputs;
    inputs.now = std::chrono::steady_clock::now();
    const auto info = on_owner([&] { return status_reply_build(*d_, inputs); });
    ASSERT_TRUE(info.network && info.membership);
    EXPECT_TRUE(info.membership->listed);
    EXPECT_EQ(info.membership->name, "n0");
    EXPECT_EQ(info.membership->members, 2u);
}

TEST_F(CoreNetwork, ASecondEntryIsRefusedBeforeItChangesTheNetworkInPlace) {
    const auto blocks = ours();
    const std::string stored = control::chain_to_text(blocks);
    std::ofstream(d_->state_dir.chain()) << stored;
    ASSERT_TRUE(run(enter_with_stored_chain(*d_, chain_of(blocks), std::nullopt)));
    // Keeps the version as well as the pointer: the version also shows a slot that was changed and
    // then put back.
    const auto held = d_->network.get();

    // Another network whose chain-file blocks would be adopted, and stored where ours is.
    const auto other = theirs();
    // The call offers the other network's block 0 as the chain and both of its blocks as a chain
    // file. Had the file been adopted before the check, the stored text compared below would be
    // the other network's.
    auto second = run(enter_with_stored_chain(*d_, chain_of({other[0]}), other));
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error().joined(), "already in a network");
    EXPECT_EQ(slurp(d_->state_dir.chain()), stored);
    EXPECT_EQ(d_->network.get().version, held.version);
    EXPECT_EQ(d_->network.get().value, held.value);
    // The refusal must not stop the membership that is still in use.
    EXPECT_FALSE(held.value->membership->stopped());

    // enter_network has to refuse by itself too, for callers that arrive with a membership already
    // built.
    auto membership = on_owner([&] { return membership_for(*d_, chain_of({other[0]})); });
    auto direct = run(enter_network(*d_, membership));
    ASSERT_FALSE(direct);
    EXPECT_EQ(direct.error().joined(), "already in a network");
    EXPECT_EQ(d_->network.get().value, held.value);
}

TEST_F(CoreNetwork, OutsideANetworkTheReportsSaySoAndAGateNeedsAnEndpoint) {
    Handler h(d_);
    for (const ipc::Request& r : {ipc::Request(ipc::req::Chain{}), ipc::Request(ipc::req::Members{}),
                                  ipc::Request(ipc::req::Links{}), ipc::Request(ipc::req::Peers{})}) {
        // The caller is privileged here, so the error can only come from the missing network.
        auto got = run(h.handle(r, true));
        ASSERT_FALSE(got) << ipc::request_tag(r);
        EXPECT_EQ(got.error(), kNotInANetwork) << ipc::request_tag(r);
    }
    // A node whose configuration asks for a TUN gate cannot enter without an endpoint, and keeps its
    // slot empty.
    config::Config c;
    // A default configuration leaves the interface enabled, which is what asks for the TUN gate.
    d_->config.set(std::make_shared<const config::Config>(std::move(c)));
    auto entered = run(enter_with_stored_chain(*d_, chain_of(ours()), std::nullopt));
    ASSERT_FALSE(entered);
    EXPECT_EQ(entered.error().joined(), "starting the TUN gate: the node has no peer-to-peer endpoint");
    EXPECT_FALSE(d_->network.get().value);
}

// A planned restart is marked for the next minute and answered with that lapse; it needs no
// network, and stops nothing.
TEST_F(CoreNetwork, RestartingSetsTheMarkForAMinute) {
    Handler h(d_);
    // Taken before the request, so the checks hold however slow the test runs. If the mark is set
    // at a time t, it lapses at t + 60 s, which is later than `before` + 59 s and earlier than a
    // later now + 61 s.
    const auto before = std::chrono::steady_clock::now();
    auto got = run(h.handle(ipc::req::Restarting{}, true));
    ASSERT_TRUE(got) << got.error();
    EXPECT_EQ(*got, ipc::Reply(ipc::RestartingInfo{.fails_closed = false, .lapse_ms = 60000}));
    EXPECT_TRUE(restart_mark().holds(before + std::chrono::seconds(59)));
    EXPECT_FALSE(restart_mark().holds(std::chrono::steady_clock::now() + std::chrono::seconds(61)));
}

// What fails closed is a default route through the overlay that a TUN gate carries: the
// configuration asks for one, and a customer's or a member's gate is up.
TEST_F(CoreNetwork, RestartingSaysWhetherSomethingFailsClosed) {
    enum class Gate { none, customer, member };
    struct Case {
        std::string what;
        std::string config;
        Gate gate;
        bool fails_closed;
    };
    const std::vector<Case> cases = {
        {"a member with a default route and its gate", "[[route]]\nprefix = \"0.0.0.0/0\"\nvia = [\"b\"]\n",
         Gate::member, true},
        {"an IPv6 default route", "[[route]]\nprefix = \"::/0\"\nvia = [\"b\"]\n", Gate::member, true},
        {"a customer with its gate", "", Gate::customer, true},
        {"a default route, and no gate is up", "[[route]]\nprefix = \"0.0.0.0/0\"\nvia = [\"b\"]\n",
         Gate::none, false},
        {"a gate, and no default route", "[[route]]\nprefix = \"10.0.0.0/8\"\nvia = [\"b\"]\n", Gate::member,
         false},
        {"a default route in a VRF",
         "[interface]\nvrf = 7\n[[route]]\nprefix = \"0.0.0.0/0\"\nvia = [\"b\"]\n", Gate::member, false},
    };
    Handler h(d_);
    for (const Case& c : cases) {
        auto parsed = config::config_parse_and_check(c.config);
        ASSERT_TRUE(parsed) << c.what << ": " << parsed.error().joined();
        // A customer's configuration names the network it attaches to, with routers this test needs not.
        if (c.gate == Gate::customer) {
            parsed->access.emplace();
            parsed->access->network = control::NetworkId{};
        }
        d_->config.set(std::make_shared<const config::Config>(std::move(*parsed)));
        // Set or cleared in every round, so a customer's gate from an earlier case cannot decide a
        // later one.
        d_->customer_gate = c.gate == Gate::customer ? std::make_shared<testing::IdleGate>() : nullptr;
        if (c.gate == Gate::member) {
            // This network has a gate but no membership and no chain; the answer must depend on
            // the gate alone.
            auto net = std::make_shared<CurrentNetwork>();
            net->member = std::make_shared<testing::IdleGate>();
            d_->network.set(std::move(net));
        }
        auto got = run(h.handle(ipc::req::Restarting{}, true));
        // Emptied before the assertions, so that a failing case does not leave the made-up network
        // in the slot for the fixture's teardown.
        d_->network.set(nullptr);
        ASSERT_TRUE(got) << c.what << ": " << got.error();
        EXPECT_EQ(*got, ipc::Reply(ipc::RestartingInfo{.fails_closed = c.fails_closed, .lapse_ms = 60000}))
            << c.what;
    }
}

TEST_F(CoreNetwork, PublishInANetworkAdoptsAndAnswersTheHeldHead) {
    auto blocks = ours();
    ASSERT_TRUE(run(enter_with_stored_chain(*d_, chain_of(blocks), std::nullopt)));
    Handler h(d_);
    // Inside a network, publishing needs no privilege, so every call here is made without it.
    auto publish = [&](std::string text) { return run(h.handle(ipc::req::Publish{std::move(text)}, false)); };

    // Publishing what is already held is no error: the answer is the held head, height 0, with its
    // id as two hex digits per byte.
    auto same = publish(control::chain_to_text(blocks));
    ASSERT_TRUE(same) << same.error();
    const auto& head = std::get<ipc::PublishInfo>(*same);
    EXPECT_EQ(head.height, 0u);
    EXPECT_EQ(head.hash, fmt::format("{:02x}", fmt::join(blocks[0].id(), "")));
    // Filled only when the publish made the node join, as the next test shows.
    EXPECT_FALSE(head.joined);

    // Two blocks on top of height 0 bring the head to 2. The stored file must follow it, or a
    // restart would begin from the shorter chain.
    testing::grow(blocks, 2, key(8).public_key(), 1);
    auto longer = publish(control::chain_to_text(blocks));
    ASSERT_TRUE(longer) << longer.error();
    EXPECT_EQ(std::get<ipc::PublishInfo>(*longer).height, 2u);
    EXPECT_EQ(slurp(d_->state_dir.chain()), control::chain_to_text(blocks));

    struct Case {
        std::string text;
        std::string starts;
    };
    const std::vector<Case> refused{
        {"not base32 at all!\n", "the chain: "},
        {control::chain_to_text(theirs()), "these blocks are of network "},
    };
    for (const auto& c : refused) {
        auto got = publish(c.text);
        ASSERT_FALSE(got) << c.text;
        // rfind with position 0 tests for a prefix; the rest of each message depends on the input.
        EXPECT_EQ(got.error().rfind(c.starts, 0), 0u) << got.error();
    }
}

TEST_F(CoreNetwork, PublishOutsideANetworkJoinsForThePrivilegedOnlyAndLeaveUndoesIt) {
    Handler h(d_);
    const auto blocks = ours();
    const std::string text = control::chain_to_text(blocks);
    // The text is a valid chain that lists this node, so only the missing privilege can refuse it.
    // Nothing may be written to disk by then.
    auto refused = run(h.handle(ipc::req::Publish{text}, false));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "joining a network requires root or the daemon's user");
    EXPECT_FALSE(fs::exists(d_->state_dir.chain()));

    // With privilege, the listing is what counts: this genesis block holds only key(8). Again no
    // file may remain, or the next start would find a chain this node is not in.
    auto unlisted = run(h.handle(ipc::req::Publish{control::chain_to_text({genesis({key(8)})})}, true));
    ASSERT_FALSE(unlisted);
    EXPECT_NE(unlisted.error().find("does not list this node"), std::string::npos) << unlisted.error();
    EXPECT_FALSE(fs::exists(d_->state_dir.chain()));

    auto joined = run(h.handle(ipc::req::Publish{text}, true));
    ASSERT_TRUE(joined) << joined.error();
    const auto& info = std::get<ipc::PublishInfo>(*joined);
    ASSERT_TRUE(info.joined);
    EXPECT_EQ(info.joined->name, "n0");
    EXPECT_EQ(slurp(d_->state_dir.chain()), text);
    auto chain = run(h.handle(ipc::req::Chain{}, false));
    ASSERT_TRUE(chain);
    EXPECT_EQ(std::get<ipc::ChainReply>(*chain).chain, text);

    // Taken before leaving, because the slot is empty afterwards. The shared pointer keeps the
    // membership alive, so the test can see that it was stopped and not merely dropped.
    const auto membership = d_->network.get().value->membership;
    auto left = run(h.handle(ipc::req::Leave{}, true));
    ASSERT_TRUE(left) << left.error();
    EXPECT_EQ(std::get<ipc::LeaveInfo>(*left).network,
              fmt::format("{:02x}", fmt::join(blocks[0].block.network, "")));
    EXPECT_FALSE(d_->network.get().value);
    EXPECT_TRUE(membership->stopped());
    EXPECT_FALSE(fs::exists(d_->state_dir.chain()));

    // A second leave is an error, not a silent success.
    auto again = run(h.handle(ipc::req::Leave{}, true));
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error(), kNotInANetwork);
}

TEST_F(CoreNetwork, ALeaveWhoseChainFileStaysWakesTheWaitersAndAnswersTheError) {
    const auto blocks = ours();
    ASSERT_TRUE(run(enter_with_stored_chain(*d_, chain_of(blocks), std::nullopt)));
    // A folder where the file was: unlink cannot take it.
    fs::create_directories(d_->state_dir.chain() / "inside");
    // Read before the leave, so the waiter compares with the state inside the network and cannot
    // miss the change.
    const auto seen = d_->network.get().version;
    bool woken = false;
    // Only queued here; it starts once the leave below drives the context. It captures locals by
    // reference, which stay alive until the test's end.
    asio::co_spawn(
        io_,
        [&]() -> asio::awaitable<void> {
            auto now = co_await d_->network.changed(seen);
            woken = now.value == nullptr;
        },
        asio::detached);

    auto left = run(leave_network(*d_));
    ASSERT_FALSE(left);
    EXPECT_NE(left.error().joined().find("removing "), std::string::npos) << left.error().joined();
    // The failed removal is reported, but the node has left all the same: the slot is empty and
    // the waiter has seen it.
    EXPECT_TRUE(woken);
    EXPECT_FALSE(d_->network.get().value);
}

TEST_F(CoreNetwork, TheChainFileAloneJoinsWhenItListsThisNode) {
    const auto hooks = start_hooks_default();
    auto unlisted = run(hooks.join_with_chain_file(*d_, {genesis({key(8)})}));
    ASSERT_FALSE(unlisted);
    EXPECT_NE(unlisted.error().joined().find("does not list this node"), std::string::npos);
    EXPECT_FALSE(fs::exists(d_->state_dir.chain()));
    EXPECT_FALSE(d_->network.get().value);

    // Block 1 alone, without the block 0 it builds on.
    auto no_genesis = run(hooks.join_with_chain_file(*d_, {theirs()[1]}));
    ASSERT_FALSE(no_genesis);
    EXPECT_EQ(no_genesis.error().joined(), "the chain does not start with a genesis block");

    const auto blocks = ours();
    ASSERT_TRUE(run(hooks.join_with_chain_file(*d_, blocks)));
    EXPECT_EQ(slurp(d_->state_dir.chain()), control::chain_to_text(blocks));
    ASSERT_TRUE(d_->network.get().value);
    EXPECT_EQ(d_->network.get().value->network, blocks[0].block.network);
}

TEST_F(CoreNetwork, TheChangeLockLetsOneHolderInAtATime) {
    ChangeLock lock(io_.get_executor());
    std::vector<std::string> order;
    // Keeps the lock held after the coroutine that took it has finished; reset() is what releases
    // it.
    std::optional<ChangeLock::Held> first;
    asio::co_spawn(
        io_, [&]() -> asio::awaitable<void> { first.emplace(co_await lock.lock()); }, asio::detached);
    io_.run();
    ASSERT_TRUE(first);
    asio::co_spawn(
        io_,
        [&]() -> asio::awaitable<void> {
            auto held = co_await lock.lock();
            order.push_back("second");
        },
        asio::detached);
    io_.restart();
    // poll() runs only what is ready and then returns, whereas run() could block here on the
    // waiting coroutine.
    io_.poll();
    EXPECT_TRUE(order.empty());  // waits while the first holds it
    order.push_back("first done");
    first.reset();
    // The context may count as stopped after the poll, and run() would then return without
    // resuming the second holder.
    io_.restart();
    io_.run();
    // Had the lock let both in, "second" would stand ahead of "first done".
    EXPECT_EQ(order, (std::vector<std::string>{"first done", "second"}));
}

}  // namespace
}  // namespace qv::daemon::core
