/*
 * Restarts the service while asking the daemon to keep its fail-closed rules through the gap. The
 * sequence is notice, stop, optional step, start, and a reset if a told daemon does not come back.
 * Once the stop has succeeded, the start is tried whatever the step returned, and the errors are
 * sorted out only afterwards.
 */
#include "cli/service/restart.hpp"

#include <unistd.h>

#include <fmt/format.h>

#include "cli/daemon_request.hpp"

namespace qv::cli {

// An answer of another kind also gives false, but without the note, which is written only when the
// request itself failed.
bool keep_closed_notice(const std::filesystem::path& socket, CliRuntime& rt) {
    auto reply = daemon_request(socket, ipc::req::Restarting{});
    if (reply) return std::holds_alternative<ipc::RestartingInfo>(*reply);
    view_write_text(rt.out,
                    fmt::format("note: the running daemon keeps nothing closed through this restart ({}): "
                                "the computer uses its own connection for a moment, as before this release\n",
                                reply.error().joined()));
    return false;
}

Result<std::optional<std::string>> restart_command(const std::filesystem::path& socket,
                                                   const std::optional<ServiceManager>& service,
                                                   const RestartStep& step, CliRuntime& rt) {
    if (!service) {
        // No service means no stop and no start, and so no need for root here; the step's own
        // error passes through unchanged.
        if (!step) return std::nullopt;
        QV_TRY(std::string text, step());
        return std::optional(std::move(text));
    }
    const std::string name = service_display_name(service);
    if (::geteuid() != 0) return fail("restarting {} needs administrator rights: run it with sudo", name);
    // The daemon's mark lasts a minute: the stop follows the notice at once.
    const bool told = keep_closed_notice(socket, rt);
    // A failed stop returns here, so the step does not run on files a daemon may still be using.
    QV_TRY_VOID(service_stop_and_wait(service, rt.out));
    // Three states: empty when no step was given, otherwise the step's text or its error, held
    // until the start has been tried.
    std::optional<Result<std::string>> stepped;
    if (step) stepped = step();
    qv::Status started = service_start(*service, rt.out);
    // systemctl start returns once the unit is up (or failed): nothing is polled.
    if (!started && told) {
        // The stopped daemon kept what fails closed for a start that did not come.
        qv::Status reset = service_run_command({rt.daemon_program, "reset"}, true, rt.out);
        // The start's error stays the main one; the context tells whether the computer has its own
        // connection again or is still closed.
        started.error().context(
            reset ? std::string("`quorvanetd reset` gave the computer its own connection back meanwhile")
                  : fmt::format("and `quorvanetd reset` failed too ({}): the computer stays closed until "
                                "`quorvanet stop`",
                                reset.error().joined()));
    }
    // The step's error comes first, as the cause the user must deal with, and says whether the
    // service came back.
    if (stepped && !*stepped) {
        Error failed = std::move(*stepped).error();
        if (!started)
            return std::unexpected(std::move(failed).context(
                fmt::format("and starting it again: {}", started.error().joined())));
        return std::unexpected(std::move(failed).context(fmt::format("{} was started again", name)));
    }
    // The step may have succeeded here: its text is dropped and its changes stay in place.
    if (!started) return std::unexpected(std::move(started).error());
    if (stepped) return std::optional(std::move(**stepped));
    return std::nullopt;
}

}  // namespace qv::cli
