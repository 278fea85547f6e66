/*
 * Passes outside events on to the parts of one gate: a new network state goes to the resolver and
 * the routing state, and a stop goes through the parts in a fixed order.
 */
#include "daemon/gate/gate.hpp"

#include "base/log.hpp"
#include "daemon/gate/debug.hpp"
#include "daemon/gate/network_changed.hpp"

namespace qv::daemon::gate {

std::string tun_gate_debug_text(const TunGate& gate) { return debug::form(gate).text; }

void tun_gate_on_network_changed(const TunGate& gate, const control::Definition& state) {
    if (!gate.choice) return;
    GateFacts facts;
    facts.network = gate.network;
    facts.me = gate.me;
    facts.side = gate.side;
    facts.ipv4 = gate.ipv4;
    facts.choice = gate.choice;
    // The resolver gets states of its own network alone; on_network_changed makes the same check
    // for itself.
    if (state.network == gate.network) gate_resolver_on_network_changed(gate.resolver, state);
    on_network_changed(facts, state);
}

void tun_gate_stop(TunGate& gate) {
    if (gate.trackers) {
        if (gate.trackers->set.stopped) return;
        // Set before the aborts: refresh starts no task once it sees this, and a table still being
        // computed is not installed.
        gate.trackers->set.stopped = true;
        for (auto& [id, task] : gate.trackers->set.each) task.abort();
        if (gate.trackers->set.follower) gate.trackers->set.follower->abort();
    }
    if (gate.choice) gate.choice->states.close();
    gate.resolver = {};
    if (gate.engine) gate.engine->stop();
    if (gate.overlay) gate.overlay->set(std::nullopt);
    if (gate.remove_exit) gate.remove_exit(gate.exit_families);
    else default_route_rules_at_stop(gate.exit_families);
    log::info(kTarget, "the TUN gate stopped", {log::field("interface", gate.interface)});
}

}  // namespace qv::daemon::gate
