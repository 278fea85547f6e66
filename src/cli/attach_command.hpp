#pragma once
// `quorvanet attach <ticket>`: this computer becomes a device of a network's routers, with the
// access ticket its owner printed (`quorvanet network customer add`).
//
// Terms:
// - ".new": the rewritten configuration beside the file, checked by the daemon program and
//   moved over the file in the put-aside step.
// - ".member": the configuration as read, kept when the rewrite took member settings out (the
//   chain, routes, members' hints): what `detach` goes back with.
// - ".attached": the copy `detach` kept of an earlier attachment; a successful run removes it.
// - put-aside: the daemon program's step that moves the node's chain to `left/` of the state
//   directory, run only while no daemon runs.
// Steps: parse the ticket; ask the daemon's status (its state directory; whether one runs);
// read and rewrite the configuration under its folder's lock; refuse a daemon started by hand;
// write and check ".new"; keep ".member"; then, through the restart flow (notice, stop,
// put-aside, start, reset after a failed start), install; report the put-aside's lines, what was
// taken out and where the device now attaches.

#include <filesystem>

#include "base/error.hpp"
#include "cli/command_line.hpp"
#include "cli/runtime.hpp"

namespace qv::cli {

qv::Status attach_command(const std::filesystem::path& socket, const Attach& attach, CliRuntime& rt);

}  // namespace qv::cli
