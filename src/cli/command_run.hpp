#pragma once
// The tool's child processes (systemctl, journalctl, the daemon program): one command line run to
// its end without a shell, its two outputs captured, its exit status read.

#include <cstddef>
#include <string>
#include <vector>

#include "base/error.hpp"

namespace qv::cli {

// The program first (a bare name is looked up through PATH), then its arguments, each passed as
// one argument.
using CommandLine = std::vector<std::string>;

// The most kept of each output; what comes after is read and dropped, so a child that writes
// without end neither blocks on a full pipe nor fills our memory.
inline constexpr std::size_t kCaptureLimit = std::size_t(4) << 20;

struct CommandOutcome {
    int wait_status = 0;  // as waitpid gives it
    std::string out;      // raw bytes, at most kCaptureLimit
    std::string err;

    // A normal exit with code 0; a death by a signal is a failure.
    bool succeeded() const;
};

// Runs the command with standard input on /dev/null, both outputs read together until they
// end, and then waits for it. The child starts with every signal at its default action and
// none blocked (the tool ignores SIGPIPE, which a `journalctl | head` of the child's own must
// not inherit) and with no descriptor of ours but 0 to 2. Fails with the system's error when
// the program cannot be started (no context).
Result<CommandOutcome> command_run(const CommandLine& command);

// The command line as messages show it: its elements joined by single spaces, not quoted,
// control characters escaped.
std::string command_text(const CommandLine& command);

// An output as messages show it: decoded with invalid bytes replaced, control characters but
// line feeds and tabs escaped, white space trimmed at both ends.
std::string command_output_text(const std::string& bytes);

}  // namespace qv::cli
