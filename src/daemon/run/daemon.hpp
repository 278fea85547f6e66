#pragma once
// The daemon object of `run`: what the start-up made and every long-lived task shares. Values
// that change while the daemon runs (the configuration, the current network) are watched
// values, read whole under their own short lock and never held across a suspension.
//
// The network slot is filled by the daemon core when the node enters a network and emptied when
// it leaves; the main loop follows it. What the core, the gates and the home router do is
// reached through StartHooks, whose defaults say that the part is not in this build.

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

#include "base/async/watch.hpp"
#include "base/error.hpp"
#include "control/block.hpp"
#include "control/network_chain.hpp"
#include "crypto/ed25519.hpp"
#include "daemon/config/config.hpp"
#include "daemon/membership/admission.hpp"
#include "daemon/run/change_lock.hpp"
#include "daemon/run/protocols.hpp"
#include "daemon/state.hpp"
#include "dataplane/engine.hpp"
#include "p2p/endpoint.hpp"

namespace qv::daemon {

namespace gate {
class OverlaySlot;
struct TunGate;
}  // namespace gate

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
    // Stops the TUN gate, then the access side (the orderly stop).
    std::function<asio::awaitable<void>()> stop_gates;
    // Quits the network's gossip topic (on leaving it).
    std::function<void()> quit_gossip;
    // True once the membership's gossip loop has ended (after the membership's stop).
    std::shared_ptr<async::Watch<bool>> gossip_loop_ended;
    // The member's TUN gate; none with [interface] enabled = false. Touched on `Daemon::net`.
    std::shared_ptr<gate::TunGate> gate;
};
using NetworkSlot = async::Watch<std::shared_ptr<const CurrentNetwork>>;

struct Daemon;

// The parts of the start-up that other subsystems provide.
struct StartHooks {
    // The home router: uplink, lease and clock waits, LAN. Called only with [uplink] set.
    std::function<asio::awaitable<Status>(Daemon&)> home_router;
    // Stale fail-closed default-route rules of an earlier run; never fails.
    std::function<void(const Daemon&, std::string_view reason)> remove_stale_default_route_rules;
    // The customer role's start: the kept ticket, the customer's TUN gate, the renewal.
    std::function<asio::awaitable<Status>(Daemon&)> attach_as_customer;
    // Enters the stored chain's network, after applying the chain file's blocks to it.
    std::function<asio::awaitable<Status>(Daemon&, control::Chain stored,
                                          std::optional<std::vector<control::SignedBlock>> file_blocks)>
        enter_network;
    // Joins with the chain file's blocks alone and stores the chain.
    std::function<asio::awaitable<Status>(Daemon&, std::vector<control::SignedBlock> blocks)>
        join_with_chain_file;
    // Handlers of other layers (gossip, sets, the stream exit), added after the data plane's.
    std::function<void(Daemon&, ProtocolMap&)> register_protocols;
    // Re-reads the configuration and applies what can change while running.
    std::function<asio::awaitable<Status>(Daemon&)> reload;
    // Waits until the endpoint reaches its home relay; its address text then, none if never.
    std::function<asio::awaitable<std::optional<std::string>>(Daemon&)> home_relay_online;
};

// The hooks as this build has them: the parts not built yet fail with a text saying so, and
// the reload re-reads the configuration file.
StartHooks start_hooks_default();

struct Daemon {
    StateDir state_dir;
    std::filesystem::path config_path;
    std::chrono::steady_clock::time_point started;
    crypto::SecretKey key;
    async::Watch<std::shared_ptr<const config::Config>> config;

    // The endpoint's strand: the endpoint, the engines and everything that touches them.
    asio::any_io_executor net;
    asio::thread_pool* blocking = nullptr;
    std::shared_ptr<p2p::Endpoint> endpoint;
    std::shared_ptr<const ProtocolMap> protocols;
    // The protocol handlers' cells, empty until a gate fills them.
    std::shared_ptr<EngineCell> data_plane_cell = std::make_shared<EngineCell>();
    std::shared_ptr<GossipCell> gossip = std::make_shared<GossipCell>();
    std::shared_ptr<EngineCell> access_cell = std::make_shared<EngineCell>();
    // The overlay's ranges while a gate runs; written by the gate, read elsewhere.
    std::shared_ptr<gate::OverlaySlot> overlay;

    NetworkSlot network;
    // Made by the start-up; the request handler makes one when the daemon has none yet.
    std::shared_ptr<ChangeLock> change_lock;
    // The customer role's TUN gate, when this node attaches as a customer; set once at start.
    std::shared_ptr<DataPlane> customer_gate;
    std::function<asio::awaitable<void>()> stop_customer_gate;
    // Who may connect: the endpoint's hooks read it, the membership of the current network (or a
    // join waiting for its chain) writes it. Empty roles, so nobody, outside a network.
    std::shared_ptr<Admission> admission =
        std::make_shared<Admission>(std::make_shared<SharedAdmissionTable>(), nullptr);

    StartHooks hooks = start_hooks_default();

    Daemon(StateDir dir, std::filesystem::path config_file, crypto::SecretKey secret)
        : state_dir(std::move(dir)), config_path(std::move(config_file)), key(std::move(secret)) {}
    std::shared_ptr<const config::Config> current_config() const { return config.get().value; }
};

// Shuts the daemon's gossip service and closes its endpoint on their executor, with `reason`
// to its peers.
asio::awaitable<void> endpoint_close(Daemon& d, std::string_view reason);

// The text of the current TUN gate's engine counters, or none.
std::optional<std::string> engine_stats_text(const Daemon& d);

}  // namespace qv::daemon
