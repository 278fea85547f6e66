// The gossip loop's driver on a real executor: it hands events over as they come and ends with
// the topic or the membership. Nothing here waits for a deadline.

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/channel.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include "daemon/membership/support.hpp"
#include "daemon/membership/transport.hpp"

namespace qv::daemon {
namespace {

using namespace testing;

// A topic whose events the test sends through a channel.
class ChannelTopic final : public GossipTopic {
public:
    explicit ChannelTopic(asio::io_context& io) : events(io, 16) {}
    Status broadcast(Bytes content) override {
        sent.push_back(std::move(content));
        return {};
    }
    void join_peers(std::vector<p2p::NodeId>) override {}
    asio::awaitable<TopicEvent> next_event() override {
        auto [ec, e] = co_await events.async_receive(asio::experimental::as_tuple(asio::use_awaitable));
        if (ec) co_return topic::End{};
        co_return e;
    }
    std::vector<p2p::NodeId> neighbors() const override { return {}; }

    asio::experimental::channel<void(asio::error_code, TopicEvent)> events;
    std::vector<Bytes> sent;
};

struct Driven {
    TempDir dir;
    crypto::SecretKey a = key(10), b = key(11);
    std::vector<control::SignedBlock> blocks;
    std::shared_ptr<Membership> m;
    Driven() {
        blocks = {genesis({a, b})};
        grow(blocks, 2, b.public_key(), 1);
        MembershipSettings s;
        s.path = dir.path() / "chain";
        m = Membership::create(chain_of({blocks.front()}), a, fresh_admission(), std::move(s));
    }
};

TEST(MembershipLoop, ReceivedBlocksAreAdoptedAndTheLoopEndsWithTheTopic) {
    asio::io_context io;
    Driven d;
    auto topic = std::make_shared<ChannelTopic>(io);
    d.m->set_gossip(topic);
    GossipLoop loop(d.m, topic);
    bool ended = false;
    asio::co_spawn(io, loop.run(), [&](std::exception_ptr) {
        ended = true;
        io.stop();
    });
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
            const control::HeadRef head = chain_of(d.blocks).head();
            Bytes msg =
                signed_message(d.b, d.m->network(), 1, control::Blocks{head, {d.blocks[1], d.blocks[2]}});
            // Named values: g++ 12 frees a braced temporary inside a co_await twice.
            TopicEvent received = topic::Received{msg, d.b.public_key()};
            TopicEvent end = topic::End{};
            const asio::error_code none;
            co_await topic->events.async_send(none, std::move(received), asio::use_awaitable);
            co_await topic->events.async_send(none, std::move(end), asio::use_awaitable);
        },
        asio::detached);
    io.run_for(std::chrono::seconds(20));
    EXPECT_TRUE(ended);
    EXPECT_EQ(d.m->chain_blocks().height(), 2u);
}

TEST(MembershipLoop, TheLoopEndsWhenTheMembershipStops) {
    asio::io_context io;
    Driven d;
    auto topic = std::make_shared<ChannelTopic>(io);
    GossipLoop loop(d.m, topic);
    bool ended = false;
    asio::co_spawn(io, loop.run(), [&](std::exception_ptr) {
        ended = true;
        io.stop();
    });
    asio::post(io, [&] { d.m->stop(); });
    io.run_for(std::chrono::seconds(20));
    EXPECT_TRUE(ended);
    topic->events.close();
}

// The wires of this node, as the links record announces them, in the order sent.
std::vector<std::vector<p2p::NodeId>> wires_sent(const ChannelTopic& topic) {
    std::vector<std::vector<p2p::NodeId>> out;
    for (const auto& content : topic.sent) {
        auto read = control::read_gossip_message(content);
        if (!read) continue;
        if (const auto* w = std::get_if<control::Wires>(&read->message.payload)) out.push_back(w->wires);
    }
    return out;
}

// The membership's deadlines are a day away in steady time, so only a wake-up moves the loop: a
// change of the wires must be one.
TEST(MembershipLoop, AChangeOfTheWiresSendsTheLinksRecordWithoutADeadline) {
    asio::io_context io;
    TempDir dir;
    const crypto::SecretKey a = key(10), b = key(11);
    auto clock = std::make_shared<FakeClock>();
    clock->advance_to(std::chrono::steady_clock::now() + std::chrono::hours(24));
    MembershipSettings s;
    s.path = dir.path() / "chain";
    s.clock = clock;
    auto m = Membership::create(chain_of({genesis({a, b})}), a, fresh_admission(), std::move(s));
    auto links = std::make_shared<Links>();
    m->set_links(links);
    auto topic = std::make_shared<ChannelTopic>(io);
    m->set_gossip(topic);
    GossipLoop loop(m, topic);
    bool ended = false;
    asio::co_spawn(io, loop.run(), [&](std::exception_ptr) { ended = true; });
    io.poll();
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
            TopicEvent up = topic::NeighborUp{b.public_key()};
            co_await topic->events.async_send(asio::error_code{}, std::move(up), asio::use_awaitable);
        },
        asio::detached);
    io.poll();
    ASSERT_EQ(wires_sent(*topic).size(), 1u) << "the first neighbour is told at once";
    EXPECT_TRUE(wires_sent(*topic)[0].empty());

    clock->advance(kRecordSpacing);
    links->wires.set({b.public_key()});
    io.poll();
    const auto sent = wires_sent(*topic);
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[1], std::vector{b.public_key()});

    m->stop();
    io.poll();
    EXPECT_TRUE(ended);
    topic->events.close();
    io.poll();
}

TEST(TransportSettings, TheDaemonsValuesOverTheDefaults) {
    auto s = transport_config_build(p2p::CongestionControl::bbr, 42);
    EXPECT_EQ(s->keep_alive, std::chrono::seconds(5));
    EXPECT_EQ(s->idle_timeout, std::chrono::seconds(15));
    EXPECT_EQ(s->max_paths, 8u);
    EXPECT_EQ(s->congestion, p2p::CongestionControl::bbr);
    EXPECT_EQ(s->packet_threshold, 42u);
    EXPECT_EQ(s->stream_window, p2p::TransportSettings{}.stream_window);
}

}  // namespace
}  // namespace qv::daemon
