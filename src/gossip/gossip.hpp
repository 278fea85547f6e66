#pragma once
// Our gossip broadcast service over the peer-to-peer endpoint. Subscribers of a topic form an
// overlay of neighbour links (one stream per topic on a connection of the gossip label); a
// broadcast is flooded to every neighbour, and each node forwards a message it sees for the first
// time (by the BLAKE3 hash of its content) to its other neighbours. A node keeps dialling the
// peers it knows of (bootstrap, joined, and those its neighbours list) while it has fewer
// neighbours than the active view size, so members that can reach each other do not stay apart.
//
// Threading: like the endpoint, the service and its senders and receivers belong to the
// endpoint's executor; every call is made from there.

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <asio/awaitable.hpp>

#include "base/bytes.hpp"
#include "base/clock.hpp"
#include "base/error.hpp"
#include "gossip/frame.hpp"
#include "gossip/settings.hpp"
#include "p2p/endpoint.hpp"

namespace qv::gossip {

// The protocol label of gossip connections.
inline constexpr std::string_view kAlpn = "quorvanet/gossip/1";
Bytes alpn();

namespace detail {
struct Service;
struct Topic;
}  // namespace detail

struct NeighborUp {
    p2p::NodeId id{};
};
struct NeighborDown {
    p2p::NodeId id{};
};
struct Received {
    Bytes content;
    p2p::NodeId delivered_from{};  // the neighbour it came from, not necessarily its author
};
// Events were dropped because the subscriber read too slowly.
struct Lagged {};
using Event = std::variant<NeighborUp, NeighborDown, Received, Lagged>;

// For logs: "NeighborUp(0123456789)", "Received(120 bytes from 0123456789)", "Lagged".
std::string event_text(const Event& e);

class Sender {
public:
    explicit Sender(std::weak_ptr<detail::Topic> topic);
    // Queues `content` for every neighbour; never delivered back to this node. With no neighbour it
    // waits for the first (what waits stays within max_queued_bytes, the oldest dropped first);
    // content this node saw in the last message_id_retention is not sent again. An error when it
    // is larger than the largest message, or when the topic was quit or the service is gone.
    Status broadcast(Bytes content);
    // Dials these peers as well (addresses from the endpoint's address book), and keeps them as
    // known peers of the topic.
    Status join_peers(std::vector<p2p::NodeId> ids);

private:
    std::weak_ptr<detail::Topic> topic_;
};

class Receiver {
public:
    explicit Receiver(std::shared_ptr<detail::Topic> topic);
    ~Receiver();
    Receiver(Receiver&&) = default;
    Receiver& operator=(Receiver&&) = default;

    // The next event; an error item; or nothing at the end (the topic was quit or the service
    // shut down, and the events before that were read). A wait that is cancelled takes no event.
    asio::awaitable<std::optional<Result<Event>>> next();
    // The current neighbours, ordered by id.
    std::vector<p2p::NodeId> neighbors() const;

private:
    std::shared_ptr<detail::Topic> topic_;
};

struct Subscription {
    Sender sender;
    Receiver receiver;
};

class Gossip {
public:
    // The endpoint must accept the label kAlpn and hand its connections to handle_connection.
    // Time is `clock`'s (the system's when none).
    static Result<std::shared_ptr<Gossip>> create(std::shared_ptr<p2p::Endpoint> endpoint, Settings settings,
                                                  std::shared_ptr<const Clock> clock = nullptr);
    // Shuts down.
    ~Gossip();
    Gossip(const Gossip&) = delete;
    Gossip& operator=(const Gossip&) = delete;

    const Settings& settings() const;

    // Serves an accepted, admitted connection of the gossip label; returns once it is taken. An
    // error when the service has shut down (the connection is then closed).
    asio::awaitable<Status> handle_connection(std::shared_ptr<p2p::Connection> conn);

    // Joins a topic: dials `bootstrap` (and whom they list) until the active view is full. An
    // error when this node is already subscribed to it or the service has shut down.
    Result<Subscription> subscribe(const TopicId& topic, std::vector<p2p::NodeId> bootstrap);
    // Leaves a topic: its links end, its receiver ends, its senders fail. Nothing when not subscribed.
    void quit(const TopicId& topic);
    // Quits every topic and closes the gossip connections.
    void shutdown();

    explicit Gossip(std::shared_ptr<detail::Service> service);

private:
    std::shared_ptr<detail::Service> service_;
};

}  // namespace qv::gossip
