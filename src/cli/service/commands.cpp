/*
 * Carries out stop, start and restart of the daemon's unit through systemctl child processes. Stop
 * and start share one path: checks first, then a query of the state, then the action; a stop goes
 * on to poll until the unit is down and has the daemon program reset the host. Restart takes
 * another way and leaves the work to restart_command. Results are written to rt.out, failures are
 * returned as errors.
 */
#include "cli/service/commands.hpp"

#include <unistd.h>

#include <chrono>

#include <fmt/format.h>

#include "cli/service/restart.hpp"
#include "cli/service/systemd.hpp"

namespace qv::cli {
namespace {

// How long a stop is waited for: this many queries, 100 ms apart.
constexpr int kStopQueries = 600;
// 600 gaps of 100 ms are 60 s of sleep, the "within a minute" of the error below; the queries' own
// time comes on top. Change the constants and that text together.
constexpr std::chrono::milliseconds kStopQueryGap{100};

bool query_succeeds(const CommandLine& query, CliRuntime& rt) {
    return bool(service_run_command(query, true, rt.out));
}

}  // namespace

qv::Status service_stop_or_start(const std::string& unit, bool is_start, CliRuntime& rt) {
    QV_TRY_VOID(service_unit_check(unit));
    const ServiceCommands commands = service_commands_for(ServiceTarget{unit}, is_start);
    const std::string_view verb = is_start ? "start" : "stop";
    if (commands.needs_admin && ::geteuid() != 0)
        return fail("it needs administrator rights: sudo quorvanet {}", verb);
    // Asked before the action, since afterwards a unit that was just stopped looks the same as one
    // that never ran.
    const bool running = query_succeeds(commands.query, rt);
    if (is_start && running) {
        view_write_text(rt.out, "Kelvora is running already.\n");
        return {};
    }
    // A stop is sent even when the query found nothing active: a unit waiting for its automatic
    // restart fails the query too, and would come up later.
    QV_TRY_VOID(service_run_action(commands, rt.out));
    if (!is_start && running) {
        bool stopped = false;
        for (int i = 0; i < kStopQueries && !stopped; ++i) {
            stopped = !query_succeeds(commands.query, rt);
            if (!stopped) rt.sleep(kStopQueryGap);
        }
        if (!stopped)
            return fail(
                "Kelvora did not stop within a minute: `quorvanet status` says whether it still runs");
    }
    if (!is_start && !running) view_write_text(rt.out, "Kelvora was not running.\n");
    // Reached only once the query no longer succeeds; a stop that timed out has returned above, so
    // the reset does not run beside a unit still reported active.
    if (commands.reset_after) QV_TRY_VOID(service_run_command({rt.daemon_program, "reset"}, true, rt.out));
    if (is_start)
        view_write_text(
            rt.out,
            "Kelvora is starting: in a few seconds `quorvanet status` shows it, and your traffic goes "
            "through the exit again.\n");
    else
        view_write_text(rt.out,
                        fmt::format("Kelvora is stopped: this computer uses its own connection. `{}` starts "
                                    "it again, and so does restarting the computer.\n",
                                    commands.needs_admin ? "sudo quorvanet start" : "quorvanet start"));
    return {};
}

qv::Status service_restart(const std::filesystem::path& socket, const std::string& unit, CliRuntime& rt) {
    QV_TRY_VOID(service_unit_check(unit));
    const std::optional<ServiceManager> service = service_running(unit);
    if (!service)
        return fail(
            "no service runs Kelvora here now: `quorvanet start` starts it (a daemon started by hand restarts by "
            "hand)");
    const std::string name = service_display_name(service);
    if (::geteuid() != 0) return fail("restarting {} needs administrator rights: run it with sudo", name);
    // The empty RestartStep tests as false, so nothing runs between stop and start and there is no
    // text to print.
    QV_TRY_VOID(restart_command(socket, service, RestartStep(), rt));
    view_write_text(rt.out, fmt::format("restarted {}\n", name));
    return {};
}

}  // namespace qv::cli
