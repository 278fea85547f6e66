/*
 * Keeps one link record per sender and tells the caller how a message compared with the one held,
 * so changed wires can be told from a mere refresh.
 */
#include "daemon/membership/links.hpp"

namespace qv::daemon {

const char* link_taken_text(LinkTaken t) {
    switch (t) {
    case LinkTaken::First: return "First";
    case LinkTaken::Old: return "Old";
    case LinkTaken::Refreshed: return "Refreshed";
    case LinkTaken::Newer: return "Newer";
    }
    return "";
}

LinkTaken link_record_take(LinkRecordMap& records, const p2p::NodeId& sender, std::uint64_t time,
                           std::set<p2p::NodeId> wires, Instant now) {
    auto it = records.find(sender);
    if (it == records.end()) {
        records.emplace(sender, LinkRecord{std::move(wires), time, now});
        return LinkTaken::First;
    }
    LinkRecord& held = it->second;
    if (held.time >= time) return LinkTaken::Old;
    // Compared before `wires` is moved from; a Refreshed record still takes the new time and
    // arrival, which restarts its ageing.
    const bool same = held.wires == wires;
    held = LinkRecord{std::move(wires), time, now};
    return same ? LinkTaken::Refreshed : LinkTaken::Newer;
}

}  // namespace qv::daemon
