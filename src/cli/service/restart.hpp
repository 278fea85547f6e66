#pragma once
// A restart of the service that keeps what fails closed through the stop: the daemon is told
// first (the `restarting` request), so that its stop leaves the fail-closed rules in place for
// the start that follows; a step may run while no daemon runs; a start that fails after the
// daemon was told is followed by `quorvanetd reset`, so that the computer is not left closed.

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "base/error.hpp"
#include "cli/runtime.hpp"
#include "cli/service/systemd.hpp"

namespace qv::cli {

// Work done while the service is stopped (putting a chain back); its text is the flow's result.
using RestartStep = std::function<Result<std::string>()>;

// Sends `restarting`; true when the daemon answered it as such. A failure is not an error: it
// writes the note that this restart keeps nothing closed, and returns false.
bool keep_closed_notice(const std::filesystem::path& socket, CliRuntime& rt);

// The notice, the stop, the step (when given), the start, and `reset` after a failed start of a
// told daemon. Without a service only the step runs. The result is the step's text; an error of
// the step keeps the service running: the start is always tried.
Result<std::optional<std::string>> restart_command(const std::filesystem::path& socket,
                                                   const std::optional<ServiceManager>& service,
                                                   const RestartStep& step, CliRuntime& rt);

}  // namespace qv::cli
