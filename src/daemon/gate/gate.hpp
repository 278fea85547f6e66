#pragma once
// One network's TUN gate as the daemon core holds it: the interface and its engine, the shared
// routing state and trackers, and what goes through the exit. Its stop ends the trackers and the
// engine, empties the overlay slot and removes the exit's default-route rules (unless a restart
// is marked, when the next start replaces them).

#include <memory>
#include <optional>
#include <string>

#include "control/definition.hpp"
#include "daemon/gate/resolver.hpp"
#include "daemon/gate/state.hpp"
#include "daemon/kernel/default_route.hpp"
#include "dataplane/engine.hpp"
#include "dns/start.hpp"

namespace qv::daemon::gate {

struct TunGate {
    p2p::NodeId me{};
    Side side;
    control::NetworkId network{};
    std::shared_ptr<dataplane::Engine> engine;
    std::string interface;
    std::optional<IpPrefix> ipv4;
    IpAddr ipv6;
    std::shared_ptr<OverlaySlot> overlay;
    std::shared_ptr<Choice> choice;
    std::shared_ptr<Trackers> trackers;  // the same object as choice->trackers
    ExitRoute exit;
    // The exit's families as the rules' removal names them; how the exit's rules are removed
    // (empty: default_route_rules_at_stop).
    std::vector<AddressFamily> exit_families;
    std::function<void(const std::vector<AddressFamily>&)> remove_exit;
    GateResolver resolver;  // the network's DNS server; empty without [resolver]
};

// "TunGate { me: …, side: …, … }" for logs.
std::string tun_gate_debug_text(const TunGate& gate);

// A new network state from the membership; call it on the engine's executor.
void tun_gate_on_network_changed(const TunGate& gate, const control::Definition& state);

// Trackers stopped and their tasks aborted, the states channel closed, the engine stopped, the
// slot emptied, the exit's rules removed. Call it on the engine's executor. A second call does
// nothing more.
void tun_gate_stop(TunGate& gate);

}  // namespace qv::daemon::gate
