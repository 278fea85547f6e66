#pragma once
// Debug text forms of what the set keeper keeps, as its log records print them:
//   Waiting { hash: SetHash(…), asked: [("r1", Refused("busy")), ("r2", NotServing)] }
// The keeper's records are read on its owner, like every other use of them.

#include "daemon/sets/ask.hpp"
#include "daemon/sets/keeper.hpp"
#include "daemon/sets/server.hpp"
#include "ipc/debug.hpp"

namespace qv::daemon::sets::debug {

using ipc::debug::Form;
using ipc::debug::Layout;

// What asking a router for a set gave: NotHeld, NotServing, Unreachable("…"), Refused("…").
Form form(const AskOutcome& a, Layout layout = Layout::compact);
// Printed under the name "Fetched".
Form form(const FetchedSet& f, Layout layout = Layout::compact);
Form form(const Waiting& w, Layout layout = Layout::compact);
// `named` maps each set name to the pair of its hash and the members that mention it.
Form form(const ChainView& c, Layout layout = Layout::compact);
Form form(const Kept& k, Layout layout = Layout::compact);
// Served((hashes, Store { blobs: n, .. })): the store shows only how many texts it holds.
Form form(const Served& s, Layout layout = Layout::compact);
// ServedCell(Served(…)): the snapshot in force.
Form form(const ServedCell& c, Layout layout = Layout::compact);
// `permits` shows how many are free now.
Form form(const SetServer& s, Layout layout = Layout::compact);
// SetServerSlot(Some(SetServer { … })), SetServerSlot(None) outside a network.
Form form(const SetServerSlot& s, Layout layout = Layout::compact);
// The endpoint shows its id, the gate only whether there is one (it is the TUN gate's router
// side, printed with the TUN gate); `wake` as its version, the counters as numbers.
Form form(const SetKeeper& k, Layout layout = Layout::compact);

}  // namespace qv::daemon::sets::debug
