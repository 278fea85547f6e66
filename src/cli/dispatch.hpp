#pragma once
// One run of `quorvanet`: the command line parsed, the one command it names carried out, and its
// outcome turned into the exit status.

#include "base/error.hpp"
#include "cli/command_line.hpp"
#include "cli/runtime.hpp"

namespace qv::cli {

// Carries out the command; texts already printed stay printed when it fails.
qv::Status run_command(const Cli& cli, CliRuntime& rt);

// 0 on success; 1 after "quorvanet: {}" on standard error. A refused command line (2) and a
// closed standard output (141) end the process from inside.
int cli_main(int argc, char** argv);

}  // namespace qv::cli
