#pragma once
// What the membership tests share: a clock moved by hand, chains signed by a fixed owner, and a
// gossip topic between memberships in one process that delivers when the test pumps it.

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/support/manual_clock.hpp"
#include "control/gossip.hpp"
#include "control/network_chain.hpp"
#include "daemon/membership/gossip_loop.hpp"
#include "daemon/membership/membership.hpp"

namespace qv::daemon::testing {

using base::testing::ManualClock;

inline crypto::SecretKey key(std::uint8_t seed) {
    crypto::Seed s{};
    s.fill(seed);
    return crypto::SecretKey::from_seed(s);
}
inline const crypto::SecretKey& owner() {
    static const crypto::SecretKey k = key(1);
    return k;
}

inline control::AddNode add_node(const crypto::SecretKey& k, std::string name) {
    control::AddNode a;
    a.node.id = k.public_key();
    a.node.name = std::move(name);
    return a;
}

// The genesis: one node for each key, named n<index>.
inline control::SignedBlock genesis(const std::vector<crypto::SecretKey>& members) {
    std::vector<control::Transaction> txs;
    for (std::size_t i = 0; i < members.size(); ++i)
        txs.push_back(add_node(members[i], "n" + std::to_string(i)));
    return control::block_new(owner(), 0, control::BlockId{}, 1'700'000'000'000, std::move(txs));
}

// A block on top of `prev` that sets the tags of `who`; `weight` transactions of 16 long tags
// each make it larger, `salt` makes blocks of two branches differ.
inline control::SignedBlock tag_block(const control::SignedBlock& prev, const p2p::NodeId& who,
                                      std::uint64_t salt, std::size_t weight = 1) {
    std::vector<control::Transaction> txs;
    for (std::size_t w = 0; w < weight; ++w) {
        control::SetTags t{who, {}};
        const std::size_t count = weight > 1 ? 16 : 1;
        for (std::size_t i = 0; i < count; ++i) {
            std::string tag = "t" + std::to_string(salt) + "-" + std::to_string(w) + "-" + std::to_string(i);
            if (weight > 1) tag.resize(60, 'x');
            t.tags.push_back(tag);
        }
        txs.push_back(t);
    }
    return control::block_new(owner(), prev.block.height + 1, prev.id(), 1'700'000'000'000 + salt,
                              std::move(txs));
}

// `count` blocks on top of `blocks`.
inline void grow(std::vector<control::SignedBlock>& blocks, std::size_t count, const p2p::NodeId& who,
                 std::uint64_t salt, std::size_t weight = 1) {
    for (std::size_t i = 0; i < count; ++i)
        blocks.push_back(tag_block(blocks.back(), who, salt * 100000 + i, weight));
}

inline control::Chain chain_of(std::vector<control::SignedBlock> blocks) {
    auto c = control::Chain::from_blocks(std::move(blocks));
    EXPECT_TRUE(c.has_value());
    return std::move(*c);
}

class FakeHub;

// One node's subscription. Broadcasts go to the hub; events wait in `inbox` for the test.
class FakeTopic final : public GossipTopic {
public:
    FakeTopic(FakeHub& hub, p2p::NodeId me) : hub_(hub), me_(me) {}
    Status broadcast(Bytes content) override;
    void join_peers(std::vector<p2p::NodeId> ids) override { joins.push_back(std::move(ids)); }
    asio::awaitable<TopicEvent> next_event() override {
        if (inbox.empty()) co_return topic::End{};
        TopicEvent e = std::move(inbox.front());
        inbox.pop_front();
        co_return e;
    }
    std::vector<p2p::NodeId> neighbors() const override { return neighbours; }

    std::deque<TopicEvent> inbox;
    std::vector<Bytes> sent;
    std::vector<std::vector<p2p::NodeId>> joins;
    std::vector<p2p::NodeId> neighbours;
    bool refuse = false;

private:
    FakeHub& hub_;
    p2p::NodeId me_;
};

// Flooding among every node that joined, each message to all but its sender.
class FakeHub {
public:
    void add(const p2p::NodeId& id, FakeTopic* t) { topics_.push_back({id, t}); }
    void deliver(const p2p::NodeId& from, const Bytes& content) {
        for (auto& [id, t] : topics_)
            if (id != from) t->inbox.push_back(topic::Received{content, from});
    }
    std::size_t messages = 0;
    std::size_t bytes = 0;

private:
    std::vector<std::pair<p2p::NodeId, FakeTopic*>> topics_;
};

inline Status FakeTopic::broadcast(Bytes content) {
    if (refuse) return fail("the gossip service is gone");
    sent.push_back(content);
    ++hub_.messages;
    hub_.bytes += content.size();
    hub_.deliver(me_, content);
    return {};
}

inline std::shared_ptr<Admission> fresh_admission() {
    return std::make_shared<Admission>(std::make_shared<SharedAdmissionTable>(),
                                       std::make_shared<p2p::AddressBook>());
}

// Memberships joined by a FakeHub, all on one ManualClock.
struct Member {
    crypto::SecretKey key;
    std::shared_ptr<FakeTopic> topic;
    std::shared_ptr<Membership> membership;
    std::unique_ptr<GossipLoop> loop;
};

class Net {
public:
    explicit Net(std::filesystem::path dir) : dir_(std::move(dir)) {}

    Member& add(const crypto::SecretKey& k, control::Chain chain, std::uint64_t interval = 300,
                std::shared_ptr<Links> links = nullptr) {
        auto n = std::make_unique<Member>(Member{k, nullptr, nullptr, nullptr});
        n->topic = std::make_shared<FakeTopic>(hub_, k.public_key());
        hub_.add(k.public_key(), n->topic.get());
        MembershipSettings s;
        s.path = dir_ / ("chain-" + std::to_string(nodes_.size())) / "chain";
        std::filesystem::create_directories(s.path.parent_path());
        s.announce_interval_secs = interval;
        s.clock = clock;
        n->membership = Membership::create(std::move(chain), k, fresh_admission(), std::move(s));
        n->membership->set_gossip(n->topic);
        if (links) n->membership->set_links(links);
        n->loop = std::make_unique<GossipLoop>(n->membership, n->topic);
        nodes_.push_back(std::move(n));
        return *nodes_.back();
    }
    // Every node sees every other as a neighbour; then the loops start.
    void start() {
        for (auto& a : nodes_) {
            for (auto& b : nodes_)
                if (a != b) a->topic->neighbours.push_back(b->key.public_key());
            a->loop->start();
        }
    }
    // Hands every waiting event to its loop until none is left.
    void pump() {
        for (bool any = true; any;) {
            any = false;
            for (auto& n : nodes_) {
                while (!n->topic->inbox.empty()) {
                    TopicEvent e = std::move(n->topic->inbox.front());
                    n->topic->inbox.pop_front();
                    n->loop->handle_event(e);
                    any = true;
                }
            }
        }
    }
    // Moves the clock from deadline to deadline, delivering in between, until `done` or `limit`.
    template <class Done>
    bool run_until(Done done, Millis limit) {
        const Instant end = clock->now() + limit;
        pump();
        while (!done()) {
            Instant next = Instant::max();
            for (auto& n : nodes_) next = std::min(next, n->loop->next_deadline());
            if (next > end) return false;
            clock->advance_to(next);
            for (auto& n : nodes_) n->loop->handle_due();
            pump();
        }
        return true;
    }

    std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
    FakeHub& hub() { return hub_; }
    Member& operator[](std::size_t i) { return *nodes_[i]; }

private:
    std::filesystem::path dir_;
    FakeHub hub_;
    std::vector<std::unique_ptr<Member>> nodes_;
};

// A fresh folder under the system's temporary one, removed with the object.
class TempDir {
public:
    TempDir() {
        std::string tmpl = (std::filesystem::temp_directory_path() / "qv-membership-XXXXXX").string();
        char* made = ::mkdtemp(tmpl.data());
        EXPECT_NE(made, nullptr);
        path_ = tmpl;
    }
    ~TempDir() {
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

// A message of `sender` signed with its key, as a member would send it.
inline Bytes signed_message(const crypto::SecretKey& sender, const control::NetworkId& network,
                            std::uint64_t time, control::GossipPayload payload) {
    control::GossipMessage m{network, sender.public_key(), time, std::move(payload)};
    auto s = control::sign_gossip_message(m, sender);
    EXPECT_TRUE(s.has_value());
    return s ? *s : Bytes{};
}

}  // namespace qv::daemon::testing
