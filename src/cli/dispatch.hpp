#pragma once
// One run of `quorvanet`: the command line parsed, the one command it names carried out, and its
// outcome turned into the exit status.

#include <chrono>
#include <functional>
#include <string>

#include "base/error.hpp"
#include "cli/command_line.hpp"
#include "cli/view/primitives.hpp"

namespace qv::cli {

// What a command needs of the world besides the daemon's socket.
struct CliRuntime {
    ViewOutput out = ViewOutput::standard_output();
    std::function<void(std::string_view)> err;        // a complete text for standard error
    std::function<void(std::chrono::seconds)> sleep;  // the wait between pings
};

// Carries out the command; texts already printed stay printed when it fails.
qv::Status run_command(const Cli& cli, CliRuntime& rt);

// 0 on success; 1 after "quorvanet: {}" on standard error. A refused command line (2) and a
// closed standard output (141) end the process from inside.
int cli_main(int argc, char** argv);

}  // namespace qv::cli
