#pragma once
// `quorvanetd run`: the ordered start-up (lock, identity, configuration, home router, stale
// rules, endpoint with its protocol handlers, network, home-relay watcher, API socket), then
// the main loop and the stop. Every start-up failure ends the run at once with its error; no
// READY=1 is sent then.

#include <filesystem>
#include <memory>

#include <asio/awaitable.hpp>
#include <asio/thread_pool.hpp>

#include "base/error.hpp"
#include "daemon/api/listener.hpp"
#include "daemon/config/config.hpp"
#include "daemon/node/node.hpp"
#include "daemon/run/main_loop.hpp"
#include "daemon/run/start_hooks.hpp"
#include "daemon/state/state_dir.hpp"
#include "p2p/endpoint.hpp"

namespace qv::daemon {

struct RunPaths {
    StateDir state_dir;
    std::filesystem::path config;
    std::filesystem::path socket;
};

// Where the start-up runs its parts and what it calls that other layers provide.
struct RunContext {
    // The node's owner, serial (a strand, or a context of one thread): the start-up, the main loop,
    // every request's work and everything the network touches run there.
    asio::any_io_executor net;
    asio::any_io_executor api;  // a strand: the API socket's accept loop and connections
    asio::thread_pool* blocking = nullptr;
    StartHooks hooks = start_hooks_default();
    api::ConnectionHandler api_handler;  // none: the request handler of the daemon core
    Notify notify;                       // none: service_notify
    // The runtime's main context, where the local proxy serves its clients (each on a strand of
    // its own); none: `net`.
    asio::any_io_executor work;
    // What the daemon's own DNS asks when no server outside the overlay is known; none: the
    // public resolvers. Tests give stand-ins in their namespaces.
    std::optional<std::vector<SocketAddr>> own_dns_fallback;
};

// The daemon's own resolver and local proxy: with a default route through the overlay, the pinned
// names in front of `Outside` and the proxy the relays' TCP goes through; otherwise the pinned
// names in front of the system's resolver, when there are any; else nothing. The relays get
// what was made.
Status own_traffic_start(const config::Config& c, bool asks_default_route, Node& d, const RunContext& ctx,
                         p2p::RelayConfig& relays);

// The endpoint's settings from the configuration; `alpns` are the labels it accepts.
p2p::EndpointConfig endpoint_config_build(const config::Config& c, const crypto::SecretKey& key,
                                          std::vector<Bytes> alpns);

// The relays of the configuration, and the roots their certificates are checked against: the
// system's plus the authorities of each `extra_ca_roots` file (a regular file holding at least one
// PEM certificate, read once, here); "reading CA certificates from {}" over what is wrong.
Result<p2p::RelayConfig> relay_config_build(const config::Config& c);

// The lookup services of the configuration (`[endpoint] lookup`), trusting the relays' roots.
p2p::LookupConfig lookup_config_build(const config::Config& c, const p2p::RelayConfig& relays);

// What the start-up says of `[endpoint] n0_address_lookup = true`, which finds nobody here; none
// when it is false.
std::optional<std::string> n0_address_lookup_notice(const config::Config& c);

// The handlers the configuration calls for, each on its cell in `d`.
std::shared_ptr<ProtocolMap> protocols_register(const config::Config& c, Node& d);

// The network at the start, first that applies: the customer role, the stored chain (with the
// chain file's blocks applied to it), the chain file alone, or no network yet.
asio::awaitable<Status> network_at_start(Node& d);

// Waits for the home relay and writes "home relay connected" once.
asio::awaitable<void> home_relay_watch_task(Node& d);
// The same, keeping the daemon alive while it waits (the task runs detached).
asio::awaitable<void> home_relay_watch_owned(std::shared_ptr<Node> d);

// Runs on `ctx.net`, the owner of the node it makes; the caller resumes on its own executor.
asio::awaitable<Status> daemon_run(RunPaths paths, RunContext ctx);

// The process's `run`: builds the runtime and blocks on daemon_run.
Status daemon_run_blocking(const StateDir& state_dir, const std::filesystem::path& config,
                           const std::filesystem::path& socket);

}  // namespace qv::daemon
