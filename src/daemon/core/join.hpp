#pragma once
// Joining by ticket: the ticket names a network and one member to contact. The node admits and
// reaches that contact alone, subscribes to the network's topic with it as the only bootstrap
// peer, announces itself, and waits up to 30 s for blocks that make a chain of the ticket's own
// network (its owner's genesis) listing this node; then it joins by chain.

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>

#include <asio/awaitable.hpp>

#include "base/clock.hpp"
#include "base/error.hpp"
#include "control/gossip.hpp"
#include "control/network_chain.hpp"
#include "control/ticket.hpp"
#include "crypto/ed25519.hpp"
#include "daemon/membership/topic.hpp"
#include "daemon/node/node.hpp"
#include "ipc/records.hpp"

namespace qv::daemon::core {

inline constexpr Millis kJoinLimit{30000};
inline constexpr Millis kJoinAnnounceEvery{5000};

// "no chain listing this node ({me}) from member {contact's short id} in time; …"
Error msg_no_chain_listing_this_node(const p2p::NodeId& me, const p2p::NodeId& contact);
// The wait's end when the contact was never reached: that names it, why (`cause`, the last
// dial's failure, or none when no dial has ended yet) and what gives this node its address.
Error msg_member_not_reached(const p2p::NodeId& contact, const std::optional<std::string>& cause);

// Why the last dial of a node failed, as the endpoint tells it; none while none failed.
using DialFailure = std::function<std::optional<std::string>(const p2p::NodeId&)>;

// The wait for the chain, one step at a time, on a clock that tests move by hand.
class JoinWait {
public:
    // `dial_failure` tells why the contact could not be reached while no neighbour is up: it is
    // written at info level as it changes, and ends the wait's error when none ever came.
    JoinWait(control::JoinTicket ticket, crypto::SecretKey key, std::shared_ptr<const Clock> clock,
             std::string software, std::uint64_t uptime_secs, DialFailure dial_failure = {});

    // The first announcement is due at once, the limit 30 s from now.
    void start(const GossipTopic& topic);
    // The earlier of the next announcement and the limit.
    Instant next_deadline() const;
    // Announces when due and a neighbour is there; the limit's error once it has passed.
    std::optional<Result<control::Chain>> handle_due(GossipTopic& topic);
    // The chain once one of the ticket's network lists this node whole; the end of the topic's
    // events is an error.
    std::optional<Result<control::Chain>> handle_event(const TopicEvent& event);

    const std::optional<control::Chain>& chain() const { return chain_; }
    Instant announce_at() const { return announce_at_; }

private:
    std::optional<Result<control::Chain>> handle_blocks(const control::Blocks& b);
    // Writes why the contact is not reached, when that changed.
    void tell_unreached();

    control::JoinTicket ticket_;
    crypto::SecretKey key_;
    std::shared_ptr<const Clock> clock_;
    std::string software_;
    std::uint64_t uptime_secs_;
    DialFailure dial_failure_;
    std::set<p2p::NodeId> neighbors_;
    bool reached_ = false;                   // a neighbour came up during the wait
    std::optional<std::string> told_cause_;  // the cause last written to the log
    std::optional<control::Chain> chain_;
    Instant announce_at_{};
    Instant limit_{};
};

// Runs `wait` on `topic` until it ends. Run it where the topic's events are read (the endpoint's
// strand); the clock must be the system one.
asio::awaitable<Result<control::Chain>> join_wait_run(JoinWait& wait, std::shared_ptr<GossipTopic> topic);

// The `join` request, under the change lock.
asio::awaitable<Result<ipc::JoinInfo>> join_request(Node& d, std::string ticket_text);

}  // namespace qv::daemon::core
