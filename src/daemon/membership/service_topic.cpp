#include "daemon/membership/service_topic.hpp"

#include <algorithm>
#include <cassert>
#include <type_traits>

#include <asio/post.hpp>

#include "base/async/owner.hpp"

namespace qv::daemon {

ServiceTopic::ServiceTopic(std::weak_ptr<gossip::Gossip> service, gossip::TopicId id,
                           gossip::Subscription subscription, asio::any_io_executor net, std::size_t largest)
    : service_(std::move(service)),
      id_(id),
      sub_(std::move(subscription)),
      net_(std::move(net)),
      largest_(largest) {}

Status ServiceTopic::broadcast(Bytes content) {
    if (content.size() > largest_)
        return fail("a gossip message of {} bytes is larger than the limit of {} bytes", content.size(),
                    largest_);
    // What fails later (the topic quit, the service gone) the receiver reports too.
    asio::post(net_, [sender = sub_.sender, content = std::move(content)]() mutable {
        (void)sender.broadcast(std::move(content));
    });
    return {};
}

void ServiceTopic::join_peers(std::vector<p2p::NodeId> ids) {
    asio::post(net_, [sender = sub_.sender, ids = std::move(ids)]() mutable {
        (void)sender.join_peers(std::move(ids));
    });
}

std::vector<p2p::NodeId> ServiceTopic::neighbors() const {
    assert(async::running_in_this_thread(net_));
    return neighbors_;
}

void ServiceTopic::close() {
    asio::post(net_, [service = service_, id = id_] {
        if (auto s = service.lock()) s->quit(id);
    });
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
    follow_neighbors(out);
    co_return out;
}

// The copy follows the events handed to the reader, so that what it lists agrees with what the
// reader was told; after lost events it is read anew from the subscription, and at the end of
// the topic it is empty.
void ServiceTopic::follow_neighbors(const TopicEvent& e) {
    if (const auto* up = std::get_if<topic::NeighborUp>(&e)) {
        const auto at = std::ranges::lower_bound(neighbors_, up->id);
        if (at == neighbors_.end() || *at != up->id) neighbors_.insert(at, up->id);
    } else if (const auto* down = std::get_if<topic::NeighborDown>(&e)) {
        std::erase(neighbors_, down->id);
    } else if (std::holds_alternative<topic::Lagged>(e)) {
        neighbors_ = sub_.receiver.neighbors();
    } else if (std::holds_alternative<topic::End>(e)) {
        neighbors_.clear();
    }
}

}  // namespace qv::daemon
