#pragma once
// What the membership needs of the gossip service: one subscribed topic. The service behind it
// floods to its neighbours; the membership only broadcasts, asks to join peers and reads events.

#include <string>
#include <variant>
#include <vector>

#include <asio/awaitable.hpp>

#include "base/bytes.hpp"
#include "base/error.hpp"
#include "p2p/types.hpp"

namespace qv::daemon {

namespace topic {
struct NeighborUp {
    p2p::NodeId id{};
};
struct NeighborDown {
    p2p::NodeId id{};
};
struct Received {
    Bytes content;
    p2p::NodeId delivered_from{};  // the neighbour that handed it over, not its signer
};
// The receiver fell behind and events were lost.
struct Lagged {};
struct Error {
    std::string text;
};
// The subscription is over; no event follows.
struct End {};
}  // namespace topic

using TopicEvent = std::variant<topic::NeighborUp, topic::NeighborDown, topic::Received, topic::Lagged,
                                topic::Error, topic::End>;

std::string event_text(const TopicEvent& e);

class GossipTopic {
public:
    virtual ~GossipTopic() = default;
    // Queues `content` for every other subscriber; it is never delivered back to this node.
    // Fails when the content is larger than the service carries or the service is gone.
    virtual Status broadcast(Bytes content) = 0;
    // Asks the service to connect to these peers as well; nothing is reported back.
    virtual void join_peers(std::vector<p2p::NodeId> ids) = 0;
    // The next event; after End, End again.
    virtual asio::awaitable<TopicEvent> next_event() = 0;
    // The neighbours as the events so far have left them.
    virtual std::vector<p2p::NodeId> neighbors() const = 0;
};

}  // namespace qv::daemon
