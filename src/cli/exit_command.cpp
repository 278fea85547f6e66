// Steps, for every run: read the configuration (under the lock of its folder when an argument
// asks for an edit, so that a second `exit` waits for the first one's rename), parse it, and
// tell the role by `[access] network`.
// - Member: the route form drops the default routes (their comments stay) and appends the new
//   pair at the end, IPv4 first; the SOCKS form sets or removes `[socks]`. Installed unchecked:
//   the daemon takes it at its restart, and the name is the user's to get right.
// - Attached device: the routers come from the daemon's status when it reports its attached
//   side, else from the configuration. A pin moves the router first and sets `pin`; "auto"
//   removes the pin. Installed after the daemon program's check, then the daemon is asked to
//   reload.
// Names from the file, the daemon and the command line reach the terminal escaped.

#include "cli/exit_command.hpp"

#include <algorithm>
#include <variant>
#include <vector>

#include <fmt/format.h>

#include "base/text.hpp"
#include "cli/config_edit.hpp"
#include "cli/config_files.hpp"
#include "cli/daemon_request.hpp"
#include "cli/toml_edit/document.hpp"

namespace qv::cli {
namespace {

constexpr std::string_view kNotInstalled = "the new configuration, which is not installed";

std::string default_routes_text(std::string_view via) {
    const std::string v = cli_config_toml_string(via);
    return fmt::format(
        "[[route]]\nprefix = \"0.0.0.0/0\"\nvia = {}\n\n[[route]]\nprefix = \"::/0\"\nvia = {}\n", v, v);
}

std::string socks_text(std::string_view via) {
    return fmt::format("[socks]\nlisten = \"127.0.0.1:1080\"\nvia = {}\n", cli_config_toml_string(via));
}

bool socks_form(const TomlDocument& doc) {
    const auto interface = cli_config_table(doc, "interface");
    if (!interface) return false;
    const auto enabled = doc.find(*interface, "enabled");
    return enabled && doc.bool_of(*enabled) == false;
}

// The member's exit as the daemon would take it from the file.
std::optional<std::string> member_exit(const TomlDocument& doc) {
    if (socks_form(doc)) {
        const auto socks = cli_config_table(doc, "socks");
        return socks ? doc.string_at(*socks, "via") : std::nullopt;
    }
    if (doc.kind_of(doc.root(), "route") != TomlKind::array_of_tables) return std::nullopt;
    for (TomlNode route : doc.elements(*doc.find(doc.root(), "route"))) {
        const auto prefix = doc.string_at(route, "prefix");
        if (prefix != "0.0.0.0/0" && prefix != "::/0") continue;
        if (auto via = doc.string_at(route, "via")) return via;
    }
    return std::nullopt;
}

// The member's new text for the exit `via`, or none for "off".
Result<std::string> member_text(std::string_view text, const std::optional<std::string>& via) {
    QV_TRY(TomlDocument doc, cli_config_parse(text));
    if (socks_form(doc)) {
        switch (doc.kind_of(doc.root(), "socks")) {
        case TomlKind::missing:
            return via ? cli_config_append_table(text, socks_text(*via)) : std::string(text);
        case TomlKind::section: {
            const TomlNode socks = *doc.find(doc.root(), "socks");
            if (via) {
                QV_TRY_VOID(doc.set_string(socks, "via", *via));
            } else {
                const std::string comments = doc.remove(doc.root(), "socks");
                cli_config_prepend_trailing(doc, comments);
            }
            return doc.render();
        }
        default:
            // A second [socks] beside it would define the key twice: the user rewrites it.
            return fail(
                "`socks` in the configuration is not written as a [socks] section: write it as one, and "
                "`quorvanet exit` changes its via");
        }
    }
    QV_TRY_VOID(cli_config_drop_default_routes(doc));
    std::string out = doc.render();
    if (via) out = cli_config_append_table(out, default_routes_text(*via));
    return out;
}

qv::Status member_exit_command(const std::filesystem::path& config, std::string_view text,
                               const std::optional<std::string>& argument, CliRuntime& rt) {
    QV_TRY(const TomlDocument doc, cli_config_parse(text));
    if (!argument) {
        const auto via = member_exit(doc);
        view_write_text(rt.out, via ? escape_controls(*via) + "\n" : "none: this node uses no exit\n");
        return {};
    }
    const std::optional<std::string> via = *argument == "off" ? std::nullopt : argument;
    QV_TRY(const std::string changed, member_text(text, via));
    if (auto s = cli_config_install(config, changed); !s)
        return std::unexpected(cli_config_write_error(config, std::move(s).error()));
    if (via)
        view_write_text(rt.out, fmt::format("{} is this node's exit in {}\n", escape_controls(*via),
                                            path_text(config)));
    else view_write_text(rt.out, fmt::format("this node uses no exit now, in {}\n", path_text(config)));
    view_write_text(rt.out, "restart quorvanetd to apply it\n");
    return {};
}

struct Attached {
    std::string network;               // N, as the file writes it
    std::vector<std::string> routers;  // of the configuration, in file order
    std::optional<std::string> pin;
};

std::optional<Attached> attached_of(const TomlDocument& doc) {
    const auto access = cli_config_table(doc, "access");
    if (!access) return std::nullopt;
    auto network = doc.string_at(*access, "network");
    if (!network) return std::nullopt;
    Attached a{.network = std::move(*network), .routers = {}, .pin = doc.string_at(*access, "pin")};
    if (auto routers = doc.find(*access, "router"))
        for (TomlNode r : doc.elements(*routers))
            if (auto name = doc.string_at(r, "name")) a.routers.push_back(std::move(*name));
    return a;
}

// What the daemon says of the device's routers: none when it does not answer.
struct DaemonView {
    bool answered = false;
    std::optional<std::vector<std::string>> routers;  // when it reports the attached side
    std::optional<std::string> via;
};

DaemonView ask_daemon(const std::filesystem::path& socket) {
    DaemonView v;
    auto reply = daemon_reply_of<ipc::Boxed<ipc::NodeInfo>>(socket, ipc::req::Status{});
    if (!reply || !*reply) return v;
    v.answered = true;
    const ipc::NodeInfo& node = ***reply;
    if (node.access)
        if (const auto* side = std::get_if<ipc::AccessAttached>(&*node.access)) {
            v.routers = side->routers;
            v.via = side->via;
        }
    return v;
}

std::string escaped_list(const std::vector<std::string>& names) {
    std::vector<std::string> out;
    for (const auto& n : names) out.push_back(escape_controls(n));
    return fmt::format("{}", fmt::join(out, ", "));
}

void show_attached(const Attached& a, const DaemonView& daemon, const std::vector<std::string>& list,
                   CliRuntime& rt) {
    const std::string network = escape_controls(a.network);
    std::string out;
    if (a.pin)
        out += fmt::format("{} is pinned, of this device's routers in network {}:\n", escape_controls(*a.pin),
                           network);
    else
        out += fmt::format(
            "{} is the first of this device's routers in network {}, which measurement may change (quorvanet exit "
            "<router> pins one):\n",
            list.empty() ? std::string("none") : escape_controls(list.front()), network);
    for (const auto& r : list)
        out += fmt::format("  {}{}\n", escape_controls(r),
                           daemon.answered && daemon.via == r ? "  carries everything now" : "");
    if (!daemon.answered) out += "(quorvanetd does not answer: which carries is its to say)\n";
    else if (!daemon.via) out += "none carries now: none is reachable\n";
    view_write_text(rt.out, out);
}

qv::Status attached_exit_command(const std::filesystem::path& socket, const std::filesystem::path& config,
                                 std::string_view text, const Attached& a,
                                 const std::optional<std::string>& argument, CliRuntime& rt) {
    const std::string network = escape_controls(a.network);
    if (argument == "off")
        return fail(
            "this device attaches to network {}'s routers in order to send everything through them: there is no exit "
            "to turn off. `quorvanet stop` gives this computer its own connection back until `quorvanet start`; to "
            "attach no more, take [access] out of {}",
            network, path_text(config));
    const DaemonView daemon = ask_daemon(socket);
    const std::vector<std::string>& list = daemon.routers ? *daemon.routers : a.routers;
    if (!argument) {
        show_attached(a, daemon, list, rt);
        return {};
    }
    std::string changed;
    const bool automatic = *argument == "auto";
    if (automatic) {
        if (!a.pin) {
            view_write_text(rt.out, "measurement chooses this device's router already: none is pinned\n");
            return {};
        }
        QV_TRY(changed, cli_config_set_access_pin(text, std::nullopt));
    } else {
        const std::string& name = *argument;
        if (std::find(list.begin(), list.end(), name) == list.end())
            return fail("network {}'s routers here are {}: no {}", network, escaped_list(list),
                        escape_controls(name));
        if (a.pin == name) {
            view_write_text(rt.out, fmt::format("{} is pinned already\n", escape_controls(name)));
            return {};
        }
        std::string first(text);
        if (std::find(a.routers.begin(), a.routers.end(), name) != a.routers.end()) {
            QV_TRY(first, cli_config_put_router_first(text, name));
        }
        QV_TRY(changed, cli_config_set_access_pin(first, std::string_view(name)));
    }
    QV_TRY_VOID(cli_config_install_checked(config, changed, kNotInstalled, rt.daemon_program));
    auto reloaded = daemon_reply_of<ipc::ReloadInfo>(socket, ipc::req::Reload{});
    if (reloaded && *reloaded) {
        if (automatic)
            view_write_text(rt.out, "measurement chooses this device's router now: none is pinned\n");
        else
            view_write_text(rt.out,
                            fmt::format("{} is pinned now: it carries everything while it is reachable\n",
                                        escape_controls(*argument)));
    } else {
        view_write_text(rt.out,
                        fmt::format("written to {}: quorvanetd takes it at its next start or reload\n",
                                    path_text(config)));
    }
    return {};
}

}  // namespace

qv::Status exit_command(const std::filesystem::path& socket, const std::filesystem::path& config,
                        const std::optional<std::string>& argument, CliRuntime& rt) {
    // An edit holds the folder's lock from its read to its rename: two edits at once would
    // otherwise both start from the same text, and one of them would be lost.
    std::optional<ConfigLock> lock;
    if (argument) {
        QV_TRY(ConfigLock held, cli_config_lock(config));
        lock.emplace(std::move(held));
    }
    QV_TRY(const std::string text, cli_config_read(config));
    QV_TRY(const TomlDocument doc, cli_config_parse(text));
    if (const auto attached = attached_of(doc))
        return attached_exit_command(socket, config, text, *attached, argument, rt);
    return member_exit_command(config, text, argument, rt);
}

}  // namespace qv::cli
