#pragma once
// Debug text forms of the computed routing table, as the route control's log records and the
// gate's own form print it:
//   Row { to: Prefix(10.0.0.0/8), prefixes: [10.0.0.0/8], ways: [Uplink], passed: [] }
//   Router { id: PublicKey(…), next_hop: PublicKey(…), hops: 2 }   Other { held: SetHash(…) }

#include "control/links.hpp"
#include "control/route_lists.hpp"
#include "control/routes.hpp"
#include "ipc/debug.hpp"

namespace qv::ipc::debug {

Form form(const control::Way& w, Layout layout = Layout::compact);
// A candidate's via: Router(PublicKey(…)) or Uplink.
Form form(const control::Via& v, Layout layout = Layout::compact);
Form form(control::PassReason r, Layout layout = Layout::compact);
// What this node holds of a named set: ChainsVersion, Other { held }, NotHeld.
Form form(const control::SetState& s, Layout layout = Layout::compact);
Form form(const control::Path& p, Layout layout = Layout::compact);
Form form(const control::Row& r, Layout layout = Layout::compact);
Form form(const control::Route& r, Layout layout = Layout::compact);
// Maps in key order, as the table holds them.
Form form(const control::Computed& c, Layout layout = Layout::compact);

}  // namespace qv::ipc::debug
