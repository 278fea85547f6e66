#pragma once
// A gate's start: the ranges and this node's addresses, the checks on the configured routes,
// the warning about host routes that overlap the overlay, the ranges published in the slot, the
// DNS servers, the bring-up on the host, and then the shared state, the first application and
// the gate's tasks. Before the bring-up nothing touches the host; when the bring-up fails the
// slot is emptied again.

#include <memory>

#include <asio/awaitable.hpp>

#include "base/error.hpp"
#include "control/definition.hpp"
#include "daemon/config/config.hpp"
#include "daemon/gate/bring_up.hpp"
#include "daemon/gate/foreign_routes.hpp"
#include "daemon/gate/gate.hpp"
#include "daemon/gate/state.hpp"
#include "p2p/endpoint.hpp"

namespace qv::daemon::gate {

struct StartRequest {
    Routing routing;
    std::shared_ptr<p2p::Endpoint> endpoint;
    config::Interface interface;
    std::shared_ptr<OverlaySlot> overlay;
    control::Definition state;
    std::shared_ptr<const p2p::TransportSettings> transport;
    std::shared_ptr<Links> links;  // a member's; none on a customer device
    Side side;
    asio::any_io_executor blocking;  // none: computations run on the engine's executor
    // The host as the start sees it; tests point these elsewhere.
    RouteFiles route_files;
    ExitHost exit_host;
    InterfaceMaker make_interface;                  // empty: the TUN device
    std::optional<access::KernelHost> kernel_host;  // a router's tables; none: the host's kernel
};

// Runs on the endpoint's executor, which becomes the engine's and the gate's tasks'.
asio::awaitable<Result<TunGate>> tun_gate_start(StartRequest request);

}  // namespace qv::daemon::gate
