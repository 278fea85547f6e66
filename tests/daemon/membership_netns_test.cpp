// Three membership stacks in three network namespaces (root), on real endpoints and our gossip
// service: blocks published on one reach and are stored by the others, a node
// from the genesis catches up with a 3000-block chain, and a fork is warned of once and left
// for the longer branch.

#include <sys/stat.h>

#include <chrono>
#include <iostream>

#include <asio/ip/address.hpp>
#include <gtest/gtest.h>

#include "base/log.hpp"
#include "control/gossip.hpp"
#include "daemon/membership/netns.hpp"
#include "daemon/membership/service_topic.hpp"
#include "daemon/membership/support.hpp"
#include "daemon/state/chain_file.hpp"
#include "p2p/support/harness.hpp"
#include "p2p/support/netns.hpp"

namespace qv::daemon {
namespace {

using namespace testing;
using control::SignedBlock;

// The parts of one node. The constructor of Stacks fills the key, the membership and the endpoint,
// which stays null when the bind fails; gossip, topic and loop stay null until connect() has
// reached this node.
struct Stack {
    crypto::SecretKey key;
    std::shared_ptr<p2p::Endpoint> ep;
    std::shared_ptr<gossip::Gossip> gossip;
    std::shared_ptr<ServiceTopic> topic;
    std::shared_ptr<Membership> membership;
    std::shared_ptr<GossipLoop> loop;
};

// The port of the first IPv4 socket, or 0 when there is none. connect() pairs it with an address
// of the triangle to make something the other nodes can dial.
std::uint16_t v4_port(const p2p::Endpoint& ep) {
    for (const auto& s : ep.bound_sockets())
        if (s.address().is_v4()) return s.port();
    return 0;
}

// Runs the three nodes on one io context, node i in namespace i. The order of use is construction,
// ok(), connect(), the test's own steps, then stop(). The triangle is held by reference and has to
// outlive this object, and keys and chains need at least three entries, as they are indexed
// unchecked.
class Stacks {
public:
    Stacks(asio::io_context& io, const NetnsTriangle& net, const std::filesystem::path& dir,
           const std::vector<crypto::SecretKey>& keys, const std::vector<std::vector<SignedBlock>>& chains)
        : io_(io), net_(net) {
        for (std::size_t i = 0; i < 3; ++i) {
            Stack s{keys[i], nullptr, nullptr, nullptr, nullptr, nullptr};
            // One admission per node, handed to both its membership and its endpoint, so those two
            // work on the same table and address book while the nodes share nothing with each
            // other.
            auto admission =
                std::make_shared<Admission>(std::make_shared<SharedAdmissionTable>(),
                                            std::make_shared<p2p::AddressBook>(), io.get_executor());
            MembershipSettings settings;
            settings.path = dir / std::to_string(i) / "chain";
            std::filesystem::create_directories(settings.path.parent_path());
            // At two seconds, several announcement rounds fit into even the shortest wait below,
            // which is 20 seconds.
            settings.announce_interval_secs = 2;
            s.membership = Membership::create(chain_of(chains[i]), keys[i], admission, std::move(settings));
            {
                // A Linux socket belongs to the namespace its thread was in when the socket was
                // created. Only the bind has to run inside this scope; afterwards one io context
                // can serve the sockets of all three namespaces.
                p2p::testing::NetnsPair::Inside inside(net.ns[i]);
                p2p::EndpointConfig cfg{keys[i], {}, 0, std::nullopt, {gossip::alpn()}, {}, admission};
                auto ep = p2p::Endpoint::bind(io.get_executor(), std::move(cfg));
                EXPECT_TRUE(ep.has_value()) << (ep ? "" : ep.error().joined());
                if (ep) s.ep = *ep;
            }
            stacks_.push_back(std::move(s));
        }
    }
    bool ok() const {
        return std::all_of(stacks_.begin(), stacks_.end(), [](const Stack& s) { return s.ep != nullptr; });
    }
    // Each endpoint learns the others' addresses on its own veth pairs; each node subscribes to the
    // network's topic with the other two as bootstrap peers, and its gossip loop starts.
    asio::awaitable<bool> connect() {
        // All six directed pairs are entered before any node subscribes, since the bootstrap lists
        // below carry ids without addresses. With i = 0 and j = 2, node 0 learns node 2's id with
        // addr(2, 0) and node 2's own port.
        for (std::size_t i = 0; i < 3; ++i)
            for (std::size_t j = 0; j < 3; ++j)
                if (i != j)
                    stacks_[i].ep->address_book().set(p2p::NodeAddr{
                        stacks_[j].ep->id(),
                        {p2p::SocketAddr(asio::ip::make_address(net_.addr(j, i)), v4_port(*stacks_[j].ep))},
                        std::nullopt});
        for (std::size_t i = 0; i < 3; ++i) {
            auto& s = stacks_[i];
            auto g = gossip::Gossip::create(s.ep, gossip::Settings{});
            if (!g) {
                // The ASSERT macros use a plain return, which a coroutine cannot contain, so the
                // failure is recorded here and false tells the caller to give up.
                ADD_FAILURE() << g.error().joined();
                co_return false;
            }
            s.gossip = *g;
            asio::co_spawn(
                io_,
                [ep = s.ep, weak = std::weak_ptr<gossip::Gossip>(s.gossip)]() -> asio::awaitable<void> {
                    // The loop holds the endpoint strongly but the gossip service weakly, so
                    // accepting does not by itself keep the service alive. It ends when an accept
                    // fails or when the service is gone by the time a connection arrives.
                    for (;;) {
                        auto in = co_await ep->accept();
                        if (!in) co_return;
                        auto g = weak.lock();
                        if (!g) co_return;
                        (void)co_await g->handle_connection(in->connection);
                    }
                },
                asio::detached);
            std::vector<p2p::NodeId> bootstrap;
            for (std::size_t j = 0; j < 3; ++j)
                if (j != i) bootstrap.push_back(stacks_[j].ep->id());
            // The topic comes from the membership's network, so the nodes meet only if their
            // chains give the same network; the tests give all three the same genesis.
            auto sub = s.gossip->subscribe(control::gossip_topic(s.membership->network()), bootstrap);
            if (!sub) {
                ADD_FAILURE() << sub.error().joined();
                co_return false;
            }
            s.topic = std::make_shared<ServiceTopic>(s.gossip, control::gossip_topic(s.membership->network()),
                                                     std::move(*sub), io_.get_executor(),
                                                     s.gossip->settings().max_message_size);
            s.membership->set_gossip(s.topic);
            s.loop = std::make_shared<GossipLoop>(s.membership, s.topic);
        }
        // The loops start only after all three nodes have subscribed, so an early return above
        // leaves none running. Each coroutine's closure holds its loop, which therefore does not
        // depend on the Stack staying alive.
        for (auto& s : stacks_)
            asio::co_spawn(
                io_, [loop = s.loop]() -> asio::awaitable<void> { co_await loop->run(); }, asio::detached);
        co_return true;
    }
    // Polls `done` until it holds; false after `limit`, which only guards against a hang.
    template <class Done>
    asio::awaitable<bool> wait_for(Done done, std::chrono::seconds limit) {
        // The limit is stretched by the harness's time scale, so the limits at the call sites are
        // base values.
        const auto end = std::chrono::steady_clock::now() + limit * p2p::testing::time_scale();
        // The condition is tested before the clock, so one that came true during the last pause
        // still counts even if the limit has passed meanwhile.
        while (!done()) {
            if (std::chrono::steady_clock::now() > end) co_return false;
            // The pause suspends this coroutine and lets the shared io context run the nodes; a
            // blocking sleep would stall the very work being waited for.
            co_await p2p::testing::sleep_for(std::chrono::milliseconds(20));
        }
        co_return true;
    }
    // Goes from the top layer down: membership, gossip, endpoint. Gossip may be null after a
    // failed connect(), but the endpoint is not checked, so this may be called only once ok() has
    // held.
    void stop() {
        for (auto& s : stacks_) {
            s.membership->stop();
            if (s.gossip) s.gossip->shutdown();
            s.ep->close();
        }
    }
    Stack& operator[](std::size_t i) { return stacks_[i]; }

private:
    asio::io_context& io_;
    const NetnsTriangle& net_;
    std::vector<Stack> stacks_;
};

// A macro rather than a function because GTEST_SKIP and ASSERT_TRUE return from the enclosing
// function, which has to be the test body. It also declares the triangle there, ahead of the
// Stacks that refer to it.
#define QV_NETNS_TRIANGLE(net)                                                                            \
    if (::geteuid() != 0) GTEST_SKIP() << "needs root: the test makes network namespaces and veth pairs"; \
    NetnsTriangle net;                                                                                    \
    ASSERT_TRUE(net.ok) << "cannot make the network namespaces: " << net.error

double seconds_since(std::chrono::steady_clock::time_point t0) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// True when the file holds exactly the text of these blocks and its mode is exactly 0600; the mask
// 07777 also rules out setuid, setgid and sticky bits. A failed read gives false, so the check can
// be polled before the file is there.
bool stored_private(const Membership& m, const std::vector<SignedBlock>& blocks) {
    auto text = chain_file_read(m.path());
    struct stat st {};
    return text && *text == control::chain_to_text(blocks) && ::stat(m.path().c_str(), &st) == 0 &&
           (st.st_mode & 07777) == 0600;
}

TEST(MembershipNetns, ABlockPublishedOnOneIsStoredByTheOthers) {
    QV_NETNS_TRIANGLE(net);
    TempDir dir;
    const std::vector<crypto::SecretKey> keys{key(10), key(11), key(12)};
    std::vector<SignedBlock> blocks{genesis(keys)};
    p2p::testing::run_async([&](asio::io_context& io) -> asio::awaitable<void> {
        Stacks stacks(io, net, dir.path(), keys, {blocks, blocks, blocks});
        CO_REQUIRE(stacks.ok());
        CO_REQUIRE(co_await stacks.connect());
        // The stacks have copied their chains already, so this extends only the test's
        // expectation, which the lambda below sees by reference.
        blocks.push_back(tag_block(blocks.back(), keys[1].public_key(), 1));
        const auto t0 = std::chrono::steady_clock::now();
        // Only node 0 is given the block; the other two can get it only over the network.
        auto r = stacks[0].membership->apply_outside_blocks({blocks.back()});
        CO_REQUIRE_OK(r);
        const bool stored = co_await stacks.wait_for(
            [&] {
                return stored_private(*stacks[1].membership, blocks) &&
                       stored_private(*stacks[2].membership, blocks);
            },
            std::chrono::seconds(20));
        std::cout << "a published block was stored by both other members after " << seconds_since(t0)
                  << " s\n";
        EXPECT_TRUE(stored);
        EXPECT_TRUE(stored_private(*stacks[0].membership, blocks));
        stacks.stop();
    });
}

TEST(MembershipNetns, ANodeFromTheGenesisCatchesUpWithA3000BlockChain) {
    QV_NETNS_TRIANGLE(net);
    TempDir dir;
    const std::vector<crypto::SecretKey> keys{key(10), key(11), key(12)};
    std::vector<SignedBlock> full{genesis(keys)};
    // Genesis plus 2999 blocks makes 3000, the last at height 2999.
    grow(full, 2999, keys[0].public_key(), 1);
    p2p::testing::run_async(
        [&](asio::io_context& io) -> asio::awaitable<void> {
            Stacks stacks(io, net, dir.path(), keys, {full, full, {full.front()}});
            CO_REQUIRE(stacks.ok());
            CO_REQUIRE(co_await stacks.connect());
            const auto t0 = std::chrono::steady_clock::now();
            // The height is cheap to poll every 20 ms; the whole stored text is compared just
            // once, afterwards.
            const bool caught_up = co_await stacks.wait_for(
                [&] { return stacks[2].membership->chain_blocks().height() == full.back().block.height; },
                std::chrono::seconds(120));
            std::cout << "catch-up of a 3000-block chain from the genesis over the network: "
                      << seconds_since(t0) << " s\n";
            EXPECT_TRUE(caught_up);
            EXPECT_TRUE(stored_private(*stacks[2].membership, full));
            stacks.stop();
        },
        std::chrono::seconds(150));
}

TEST(MembershipNetns, AForkIsWarnedOfOnceAndTheLongerBranchIsFollowed) {
    QV_NETNS_TRIANGLE(net);
    TempDir dir;
    const std::vector<crypto::SecretKey> keys{key(10), key(11), key(12)};
    std::vector<SignedBlock> base{genesis(keys)};
    // The common part covers heights 0 to 3, so the two blocks added to left and right below are
    // rivals at height 4.
    grow(base, 3, keys[2].public_key(), 1);
    std::vector<SignedBlock> left = base, right = base;
    left.push_back(tag_block(base.back(), keys[0].public_key(), 2));
    right.push_back(tag_block(base.back(), keys[1].public_key(), 3));
    // Sets the log to the membership's warnings, because the test counts messages in the captured
    // text.
    log::init(*log::Filter::parse("quorvanetd::membership=warn"), false);
    ::testing::internal::CaptureStderr();
    p2p::testing::run_async([&](asio::io_context& io) -> asio::awaitable<void> {
        // Node 2 starts with neither rival block, so it has to learn of both from the others.
        Stacks stacks(io, net, dir.path(), keys, {left, right, base});
        CO_REQUIRE(stacks.ok());
        CO_REQUIRE(co_await stacks.connect());
        // The two branches of the same length meet through announcements and replies: every
        // node comes to know of both.
        auto forked = [&] {
            for (int i = 0; i < 3; ++i)
                if (stacks[i].membership->with_state([](const MembershipState& s) {
                        // The value is the height at which the branches part, 4 here; an empty
                        // optional means that the node has not yet reported the fork.
                        return s.fork_reported;
                    }) != std::optional<std::uint64_t>(4))
                    return false;
            return true;
        };
        CO_REQUIRE(co_await stacks.wait_for(forked, std::chrono::seconds(30)));
        // The owner signs on top of the right branch, on its node: everybody follows it.
        right.push_back(tag_block(right.back(), keys[1].public_key(), 4));
        // Right now reaches height 5 against 4 for left, which settles the tie. It goes to node 1,
        // which has held the right branch from the start.
        auto r = stacks[1].membership->apply_outside_blocks({right.back()});
        CO_REQUIRE_OK(r);
        const bool followed = co_await stacks.wait_for(
            [&] {
                // Whole block lists are compared, not heights: node 0 has to replace its own block
                // at height 4 as well as gain the one at height 5.
                return stacks[0].membership->chain_blocks().blocks() == right &&
                       stacks[2].membership->chain_blocks().blocks() == right;
            },
            std::chrono::seconds(30));
        EXPECT_TRUE(followed);
        EXPECT_TRUE(stored_private(*stacks[0].membership, right));
        stacks.stop();
    });
    // Read after the run is over, so the text covers the fork, the switch to the longer branch and
    // the stop.
    const std::string text = ::testing::internal::GetCapturedStderr();
    log::init(*log::Filter::parse(""), false);
    // Each node warns once of the branch it does not hold, whichever way it showed.
    std::size_t warnings = 0;
    // The hits for both wordings are added up, and each search resumes one character past the last
    // hit, so repeats count too. One warning from each of three nodes gives 3; a node warning
    // twice would make it 4.
    for (const char* w :
         {"a member holds another branch of the chain", "a branch of the chain no longer than ours"})
        for (auto at = text.find(w); at != std::string::npos; at = text.find(w, at + 1)) ++warnings;
    EXPECT_EQ(warnings, 3u) << text;
    EXPECT_NE(text.find("followed a longer branch of the chain"), std::string::npos) << text;
}

}  // namespace
}  // namespace qv::daemon
