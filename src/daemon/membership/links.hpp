#pragma once
// Link records: which members each member says it holds a direct link ("wire") to, as the
// latest of its link messages told, kept for 180 s from their arrival; and the watched values
// that route control reads and writes.

#include <chrono>
#include <cstdint>
#include <map>
#include <set>

#include "base/async/watch.hpp"
#include "base/clock.hpp"
#include "p2p/types.hpp"

namespace qv::daemon {

// A record goes when no newer one came for this long.
inline constexpr std::chrono::seconds kLinkRecordAge{180};

struct LinkRecord {
    std::set<p2p::NodeId> wires;
    std::uint64_t time = 0;  // the sender's wall clock, milliseconds
    Instant arrived{};
    friend bool operator==(const LinkRecord&, const LinkRecord&) = default;
};

using LinkRecordMap = std::map<p2p::NodeId, LinkRecord>;

struct LinkStore {
    LinkRecordMap records;
};

enum class LinkTaken : std::uint8_t { First, Old, Refreshed, Newer };
const char* link_taken_text(LinkTaken t);

// Takes a member's link message into `records`: a later time replaces the held record, an
// equal or earlier one changes nothing.
LinkTaken link_record_take(LinkRecordMap& records, const p2p::NodeId& sender, std::uint64_t time,
                           std::set<p2p::NodeId> wires, Instant now);

// The three channels shared with route control. Their waiters hold the store (through its
// owner's shared pointer) while they wait, so none is left registered when it goes.
struct Links {
    async::Watch<std::set<p2p::NodeId>> routers;  // members that count as routers
    async::Watch<std::set<p2p::NodeId>> wires;    // this node's direct links, written by route control
    async::Watch<LinkRecordMap> records;          // a copy of the held records
};

}  // namespace qv::daemon
