#pragma once
// The peer views of a topic: who is a neighbour, who is being dialled, whom to dial next (see
// view.cpp). Everything here runs on the endpoint's executor.

#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

#include <asio/awaitable.hpp>

#include "gossip/service.hpp"

namespace qv::gossip::detail {

// How many links a topic takes in all: twice its view, so that dials that cross still fit.
std::size_t incoming_cap(const Settings& s);
// Who dialled a link: of two links between the same pair, the one dialled by the smaller id is
// kept, so both sides keep the same one.
const p2p::NodeId& dialler(const Service& svc, const Link& l);

// An event for the subscriber, unless the topic ended.
void push_event(Topic& t, Event ev);

// A sample of the topic's peers for a neighbour list: active ones first, then known ones.
std::vector<p2p::NodeId> sample_peers(const Topic& t, const Settings& s, const p2p::NodeId& except);
void send_neighbors(const Service& svc, Topic& t, Link& l);
// Peers a neighbour or a refusal listed become known (within the reserve's size).
void learn(const Service& svc, Topic& t, const std::vector<p2p::NodeId>& peers);
// A dial of `peer` failed: the next one waits twice as long (up to dial_retry_max).
void dial_failed(const Service& svc, Topic& t, const p2p::NodeId& peer);

// A link becomes a neighbour: the writer starts, it gets our list (and, the first, what was
// broadcast alone), the subscriber hears of it.
void activate(const std::shared_ptr<Service>& svc, const std::shared_ptr<Topic>& t,
              const std::shared_ptr<Link>& l, bool announce);
// Ends a link: out of the views, its stream closed, its connection released. `announce` gives
// the subscriber a NeighborDown when the link was up (not when a newer link of the same peer
// replaces it).
void end_link(Topic& t, std::shared_ptr<Link> l, std::uint64_t code, std::string_view why,
              bool announce = true);

// Keeps a topic's active view filled, forgets old message hashes, and exchanges neighbour lists.
asio::awaitable<void> upkeep(std::shared_ptr<Service> svc, std::shared_ptr<Topic> t);
// Ends every link of a topic and its receiver.
void quit_topic(const std::shared_ptr<Topic>& t);

}  // namespace qv::gossip::detail
