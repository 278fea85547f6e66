#pragma once
// A neighbour link's stream and the connection it runs on (see link.cpp). Everything here runs
// on the endpoint's executor.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include <asio/awaitable.hpp>

#include "base/error.hpp"
#include "gossip/service.hpp"

namespace qv::gossip::detail {

// Application codes of a link's stream when it ends.
inline constexpr std::uint64_t kCodeDone = 0;      // left, replaced, or no longer wanted
inline constexpr std::uint64_t kCodeProtocol = 1;  // a frame we cannot take
inline constexpr std::uint64_t kCodeFlood = 2;     // more messages than a neighbour may send

void spawn(const std::shared_ptr<Service>& svc, asio::awaitable<void> task);
asio::awaitable<void> sleep_for(std::chrono::milliseconds d);
// Waits for `sig` until `deadline` by the service's clock. The timer is the system's, set for
// what the clock has left until the deadline.
asio::awaitable<void> wait_until(const Service& svc, async::Signal& sig, Instant deadline);

// A connection's users: the last one to go lets it linger, then closes it.
void use_conn(const std::shared_ptr<ConnEntry>& entry);
void release_conn(const std::shared_ptr<ConnEntry>& entry);
// Takes a connection of the gossip label and serves the streams its peer opens.
std::shared_ptr<ConnEntry> register_conn(const std::shared_ptr<Service>& svc,
                                         std::shared_ptr<p2p::Connection> c);
// A live connection to `peer`, or nothing.
std::shared_ptr<ConnEntry> find_conn(Service& svc, const p2p::NodeId& peer);
asio::awaitable<void> serve_connection(std::shared_ptr<Service> svc, std::shared_ptr<ConnEntry> entry);

// Queues a frame for a neighbour; dropped when the neighbour's queue is full or, for messages,
// when this node already sent it as many as it may.
void enqueue(const Service& svc, Link& l, const std::shared_ptr<const Bytes>& frame, bool message = true);
// An empty neighbour list: what a quiet link sends to stay up.
const std::shared_ptr<const Bytes>& heartbeat();
// The next frame, at most `limit` bytes; nothing at the end of the stream.
asio::awaitable<Result<std::optional<Frame>>> read_frame(p2p::Stream& s, std::uint32_t limit);

// Sends a neighbour's queue while its link is up, and a heartbeat after `keep_alive` of quiet.
asio::awaitable<void> link_writer(std::shared_ptr<Service> svc, std::shared_ptr<Topic> t,
                                  std::shared_ptr<Link> l);

// Dials a peer for a link that is already pending (so that no other dial of it starts).
asio::awaitable<void> dial(std::shared_ptr<Service> svc, std::shared_ptr<Topic> t, std::shared_ptr<Link> l);

}  // namespace qv::gossip::detail
