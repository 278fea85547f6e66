#pragma once
// The main loop of `run` and its stop. The loop takes the first of: a signal (SIGTERM and
// SIGINT stop, SIGHUP reloads) and the end of the data-plane watcher. The watcher follows the
// network slot and runs the current gate's outbound loop; it ends with an error when a data
// plane ends that its gate did not stop, and otherwise only once the slot holds another
// network, so a stopped engine's loop is never run again.

#include <functional>
#include <string_view>

#include <asio/awaitable.hpp>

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

// Registers the signals, notifies READY=1 and serves until a stop, then runs the stop:
// STOPPING=1, "shutting down", the API server's end (`stop_api`), the gates' stop (not after an
// error: what fails closed stays), the endpoint's close. Returns the stop's reason.
asio::awaitable<Status> daemon_main_loop(Node& d, std::function<asio::awaitable<void>()> stop_api,
                                         Notify notify);

}  // namespace qv::daemon
