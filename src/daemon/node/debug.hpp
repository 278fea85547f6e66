#pragma once
// Debug text form of the access side's state as the main loop's data-plane arm reads it:
//   Down, Up(Up { engine: Engine { stats: Stats { ... }, .. } }), Failed("…"), Stopped

#include "daemon/node/node.hpp"
#include "ipc/debug.hpp"

namespace qv::daemon::debug {

using ipc::debug::Form;
using ipc::debug::Layout;

Form form(const AccessState& s, Layout layout = Layout::compact);

}  // namespace qv::daemon::debug
