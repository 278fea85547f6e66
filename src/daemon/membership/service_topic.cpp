#include "daemon/membership/service_topic.hpp"

#include <type_traits>

namespace qv::daemon {

void ServiceTopic::join_peers(std::vector<p2p::NodeId> ids) {
    // Fails only once the topic was quit or the service is gone, which the receiver reports too.
    (void)sub_.sender.join_peers(std::move(ids));
}

namespace {

TopicEvent topic_event(gossip::Event& e) {
    return std::visit(
        [](auto& e) -> TopicEvent {
            using E = std::decay_t<decltype(e)>;
            if constexpr (std::is_same_v<E, gossip::NeighborUp>)
                return TopicEvent(std::in_place_type<topic::NeighborUp>, topic::NeighborUp{e.id});
            if constexpr (std::is_same_v<E, gossip::NeighborDown>)
                return TopicEvent(std::in_place_type<topic::NeighborDown>, topic::NeighborDown{e.id});
            if constexpr (std::is_same_v<E, gossip::Received>)
                return TopicEvent(std::in_place_type<topic::Received>,
                                  topic::Received{std::move(e.content), e.delivered_from});
            if constexpr (std::is_same_v<E, gossip::Lagged>)
                return TopicEvent(std::in_place_type<topic::Lagged>);
        },
        e);
}

}  // namespace

// The event is made in a plain function and returned from a named value: g++ 12 under the
// sanitizers takes a variant built inside co_return for uninitialised.
asio::awaitable<TopicEvent> ServiceTopic::next_event() {
    TopicEvent out(std::in_place_type<topic::End>);
    if (ended_) co_return out;
    auto next = co_await sub_.receiver.next();
    if (!next) ended_ = true;
    else if (!*next) out.emplace<topic::Error>(topic::Error{next->error().joined()});
    else out = topic_event(**next);
    co_return out;
}

}  // namespace qv::daemon
