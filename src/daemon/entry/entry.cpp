/*
 * Turns a command line into one subcommand's run and an exit status. daemon_main first settles the
 * standard descriptors, then parses the words, starts logging and passes the parsed arguments to
 * daemon_dispatch_command, which picks the handler by the command's type. A failure comes back as
 * an Error chain, which daemon_error_report lays out for standard error.
 */
#include "daemon/entry/entry.hpp"

#include <unistd.h>

#include <new>

#include "base/log.hpp"
#include "base/text.hpp"
#include "daemon/entry/maintenance.hpp"
#include "daemon/run/run.hpp"
#include "daemon/state/state_dir.hpp"

namespace qv::daemon {
namespace {

// Escaping comes first, so the padding follows just those line feeds that the escaping keeps.
std::string indent_following_lines(std::string_view raw, std::size_t column) {
    const std::string text = escape_controls_but_lines(raw);
    std::string out;
    for (char c : text) {
        out += c;
        if (c == '\n') out.append(column, ' ');
    }
    return out;
}

}  // namespace

// The chain must hold at least one text, as its front is read unchecked; 7 is the width of "Error:
// ".
std::string daemon_error_report(const Error& e) {
    const auto& chain = e.chain();
    std::string out = "Error: " + indent_following_lines(chain.front(), 7);
    if (chain.size() == 2) {
        out += "\n\nCaused by:\n    " + indent_following_lines(chain[1], 4);
    } else if (chain.size() > 2) {
        out += "\n\nCaused by:";
        // Cause numbers start at 0 though the chain's index starts at 1; five digits' width plus
        // ": " gives column 7.
        for (std::size_t i = 1; i < chain.size(); ++i)
            out += fmt::format("\n{:>5}: {}", i - 1, indent_following_lines(chain[i], 7));
    }
    return out;
}

Status daemon_dispatch_command(const Args& args, const Output& out) {
    const StateDir state_dir(args.state_dir);
    // The last branch takes whatever type is left, so an alternative added to Command needs its
    // own test above it.
    auto run = [&](const auto& cmd) -> Status {
        using T = std::decay_t<decltype(cmd)>;
        if constexpr (std::is_same_v<T, RunArgs>)
            return daemon_run_blocking(state_dir, cmd.config, cmd.socket);
        else if constexpr (std::is_same_v<T, IdArgs>) return maintenance_id(state_dir, out);
        else if constexpr (std::is_same_v<T, CheckArgs>) return maintenance_check(cmd.config, out);
        else if constexpr (std::is_same_v<T, PutAsideArgs>) return maintenance_put_aside(state_dir, out);
        else if constexpr (std::is_same_v<T, PutBackArgs>)
            return maintenance_put_back(state_dir, cmd.network, out);
        else return maintenance_reset(cmd.socket, out);
    };
    try {
        return std::visit(run, args.command);
    } catch (const std::bad_alloc&) {
        return fail("out of memory: the input is larger than this host can hold");
    }
}

int daemon_main(int argc, char** argv) {
    // Before anything is opened, so that no file takes the number of a closed standard stream.
    const bool stdout_open = standard_descriptors_guard();
    // With descriptor -1 a result's write fails, instead of vanishing into the /dev/null now open
    // there.
    const Output out(stdout_open ? STDOUT_FILENO : -1);
    const Output err(STDERR_FILENO);
    auto report = [&](const Error& e) {
        (void)err.write(daemon_error_report(e) + "\n");
        return 1;
    };
    std::vector<std::string> words(argv, argv + argc);
    auto parsed = parse_command_line(words);
    if (auto* exit = std::get_if<CliExit>(&parsed)) {
        if (exit->status != 0) {
            (void)err.write(exit->text);
            return exit->status;
        }
        if (auto s = out.write(exit->text); !s) return report(s.error());
        return 0;
    }
    log::init();
    auto outcome = daemon_dispatch_command(std::get<Args>(parsed), out);
    if (!outcome) return report(outcome.error());
    return 0;
}

}  // namespace qv::daemon
