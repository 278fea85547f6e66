#pragma once
// The service that runs the daemon, as the tool stops, starts and queries it: a systemd unit,
// driven by `systemctl` as a child process. No other service manager runs the daemon here.

#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/error.hpp"
#include "cli/command_run.hpp"
#include "cli/view/primitives.hpp"

namespace qv::cli {

// The service that runs the daemon on this computer: a systemd unit. Held as an optional value,
// whose absence means that nothing runs the daemon as a service (started by hand, or not at all).
struct ServiceManager {
    std::string unit;
    friend bool operator==(const ServiceManager&, const ServiceManager&) = default;
};

// The service a start or a stop is prepared for: a systemd unit.
struct ServiceTarget {
    std::string unit;
};

struct ServiceCommands {
    CommandLine query;         // exits with 0 exactly when the service runs
    CommandLine clear;         // before a start: clears the unit's failures; empty for a stop
    CommandLine action;        // starts or stops it
    bool reset_after = false;  // after a stop: the daemon program's `reset` gives the host its routing back
    bool needs_admin = true;   // the caller must be root before it does anything
};

// A unit that begins with "-" would reach systemctl as an option (`-H host` stops a service on
// another machine): refused, naming it, before anything runs.
qv::Status service_unit_check(std::string_view unit);

// The unit's service when `systemctl is-active --quiet UNIT` succeeds, or when it fails and
// `systemctl is-active UNIT` says "activating" (systemd starts it, or restarts it after a
// failure); none otherwise or when systemctl cannot be run (nothing is printed), and none for a
// unit that service_unit_check refuses.
std::optional<ServiceManager> service_running(std::string_view unit);

ServiceCommands service_commands_for(const ServiceTarget& target, bool is_start);

// The stop line and the start line of the service; none without one.
std::optional<std::pair<CommandLine, CommandLine>> service_control(
    const std::optional<ServiceManager>& service);

// Runs the command to its end. Unless `quiet`, its standard output goes to `out` in one piece
// after it ended, whatever its status; its standard error is shown only in the error of a
// failure: "running {}" over the system's error when it cannot be started, "{} failed: {}"
// (the command line, the trimmed standard error) when it does not exit with 0.
qv::Status service_run_command(const CommandLine& command, bool quiet, ViewOutput& out);

// Runs `clear` (quietly, its outcome put aside), then `action` as service_run_command does. The
// unit gives up a daemon that keeps failing (StartLimitBurst=) and counts every start towards
// that, the user's own too: without `systemctl reset-failed` first, a few restarts in a row, or
// a start after a broken configuration was mended, would be refused. A reset that fails leaves
// the start to say why it cannot work.
qv::Status service_run_action(const ServiceCommands& commands, ViewOutput& out);

// `systemctl reset-failed UNIT`, then `systemctl start UNIT`, as service_run_action runs them.
qv::Status service_start(const ServiceManager& service, ViewOutput& out);

// Runs the stop line (its output shown) and returns its outcome; `systemctl stop` returns once
// the unit has stopped. Without a service, succeeds at once.
qv::Status service_stop_and_wait(const std::optional<ServiceManager>& service, ViewOutput& out);

// The service's name in messages: the unit's name; "nothing" without a service.
std::string service_display_name(const std::optional<ServiceManager>& service);

}  // namespace qv::cli
