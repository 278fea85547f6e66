#pragma once
// The short maintenance subcommands: each does one thing and prints its result on standard output.

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "daemon/entry/cli.hpp"
#include "daemon/entry/output.hpp"
#include "daemon/kernel/default_route.hpp"
#include "daemon/state/state_dir.hpp"

namespace qv::daemon {

Status maintenance_id(const StateDir& state_dir, const Output& out);
Status maintenance_check(const std::filesystem::path& config, const Output& out);
Status maintenance_put_aside(const StateDir& state_dir, const Output& out);
Status maintenance_put_back(const StateDir& state_dir, const std::optional<control::NetworkId>& network,
                            const Output& out);
// Removes the fail-closed default-route rules and routes that a daemon left in the kernel, once
// nothing answers on `socket` and no overlay interface exists.
Status maintenance_reset(const std::filesystem::path& socket, const Output& out,
                         const DefaultRouteHost& host = {});

}  // namespace qv::daemon
