#pragma once
// Debug text forms of the access router's records, as the gate's and the set keeper's log
// records print them:
//   RouterRoute { to: Set("web"), via: [Router("r1"), Uplink] }
//   Router { routes: [...], sets: [...], ..., written: Written({10.0.0.0/8: 0}), computing: None, ... }
// A router and its plan are immutable once built, so no form here takes a lock. The written table
// is built from the router's destinations alone, so its form is drawn from them.

#include "daemon/access/router.hpp"
#include "ipc/debug.hpp"

namespace qv::daemon::access::debug {

using ipc::debug::Form;
using ipc::debug::Layout;

Form form(const Set& s, Layout layout = Layout::compact);
// A route's `to` prints as the destination it names: Prefix(10.0.0.0/8) or Set("web").
Form form(const RouteTarget& t, Layout layout = Layout::compact);
// Router("r1"), or Uplink.
Form form(const RouteHop& h, Layout layout = Layout::compact);
Form form(const RouterRoute& r, Layout layout = Layout::compact);
// Written({prefix: route index, ...}) in the table's order, from the destinations it is built from.
Form written_form(const std::vector<SharedList<IpPrefix>>& destinations, Layout layout = Layout::compact);
Form form(const Uplink& u, Layout layout = Layout::compact);
// Routers(["r1"]), Uplink, Unreachable.
Form form(const KernelWay& k, Layout layout = Layout::compact);
Form form(const SetsPlan& p, Layout layout = Layout::compact);
Form form(const Kernel& k, Layout layout = Layout::compact);
Form form(const Planned& p, Layout layout = Layout::compact);
Form form(const Computing& c, Layout layout = Layout::compact);
Form form(const ComputedNow& c, Layout layout = Layout::compact);
Form form(const Router& r, Layout layout = Layout::compact);

}  // namespace qv::daemon::access::debug
