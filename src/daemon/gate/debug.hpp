#pragma once
// Debug text forms of the TUN gate's own records, as its log records print them:
//   RouteChoice { prefix: 0.0.0.0/0, via: ["r1", "r2"] }   Customer { ipv4: Some(100.64.0.7/16) }
// The gate's records live on its owner and take no lock, so none prints a lock form: a slot
// prints the value it holds. Call these on the gate's executor, as every read of the records.

#include "daemon/gate/access_gate.hpp"
#include "daemon/gate/gate.hpp"
#include "daemon/gate/renew_state.hpp"
#include "daemon/gate/state.hpp"
#include "ipc/debug.hpp"

namespace qv::daemon::gate::debug {

using ipc::debug::Form;
using ipc::debug::Layout;

Form form(const RouteChoice& r, Layout layout = Layout::compact);
// The gate's side: Member, or Customer { ipv4 }.
Form form(const Side& s, Layout layout = Layout::compact);
// The routes in effect print as pairs of the choice and the router it goes via now.
Form form(const InEffect& e, Layout layout = Layout::compact);
// Families as the unit variants V4 and V6.
Form form(const ExitRoute& e, Layout layout = Layout::compact);
Form form(const OverlayRanges& r, Layout layout = Layout::compact);
// OverlaySlot(Some(OverlayRanges { ... })), OverlaySlot(None) while no gate runs.
Form form(const OverlaySlot& s, Layout layout = Layout::compact);
// A task handle shows only whether its task has ended.
Form form(const GateTask& t, Layout layout = Layout::compact);
// `each` in the ids' byte order.
Form form(const TrackerSet& t, Layout layout = Layout::compact);
Form form(const Trackers& t, Layout layout = Layout::compact);
// The renewal's status prints under the name "Status"; times as SystemTime.
Form form(const RenewStatus& s, Layout layout = Layout::compact);
// The notices show no state of their own: Notify { .. }.
Form form(const Renew& r, Layout layout = Layout::compact);
Form form(const Routing& r, Layout layout = Layout::compact);
Form form(const Applied& a, Layout layout = Layout::compact);
// The gate's routing state, without its executors, its timer and its kernel host (handles that
// show nothing); the `states` channel prints its version and whether it closed.
Form form(const Choice& c, Layout layout = Layout::compact);
// RouterHeld(Choice { ... }): the gate's routing state as the access side holds it.
Form router_held_form(const Choice& c, Layout layout = Layout::compact);
// Twelve fields, `me` first and `resolver` last; the exit's rule removal is not shown.
Form form(const TunGate& g, Layout layout = Layout::compact);

// The access side's settings print under the name "Settings"; `wire` shows only whether it is
// set (the transport's own fields are the endpoint's), `router` the router in force now.
Form form(const AccessSideSettings& s, Layout layout = Layout::compact);
// Down, Up(Up { ... }), Failed("…"), Stopped.
Form form(const AccessSideStatus& s, Layout layout = Layout::compact);
// `slot` as Slot(the engine it holds), `changed` as the watch's version; the host is not shown.
Form form(const AccessGate& g, Layout layout = Layout::compact);

}  // namespace qv::daemon::gate::debug
