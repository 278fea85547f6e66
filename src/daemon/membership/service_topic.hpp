#pragma once
// A subscription of our gossip service seen as the membership's topic. The service and this
// topic live on the node's owner, the endpoint's executor: broadcasts and joins are posted
// there, so that a membership operation never re-enters the service in the middle of its own
// call; events are read there by the gossip loop, and the neighbours are kept in a copy.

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
    // The neighbours the events read so far tell of, ordered by id.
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
    std::vector<p2p::NodeId> neighbors_;
};

}  // namespace qv::daemon
