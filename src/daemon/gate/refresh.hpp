#pragma once
// Refresh and recompute: the gate follows exactly the members it must (one member-events task
// each), and a computing router recomputes its table when its wires or the link records change.
// Without a router there is no table: the computation returns early.

#include <memory>

#include <asio/awaitable.hpp>

#include "control/definition.hpp"
#include "control/routes.hpp"
#include "daemon/gate/state.hpp"

namespace qv::daemon::gate {

// Brings the trackers to the members to follow now and starts the recomputation task once.
void refresh(const std::shared_ptr<Choice>& choice);

// What a computation reads, copied on the owner so that it may run elsewhere.
struct ComputeInputs {
    control::Definition state;
    control::HeldSets held;
    control::LinkRecords records;
    std::set<p2p::NodeId> wires;
    p2p::NodeId me{};
};
// None without links or a router: then there is nothing to compute.
std::optional<ComputeInputs> compute_inputs(const Choice& choice);
// The table, and how long it took. Pure: any thread.
ComputedNow compute_run(const ComputeInputs& in);
// On the owner: a computing router installs the table's plan (its tables written when their rows
// changed, the state applied again, its first plan's default routes settled) and publishes it;
// the table becomes the one in use.
void install_table(Choice& choice, ComputedNow computed);

// Computes the routing table from the applied state and installs it; nothing without links or
// a router.
void compute_table(Choice& choice);

// The same on the blocking pool (`Choice::blocking`; in place without one); a failure is logged.
asio::awaitable<void> compute_table_blocking(std::shared_ptr<Choice> choice);

// The long-lived task: a change of the routers refreshes, one of the records or the wires
// recomputes. refresh() starts it once per gate; it runs until it is aborted.
asio::awaitable<void> recompute_task(std::shared_ptr<Choice> choice);

}  // namespace qv::daemon::gate
