#pragma once
// The gate's reaction to a new network state: the IPv4 address check, the state applied, the
// trackers refreshed and the table recomputed when what it depends on changed.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/ip.hpp"
#include "control/definition.hpp"
#include "daemon/gate/state.hpp"
#include "p2p/types.hpp"

namespace qv::daemon::gate {

// What the reaction reads of the gate.
struct GateFacts {
    control::NetworkId network{};
    p2p::NodeId me{};
    Side side;
    std::optional<IpPrefix> ipv4;  // the interface's IPv4 network
    std::shared_ptr<Choice> choice;
};

// The IPv4 network that `state` gives this node: its address with the pool's length on a
// member, the side's on a customer device.
std::optional<IpPrefix> state_ipv4(const Side& side, const p2p::NodeId& me, const control::Definition& state);

// One 64-bit hash over the members (id, name, routes, sets, leaves out) and the named sets.
std::uint64_t state_digest(const control::Definition& state);

void on_network_changed(const GateFacts& gate, const control::Definition& state);

// The names of the members of the applied state, in their order there.
std::vector<std::string> member_names(Choice& choice);

}  // namespace qv::daemon::gate
