// The files beside the configuration go as the run ends: ".new" always (the put-aside step has
// normally moved it over the file); ".member", when this run wrote it, only while the
// configuration still holds the text it copies. After a failed start the new configuration is
// installed and ".member" is the one copy of the member's; after a put-aside whose putting back
// failed too, the same holds: in both the copy stays. A ".member" an earlier attach kept, which
// this run replaced, is written back rather than removed: it may be the only copy of the
// configuration `detach` returns to.

#include "cli/attach_command.hpp"

#include <unistd.h>

#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "base/hex.hpp"
#include "base/text.hpp"
#include "cli/attach_rewrite.hpp"
#include "cli/client.hpp"
#include "cli/config_files.hpp"
#include "cli/daemon_request.hpp"
#include "cli/service/attach_step.hpp"
#include "cli/service/daemon_program.hpp"
#include "cli/service/restart.hpp"
#include "cli/service/systemd.hpp"
#include "control/ticket.hpp"

namespace qv::cli {
namespace {

constexpr std::string_view kNotInstalled = "the new configuration, which is not installed";

// The put-aside step's lines, a chain's with where the user finds it.
std::string put_aside_report(std::string_view lines) {
    std::string out;
    while (!lines.empty()) {
        const std::size_t end = lines.find('\n');
        const std::string_view line = lines.substr(0, end);
        lines = end == std::string_view::npos ? std::string_view() : lines.substr(end + 1);
        out += line;
        if (line.find("chain") != std::string_view::npos) out += " (`quorvanet status` lists it)";
        out += '\n';
    }
    return out;
}

std::string router_names(const control::AccessTicket& ticket) {
    std::vector<std::string> names;
    for (const auto& r : ticket.routers) names.push_back(escape_controls(r.name));
    return fmt::format("{}", fmt::join(names, ", "));
}

}  // namespace

qv::Status attach_command(const std::filesystem::path& socket, const Attach& attach, CliRuntime& rt) {
    auto parsed = control::access_ticket_parse(attach.ticket);
    if (!parsed) return std::unexpected(parsed.error().to_error());
    const control::AccessTicket& ticket = *parsed;
    QV_TRY_VOID(service_unit_check(attach.unit));

    std::optional<ipc::NodeInfo> status;
    if (auto r = daemon_reply_of<ipc::Boxed<ipc::NodeInfo>>(socket, ipc::req::Status{}); r && *r)
        status = ***r;
    const std::filesystem::path state_dir = attach.state_dir ? *attach.state_dir
                                            : status && status->state_dir
                                                ? std::filesystem::path(*status->state_dir)
                                                : cli_default_state_dir();
    const std::filesystem::path& config = attach.config;
    // One edit of this configuration at a time, from its read to the last rename.
    QV_TRY(const ConfigLock lock, cli_config_lock(config));
    QV_TRY(const std::string old_text, cli_config_read(config));
    QV_TRY(const AttachRewrite rewrite, attach_rewrite_config(old_text, ticket, attach.registrar));

    const std::optional<ServiceManager> service = service_running(attach.unit);
    if (!service && status)
        return fail(
            "quorvanetd runs here, and no service runs it (a daemon started by hand): stop it, then attach again; it "
            "takes the new configuration at its next start");

    auto fresh = cli_config_write_aside(config, ".new", rewrite.text);
    if (!fresh) return std::unexpected(cli_config_write_error_admin(config, std::move(fresh).error()));
    if (auto checked = daemon_program_check_config(*fresh, kNotInstalled, rt.daemon_program); !checked) {
        ::unlink(fresh->c_str());
        return std::unexpected(std::move(checked).error());
    }
    std::optional<std::filesystem::path> member;
    std::optional<std::string> earlier_member;
    if (!rewrite.removed.empty()) {
        if (auto kept = read_text_file(cli_path_with_suffix(config, ".member"), kConfigTextLimit))
            earlier_member = *kept;
        auto copy = cli_config_write_aside(config, ".member", old_text);
        if (!copy) {
            ::unlink(fresh->c_str());
            return std::unexpected(cli_config_write_error_admin(config, std::move(copy).error()));
        }
        member = *copy;
    }

    const AttachStep step{.new_config = *fresh,
                          .config = config,
                          .state_dir = state_dir,
                          .old_text = old_text};
    auto done = restart_command(
        socket, service,
        [&]() -> Result<std::string> {
            QV_TRY(const std::optional<std::string> lines, attach_put_membership_aside(step, rt));
            return lines.value_or("");
        },
        rt);
    ::unlink(fresh->c_str());
    if (!done) {
        if (member) {
            auto now = read_text_file(config, kConfigTextLimit);
            if (now && *now == old_text) {
                if (!earlier_member) ::unlink(member->c_str());
                else if (auto back = cli_config_write_aside(config, ".member", *earlier_member); !back) {
                    // The copy stays as this run wrote it: the configuration's own text.
                }
            }
        }
        return std::unexpected(std::move(done).error());
    }
    ::unlink(cli_path_with_suffix(config, ".attached").c_str());

    std::string out = put_aside_report(done->value_or(""));
    if (member)
        out += fmt::format("took out of {} what served the network left ({}); as it was, it is kept in {}\n",
                           path_text(config), fmt::join(rewrite.removed, ", "), path_text(*member));
    const std::string network = to_hex(ticket.network);
    if (service)
        out += fmt::format("attached to network {}'s routers {}: {} restarted with it\n", network,
                           router_names(ticket), service_display_name(service));
    else
        out += fmt::format(
            "attached to network {}'s routers {} in {}: quorvanetd takes it at its next start (no service runs it "
            "here now)\n",
            network, router_names(ticket), path_text(config));
    view_write_text(rt.out, out);
    return {};
}

}  // namespace qv::cli
