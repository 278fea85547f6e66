/*
 * Builds the systemctl command lines for a unit and runs them as child processes.
 * service_commands_for prepares the query, clear and action lines, service_run_command runs one
 * line and turns its exit status into a result, and the start and stop helpers combine the two.
 * Units go onto the command line as given, so service_unit_check has to come before any of this;
 * service_running does it itself, and the ServiceManager it returns carries a checked name.
 */
#include "cli/service/systemd.hpp"

#include <fmt/format.h>

#include "base/text.hpp"

namespace qv::cli {
namespace {

CommandLine systemctl(std::string_view verb, std::string_view unit) {
    return {"systemctl", std::string(verb), std::string(unit)};
}

}  // namespace

qv::Status service_unit_check(std::string_view unit) {
    if (unit.starts_with('-'))
        return fail(
            "the unit {} begins with \"-\", which systemctl would take for an option: give the unit's name",
            quote_text(unit));
    return {};
}

std::optional<ServiceManager> service_running(std::string_view unit) {
    if (!service_unit_check(unit)) return std::nullopt;
    // The true only shapes the clear and action lines, which are not used here; the query is the
    // same for a start and a stop.
    const ServiceCommands commands = service_commands_for(ServiceTarget{std::string(unit)}, true);
    ViewOutput nowhere = ViewOutput::standard_output();
    if (service_run_command(commands.query, true, nowhere)) return ServiceManager{std::string(unit)};
    // A unit whose daemon failed and that systemd restarts after its delay (Restart=on-failure)
    // is "activating", not active: it is still the service, and a step done around it without
    // a stop would meet a daemon that systemd started meanwhile, with the half-changed files.
    auto state = command_run({"systemctl", "is-active", std::string(unit)});
    // is-active exits with an error for "activating" yet still prints the state, so the text is
    // compared and the exit status ignored. Trimming removes the line end.
    if (state && trim_unicode_space(state->out) == "activating") return ServiceManager{std::string(unit)};
    return std::nullopt;
}

// For a stop, clear stays an empty command line, which service_run_action reads as nothing to run
// first.
ServiceCommands service_commands_for(const ServiceTarget& target, bool is_start) {
    CommandLine query = {"systemctl", "is-active", "--quiet", target.unit};
    return ServiceCommands{.query = std::move(query),
                           .clear = is_start ? systemctl("reset-failed", target.unit) : CommandLine(),
                           .action = systemctl(is_start ? "start" : "stop", target.unit),
                           .reset_after = !is_start,
                           .needs_admin = true};
}

std::optional<std::pair<CommandLine, CommandLine>> service_control(
    const std::optional<ServiceManager>& service) {
    if (!service) return std::nullopt;
    return std::pair{systemctl("stop", service->unit), systemctl("start", service->unit)};
}

qv::Status service_run_command(const CommandLine& command, bool quiet, ViewOutput& out) {
    // The messages below use command.front(), which needs at least one element.
    if (command.empty()) return fail("an empty command");
    auto ran = command_run(command);
    if (!ran)
        return std::unexpected(std::move(ran).error().context("running " + escape_controls(command.front())));
    // Written before the status is looked at, so the output of a failed command is shown too.
    // Control characters are escaped but line breaks kept, so a child's output cannot steer the
    // terminal.
    if (!quiet && !ran->out.empty()) view_write_text(out, escape_controls_but_lines(ran->out));
    if (!ran->succeeded()) return fail("{} failed: {}", command_text(command), command_output_text(ran->err));
    return {};
}

qv::Status service_run_action(const ServiceCommands& commands, ViewOutput& out) {
    if (!commands.clear.empty()) (void)service_run_command(commands.clear, true, out);
    return service_run_command(commands.action, false, out);
}

qv::Status service_start(const ServiceManager& service, ViewOutput& out) {
    // Goes through the action path and not the start line of service_control, which would leave
    // out reset-failed.
    return service_run_action(service_commands_for(ServiceTarget{service.unit}, true), out);
}

qv::Status service_stop_and_wait(const std::optional<ServiceManager>& service, ViewOutput& out) {
    auto lines = service_control(service);
    if (!lines) return {};
    // Only the stop half of the pair is used; starting again is left to service_start.
    return service_run_command(lines->first, false, out);
}

std::string service_display_name(const std::optional<ServiceManager>& service) {
    return service ? escape_controls(service->unit) : std::string("nothing");
}

}  // namespace qv::cli
