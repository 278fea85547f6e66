#pragma once
// A subscription of our gossip service seen as the membership's topic. Calls are made on the
// endpoint's executor, as the service asks.

#include "daemon/membership/topic.hpp"
#include "gossip/gossip.hpp"

namespace qv::daemon {

class ServiceTopic final : public GossipTopic {
public:
    explicit ServiceTopic(gossip::Subscription subscription) : sub_(std::move(subscription)) {}

    Status broadcast(Bytes content) override { return sub_.sender.broadcast(std::move(content)); }
    void join_peers(std::vector<p2p::NodeId> ids) override;
    asio::awaitable<TopicEvent> next_event() override;
    std::vector<p2p::NodeId> neighbors() const override { return sub_.receiver.neighbors(); }

private:
    gossip::Subscription sub_;
    bool ended_ = false;
};

}  // namespace qv::daemon
