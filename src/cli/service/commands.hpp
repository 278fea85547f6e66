#pragma once
// The commands that work through the service that runs the daemon: `stop`, `start` and
// `restart`.

#include <filesystem>
#include <string>

#include "base/error.hpp"
#include "cli/runtime.hpp"

namespace qv::cli {

// `stop` (is_start false) or `start` of the unit. A stop waits until the unit no longer runs and
// then has `quorvanetd reset` give the computer its own connection back.
qv::Status service_stop_or_start(const std::string& unit, bool is_start, CliRuntime& rt);

// `restart`: the unit's service restarted so that what fails closed stays through the stop.
qv::Status service_restart(const std::filesystem::path& socket, const std::string& unit, CliRuntime& rt);

}  // namespace qv::cli
