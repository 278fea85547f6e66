/*
 * Carries a topic's messages over real connections and queues what arrives as events. A broadcast
 * opens one stream per connection; at the other end read_all accepts it and read_one turns its
 * content into a Received event, which next_event hands out. The connection map decides who is
 * sent to and who counts as a neighbour. There is no lock, so calls and tasks must not run at the
 * same time, and the object must be owned by a shared_ptr before add is called.
 */
#pragma once
// A gossip topic for tests over real endpoints: every message goes on a stream of its own to
// each connected peer (the tests connect every pair), and arrives as an event there. It stands
// in for the gossip service, which the membership reaches through the same interface.

#include <map>
#include <memory>
#include <utility>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/channel.hpp>
#include <asio/use_awaitable.hpp>

#include "daemon/membership/topic.hpp"
#include "p2p/endpoint.hpp"

namespace qv::daemon::testing {

// Limits both sending and reading, so a message that broadcast accepts also fits the reader: 65536
// bytes pass, 65537 are refused.
inline constexpr std::size_t kStreamTopicLargest = 65536;

class StreamTopic final : public GossipTopic, public std::enable_shared_from_this<StreamTopic> {
public:
    explicit StreamTopic(asio::any_io_executor ex) : ex_(ex), events_(ex, 4096) {}

    Status broadcast(Bytes content) override {
        if (content.size() > kStreamTopicLargest)
            return fail("a message of {} bytes is too large", content.size());
        // One buffer shared by all sends, which outlive this call. Success means only that the
        // sends were started; with no peers it is success too.
        auto data = std::make_shared<const Bytes>(std::move(content));
        for (auto& [id, conn] : conns_) asio::co_spawn(ex_, send_one(conn, data), asio::detached);
        return {};
    }
    // Does nothing, because connections come in through add.
    void join_peers(std::vector<p2p::NodeId>) override {}
    asio::awaitable<TopicEvent> next_event() override {
        auto [ec, e] = co_await events_.async_receive(asio::experimental::as_tuple(asio::use_awaitable));
        // A closed channel gives an error here, which the caller sees as the end of the topic.
        if (ec) co_return topic::End{};
        co_return e;
    }
    std::vector<p2p::NodeId> neighbors() const override {
        std::vector<p2p::NodeId> out;
        for (const auto& [id, c] : conns_) out.push_back(id);
        return out;
    }

    void add(std::shared_ptr<p2p::Connection> conn) {
        const p2p::NodeId id = conn->remote_id();
        conns_[id] = conn;
        push(topic::NeighborUp{id});
        // The reader holds a shared_ptr to the topic, so the topic lives at least until the
        // connection stops accepting streams.
        asio::co_spawn(ex_, read_all(shared_from_this(), conn), asio::detached);
    }
    void close() {
        conns_.clear();
        events_.close();
    }

private:
    void push(TopicEvent e) {
        if (!events_.try_send(asio::error_code{}, std::move(e))) {
            TopicEvent lagged = topic::Lagged{};
            (void)events_.try_send(asio::error_code{}, std::move(lagged));
        }
    }
    // Takes its pointers by value, so the connection and data stay alive across the waits. A
    // failed open or write drops the message for this peer silently.
    static asio::awaitable<void> send_one(std::shared_ptr<p2p::Connection> conn,
                                          std::shared_ptr<const Bytes> data) {
        auto s = co_await conn->open_stream();
        if (!s) co_return;
        if (!(co_await (*s)->write(*data))) co_return;
        (void)(*s)->finish();
        // The peer finishes its side once it has read everything: until then the data must stay.
        (void)co_await (*s)->read_to_end(0);
    }
    static asio::awaitable<void> read_all(std::shared_ptr<StreamTopic> self,
                                          std::shared_ptr<p2p::Connection> conn) {
        const p2p::NodeId id = conn->remote_id();
        for (;;) {
            auto s = co_await conn->accept_stream();
            if (!s) break;
            // Each stream is read in its own task, so a slow one does not hold up the rest;
            // messages may therefore arrive in another order than they were sent.
            asio::co_spawn(self->ex_, read_one(self, id, *s), asio::detached);
        }
        // After close() the map is empty, so nothing is erased and no NeighborDown is pushed.
        if (self->conns_.erase(id)) self->push(topic::NeighborDown{id});
    }
    static asio::awaitable<void> read_one(std::shared_ptr<StreamTopic> self, p2p::NodeId from,
                                          std::shared_ptr<p2p::Stream> s) {
        auto data = co_await s->read_to_end(kStreamTopicLargest);
        (void)s->finish();
        // A failed or oversized read gives no event.
        if (data) self->push(topic::Received{std::move(*data), from});
    }

    asio::any_io_executor ex_;
    asio::experimental::channel<void(asio::error_code, TopicEvent)> events_;
    std::map<p2p::NodeId, std::shared_ptr<p2p::Connection>> conns_;
};

}  // namespace qv::daemon::testing
