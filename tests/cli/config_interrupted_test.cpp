// The tool run whole, its edits failed or killed at exact steps: strace makes a system call on
// the ".new" file fail or kills the process at it; stand-ins for systemctl and the daemon
// program (beside a copy of the tool, where it finds its daemon program) kill the tool at the
// steps that are theirs. Whatever happens, the configuration holds its old text or the new one
// whole, and the next run finishes the work. Two edits at once never lose one another's.

#include <gtest/gtest.h>
#include <toml++/toml.h>

#include <cstdlib>

#include "base/text.hpp"
#include "cli/support/attach_lab.hpp"
#include "cli/support/service_shims.hpp"
#include "cli/support/toml_oracle.hpp"

namespace qv::cli {
namespace {

namespace fs = std::filesystem;
using test::ProgramRun;
using test::slurp_file;

constexpr const char* kStrace = "/usr/bin/strace";

// The start of a command line that runs the tool under strace with `strace`'s options; empty
// when there are none. LeakSanitizer cannot run under ptrace: a sanitizer build's tool would fail
// at its exit, so it is off there.
std::vector<std::string> traced(const std::vector<std::string>& strace) {
    if (strace.empty()) return {};
    std::vector<std::string> argv = {"/usr/bin/env", "ASAN_OPTIONS=detect_leaks=0",
                                     kStrace,        "-f",
                                     "-qq",          "-o",
                                     "/dev/null"};
    argv.insert(argv.end(), strace.begin(), strace.end());
    return argv;
}

const std::string kMember =
    "# home\n[dns]\nservers = []\n\n# out\n[[route]]\nprefix = \"0.0.0.0/0\"\nvia = \"old\"\n";

class Interrupted : public ::testing::Test, public test::ConfigLab {
public:
    ProgramRun tool(std::vector<std::string> args, std::vector<std::string> strace = {}) {
        std::vector<std::string> argv = traced(strace);
        argv.push_back(test::kTool);
        argv.insert(argv.end(), args.begin(), args.end());
        return test::run_program(argv);
    }
    ProgramRun exit(std::string name, std::vector<std::string> strace = {}) {
        return tool({"exit", name, "--config", config.string()}, std::move(strace));
    }
};

TEST_F(Interrupted, AFailedStepOfAnExitLeavesTheFileAsItWas) {
    const std::string fresh = config.string() + ".new";
    struct Case {
        std::string name;
        std::vector<std::string> strace;
        std::string err;  // the beginning of what the tool says
    };
    const std::vector<Case> cases = {
        {"write ENOSPC", {"-P", fresh, "-e", "inject=write:error=ENOSPC"}, "quorvanet: writing CONFIG: "},
        {"fchmod EPERM",
         {"-P", fresh, "-e", "inject=fchmod:error=EPERM"},
         "quorvanet: writing CONFIG (with sudo?): "},
        {"fsync EIO", {"-P", fresh, "-e", "inject=fsync:error=EIO"}, "quorvanet: writing CONFIG: "},
        {"rename EACCES",
         {"-P", fresh, "-e", "inject=rename:error=EACCES"},
         "quorvanet: writing CONFIG (with sudo?): "},
        {"create EROFS", {"-P", fresh, "-e", "inject=openat:error=EROFS"}, "quorvanet: writing CONFIG: "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        test::write_file(config, kMember);
        const ProgramRun r = exit("gw", c.strace);
        EXPECT_EQ(r.status, 1);
        EXPECT_TRUE(r.err.starts_with(fill(c.err))) << r.err;
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(slurp_file(config), kMember);
        EXPECT_EQ(test::names_in(etc), std::vector<std::string>{"quorvanet.toml"});
    }
}

TEST_F(Interrupted, AnAttachedPinTheDaemonProgramRefusesIsNotInstalled) {
    // A router name that is no DNS label: the file parses, the daemon program refuses the pin.
    const std::string text = "[access]\nnetwork = \"" + std::string(64, 'a') +
                             "\"\n\n[[access.router]]\nname = \"R_1\"\nid = \"" + std::string(64, '1') +
                             "\"\n";
    test::write_file(config, text);
    const ProgramRun r =
        tool({"--socket", (temp.path() / "none.sock").string(), "exit", "R_1", "--config", config.string()});
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(r.err.starts_with(
        fill("quorvanet: writing CONFIG: quorvanetd refuses the new configuration, which is "
             "not installed: ")))
        << r.err;
    EXPECT_EQ(slurp_file(config), text);
    EXPECT_EQ(test::names_in(etc), std::vector<std::string>{"quorvanet.toml"});
}

TEST_F(Interrupted, AnExitKilledAtItsRenameIsFinishedByTheNextOne) {
    test::write_file(config, kMember);
    const ProgramRun killed = exit("gw", {"-P", config.string() + ".new", "-e", "inject=rename:signal=KILL"});
    EXPECT_EQ(killed.status, 128 + SIGKILL);
    EXPECT_EQ(slurp_file(config), kMember);
    EXPECT_EQ(test::names_in(etc), (std::vector<std::string>{"quorvanet.toml", "quorvanet.toml.new"}));
    const ProgramRun again = exit("gw");
    EXPECT_EQ(again.status, 0) << again.err;
    EXPECT_EQ(slurp_file(config),
              "# home\n[dns]\nservers = []\n\n# out\n\n[[route]]\nprefix = \"0.0.0.0/0\"\nvia = "
              "\"gw\"\n\n[[route]]\nprefix = \"::/0\"\nvia = \"gw\"\n");
    EXPECT_EQ(test::names_in(etc), std::vector<std::string>{"quorvanet.toml"});
}

// The default routes of a text: their `via`s, or "(not TOML)".
std::vector<std::string> default_vias(const std::string& text) {
    std::vector<std::string> out;
    const std::optional<toml::table> parsed = testing::oracle_parse(text);
    if (!parsed) return {"(not TOML)"};
    const toml::table& tree = *parsed;
    if (const toml::array* routes = tree["route"].as_array())
        for (const auto& r : *routes)
            if (const toml::table* t = r.as_table()) {
                const auto prefix = (*t)["prefix"].value<std::string>();
                if (prefix == "0.0.0.0/0" || prefix == "::/0")
                    out.push_back(*prefix + " via " + (*t)["via"].value_or(std::string("?")));
            }
    return out;
}

TEST_F(Interrupted, TwoExitsAtOnceLeaveOnePairOfTheOneOrTheOther) {
    test::write_file(config, kMember);
    const std::vector<std::string> x = {"0.0.0.0/0 via x", "::/0 via x"};
    const std::vector<std::string> y = {"0.0.0.0/0 via y", "::/0 via y"};
    int lost = 0;
    for (int i = 0; i < 200; ++i) {
        // Both start before either is waited for.
        std::string via_x, via_y;
        auto spawn = [&](const std::string& name) {
            std::vector<std::string> argv = {test::kTool, "exit", name, "--config", config.string()};
            std::vector<char*> args;
            for (auto& a : argv) args.push_back(a.data());
            args.push_back(nullptr);
            pid_t pid = -1;
            posix_spawn_file_actions_t fa;
            posix_spawn_file_actions_init(&fa);
            posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
            EXPECT_EQ(posix_spawn(&pid, args[0], &fa, nullptr, args.data(), environ), 0);
            posix_spawn_file_actions_destroy(&fa);
            return pid;
        };
        const pid_t a = spawn("x"), b = spawn("y");
        int sa = 0, sb = 0;
        ::waitpid(a, &sa, 0);
        ::waitpid(b, &sb, 0);
        ASSERT_TRUE(WIFEXITED(sa) && WEXITSTATUS(sa) == 0 && WIFEXITED(sb) && WEXITSTATUS(sb) == 0) << i;
        const auto vias = default_vias(slurp_file(config));
        if (vias != x && vias != y) {
            ++lost;
            ADD_FAILURE() << "run " << i << ": " << fmt::format("{}", fmt::join(vias, ", "));
        }
        if (lost > 3) break;
    }
    EXPECT_EQ(test::names_in(etc), std::vector<std::string>{"quorvanet.toml"});
}

// attach killed at each of its steps, and run again.
class AttachInterrupted : public ::testing::Test, public test::AttachLab {
public:
    void SetUp() override {
        ASSERT_EQ(make_member(), "");
        ticket = customer_ticket({"r1"});
        ASSERT_FALSE(ticket.empty());
        // The tool finds its daemon program beside itself: a copy of it beside a stand-in that
        // runs the real one, and kills the tool where KILL_AT says.
        fs::create_directories(bin);
        fs::copy_file(test::kTool, bin / "quorvanet");
        ::chmod((bin / "quorvanet").c_str(), 0755);
        const std::string real = test::kDaemonProgram;
        test::write_file(bin / "quorvanetd",
                         "#!/bin/sh\n"
                         "case \"$KILL_AT:$1:$3\" in\n"
                         "  check:check:*) '" +
                             real +
                             "' \"$@\"; s=$?; kill -9 $PPID; exit $s;;\n"
                             "  put-aside:--state-dir:put-aside) kill -9 $PPID; exit 1;;\n"
                             "  after-put-aside:--state-dir:put-aside) '" +
                             real +
                             "' \"$@\"; kill -9 $PPID; exit 0;;\n"
                             "  refuse:--state-dir:put-aside) echo 'Error: refused here' >&2; exit 1;;\n"
                             "  *:reset:*) exit 0;;\n"
                             "esac\n"
                             "exec '" +
                             real + "' \"$@\"\n");
        ::chmod((bin / "quorvanetd").c_str(), 0755);
        // Nothing runs after a kill: the test goes on as soon as the tool is gone.
        s.stop = "[ \"$KILL_AT\" = stop ] && { kill -9 $PPID; exit 0; }; /bin/rm -f '" + s.active.string() +
                 "'; [ \"$KILL_AT\" = stopped ] && kill -9 $PPID; exit 0";
        s.install();
    }
    ProgramRun attach(const std::string& kill_at, std::vector<std::string> strace = {}) {
        ::setenv("KILL_AT", kill_at.c_str(), 1);
        std::vector<std::string> argv = traced(strace);
        for (const std::string& a :
             {(bin / "quorvanet").string(), std::string("--socket"), (temp.path() / "none.sock").string(),
              std::string("attach"), ticket, std::string("--config"), config.string(),
              std::string("--state-dir"), state.string()})
            argv.push_back(a);
        ProgramRun r = test::run_program(argv);
        ::unsetenv("KILL_AT");
        return r;
    }

    fs::path bin = temp.path() / "bin";
    std::string ticket;
    test::Systemd s;
};

TEST_F(AttachInterrupted, AtEveryStepTheConfigurationIsWholeAndTheNextRunFinishes) {
    const std::string c = config.string();
    struct Case {
        std::string name;
        bool service;
        std::string kill_at;
        std::vector<std::string> strace;
    };
    const std::vector<Case> cases = {
        {"after .new", false, "", {"-P", c + ".new.tmp", "-e", "inject=rename:signal=KILL"}},
        {"after check", false, "check", {}},
        {"after .member", true, "stop", {}},
        {"after the stop", true, "stopped", {}},
        {"at the rename", false, "", {"-P", c + ".new", "-e", "inject=rename:signal=KILL"}},
        {"at put-aside", false, "put-aside", {}},
        {"after put-aside", false, "after-put-aside", {}},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        reset_member();
        for (const auto& name : test::names_in(etc))
            if (name != "quorvanet.toml") fs::remove(etc / name);
        s.running(k.service);
        const ProgramRun killed = attach(k.kill_at, k.strace);
        EXPECT_EQ(killed.status, 128 + SIGKILL) << killed.err;
        const std::string now = slurp_file(config);
        if (now != member_text) {
            EXPECT_NE(now.find("[access]\nnetwork = "), std::string::npos) << now;
            EXPECT_EQ(test::daemon_check(config), "ok");
            EXPECT_EQ(slurp_file(c + ".member"), member_text);
        }
        s.running(k.service);
        const ProgramRun again = attach("");
        EXPECT_EQ(again.status, 0) << again.err;
        EXPECT_TRUE(
            again.out.ends_with(k.service ? "'s routers r1: quorvanetd restarted with it\n"
                                          : "quorvanetd takes it at its next start (no service runs it here "
                                            "now)\n"))
            << again.out;
        EXPECT_NE(slurp_file(config).find("[access]\nnetwork = "), std::string::npos);
        EXPECT_EQ(slurp_file(c + ".member"), member_text);
        EXPECT_FALSE(fs::exists(state / "chain"));
        EXPECT_EQ(test::names_in(etc), (std::vector<std::string>{"quorvanet.toml", "quorvanet.toml.member"}));
    }
}

// When the put-aside step fails and the old configuration cannot be put back either, the new
// one stays installed: the member copy is then the one copy of the member's configuration
// outside the error's text, and stays.
TEST_F(AttachInterrupted, AFailedPutAsideWhoseUndoFailsKeepsTheMemberCopy) {
    const std::string c = config.string();
    // The second rename of the ".new" file is the one that would put the old text back.
    const ProgramRun r = attach("refuse", {"-P", c + ".new", "-e", "inject=rename:error=EACCES:when=2"});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("quorvanetd could not put this node's membership aside"), std::string::npos)
        << r.err;
    EXPECT_NE(r.err.find("Error: refused here\nand putting the old configuration back failed: "),
              std::string::npos)
        << r.err;
    EXPECT_NE(r.err.find("(it was: "), std::string::npos) << r.err;
    EXPECT_NE(slurp_file(config).find("[access]\nnetwork = "), std::string::npos);
    EXPECT_EQ(slurp_file(c + ".member"), member_text);
    EXPECT_TRUE(fs::exists(state / "chain"));
    // The next run finishes.
    const ProgramRun again = attach("");
    EXPECT_EQ(again.status, 0) << again.err;
    EXPECT_FALSE(fs::exists(state / "chain"));
    EXPECT_EQ(slurp_file(c + ".member"), member_text);
}

}  // namespace
}  // namespace qv::cli
