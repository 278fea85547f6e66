/*
 * Runs the step of attaching that puts the old membership aside, with a fake daemon program whose
 * shell fragment each case supplies. step_with lays out the files, runs the step and hands back
 * both its result and what the configuration then holds. On success the fresh file's text stays in
 * the configuration; on a refusal the former text is written back.
 */
#include "cli/service/attach_step.hpp"

#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "base/text.hpp"
#include "cli/config_files.hpp"
#include "cli/support/service_shims.hpp"
#include "cli/support/temp_dir.hpp"

namespace qv::cli {
namespace {

namespace fs = std::filesystem;

struct Stepped {
    std::string outcome;
    std::string config;
};

// The step over a configuration "member\n" with "attached\n" checked beside it, and a daemon
// program whose put-aside does `put_aside`.
Stepped step_with(const std::string& put_aside, bool config_becomes_a_folder = false) {
    test::TempDir dir{"qv-attach-step"};
    test::Systemd s;
    const fs::path config = dir.path() / "quorvanet.toml";
    const fs::path fresh = cli_path_with_suffix(config, ".new");
    std::ofstream(config) << "member\n";
    std::ofstream(fresh) << "attached\n";
    // With the flag set, the program first swaps the configuration for a directory, so writing the
    // old text back over it fails and the second half of the refusal is reached.
    s.put_back = (config_becomes_a_folder
                      ? "/bin/rm -f '" + config.string() + "'; /bin/mkdir '" + config.string() + "'; "
                      : "") +
                 put_aside;
    s.install();
    CliRuntime rt;
    std::string out;
    rt.out = ViewOutput::into(out);
    rt.daemon_program = s.daemon_program.string();
    auto r = attach_put_membership_aside(AttachStep{fresh, config, dir.path() / "state", "member\n"}, rt);
    std::string outcome = r ? r->value_or("(none)") : r.error().joined();
    // The temporary path differs from run to run, so each occurrence becomes DIR. Searching from
    // the start again still ends, since DIR cannot contain the path.
    for (auto at = outcome.find(dir.path().string()); at != std::string::npos;
         at = outcome.find(dir.path().string()))
        outcome.replace(at, dir.path().string().size(), "DIR");
    auto text = read_text_file(config, 100);
    return Stepped{outcome, text ? *text : "(" + text.error().joined() + ")"};
}

TEST(AttachStep, ThePutAsideLinesAreItsResultAndARefusalIsUndone) {
    struct Case {
        std::string put_aside;
        bool folder;
        std::string outcome;
        std::string config;
    };
    // In the first case three lines are printed and the two starting with "put aside:" come back,
    // without the carriage return and joined by a line feed; "other" is dropped. With no such line
    // the step still succeeds, with nullopt.
    const std::vector<Case> cases = {
        {"printf 'put aside: network n chain, kept in x\\r\\nother\\nput aside: the ticket\\n'", false,
         "put aside: network n chain, kept in x\nput aside: the ticket", "attached\n"},
        {"echo 'in no network: nothing to put aside'", false, "(none)", "attached\n"},
        {"echo ' state locked ' >&2; exit 1", false,
         "quorvanetd could not put this node's membership aside, in DIR/state (the daemon's state directory? "
         "--state-dir names another): state locked\n(the configuration in use is left as it was, in "
         "DIR/quorvanet.toml)",
         "member\n"},
        {"echo locked >&2; exit 1", true,
         "quorvanetd could not put this node's membership aside, in DIR/state (the daemon's state directory? "
         "--state-dir names another): locked\nand putting the old configuration back failed: Is a directory (os "
         "error 21) (it was: \"member\\n\")",
         "(reading DIR/quorvanet.toml: Is a directory (os error 21))"},
    };
    for (const Case& c : cases) {
        const Stepped got = step_with(c.put_aside, c.folder);
        EXPECT_EQ(got.outcome, c.outcome) << c.put_aside;
        // DIR is put into the outcome alone, so the text for an unreadable configuration, which
        // names the real directory, is not compared.
        if (!c.folder) {
            EXPECT_EQ(got.config, c.config) << c.put_aside;
        }
    }
}

}  // namespace
}  // namespace qv::cli
