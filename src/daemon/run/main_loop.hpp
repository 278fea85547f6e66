#pragma once
// The main loop of `run` and its stop. The loop takes the first of: a signal (SIGTERM and
// SIGINT stop, SIGHUP reloads) and the end of the data-plane watcher. The watcher follows the
// network slot and runs the current gate's outbound loop; it ends with an error when a data
// plane ends that its gate did not stop, and otherwise only once the slot holds another
// network, so a stopped engine's loop is never run again.

#include <functional>
#include <string_view>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/signal_set.hpp>

#include "base/error.hpp"
#include "daemon/node/node.hpp"

namespace qv::daemon {

// Runs one gate's outbound loop to its end: success when the gate stopped the engine,
// otherwise "data plane stopped" (over the loop's error, when it had one).
asio::awaitable<Status> run_data_plane_block(DataPlane& plane);

// Ends with an error as soon as a data plane of the current network (or the customer's gate)
// fails; ends without one when the slot moves on to another network or none.
asio::awaitable<Status> data_plane_watch(Node& d);

using Notify = std::function<void(std::string_view state)>;

// SIGTERM, SIGINT and SIGHUP, taken from their default action for as long as this lives: the run
// registers them before its start-up, so that a stop asked for meanwhile (systemd's, during a
// lease wait) waits for the main loop instead of ending the process where it stands, with the
// interface's routes and rules in place. `registered` says why one could not be taken.
struct StopSignals {
    explicit StopSignals(asio::any_io_executor ex);
    asio::signal_set set;
    Status registered;
};

// Notifies READY=1 and serves until a stop, then runs the stop: STOPPING=1, "shutting down", the
// API server's end (`stop_api`), the gates' stop (not after an error: what fails closed stays),
// the endpoint's close. Returns the stop's reason; a signal that came before the loop is taken
// at once.
asio::awaitable<Status> daemon_main_loop(Node& d, StopSignals& signals,
                                         std::function<asio::awaitable<void>()> stop_api, Notify notify);
// The same with signals registered as the loop begins.
asio::awaitable<Status> daemon_main_loop(Node& d, std::function<asio::awaitable<void>()> stop_api,
                                         Notify notify);

}  // namespace qv::daemon
