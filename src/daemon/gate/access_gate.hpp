#pragma once
// A router's access side: the access interface "{interface}a" with the customer pool's first
// address and the customers' IPv6 /64, a second engine whose peers are the network's customers
// (kept apart from one another), the customers' prefixes routed into the router's decide table,
// and the customers applied live on each new state of the network. It comes up with the first
// state that has a customer pool or a customer; a failed bring-up is not retried.
//
// Everything here runs on the gate's executor, the node's owner; the status report and the
// main loop ask it there (the main loop through the watch).

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include <asio/any_io_executor.hpp>

#include "base/error.hpp"
#include "base/ip.hpp"
#include "control/definition.hpp"
#include "daemon/access/router.hpp"
#include "daemon/node/node.hpp"
#include "daemon/node/protocols.hpp"
#include "dataplane/engine.hpp"
#include "ipc/records.hpp"
#include "p2p/endpoint.hpp"
#include "tun/interface.hpp"

namespace qv::daemon::gate {

// What the bring-up asks of the host; tests replace it.
struct AccessHost {
    // Makes the access interface and the engine's device on it; returns the kernel's name.
    std::function<Result<std::pair<std::string, std::shared_ptr<dataplane::PacketDevice>>>(
        const tun::InterfaceRequest&)>
        create;
    // Routes `prefix` in `table` into the routing domain (VRF) `vrf`.
    std::function<Status(std::uint32_t table, const IpPrefix& prefix, std::uint32_t vrf)> route_back;
    std::shared_ptr<dataplane::Dialer> dialer;
};

// The host's kernel: a TUN device in the decide table's VRF, routes by netlink.
AccessHost access_host_kernel(std::shared_ptr<p2p::Endpoint> endpoint, asio::any_io_executor ex);

struct AccessSideSettings {
    std::string interface;  // the overlay interface's configured name
    std::uint16_t mtu = 1280;
    std::uint32_t decide = 0;
    std::uint32_t carry = 0;
    std::optional<p2p::TransportSettings> wire;
    // The router in force (its held sets); none: no set is held.
    std::function<std::shared_ptr<const access::Router>()> router;
};

struct AccessSideDown {};
struct AccessSideUp {
    std::shared_ptr<dataplane::Engine> engine;
    std::string interface;
    std::optional<IpPrefix> ipv4;
    IpAddr ipv6;
    std::optional<IpPrefix> pool;  // the customer pool when the side came up
    std::size_t customers = 0;
};
struct AccessSideFailed {
    std::string text;
};
struct AccessSideStopped {};
using AccessSideStatus = std::variant<AccessSideDown, AccessSideUp, AccessSideFailed, AccessSideStopped>;

// The access interface's IPv4 network: the pool's network address plus one, the pool's length
// (the all-ones address stays itself).
IpPrefix access_ipv4_of_pool(const IpPrefix& pool);

class AccessGate {
public:
    // `slot` is the engine cell the access label's handler reads; `watch` tells the main loop
    // the side's state (up with its engine, failed, stopped).
    // `ex` is the gate's executor, where the engine runs.
    AccessGate(asio::any_io_executor ex, p2p::NodeId me, control::NetworkId network,
               AccessSideSettings settings, AccessHost host, std::shared_ptr<EngineCell> slot,
               std::shared_ptr<AccessWatch> watch);

    // A new state of the network: brings the side up, or applies its customers.
    void update(const control::Definition& state);
    // Stops the engine, empties the slot; later states change nothing.
    void stop();

    const AccessSideStatus& status() const { return status_; }
    // The status report's `access.serving` record.
    ipc::AccessServing serving() const;
    // The customers' peer records, in the engine's order; none while the side is not up.
    std::vector<dataplane::PeerSnapshot> customers() const;

    // For the debug form.
    const p2p::NodeId& me() const { return me_; }
    const control::NetworkId& network() const { return network_; }
    const AccessSideSettings& settings() const { return settings_; }
    const std::shared_ptr<EngineCell>& slot() const { return slot_; }
    const std::shared_ptr<AccessWatch>& watch() const { return watch_; }

private:
    void bring_up(const control::Definition& state);
    void apply(const control::Definition& state);

    asio::any_io_executor ex_;
    p2p::NodeId me_;
    control::NetworkId network_;
    AccessSideSettings settings_;
    AccessHost host_;
    std::shared_ptr<EngineCell> slot_;
    std::shared_ptr<AccessWatch> watch_;
    AccessSideStatus status_;
};

}  // namespace qv::daemon::gate
