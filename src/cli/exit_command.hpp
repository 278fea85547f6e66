#pragma once
// `quorvanet exit [name|off|auto]`: shows or chooses what carries everything this node sends
// outside the overlay, in the daemon's configuration file.
//
// Terms:
// - member: a node of its own network. Its exit is the `via` of its default routes (the
//   `[[route]]` tables with prefix "0.0.0.0/0" or "::/0"), or, without an overlay interface
//   (`[interface] enabled = false`), the `via` of its `[socks]` gate. The change is written
//   without asking the daemon, which takes it at its next restart.
// - attached device: `[access] network` is set. It sends everything through one of its
//   routers; the command shows them, pins one (`[access] pin`, the router moved first in
//   `[[access.router]]`) or gives the choice back to measurement ("auto"). The new file is
//   checked by the daemon program before it is installed, and the daemon is asked to reload.
// Steps: read and parse the configuration (with the folder's lock when the command edits), tell
// the role, show or edit, install, say what was done.

#include <filesystem>
#include <optional>
#include <string>

#include "base/error.hpp"
#include "cli/runtime.hpp"

namespace qv::cli {

qv::Status exit_command(const std::filesystem::path& socket, const std::filesystem::path& config,
                        const std::optional<std::string>& argument, CliRuntime& rt);

}  // namespace qv::cli
