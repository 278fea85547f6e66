#pragma once
// Reachability marks: a member marked reachable or not is published in the node's wires and,
// when its name decides routes, the state is applied again so its routes move.

#include <optional>
#include <string>

#include "daemon/gate/state.hpp"
#include "p2p/types.hpp"

namespace qv::daemon::gate {

// A member can be marked reachable only while it is tracked; unreachable always.
void set_member_reachable(Choice& choice, const p2p::NodeId& id, bool reachable);

// The refresh's mark of a member it stopped following: skipped when a later refresh follows it
// again by now, whose task then keeps its mark.
void set_member_unreachable_unless_tracked(Choice& choice, const p2p::NodeId& id);

// The member that the first default route in effect goes via.
std::optional<std::string> current_router_name(Choice& choice);

}  // namespace qv::daemon::gate
