#pragma once
// The gate's routing settings and its engine's transport as the configuration gives them.

#include <memory>

#include "daemon/config/config.hpp"
#include "daemon/gate/state.hpp"
#include "p2p/types.hpp"

namespace qv::daemon::gate {

// A member's settings: `[forwarding]`, the `[[route]]` entries as route choices, `[dns] servers`
// (addresses, or "exit") and `[resolver]`. An access router's routes are its router's, which
// this build does not make: the router stays absent.
Routing routing_from_config(const config::Config& config);

// The transport of the engine's connections: the endpoint's congestion controller and threshold.
std::shared_ptr<const p2p::TransportSettings> engine_transport(const config::Config& config);

}  // namespace qv::daemon::gate
