/*
 * Turns a member's change of reachability into changed wires and, if need be, moved routes. Both
 * public setters go through mark, which compares with the task set, updates the published wires
 * and the applied state's set of reachable members, and applies the state again when the member's
 * name decides routes.
 */
#include "daemon/gate/reachability.hpp"

#include "control/definition.hpp"
#include "daemon/gate/apply.hpp"

namespace qv::daemon::gate {

namespace {

enum class Mark : std::uint8_t { reachable, unreachable, unreachable_unless_tracked };

void mark(Choice& choice, const p2p::NodeId& id, Mark how) {
    const bool reachable = how == Mark::reachable;
    bool reapply = false;
    {
        const bool tracked = choice.trackers->set.each.contains(id);
        // A late mark from a member that is no longer tracked must not bring it back as reachable.
        if (reachable && !tracked) return;
        // Followed again meanwhile: its new task decides its mark now.
        if (how == Mark::unreachable_unless_tracked && tracked) return;
        if (choice.links) {
            // Only the gate writes the wires, on the node's owner.
            auto wires = choice.links->wires.get().value;
            const bool changed = reachable ? wires.insert(id).second : wires.erase(id) > 0;
            // Published only on a real change, so that repeated marks do not set off new
            // computations of the table.
            if (changed) choice.links->wires.set(std::move(wires));
        }
        auto& up = choice.applied.up;
        const bool changed = reachable ? up.insert(id).second : up.erase(id) > 0;
        if (changed) {
            const control::Node* node = control::definition_node_by_id(choice.applied.state, id);
            // A wired router that is not followed changes the wires but no member route, so the
            // state need not be applied again.
            reapply = node && followed_names(choice, choice.applied.state.nodes).contains(node->name);
        }
    }
    if (reapply) apply_network_state(choice, nullptr);
}

}  // namespace

void set_member_reachable(Choice& choice, const p2p::NodeId& id, bool reachable) {
    mark(choice, id, reachable ? Mark::reachable : Mark::unreachable);
}

void set_member_unreachable_unless_tracked(Choice& choice, const p2p::NodeId& id) {
    mark(choice, id, Mark::unreachable_unless_tracked);
}

std::optional<std::string> current_router_name(Choice& choice) {
    for (const auto& r : choice.applied.in_effect.routes) {
        // Default routes without a member in use are passed over, so the answer may come from a
        // later one.
        if (r.choice.prefix.len() == 0 && r.via) return r.via;
    }
    return std::nullopt;
}

}  // namespace qv::daemon::gate
