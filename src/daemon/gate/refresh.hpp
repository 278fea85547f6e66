#pragma once
// Refresh and recompute: the gate follows exactly the members it must (one member-events task
// each), and a computing router recomputes its table when its wires or the link records change.
// Without a router there is no table: the computation returns early.

#include <memory>

#include <asio/awaitable.hpp>

#include "daemon/gate/state.hpp"

namespace qv::daemon::gate {

// Brings the trackers to the members to follow now and starts the recomputation task once.
void refresh(const std::shared_ptr<Choice>& choice);

// Computes the routing table from the applied state; nothing without links or a router.
void compute_table(Choice& choice);

// The same on the blocking pool (`Choice::blocking`; in place without one); a failure is logged.
asio::awaitable<void> compute_table_blocking(std::shared_ptr<Choice> choice);

// The long-lived task: a change of the routers refreshes, one of the records or the wires
// recomputes. refresh() starts it once per gate; it runs until it is aborted.
asio::awaitable<void> recompute_task(std::shared_ptr<Choice> choice);

}  // namespace qv::daemon::gate
