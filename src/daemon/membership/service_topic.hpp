#pragma once
// A subscription of our gossip service seen as the membership's topic. The service lives on the
// endpoint's executor: broadcasts and joins are posted there (the membership calls them from the
// API's requests too), events are read there by the gossip loop, and the neighbours are kept in
// a copy that any thread may read.

#include <mutex>

#include <asio/any_io_executor.hpp>

#include "daemon/membership/topic.hpp"
#include "gossip/gossip.hpp"

namespace qv::daemon {

class ServiceTopic final : public GossipTopic {
public:
    // `net` is the service's executor; `largest` the service's largest message.
    ServiceTopic(std::weak_ptr<gossip::Gossip> service, gossip::TopicId id, gossip::Subscription subscription,
                 asio::any_io_executor net, std::size_t largest);

    // Fails at once for content larger than the service carries; otherwise queued.
    Status broadcast(Bytes content) override;
    void join_peers(std::vector<p2p::NodeId> ids) override;
    // Read on the service's executor.
    asio::awaitable<TopicEvent> next_event() override;
    // The neighbours the events read so far tell of, ordered by id; any thread may ask.
    std::vector<p2p::NodeId> neighbors() const override;
    // Quits the topic: its links end, and its events end with End.
    void close();

private:
    std::weak_ptr<gossip::Gossip> service_;
    gossip::TopicId id_;
    gossip::Subscription sub_;
    asio::any_io_executor net_;
    std::size_t largest_;
    void follow_neighbors(const TopicEvent& e);

    bool ended_ = false;
    mutable std::mutex neighbors_mutex_;
    std::vector<p2p::NodeId> neighbors_;
};

}  // namespace qv::daemon
