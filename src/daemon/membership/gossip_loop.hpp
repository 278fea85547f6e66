#pragma once
// The gossip loop of a membership: reads the topic's events and drives the membership's timers
// (announcements, replies, asks, this node's link record, the link records' ageing, rejoining
// while alone). The steps are plain calls that read the membership's clock, so tests drive them
// by hand; run() is the driver that waits for the next event or deadline.

#include <chrono>
#include <memory>
#include <optional>
#include <set>

#include <asio/awaitable.hpp>

#include "daemon/membership/membership.hpp"
#include "daemon/membership/topic.hpp"

namespace qv::daemon {

inline constexpr Millis kRejoinFirst{2000};
inline constexpr Millis kRejoinMost{60000};
inline constexpr Millis kLinkTimerBase{30000};
inline constexpr Millis kLinkTimerSpread{60000};

class GossipLoop {
public:
    GossipLoop(std::shared_ptr<Membership> membership, std::shared_ptr<GossipTopic> topic);

    // Sets the first deadlines; call once, before the rest.
    void start();
    // Handles one event; false when the topic ended.
    bool handle_event(const TopicEvent& event);
    // Runs every branch whose deadline has come, and the wires' change.
    void handle_due();
    // The earliest deadline of the branches that wait on one.
    Instant next_deadline() const;

    // Runs until the topic ends or the membership stops. Run it on a strand (or a one-thread
    // context): the loop's steps must not run at once. Its timer is the steady clock's, so the
    // membership's clock must be the system one here; tests that move time call the steps.
    asio::awaitable<void> run();

    Instant announce_at() const { return announce_at_; }
    Instant rejoin_at() const { return rejoin_at_; }
    Millis rejoin_backoff() const { return backoff_; }
    bool alone() const { return neighbors_.empty(); }

private:
    void first_neighbor();
    void handle_message(const Bytes& content, const p2p::NodeId& from);
    void handle_wires(const control::GossipMessage& m, const control::Wires& w);
    void send_wires();

    std::shared_ptr<Membership> m_;
    std::shared_ptr<GossipTopic> topic_;
    std::set<p2p::NodeId> neighbors_;
    Instant announce_at_{};
    Instant rejoin_at_{};
    Millis backoff_ = kRejoinFirst;
    std::shared_ptr<Links> links_source_;
    std::uint64_t wires_seen_ = 0;
    Instant links_at_{};
};

}  // namespace qv::daemon
