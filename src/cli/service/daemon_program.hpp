#pragma once
// Runs of the daemon program `quorvanetd` for its maintenance subcommands: `check` of a
// configuration file, `put-aside`, `put-back` and `reset`, each waited for and its outputs read.

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "cli/command_run.hpp"

namespace qv::cli {

// The daemon program that goes with the tool at `own_executable`: "quorvanetd" beside it when
// something is there, else in the `sbin` folder beside the tool's folder (the installed layout
// puts the tool in bin and the daemon in sbin), else the bare name, found through PATH.
std::string daemon_program_path_for(const std::filesystem::path& own_executable);
// The same for the running tool; the bare name when its own path cannot be read.
std::string daemon_program_path();

// Runs the daemon program with `args`, whatever its exit status; "running {}: {}" (the program,
// the system's error) when it cannot be started. `program` is daemon_program_path() but where a
// caller found it once for several runs, or a test gives its own.
Result<CommandOutcome> daemon_program_run(const std::vector<std::string>& args,
                                          const std::string& program = daemon_program_path());

// `quorvanetd check FILE`: success when it exits with 0 (what it prints then is not shown);
// otherwise "quorvanetd refuses {}: {}" with `description` and its trimmed standard error.
qv::Status daemon_program_check_config(const std::filesystem::path& file, std::string_view description,
                                       const std::string& program = daemon_program_path());

}  // namespace qv::cli
