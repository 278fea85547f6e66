#pragma once
// The gate's routing settings and its engine's transport as the configuration gives them.

#include <memory>

#include "base/error.hpp"
#include "daemon/config/config.hpp"
#include "daemon/gate/state.hpp"
#include "p2p/types.hpp"

namespace qv::daemon::gate {

// A member's settings: `[forwarding]`, the `[[route]]` entries as route choices, `[dns] servers`
// (addresses, or "exit") and `[resolver]`, with the access router when it serves one (what it
// carries may then leave by the host's uplink).
Routing routing_from_config(const config::Config& config, std::shared_ptr<const Router> router = nullptr);

// The access router of a configuration with `[access] serve` and `[interface] vrf`, `[access]
// vrf` and `[access] tables` all set: its `[[route]] to` entries (computed mode without any)
// and its `[[set]]` files, read here, before anything of the network exists. None otherwise.
Result<std::shared_ptr<const Router>> router_from_config(const config::Config& config);

// The endpoint's transport: its congestion controller (`congestion`) and threshold; what the
// connections of the other roles run, and what an incoming connection starts with.
std::shared_ptr<const p2p::TransportSettings> engine_transport(const config::Config& config);
// The transport of the data-plane engines' dialled connections: the wire's controller
// (`wire_congestion`; its `none` runs what `p2p::applied_congestion` gives) and the threshold.
std::shared_ptr<const p2p::TransportSettings> wire_transport(const config::Config& config);

}  // namespace qv::daemon::gate
