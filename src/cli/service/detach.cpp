/*
 * Takes an attached device back to the network it left. The command locks the configuration, works
 * out the state directory and the kept chains, and has the member's configuration checked, all
 * before it changes a file. It then saves the attached text as `.attached` and passes
 * detach_put_chain_back to restart_command, which runs it while the service is stopped. The
 * `.member` file, the `.attached` copy and the kept chain together record how far a run got, so
 * the order in which they are written and removed matters.
 */
#include "cli/service/detach.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "base/hex.hpp"
#include "base/text.hpp"
#include "cli/client.hpp"
#include "cli/config_edit.hpp"
#include "cli/config_files.hpp"
#include "cli/daemon_request.hpp"
#include "cli/service/daemon_program.hpp"
#include "cli/service/restart.hpp"
#include "cli/service/systemd.hpp"

namespace qv::cli {
namespace {

// The `[access] network` string of the configuration text, read by the same editor that
// rewrites it: none when there is none.
Result<std::optional<std::string>> access_network_of(std::string_view text) {
    // A text that does not parse is an error, unlike a missing table or key, which gives none;
    // unfinished_detach treats both alike.
    QV_TRY(const TomlDocument doc, cli_config_parse(text));
    const auto access = doc.find(doc.root(), "access");
    if (!access) return std::nullopt;
    const auto network = doc.string_at(*access, "network");
    if (!network) return std::nullopt;
    // Escaped once here, because the callers put the name straight into messages for the terminal.
    return std::optional(escape_controls(*network));
}

bool something_at(const std::filesystem::path& p) {
    struct stat st {};
    return ::stat(p.c_str(), &st) == 0;
}

// A detach that ended (killed) after it installed the member's configuration and before the
// kept chain was put back: the configuration is the `.member` text, the `.attached` copy names
// the network attached to, and a chain is still kept. Gives the attached text and that network,
// so that the detach runs again from its start; none when the files say otherwise.
std::optional<std::pair<std::string, std::string>> unfinished_detach(const std::filesystem::path& config,
                                                                     std::string_view config_text,
                                                                     const std::filesystem::path& left) {
    // The comparison is byte for byte: a configuration edited since the member's text was
    // installed no longer matches, and the run is not taken up again.
    const auto member = read_text_file(cli_path_with_suffix(config, ".member"), kConfigTextLimit);
    if (!member || *member != config_text || kept_chain_networks(left).empty()) return std::nullopt;
    // detach_command writes this copy before the member's text is installed, so an interrupted run
    // has left it behind.
    auto attached = read_text_file(cli_path_with_suffix(config, ".attached"), kConfigTextLimit);
    if (!attached) return std::nullopt;
    auto network = access_network_of(*attached);
    if (!network || !*network) return std::nullopt;
    return std::pair(std::move(*attached), std::move(**network));
}

}  // namespace

std::vector<std::string> kept_chain_networks(const std::filesystem::path& left) {
    std::vector<std::string> out;
    std::error_code ec;
    // The error code overloads keep a missing or unreadable folder from throwing; a failure midway
    // returns the names gathered so far.
    std::filesystem::directory_iterator it(left, ec);
    if (ec) return out;
    for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
        if (ec) break;
        const std::string name = it->path().filename().string();
        constexpr std::string_view kSuffix = ".chain";
        // The length must be exactly 70: 64 digits and the 6 characters of ".chain". The test also
        // makes the substr below take digits only, with no part of the suffix.
        if (name.size() != 64 + kSuffix.size() || !name.ends_with(kSuffix)) continue;
        auto bytes = from_hex(std::string_view(name).substr(0, 64));
        if (!bytes) continue;
        // Decoding and encoding again gives one spelling of the id, whichever case the file name
        // used.
        out.push_back(to_hex(*bytes));
    }
    return out;
}

// Installs first and puts back second, and unfinished_detach depends on that order: a run killed
// in between leaves the member's text in place with the chain still kept, which is the state it
// recognises. A failed install returns before the daemon program has run.
Result<std::string> detach_put_chain_back(const DetachStep& step, CliRuntime& rt) {
    if (auto s = cli_config_install(step.config, step.member_text); !s)
        return std::unexpected(config_write_error(step.config, std::move(s).error()));
    std::vector<std::string> args = {"--state-dir", step.state_dir.string(), "put-back"};
    // Without a network the daemon program gets no --network; detach_command lets that through
    // only when exactly one chain is kept.
    if (step.network) {
        args.push_back("--network");
        args.push_back(control::network_id_to_text(*step.network));
    }
    // The lambda gathers both ways to fail, a program that cannot be started and one that exits
    // with an error, into one result, so that the restoring below covers them alike.
    const Result<std::string> put_back = [&]() -> Result<std::string> {
        QV_TRY(const CommandOutcome ran, daemon_program_run(args, rt.daemon_program));
        if (!ran.succeeded())
            return fail("quorvanetd could not put the kept chain back, in {}: {}", path_text(step.state_dir),
                        command_output_text(ran.err));
        return command_output_text(ran.out);
    }();
    if (put_back) return put_back;
    const std::string failed = put_back.error().joined();
    // Undoes the install, so that the service starts again with the attached configuration. If
    // this fails too, the message carries both errors and names the copy, since the configuration
    // still holds the member's text.
    if (auto s = cli_config_install(step.config, step.attached_text); !s)
        return fail(
            "{}\nand putting the attached configuration back failed: {}; {} holds the member's configuration with no "
            "chain to start it, and the attached one is in {}: copy it back, as administrator",
            failed, s.error().joined(), path_text(step.config), path_text(step.attached_copy));
    return fail(
        "{}\nthis device stays attached to network {}'s routers: its configuration is as it was, in {}",
        failed, step.access_network, path_text(step.config));
}

// Fits only a refusal that comes before the first write: detach_command uses it for the check,
// ahead of the `.attached` copy and the stop.
Error detach_unchanged_error(std::string_view access_network, const Error& refusal) {
    return Error(fmt::format("{}\nnothing changed: this device stays attached to network {}'s routers",
                             refusal.joined(), access_network));
}

qv::Status detach_command(const std::filesystem::path& socket, const Detach& detach, CliRuntime& rt) {
    QV_TRY_VOID(service_unit_check(detach.unit));
    std::optional<ipc::NodeInfo> status;
    // No answer is not an error: status stays empty, and the code below takes that as no daemon to
    // ask, reading the kept chains from the folder instead.
    if (auto r = daemon_reply_of<ipc::Boxed<ipc::NodeInfo>>(socket, ipc::req::Status{}); r && *r)
        status = ***r;
    // A directory given by the user wins, then the one the daemon reports, then the default. Both
    // the chain listing and the put-back use it, so they look at the same place.
    const std::filesystem::path state_dir = detach.state_dir ? *detach.state_dir
                                            : status && status->state_dir
                                                ? std::filesystem::path(*status->state_dir)
                                                : cli_default_state_dir();
    const std::filesystem::path& config = detach.config;
    // One edit of this configuration at a time, from its read to the last rename.
    QV_TRY(const ConfigLock lock, cli_config_lock(config));
    QV_TRY(std::string attached_text, cli_config_read(config));
    QV_TRY(std::optional<std::string> attached_to, access_network_of(attached_text));
    if (!attached_to)
        if (auto resumed = unfinished_detach(config, attached_text, state_dir / "left")) {
            // From here attached_text is the saved copy and no longer what the configuration file
            // holds; the remaining steps then run as in a first attempt, and a failure restores
            // the attached text.
            attached_text = std::move(resumed->first);
            attached_to = std::move(resumed->second);
        }
    if (!attached_to)
        return fail("this node is not attached ({} has no [access] network): there is nothing to detach from",
                    path_text(config));
    const std::string& network = *attached_to;
    const std::filesystem::path member = cli_path_with_suffix(config, ".member");
    const std::filesystem::path left = state_dir / "left";
    std::vector<std::string> kept;
    if (status)
        for (const auto& l : status->left) kept.push_back(escape_controls(l.network));
    else kept = kept_chain_networks(left);
    // Both halves are needed: the member's configuration and at least one chain to start it with.
    if (!something_at(member) || kept.empty())
        return fail(
            "this device attaches to network {}'s routers, and holds no network it left here to return to (no {} and "
            "no chain under {}): it only ever attached. `quorvanet stop` gives this computer its own connection back, "
            "until `quorvanet start`; uninstalling Kelvora gives it back for good",
            network, path_text(member), path_text(left));
    // With two chains kept and no --network the choice would be a guess, so the error lists both
    // ids.
    if (kept.size() > 1 && !detach.network)
        return fail("the chains of several networks are kept ({}): name the one to return to with --network",
                    fmt::join(kept, ", "));
    QV_TRY(std::string member_text, read_text_file(member, kConfigTextLimit));
    // Checked before the service is stopped, so a refused configuration costs no interruption and
    // leaves the files as they were.
    if (auto checked =
            daemon_program_check_config(member, "the configuration kept for the way back", rt.daemon_program);
        !checked)
        return std::unexpected(detach_unchanged_error(network, checked.error()));
    // A daemon that answers without a service could not be stopped here and would run while its
    // files change, so that case is refused. With neither, the step runs alone and the next start
    // picks up the result.
    const std::optional<ServiceManager> service = service_running(detach.unit);
    if (!service && status)
        return fail(
            "quorvanetd runs here, and no service runs it (a daemon started by hand): stop it, then detach again; it "
            "takes the configuration at its next start");
    // Must come before the step: both the message of a failed restore and a resumed run rely on
    // this copy.
    auto copy = cli_config_write_aside(config, ".attached", attached_text);
    if (!copy) return std::unexpected(config_write_error(config, std::move(copy).error()));
    // attached_text is copied, not moved, because the failure branch below compares the file with
    // it.
    const DetachStep step{.config = config,
                          .member_text = std::move(member_text),
                          .state_dir = state_dir,
                          .network = detach.network,
                          .attached_text = attached_text,
                          .access_network = network,
                          .attached_copy = *copy};
    // Capturing step by reference is sound because restart_command calls the lambda before it
    // returns.
    auto done = restart_command(
        socket, service, [&] { return detach_put_chain_back(step, rt); }, rt);
    if (!done) {
        // The copy goes only when the configuration holds the attached text again: otherwise it
        // may be the one copy of it, and the error tells the user to copy it back.
        auto now = read_text_file(config, kConfigTextLimit);
        // An unreadable configuration counts as not restored and keeps the copy. So does a
        // put-back that worked followed by a failed start: the file then holds the member's text.
        if (now && *now == attached_text) ::unlink(copy->c_str());
        return std::unexpected(std::move(done).error());
    }
    ::unlink(member.c_str());
    // A step was given, so a successful result carries its text; the fallback only satisfies the
    // optional type.
    std::string out = done->value_or("") + "\n";
    out += fmt::format(
        "the attachment's configuration is kept in {}: `quorvanet attach <ticket>` moves this device forward again "
        "(`quorvanet status` says where it is)\n",
        path_text(*copy));
    if (service)
        out += fmt::format("detached from network {}'s routers: a member again, {} restarted with it\n",
                           network, service_display_name(service));
    else
        out += fmt::format(
            "detached from network {}'s routers: a member again in {}, which quorvanetd takes at its next start (no "
            "service runs it here now)\n",
            network, path_text(config));
    view_write_text(rt.out, out);
    return {};
}

}  // namespace qv::cli
