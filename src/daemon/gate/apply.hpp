#pragma once
// Applying a network state: the unreachable names, the route choices, the engine's settings in
// one swap, the report of what changed and the connections asked for ahead. Synchronous, on the
// node's owner, with nothing between its read of `applied` and its write; failures are logged and
// end the call early.

#include <set>
#include <string>
#include <vector>

#include "control/definition.hpp"
#include "daemon/gate/state.hpp"

namespace qv::daemon::gate {

// The member names whose reachability decides routes: the names followed at start, or on a
// measuring device every name of a base via list with two or more entries.
std::set<std::string> followed_names(const Choice& choice, const std::vector<control::Node>& nodes);

// The followed names that no node bears or whose first bearer is not marked up.
std::set<std::string> unreachable_names(const std::set<std::string>& followed,
                                        const control::Definition& state, const std::set<p2p::NodeId>& up);

// Logs each route whose way differs from the one before (a route past the old list's end
// counts as changed): WARN when it became unreachable, else INFO "way: by …".
void log_way_changes(const Router& router, const std::vector<access::KernelWay>& before,
                     const std::vector<access::KernelWay>& after);

// Applies `state` (none: the state already held, once more). Call it on the engine's executor.
// On a router the kernel's tables go from the old plan through the narrowed one, written before
// the engine's swap, to the new one, written after.
void apply_network_state(Choice& choice, const control::Definition* state);

}  // namespace qv::daemon::gate
