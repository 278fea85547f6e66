#pragma once
// The command line of quorvanetd: a global `--state-dir`, accepted before or after the
// subcommand, and six subcommands with their own arguments. Values: command line, then the
// environment variable, then the default.

#include <filesystem>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "control/types.hpp"

namespace qv::daemon {

inline constexpr std::string_view kProgramName = "quorvanetd";

struct RunArgs {
    std::filesystem::path config;
    std::filesystem::path socket;
};
struct IdArgs {};
struct CheckArgs {
    std::filesystem::path config;
};
struct PutAsideArgs {};
struct PutBackArgs {
    std::optional<control::NetworkId> network;
};
struct ResetArgs {
    std::filesystem::path socket;
};
using Command = std::variant<RunArgs, IdArgs, CheckArgs, PutAsideArgs, PutBackArgs, ResetArgs>;

struct Args {
    std::filesystem::path state_dir;
    Command command;
};

// What the parse asks the process to do instead of running a subcommand: print `text` to
// standard output (help, version; status 0) or to standard error (status 2).
struct CliExit {
    std::string text;
    int status;
};

// `argv[0]` names the program in the usage line; `getenv` reads the environment (a test can
// pass its own).
std::variant<Args, CliExit> parse_command_line(const std::vector<std::string>& argv,
                                               const char* (*getenv)(const char*) = nullptr);

}  // namespace qv::daemon
