#pragma once
// The settings of the gossip service, given when it is created. Defaults are the daemon's values.
//
// The service floods each message to its active view and drops copies it has seen; the tree and
// random-walk settings of a HyParView/Plumtree service are kept as given (so that reports can
// show them) and have no effect here.

#include <chrono>
#include <cstddef>
#include <cstdint>

#include "base/error.hpp"

namespace qv::gossip {

struct Settings {
    // Neighbours this node dials until it has this many per topic. Incoming neighbours are taken
    // up to twice this, so that nodes which only know a busy one still find a place.
    std::size_t active_view_size = 5;
    // Known peers kept in reserve per topic, learned from neighbours' lists.
    std::size_t passive_view_size = 30;
    // Recorded only.
    std::size_t active_random_walk_length = 6;
    std::size_t passive_random_walk_length = 3;
    std::size_t shuffle_random_walk_length = 6;
    // Neighbour lists: how many active and reserve peers one list carries.
    std::size_t shuffle_active_view_count = 3;
    std::size_t shuffle_passive_view_count = 4;
    // How often neighbours exchange their lists, and a node that has room dials one more known peer.
    std::chrono::milliseconds shuffle_interval{60'000};
    // How long a new neighbour link may take to be asked for and answered.
    std::chrono::milliseconds neighbor_request_timeout{3'000};
    // Recorded only (tree repair and lazy pushes).
    std::chrono::milliseconds graft_timeout_1{80};
    std::chrono::milliseconds graft_timeout_2{40};
    std::chrono::milliseconds dispatch_timeout{5};
    std::uint16_t optimization_threshold = 7;
    std::chrono::milliseconds cache_timeout{30'000};
    // How long the hash of a message seen is remembered, and how often old ones are dropped.
    std::chrono::milliseconds message_id_retention{90'000};
    std::chrono::milliseconds cache_evict_interval{1'000};
    // The largest message content a broadcast takes and a neighbour may send.
    std::size_t max_message_size = 65536;

    // Bytes queued for one neighbour and not yet written; a message beyond it is dropped for that
    // neighbour (the others, and the neighbours' own forwarding, still carry it).
    std::size_t max_queued_bytes = 1u << 20;
    // Events waiting for the subscriber; beyond it they are dropped and the subscriber reads Lagged.
    std::size_t event_queue = 1024;
    // Hashes of seen messages kept per topic at most, whatever their age.
    std::size_t seen_capacity = 65536;
    // Messages a neighbour may send per second on average, and in one burst; a neighbour that
    // sends faster is closed.
    std::uint32_t peer_message_rate = 1000;
    std::uint32_t peer_message_burst = 4000;
    // A known peer that could not be reached is dialled again after this, doubling up to the most.
    std::chrono::milliseconds dial_retry{1'000};
    std::chrono::milliseconds dial_retry_max{60'000};
    // A link with nothing to send for this long sends an empty neighbour list, so that neither side's
    // idle timeout closes a quiet link (whatever keep-alive its connection has).
    std::chrono::milliseconds keep_alive{5'000};
    // The most a dial (handshake included) may take.
    std::chrono::milliseconds dial_timeout{10'000};

    // An error naming the first setting that cannot work.
    Status check() const;
};

}  // namespace qv::gossip
