#pragma once
// The entry of quorvanetd: command line, logging, the chosen subcommand, the failure report and
// the exit status (0 success, 1 failure, 2 refused command line).

#include <string>

#include "base/error.hpp"
#include "daemon/entry/cli.hpp"
#include "daemon/entry/output.hpp"

namespace qv::daemon {

int daemon_main(int argc, char** argv);

// Runs one parsed subcommand; its result lines go to `out`. Running out of memory is the
// subcommand's failure, not the process's abort.
Status daemon_dispatch_command(const Args& args, const Output& out);

// "Error: {top}", then a blank line, "Caused by:" and the causes: one indented by four spaces,
// several numbered "    0: ..."; a cause's further lines are indented to its first line's column.
// Control characters in the texts are escaped; their line feeds and tabs are kept.
std::string daemon_error_report(const Error& e);

}  // namespace qv::daemon
