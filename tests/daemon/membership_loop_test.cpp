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
