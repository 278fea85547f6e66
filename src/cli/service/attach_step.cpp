/*
 * Swaps in a node's new configuration and has the daemon program put the old membership aside,
 * undoing the swap if that second half fails. The new file is renamed over the one in use, then
 * the program is run on the state directory, and its "put aside" lines are returned for the caller
 * to show. The rename replaces the old file, so the caller must have its content in `old_text`
 * beforehand.
 */
#include "cli/service/attach_step.hpp"

#include <fmt/format.h>

#include "base/file.hpp"
#include "base/text.hpp"
#include "cli/command_run.hpp"
#include "cli/config_files.hpp"
#include "cli/service/daemon_program.hpp"

namespace qv::cli {
namespace {

// The lines of `out` (a line feed ends one, with a carriage return before it) that begin with
// "put aside".
std::optional<std::string> put_aside_lines(const std::string& out) {
    std::optional<std::string> kept;
    std::string_view rest = out;
    while (!rest.empty()) {
        const std::size_t end = rest.find('\n');
        std::string_view line = rest.substr(0, end);
        rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
        if (line.ends_with('\r')) line.remove_suffix(1);
        if (!line.starts_with("put aside")) continue;
        // Lines are joined by line feeds with none after the last; without a matching line the
        // result stays none, not an empty string.
        kept = kept ? *kept + "\n" : std::string();
        *kept += escape_controls(line);
    }
    return kept;
}

}  // namespace

Result<std::optional<std::string>> attach_put_membership_aside(const AttachStep& step, CliRuntime& rt) {
    // If the rename fails the program has not run yet, so there is nothing to undo.
    if (auto s = rename_synced(step.new_config, step.config); !s)
        return std::unexpected(config_write_error(step.config, std::move(s).error()));
    // The lambda is there so that QV_TRY leaves only it, not the whole function: a program that
    // cannot be run and one that exits with a failure both arrive at the restore below.
    const Result<std::optional<std::string>> put_aside = [&]() -> Result<std::optional<std::string>> {
        QV_TRY(const CommandOutcome ran,
               daemon_program_run({"--state-dir", step.state_dir.string(), "put-aside"}, rt.daemon_program));
        if (!ran.succeeded())
            return fail(
                "quorvanetd could not put this node's membership aside, in {} (the daemon's state directory? "
                "--state-dir names another): {}",
                path_text(step.state_dir), command_output_text(ran.err));
        return put_aside_lines(utf8_lossy(ran.out));
    }();
    if (put_aside) return put_aside;
    const std::string failed = put_aside.error().joined();
    // When restoring fails as well, both errors are given along with the old text itself, since
    // the file that held it has been replaced.
    if (auto s = cli_config_install(step.config, step.old_text); !s)
        return fail("{}\nand putting the old configuration back failed: {} (it was: {})", failed,
                    s.error().joined(), quote_text(step.old_text));
    return fail("{}\n(the configuration in use is left as it was, in {})", failed, path_text(step.config));
}

}  // namespace qv::cli
