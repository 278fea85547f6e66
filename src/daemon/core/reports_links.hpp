#pragma once
// The `links` report: every router's record of the routers it holds a wire to, the links those
// records make, and the way from this node to each router over links that both ends confirm.

#include <set>

#include "base/clock.hpp"
#include "base/error.hpp"
#include "control/definition.hpp"
#include "daemon/membership/links.hpp"
#include "daemon/membership/membership.hpp"
#include "ipc/records.hpp"

namespace qv::daemon::core {

inline constexpr std::string_view kForwardsForNoOne =
    "this node forwards for no one ([forwarding] enabled is a router's): it has no links";

// What the report is built from, read under the membership's state lock.
struct LinksInputs {
    const control::NetworkId& network;
    const p2p::NodeId& me;
    const std::set<p2p::NodeId>& own_wires;  // this node's wires now; its own record
    const LinkRecordMap& records;            // the routers' records as gossip brought them
    const control::Definition& definition;   // for names; nodes it does not list go by short id
    Instant now;
};

// Records sorted by name (this node's own entry with them), links by their two names, paths by
// the name of the router reached.
ipc::LinksInfo links_info_build(const LinksInputs& in);

// The reply of the `links` request from the current network's membership (or why there is
// none): a membership without a link store forwards for no one. Aged records go first.
Result<ipc::Reply> links_request_reply(const Result<std::shared_ptr<Membership>>& membership);

// The status report's `links` record: this node's wires by name (a node the definition does not
// list by its short id), sorted by bytes; how many records are held and the oldest one's age.
// Absent while the membership holds no link store. Aged records go first.
std::optional<ipc::LinksSummary> links_summary_build(Membership& m);

}  // namespace qv::daemon::core
