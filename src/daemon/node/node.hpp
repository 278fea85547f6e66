#pragma once
// The node: what the start-up fixes, and the state of everything the network touches, which
// one owner keeps. The owner is the packet executor (one thread): the endpoint, the protocols
// and their cells, the overlay and network slots, the admission table, the membership and the
// gates are touched there and nowhere else, so none of them takes a lock. Other contexts (the
// API's connections, the blocking pool) hand work to the owner with `ask` and read nothing of
// its state directly; what they need comes back as a copy.
//
// The network slot is filled by the daemon core when the node enters a network and emptied when
// it leaves; the main loop follows it. What the core, the gates and the home router do is
// reached through StartHooks, which the start-up fills.

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/thread_pool.hpp>

#include "base/async/owner.hpp"
#include "base/async/runtime.hpp"
#include "base/async/watch.hpp"
#include "base/error.hpp"
#include "control/block.hpp"
#include "control/network_chain.hpp"
#include "crypto/ed25519.hpp"
#include "daemon/config/config.hpp"
#include "daemon/membership/admission.hpp"
#include "daemon/node/change_lock.hpp"
#include "daemon/node/protocols.hpp"
#include "daemon/state/state_dir.hpp"
#include "dataplane/engine.hpp"
#include "p2p/endpoint.hpp"
#include "router/home_router.hpp"
#include "streams/local_proxy.hpp"
#include "streams/socks_gate.hpp"
#include "streams/stream_exit.hpp"

namespace qv::daemon {

namespace gate {
class AccessGate;
class OverlaySlot;
struct TunGate;
}  // namespace gate
namespace customer {
struct CustomerRole;
}  // namespace customer
namespace sets {
class SetServerSlot;
struct SetsInNetwork;
}  // namespace sets

// One gate's engine as the main loop runs it.
class DataPlane {
public:
    virtual ~DataPlane() = default;
    // Runs the engine's outbound loop to its end: success once the engine stops, the read's
    // error when the device fails. Cancelling the wait leaves the loop running.
    virtual asio::awaitable<Status> outbound_loop() = 0;
    // Marked by the gate's stop before it stops the engine.
    virtual bool stopped() const = 0;
    // The counters, for the shutdown record.
    virtual std::string stats_text() const = 0;
};

// A dataplane::Engine on its executor (the endpoint's strand).
class EngineDataPlane final : public DataPlane {
public:
    EngineDataPlane(std::shared_ptr<dataplane::Engine> engine, asio::any_io_executor ex)
        : engine_(std::move(engine)), ex_(std::move(ex)) {}
    asio::awaitable<Status> outbound_loop() override;
    bool stopped() const override { return engine_->stopped(); }
    std::string stats_text() const override;

private:
    std::shared_ptr<dataplane::Engine> engine_;
    asio::any_io_executor ex_;
};

// The access side's state as its data-plane arm reads it.
struct AccessNotUp {};
struct AccessUp {
    std::shared_ptr<DataPlane> engine;
};
struct AccessFailed {
    std::string text;
};
struct AccessStopped {};
using AccessState = std::variant<AccessNotUp, AccessUp, AccessFailed, AccessStopped>;
using AccessWatch = async::Watch<AccessState>;

class Membership;

// The network the node is a member of, as the main loop and the request handler need it.
struct CurrentNetwork {
    control::NetworkId network{};
    std::shared_ptr<Membership> membership;
    std::shared_ptr<DataPlane> member;  // the TUN gate's engine; none with [interface] enabled = false
    // The same engine, for the requests that read or use its peers (ping, peers, links).
    std::shared_ptr<dataplane::Engine> member_engine;
    std::shared_ptr<AccessWatch> access;  // none without an access side
    // A router's access side, with [access] serve = true; touched on the owner.
    std::shared_ptr<gate::AccessGate> access_gate;
    // Stops the TUN gate, then the access side (the orderly stop).
    std::function<asio::awaitable<void>()> stop_gates;
    // Quits the network's gossip topic (on leaving it).
    std::function<void()> quit_gossip;
    // True once the membership's gossip loop has ended (after the membership's stop).
    std::shared_ptr<async::Watch<bool>> gossip_loop_ended;
    // The member's TUN gate; none with [interface] enabled = false. Touched on the owner.
    std::shared_ptr<gate::TunGate> gate;
    // The SOCKS gate, with [socks]; its listener stops when the node leaves.
    std::shared_ptr<streams::SocksGate> socks;
    // A router's set keeper, its fetcher and the set server's part; none on other nodes.
    std::shared_ptr<sets::SetsInNetwork> sets;
};
using NetworkSlot = async::Watch<std::shared_ptr<const CurrentNetwork>>;

struct Node;

// The parts of the start-up that other subsystems provide.
struct StartHooks {
    // The home router: uplink, lease and clock waits, LAN. Called only with [uplink] set.
    std::function<asio::awaitable<Status>(Node&)> home_router;
    // Stale fail-closed default-route rules of an earlier run; never fails.
    std::function<void(const Node&, std::string_view reason)> remove_stale_default_route_rules;
    // The customer role's start: the kept ticket, the customer's TUN gate, the renewal.
    std::function<asio::awaitable<Status>(Node&)> attach_as_customer;
    // Enters the stored chain's network, after applying the chain file's blocks to it.
    std::function<asio::awaitable<Status>(Node&, control::Chain stored,
                                          std::optional<std::vector<control::SignedBlock>> file_blocks)>
        enter_network;
    // Joins with the chain file's blocks alone and stores the chain.
    std::function<asio::awaitable<Status>(Node&, std::vector<control::SignedBlock> blocks)>
        join_with_chain_file;
    // Handlers of other layers (gossip, sets, the stream exit), added after the data plane's.
    std::function<void(Node&, ProtocolMap&)> register_protocols;
    // Re-reads the configuration and applies what can change while running.
    std::function<asio::awaitable<Status>(Node&)> reload;
    // Waits until the endpoint reaches its home relay; its address text then, none if never.
    std::function<asio::awaitable<std::optional<std::string>>(Node&)> home_relay_online;
};

// What the start-up fixes; read-only once the node serves, so any context may read it.
struct NodeSetup {
    StateDir state_dir;
    std::filesystem::path config_path;
    std::chrono::steady_clock::time_point started{};
    crypto::SecretKey key;
    // The owner of NodeState: the packet executor, whose handlers never run at once.
    asio::any_io_executor net{};
    asio::thread_pool* blocking = nullptr;
    StartHooks hooks{};
};

// What only the owner touches.
struct NodeState {
    async::Watch<std::shared_ptr<const config::Config>> config;
    std::shared_ptr<p2p::Endpoint> endpoint;
    std::shared_ptr<const ProtocolMap> protocols;
    // The protocol handlers' cells, empty until a gate fills them.
    std::shared_ptr<EngineCell> data_plane_cell = std::make_shared<EngineCell>();
    std::shared_ptr<GossipCell> gossip = std::make_shared<GossipCell>();
    std::shared_ptr<EngineCell> access_cell = std::make_shared<EngineCell>();
    // The stream exit's: filled on entering a network with [forwarding] enabled.
    std::shared_ptr<streams::Slot> stream_exit = std::make_shared<streams::Slot>();
    // The set server while this node is in a network as a router; the blob label's handler
    // closes connections as "not serving" otherwise. Made with the protocol handlers.
    std::shared_ptr<sets::SetServerSlot> set_server;
    // The host's resolver for the exit's targets, on threads of its own; made on first use.
    std::shared_ptr<Resolver> exit_resolver;
    // The daemon's own lookups (the endpoint's, the local proxy's): the pinned names in front of
    // `Outside` with a default route through the overlay, else of the system's; none when
    // neither is asked for.
    std::shared_ptr<SharedResolver> own_resolver;
    // The loopback proxy of the endpoint's TCP, with a default route through the overlay.
    std::unique_ptr<streams::LocalProxy> local_proxy;
    // The overlay's ranges while a gate runs; written by the gate, read elsewhere.
    std::shared_ptr<gate::OverlaySlot> overlay;

    NetworkSlot network;
    // Made by the start-up; the request handler makes one when the daemon has none yet.
    std::shared_ptr<ChangeLock> change_lock;
    // The customer role's TUN gate, when this node attaches as a customer; set once at start.
    std::shared_ptr<DataPlane> customer_gate;
    std::function<asio::awaitable<void>()> stop_customer_gate;
    // What the customer role holds (its gate, network, renewal and routers); set with the gate.
    std::shared_ptr<const customer::CustomerRole> customer;
    // The home router, with [uplink]: made by the start-up, stopped when the run ends.
    std::unique_ptr<router::HomeRouter> home_router;
    // Who may connect: the endpoint's hooks read it, the membership of the current network (or a
    // join waiting for its chain) writes it. Empty roles, so nobody, outside a network.
    std::shared_ptr<Admission> admission =
        std::make_shared<Admission>(std::make_shared<SharedAdmissionTable>(), nullptr);
};

struct Node : NodeSetup, NodeState {
    Node(StateDir dir, std::filesystem::path config_file, crypto::SecretKey secret)
        : NodeSetup{.state_dir = std::move(dir),
                    .config_path = std::move(config_file),
                    .key = std::move(secret)} {}
    std::shared_ptr<const config::Config> current_config() const { return config.get().value; }

    // Whether the caller runs on the owner (true where the executor cannot tell, or before the
    // start-up has set one).
    bool on_owner() const { return async::running_in_this_thread(net); }
    // Runs `f` on the owner and resumes the caller on its own executor with f's result.
    template <class F>
    auto ask(F f) const {
        return async::run_on(net, std::move(f));
    }
    // Runs the task `t` on the owner to its end; the caller resumes on its own executor.
    template <class T>
    asio::awaitable<T> ask_task(asio::awaitable<T> t) const {
        // Named, not a temporary, into the co_await: g++ 12 would destroy a temporary twice.
        auto on_owner = asio::co_spawn(net, std::move(t), asio::use_awaitable);
        co_return co_await std::move(on_owner);
    }
};

// The configuration asks for a default route through the overlay: a customer's traffic leaves
// through its routers; a member's when a [[route]] has a prefix of length 0 and no VRF is set.
bool config_asks_default_route(const config::Config& c);

// The configuration asks for a default route through the overlay and the daemon holds a TUN gate
// to carry it (the customer's, or the member's of the network it is in): what fails closed now.
bool daemon_has_default_route(const Node& d);

// Shuts the daemon's gossip service and closes its endpoint on their executor, with `reason`
// to its peers.
asio::awaitable<void> endpoint_close(Node& d, std::string_view reason);

// The text of the current TUN gate's engine counters, or none.
std::optional<std::string> engine_stats_text(const Node& d);

}  // namespace qv::daemon
