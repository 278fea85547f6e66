/*
 * Turns a command line into an exit status. The words are parsed first, and a request for help or
 * a usage error ends there, before logging is set up. A parsed command goes to its handler, whose
 * failure is printed as a chain of causes on stderr with status 1.
 */
#include "daemon/entry.hpp"

#include <cstdio>
#include <iostream>

#include "base/log.hpp"
#include "daemon/config/load.hpp"
#include "daemon/maintenance.hpp"
#include "daemon/state.hpp"

namespace qv::daemon {
namespace {

// Pads after each newline, so that a message of several lines stays lined up under its first. The
// caller has already written `column` characters before the text.
std::string indent_following_lines(std::string_view text, std::size_t column) {
    std::string out;
    for (char c : text) {
        out += c;
        if (c == '\n') out.append(column, ' ');
    }
    return out;
}

// The start-up steps that exist so far: the lock, the identity and the configuration. The
// overlay itself (endpoint, network, API socket) is not in this program yet.
Status daemon_run(const std::filesystem::path& state_dir, const RunArgs& run) {
    // The lock comes before the identity, since loading may create the key file. It is a local, so
    // it is held until this function returns.
    QV_TRY(auto lock, state_dir_lock(state_dir));
    QV_TRY(auto key, identity_load_or_create(state_dir / "node.key"));
    QV_TRY(auto config, config::config_load_at_start(run.config));
    (void)config;
    return fail("this build of quorvanetd has no overlay yet: `run` stops after its configuration; `id` and "
                "`check` work");
}

}  // namespace

// The chain must hold at least one message, the outermost first. A single cause is printed without
// a number, and several are numbered from 0: for a, b, c the causes read "    0: b" and "    1:
// c". The 7 is the width of "Error: " and also of the number column, five digits and ": ".
std::string daemon_error_report(const Error& e) {
    const auto& chain = e.chain();
    std::string out = "Error: " + indent_following_lines(chain.front(), 7);
    if (chain.size() == 2) {
        out += "\n\nCaused by:\n    " + indent_following_lines(chain[1], 4);
    } else if (chain.size() > 2) {
        out += "\n\nCaused by:";
        for (std::size_t i = 1; i < chain.size(); ++i)
            out += fmt::format("\n{:>5}: {}", i - 1, indent_following_lines(chain[i], 7));
    }
    return out;
}

Status daemon_dispatch_command(const Args& args) {
    return std::visit(
        [&](const auto& cmd) -> Status {
            using T = std::decay_t<decltype(cmd)>;
            // Resolved at compile time for each command type, so each handler is called with the
            // fields its own type has. The state directory is common to the commands and therefore
            // comes from `args`.
            if constexpr (std::is_same_v<T, RunArgs>) return daemon_run(args.state_dir, cmd);
            else if constexpr (std::is_same_v<T, IdArgs>) return maintenance_id(args.state_dir, std::cout);
            else if constexpr (std::is_same_v<T, CheckArgs>) return maintenance_check(cmd.config, std::cout);
            else if constexpr (std::is_same_v<T, PutAsideArgs>) return maintenance_put_aside(args.state_dir, std::cout);
            else if constexpr (std::is_same_v<T, PutBackArgs>) return maintenance_put_back(args.state_dir, cmd.network, std::cout);
            else return fail("reset is not in this build yet");
        },
        args.command);
}

int daemon_main(int argc, char** argv) {
    std::vector<std::string> words(argv, argv + argc);
    auto parsed = parse_command_line(words);
    if (auto* exit = std::get_if<CliExit>(&parsed)) {
        // Requested text goes to stdout, where it can be piped, and usage errors go to stderr.
        std::fputs(exit->text.c_str(), exit->status == 0 ? stdout : stderr);
        return exit->status;
    }
    log::init();
    auto outcome = daemon_dispatch_command(std::get<Args>(parsed));
    // Flushed before the report, so that a command's partial output comes out ahead of its error.
    std::cout.flush();
    if (!outcome) {
        std::string report = daemon_error_report(outcome.error()) + "\n";
        std::fputs(report.c_str(), stderr);
        return 1;
    }
    return 0;
}

}  // namespace qv::daemon
