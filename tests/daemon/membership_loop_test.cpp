// The gossip loop's driver on a real executor: it hands events over as they come and ends with
// the topic or the membership, and with the daemon's exit. Nothing here waits for a deadline.

#include <unistd.h>

#include <csignal>
#include <functional>
#include <thread>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/channel.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include "daemon/membership/support.hpp"
#include "daemon/membership/transport.hpp"
#include "daemon/node/node.hpp"
#include "daemon/run/main_loop.hpp"
#include "p2p/support/harness.hpp"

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
    auto clock = std::make_shared<ManualClock>();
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

// ---- the daemon's exit ----

// A gossip topic on which nothing happens until it is closed.
class QuietTopic final : public GossipTopic {
public:
    explicit QuietTopic(asio::io_context& io) : never_(io, asio::steady_timer::time_point::max()) {}
    Status broadcast(Bytes) override { return {}; }
    void join_peers(std::vector<p2p::NodeId>) override {}
    asio::awaitable<TopicEvent> next_event() override {
        asio::error_code ec;
        co_await never_.async_wait(asio::redirect_error(asio::use_awaitable, ec));
        TopicEvent end(std::in_place_type<topic::End>);
        co_return end;
    }
    std::vector<p2p::NodeId> neighbors() const override { return {}; }
    void close() { never_.cancel(); }

private:
    asio::steady_timer never_;
};

// The exit stops the membership before it closes the endpoint: the closure runs on the
// endpoint's context after the stop's wake-up there, so the membership's loop has ended and
// released the link store by the time the exit is done. As at the process's end, nothing of the
// endpoint's context runs after that; a loop left waiting on the store would keep it alive.
TEST(MembershipExit, TheLoopHasEndedAndReleasedTheLinkStoreWhenTheDaemonsExitIsDone) {
    asio::io_context io, net_io;  // the main context and the endpoint's
    TempDir dir;
    Node d(StateDir(dir.path()), dir.path() / "quorvanet.toml", key(10));
    d.net = net_io.get_executor();
    d.endpoint = p2p::testing::loopback_endpoint(net_io, 10, {});
    ASSERT_TRUE(d.endpoint);
    MembershipSettings settings;
    settings.path = dir.path() / "chain";
    auto membership = Membership::create(chain_of({genesis({key(10), key(11)})}), key(10), fresh_admission(),
                                         std::move(settings));
    std::weak_ptr<Links> store;
    {
        auto links = std::make_shared<Links>();
        store = links;
        membership->set_links(links);
    }
    auto topic = std::make_shared<QuietTopic>(net_io);
    bool loop_ended = false;
    asio::co_spawn(
        net_io,
        [loop = std::make_shared<GossipLoop>(membership, topic), &loop_ended]() -> asio::awaitable<void> {
            co_await loop->run();
            loop_ended = true;
        },
        asio::detached);
    auto net = std::make_shared<CurrentNetwork>();
    net->membership = std::move(membership);
    d.network.set(std::move(net));

    std::optional<Status> result;
    bool loop_ended_at_exit = false, store_kept_at_exit = true;
    std::function<asio::awaitable<void>()> stop_api = []() -> asio::awaitable<void> { co_return; };
    Notify notify = [](std::string_view) {};
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
            result = co_await daemon_main_loop(d, stop_api, notify);
            loop_ended_at_exit = loop_ended;
            store_kept_at_exit = !store.expired();
        },
        asio::detached);
    // Each context in turn, as their threads would run them; once the exit is done, neither runs.
    auto turn = [&] {
        net_io.restart();
        net_io.poll();
        io.restart();
        io.poll();
    };
    for (int i = 0; i < 20; ++i) turn();
    ASSERT_FALSE(result);
    ASSERT_FALSE(loop_ended);
    ::kill(::getpid(), SIGTERM);                 // the main loop's signal set takes it
    for (int i = 0; i < 5000 && !result; ++i) {  // a hang guard of some seconds, not a measure
        turn();
        if (!result) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ASSERT_TRUE(result);
    EXPECT_TRUE(*result) << result->error().joined();
    EXPECT_TRUE(loop_ended_at_exit);
    EXPECT_FALSE(store_kept_at_exit);

    // What is left ends, so that nothing outlives the contexts.
    topic->close();
    d.network.set(nullptr);
    d.endpoint.reset();
    for (int i = 0; i < 100 && !loop_ended; ++i) turn();
    EXPECT_TRUE(loop_ended);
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
