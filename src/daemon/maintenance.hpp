#pragma once
// The short maintenance subcommands: each does one thing and prints its result on standard output.

#include <filesystem>
#include <iosfwd>

#include "base/error.hpp"
#include "daemon/cli.hpp"

namespace qv::daemon {

Status maintenance_id(const std::filesystem::path& state_dir, std::ostream& out);
Status maintenance_check(const std::filesystem::path& config, std::ostream& out);

}  // namespace qv::daemon
