#pragma once
// Reloading the configuration while the daemon runs. What changes live: the [[hint]] list (and
// through the membership's refresh the endpoint's address book), the configured chain file (its
// new blocks adopted, or its network joined) and a customer's router pin. Every other section
// keeps its start-time value until a restart, and is named in `needs_restart` at each reload
// while the file differs from it.

#include <set>
#include <string>
#include <vector>

#include <asio/awaitable.hpp>

#include "base/error.hpp"
#include "daemon/config/config.hpp"
#include "daemon/node/node.hpp"
#include "ipc/records.hpp"

namespace qv::daemon::core {

// The sections of `now` whose values differ from `start`, in the order of the restart table:
// "announce_interval", "[interface]", "[endpoint]", "[forwarding]", "[[route]]", "[[set]]",
// "[dns]", "[resolver]", "[socks]", "[uplink]", "[lan]", "[access]".
std::vector<std::string> needs_restart(const config::Config& start, const config::Config& now);

// The running configuration after a reload: `start` with what the reload applies taken from
// `now` (the hints, the chain file, the router pin).
config::Config config_applied(const config::Config& start, const config::Config& now);

// The names of the peers of the current network's data-plane engine; empty without one.
asio::awaitable<std::set<std::string>> engine_peer_names(const Node& d);

// Re-reads the configuration file and applies what can change live, under the change lock.
// Errors: the reader's, with nothing changed; or, after the rest was applied, "the other
// settings were applied, but not the chain file" with the chain file's error as its cause.
asio::awaitable<Result<ipc::ReloadInfo>> daemon_reload(Node& d);

}  // namespace qv::daemon::core
