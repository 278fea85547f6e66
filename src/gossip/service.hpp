#pragma once
// The inside of the gossip service: its topics, their neighbour links, and the connections they
// run on. Everything here lives on the endpoint's executor.

#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <set>
#include <vector>

#include <asio/any_io_executor.hpp>

#include "base/async/signal.hpp"
#include "base/token_bucket.hpp"
#include "gossip/events.hpp"
#include "gossip/gossip.hpp"
#include "gossip/seen.hpp"

namespace qv::gossip::detail {

// A gossip connection and how many links (or joins being answered) use it. A connection whose
// last user went is closed after a grace period (`linger`): its last frames, a refusal with its
// list of other peers above all, reach the peer first, and a new link may still take it.
struct ConnEntry {
    std::shared_ptr<p2p::Connection> conn;
    asio::any_io_executor ex;
    std::chrono::milliseconds linger{0};
    std::size_t users = 0;
    bool ever_used = false;
    bool dead = false;
};

struct Link {
    enum class State : std::uint8_t { joining, up, closed };
    Link(const p2p::NodeId& p, bool by_me, std::uint32_t rate, std::uint32_t burst, Instant now)
        : peer(p),
          dialled_by_me(by_me),
          limit(rate, burst, now),
          send_limit(below(rate), below(burst), now) {}

    // What this node sends a neighbour stays a quarter under what it takes from one, so that a
    // neighbour with the same settings never closes the link for what this node passes on (a
    // burst some other neighbour sent, say), and its lists and heartbeats fit in the margin.
    static std::uint32_t below(std::uint32_t n) { return n - n / 4 > 0 ? n - n / 4 : 1; }

    p2p::NodeId peer;
    bool dialled_by_me;
    State state = State::joining;
    std::shared_ptr<ConnEntry> conn;
    std::shared_ptr<p2p::Stream> stream;
    // Frames waiting for the writer, and their bytes.
    std::deque<std::shared_ptr<const Bytes>> queue;
    std::size_t queued_bytes = 0;
    std::uint64_t dropped = 0;
    async::Signal sig;       // the writer's wake-up
    TokenBucket limit;       // what the peer may send
    TokenBucket send_limit;  // what this node sends it
};

struct KnownPeer {
    bool pinned = false;  // bootstrap or joined: never forgotten
    Instant next_try{};
    std::chrono::milliseconds backoff{0};
};

struct Service;

struct Topic {
    Topic(const TopicId& i, std::weak_ptr<Service> s, const Settings& settings)
        : id(i),
          service(std::move(s)),
          seen(settings.seen_capacity, settings.message_id_retention),
          events(settings.event_queue) {}

    TopicId id;
    std::weak_ptr<Service> service;
    bool open = true;
    std::map<p2p::NodeId, std::shared_ptr<Link>> active;
    std::map<p2p::NodeId, std::shared_ptr<Link>> pending;  // our dials waiting for an answer
    std::size_t accepting = 0;                             // joins being answered with an accept
    std::map<p2p::NodeId, KnownPeer> known;
    std::set<p2p::NodeId> asked;  // peers join_peers named: dialled even when the view is full
    // Broadcasts made while the topic had no neighbour, oldest first, for the first one to come;
    // their bytes stay within one neighbour's queue (max_queued_bytes), the oldest going first.
    std::deque<Bytes> held;
    std::size_t held_bytes = 0;
    SeenCache seen;
    async::Signal wake;  // the upkeep task's wake-up

    // What the subscriber reads.
    EventQueue events;
    bool ended = false;
    async::Signal events_sig;
};

struct Service : std::enable_shared_from_this<Service> {
    std::shared_ptr<p2p::Endpoint> endpoint;
    Settings settings;
    std::shared_ptr<const Clock> clock;  // what every rate, retry, keep-alive and age is timed by
    p2p::NodeId me{};
    bool open = true;
    std::map<TopicId, std::shared_ptr<Topic>> topics;
    std::multimap<p2p::NodeId, std::shared_ptr<ConnEntry>> conns;
};

}  // namespace qv::gossip::detail
