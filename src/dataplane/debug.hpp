#pragma once
// Debug text forms of the data plane's values, as its log records and error reports print them:
//   Stats { tx_packets: 3, ... }   Engine { stats: Stats { ... }, .. }
//   Direct(192.0.2.1:7000)          DuplicateRoute(10.0.0.0/8)
// The text-returning entry points beside the types (stats_debug_text, path_text,
// IcmpError::debug_text) are these forms, compact.

#include "dataplane/icmp.hpp"
#include "dataplane/peers.hpp"
#include "dataplane/report.hpp"
#include "dataplane/stats.hpp"
#include "ipc/debug.hpp"

namespace qv::dataplane {
class Engine;
}

namespace qv::dataplane::debug {

using ipc::debug::Form;
using ipc::debug::Layout;

Form form(const Stats& s, Layout layout = Layout::compact);
// The engine shows its counters only: Engine { stats: Stats { ... }, .. }.
Form form(const Engine& e, Layout layout = Layout::compact);
// The selected path of the "path selected" record: Direct(address), Relay(url), Other(text).
Form form(const PathAddress& p, Layout layout = Layout::compact);
Form form(const PeerConfigError& e, Layout layout = Layout::compact);
Form form(const IcmpError& e, Layout layout = Layout::compact);

}  // namespace qv::dataplane::debug
