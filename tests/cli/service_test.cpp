/*
 * Checks the layers under the service commands, from the bottom up: running a child program and
 * capturing its output, turning its result into a message, asking systemctl about a unit and
 * building its command lines, and finding and running the daemon program. Real shell scripts act
 * as the children, so exit codes, signals and output pass through real processes. On top of these,
 * a checked configuration install lets the daemon program judge the new file before it replaces
 * the old one.
 */
#include "cli/service/systemd.hpp"

#include <csignal>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/text.hpp"
#include "cli/command_run.hpp"
#include "cli/config_files.hpp"
#include "cli/service/daemon_program.hpp"
#include "cli/support/shims.hpp"
#include "cli/support/temp_dir.hpp"

namespace qv::cli {
namespace {

namespace fs = std::filesystem;
using test::ProgramShims;

// Flattens a status to one string, so that success and the exact error text can stand in the same
// table column.
std::string outcome_of(const qv::Status& s) { return s ? "ok" : s.error().joined(); }

// The child's view of what it inherited, with the tool's own state as cli_main sets it (SIGPIPE
// ignored) and more: a blocked signal and a descriptor without close-on-exec.
TEST(CommandRun, TheChildStartsCleanWhateverTheToolInherited) {
    struct sigaction ignore {
    }, old_pipe{};
    // An ignored signal stays ignored across exec, and so does the signal mask, so a child
    // inherits both unless they are put back before it starts.
    ignore.sa_handler = SIG_IGN;
    ::sigaction(SIGPIPE, &ignore, &old_pipe);
    sigset_t usr1, old_mask;
    sigemptyset(&usr1);
    sigaddset(&usr1, SIGUSR1);
    ::pthread_sigmask(SIG_BLOCK, &usr1, &old_mask);
    // dup2 leaves close-on-exec off on the new descriptor, so 57 would reach the child unless it
    // is closed there.
    const int stray = ::dup2(STDERR_FILENO, 57);

    auto ran =
        command_run({"/bin/sh", "-c",
                     "grep -E '^Sig(Ign|Blk)' /proc/self/status; ls /proc/self/fd; readlink /proc/self/fd/0; "
                     "yes | head -n 1"});

    ::close(stray);
    ::pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
    ::sigaction(SIGPIPE, &old_pipe, nullptr);
    // Checked after the signal state is restored, because a failed ASSERT returns from the test at
    // once and would leave SIGPIPE ignored and SIGUSR1 blocked for the tests that follow.
    ASSERT_TRUE(ran) << ran.error().joined();
    // Signals 32 and 33 are the C library's own, which no program can set: left out.
    std::istringstream lines(ran->out);
    // grep keeps the order of /proc/self/status, where SigBlk stands before SigIgn.
    std::string blocked, ignored;
    std::getline(lines, blocked);
    std::getline(lines, ignored);
    // The mask is the hexadecimal number after the tab.
    const auto bits = [](const std::string& line) {
        return std::stoull(line.substr(line.find('\t') + 1), nullptr, 16);
    };
    // Signal n is bit n - 1, so signals 32 and 33 are bits 31 and 32, which is 3 shifted left by
    // 31.
    constexpr unsigned long long kLibcOwn = 3ull << 31;
    EXPECT_EQ(bits(blocked) & ~kLibcOwn, 0u) << blocked;
    EXPECT_EQ(bits(ignored) & ~kLibcOwn, 0u) << ignored;
    // ls has its own descriptor 3 open on the folder it lists; 57 is gone.
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(lines), {}), "0\n1\n2\n3\n/dev/null\ny\n");
    // With SIGPIPE ignored, `yes` would say "Broken pipe" here.
    EXPECT_EQ(ran->err, "");
    EXPECT_TRUE(ran->succeeded());
}

TEST(CommandRun, BothOutputsAreReadTogetherAndKeptWithinTheLimit) {
    // A pipe holds 64 KiB: a reader of one output at a time would wait for ever here.
    auto both =
        command_run({"/bin/sh", "-c", "head -c 1000000 /dev/zero >&2; head -c 1000000 /dev/zero; exit 4"});
    ASSERT_TRUE(both);
    // Both sizes are complete and the exit status is 4: a child that fails still gives a result
    // with its output, and succeeded() tells the difference.
    EXPECT_EQ(both->err.size(), 1000000u);
    EXPECT_EQ(both->out.size(), 1000000u);
    EXPECT_FALSE(both->succeeded());

    // Past the limit the output is read on and dropped, so the child ends.
    auto endless = command_run({"/bin/sh", "-c", "head -c 20000000 /dev/zero; echo end >&2"});
    ASSERT_TRUE(endless);
    // The cut is exact, and the "end" written after all 20000000 bytes still arrives, which shows
    // that reading went on past the limit.
    EXPECT_EQ(endless->out.size(), kCaptureLimit);
    EXPECT_EQ(endless->err, "end\n");
    EXPECT_TRUE(endless->succeeded());
}

TEST(ServiceRunCommand, OutcomesAndWhatIsShown) {
    struct Case {
        CommandLine command;
        bool quiet;
        std::string outcome;
        std::string shown;
    };
    const std::vector<Case> cases = {
        {{"/bin/sh", "-c", "echo out; echo '  the reason  ' >&2; exit 3"},
         false,
         "/bin/sh -c echo out; echo '  the reason  ' >&2; exit 3 failed: the reason",
         "out\n"},
        {{"/bin/sh", "-c", "echo out; echo reason >&2; exit 1"},
         true,
         "/bin/sh -c echo out; echo reason >&2; exit 1 failed: reason",
         ""},
        {{"/bin/sh", "-c", "echo noted >&2"}, false, "ok", ""},
        {{"/bin/sh", "-c", "kill -9 $$"}, false, "/bin/sh -c kill -9 $$ failed: ", ""},
        {{"/bin/sh", "-c", "printf '\\033[2J\\377\\n'; printf 'x\\033]0;t\\007' >&2; exit 1"},
         false,
         "/bin/sh -c printf '\\033[2J\\377\\n'; printf 'x\\033]0;t\\007' >&2; exit 1 failed: "
         "x\\u{1b}]0;t\\u{7}",
         "\\u{1b}[2J\xef\xbf\xbd\n"},
        {{"/nonexistent/program", "arg"},
         false,
         "running /nonexistent/program: No such file or directory (os error 2)",
         ""},
        {{}, false, "an empty command", ""},
    };
    for (const Case& c : cases) {
        std::string shown;
        ViewOutput out = ViewOutput::into(shown);
        EXPECT_EQ(outcome_of(service_run_command(c.command, c.quiet, out)), c.outcome)
            << command_text(c.command);
        EXPECT_EQ(shown, c.shown) << command_text(c.command);
    }
}

TEST(Service, TheUnitIsTheServiceWhenItRunsOrSystemdStartsIt) {
    ProgramShims shims;
    // No systemctl at all: no service, and nothing printed.
    EXPECT_EQ(service_running("quorvanetd"), std::nullopt);
    // As systemctl answers: with --quiet only the status says; without, the state is printed.
    // "restarting" is a unit whose daemon failed and that systemd starts again after its delay.
    shims.add("systemctl",
              "[ \"$3\" = up ] && exit 0; [ \"$2\" = restarting ] && { echo activating; exit 3; }; "
              "[ \"$2\" = --quiet ] || echo inactive; exit 3");
    // A running unit is settled by the first question. For the others a second one without --quiet
    // reads the printed state, as the exit status is 3 both times: "activating" counts as a
    // service and "inactive" does not.
    EXPECT_EQ(service_running("up"), ServiceManager{"up"});
    EXPECT_EQ(service_running("down"), std::nullopt);
    EXPECT_EQ(service_running("restarting"), ServiceManager{"restarting"});
    // A unit that systemctl would read as an option never reaches it.
    EXPECT_EQ(service_running("-Hhost"), std::nullopt);
    EXPECT_EQ(shims.calls(),
              (std::vector<std::string>{"systemctl 3 is-active --quiet up",
                                        "systemctl 3 is-active --quiet down", "systemctl 2 is-active down",
                                        "systemctl 3 is-active --quiet restarting",
                                        "systemctl 2 is-active restarting"}));
    EXPECT_EQ(
        outcome_of(service_unit_check("-H")),
        "the unit \"-H\" begins with \"-\", which systemctl would take for an option: give the unit's name");
    EXPECT_EQ(outcome_of(service_unit_check("quorvanetd-test")), "ok");
}

TEST(Service, CommandLinesPassTheUnitAsOneArgument) {
    ProgramShims shims;
    // The message repeats the second argument, so "a b" comes back whole only if the unit was
    // passed as one argument.
    shims.add("systemctl", "echo \"Job for $2.service failed.\" >&2; exit 1");
    // The flag chooses between stop (false) and start (true). Clearing the failure count belongs
    // to the start, and the `reset` afterwards to the stop.
    const ServiceCommands stop = service_commands_for(ServiceTarget{"a b"}, false);
    EXPECT_EQ(stop.query, (CommandLine{"systemctl", "is-active", "--quiet", "a b"}));
    EXPECT_EQ(stop.action, (CommandLine{"systemctl", "stop", "a b"}));
    EXPECT_EQ(stop.clear, CommandLine());
    EXPECT_TRUE(stop.reset_after);
    EXPECT_TRUE(stop.needs_admin);
    const ServiceCommands start = service_commands_for(ServiceTarget{"a b"}, true);
    EXPECT_EQ(start.action, (CommandLine{"systemctl", "start", "a b"}));
    EXPECT_EQ(start.clear, (CommandLine{"systemctl", "reset-failed", "a b"}));
    EXPECT_FALSE(start.reset_after);

    const auto lines = service_control(ServiceManager{"a b"});
    ASSERT_TRUE(lines);
    std::string shown;
    ViewOutput out = ViewOutput::into(shown);
    EXPECT_EQ(outcome_of(service_run_command(lines->second, false, out)),
              "systemctl start a b failed: Job for a b.service failed.");
    EXPECT_EQ(outcome_of(service_stop_and_wait(ServiceManager{"a b"}, out)),
              "systemctl stop a b failed: Job for a b.service failed.");
    // A stop that fails returns at once: no is-active question follows it.
    EXPECT_EQ(shims.calls(), (std::vector<std::string>{"systemctl 2 start a b", "systemctl 2 stop a b"}));

    // Without a service nothing is stopped, and its name in messages is "nothing".
    EXPECT_EQ(service_control(std::nullopt), std::nullopt);
    EXPECT_EQ(outcome_of(service_stop_and_wait(std::nullopt, out)), "ok");
    EXPECT_EQ(shims.calls().size(), 2u);
    EXPECT_EQ(service_display_name(std::nullopt), "nothing");
    EXPECT_EQ(service_display_name(ServiceManager{"quorvanetd"}), "quorvanetd");
}

class DaemonProgram : public ::testing::Test {
protected:
    // The stream is a temporary, so the file is closed before it is made executable and run; Linux
    // refuses to execute a file that is still open for writing.
    fs::path program(const fs::path& at, const std::string& body) {
        fs::create_directories(at.parent_path());
        std::ofstream(at) << "#!/bin/sh\n" << body << "\n";
        ::chmod(at.c_str(), 0755);
        return at;
    }
    // Declared before root, which is initialised from it, as members are built in the order of
    // their declaration.
    test::TempDir temp{"qv-daemon-program"};
    fs::path root = temp.path();
};

// The installed layout has the tool in bin and the daemon in sbin.
TEST_F(DaemonProgram, FoundBesideTheToolThenInItsSbinThenThroughPath) {
    const fs::path tool = root / "usr/local/bin/quorvanet";
    // With no program beside the tool or in its sbin, the bare name is returned and left to PATH.
    // The tool's own file is never created here, so its path alone is enough.
    EXPECT_EQ(daemon_program_path_for(tool), "quorvanetd");
    program(root / "usr/local/sbin/quorvanetd", "");
    EXPECT_EQ(daemon_program_path_for(tool), (root / "usr/local/sbin/quorvanetd").string());
    // The sbin copy still exists, so this shows that the tool's own folder is preferred.
    program(root / "usr/local/bin/quorvanetd", "");
    EXPECT_EQ(daemon_program_path_for(tool), (root / "usr/local/bin/quorvanetd").string());
    EXPECT_EQ(daemon_program_path_for("quorvanet"), "quorvanetd");
}

TEST_F(DaemonProgram, ACheckIsJudgedByItsExitStatusAndQuotesTheRefusal) {
    struct Case {
        std::string body;
        std::string outcome;
    };
    // Exit status 0 accepts whatever was printed, a warning included. Any other end is a refusal,
    // death by signal too, and quotes the error output trimmed at both ends with its inner line
    // breaks kept. A silent refusal leaves nothing after the colon.
    const std::vector<Case> cases = {
        {"echo \"configuration $2 is valid\"; echo 'a warning' >&2", "ok"},
        {"exit 1", "quorvanetd refuses the configuration kept for the way back: "},
        {"printf '\\n  Error: parsing the configuration\\nCaused by: line 1\\n\\n' >&2; exit 2",
         "quorvanetd refuses the configuration kept for the way back: Error: parsing the configuration\nCaused "
         "by: line 1"},
        {"kill -9 $$", "quorvanetd refuses the configuration kept for the way back: "},
    };
    for (const Case& c : cases) {
        const fs::path p = program(root / "sbin/quorvanetd", c.body);
        EXPECT_EQ(outcome_of(daemon_program_check_config("/etc/x.toml",
                                                         "the configuration kept for the way back",
                                                         p.string())),
                  c.outcome)
            << c.body;
    }
    // A program that cannot be started is reported as such and not as a refusal of the
    // configuration.
    EXPECT_EQ(outcome_of(daemon_program_check_config("/etc/x.toml", "d", (root / "none").string())),
              "running " + (root / "none").string() + ": No such file or directory (os error 2)");
    // A status other than 0 is the caller's to judge.
    const fs::path p = program(root / "sbin/quorvanetd", "echo \"$*\"; exit 5");
    auto ran = daemon_program_run({"--state-dir", "/var/lib/x y", "put-back"}, p.string());
    ASSERT_TRUE(ran);
    EXPECT_EQ(ran->out, "--state-dir /var/lib/x y put-back\n");
    EXPECT_FALSE(ran->succeeded());
}

// The check judges the very ".new" file that then replaces the configuration; a refusal leaves
// the configuration as it was and no ".new" file.
TEST_F(DaemonProgram, ACheckedInstallRenamesOnlyWhatTheDaemonProgramAccepted) {
    const fs::path config = root / "quorvanet.toml";
    std::ofstream(config) << "old\n";
    ::chmod(config.c_str(), 0640);
    // Accepts a file whose whole content is "good" and otherwise quotes it. The "Error: bad"
    // expected below therefore shows that the program was given the new content and not the "old"
    // still in place.
    const fs::path judge =
        program(root / "sbin/quorvanetd",
                "[ \"$(/bin/cat \"$2\")\" = good ] && exit 0; echo \"Error: $(/bin/cat \"$2\")\" >&2; "
                "exit 1");
    EXPECT_EQ(outcome_of(cli_config_install_checked(config, "bad",
                                                    "the new configuration, which is not installed",
                                                    judge.string())),
              "writing " + config.string() +
                  ": quorvanetd refuses the new configuration, which is not installed: Error: bad");
    EXPECT_EQ(read_text_file(config, 100).value(), "old\n");
    EXPECT_FALSE(fs::exists(cli_path_with_suffix(config, ".new")));
    EXPECT_EQ(outcome_of(cli_config_install_checked(config, "good", "d", judge.string())), "ok");
    EXPECT_EQ(read_text_file(config, 100).value(), "good");
    struct stat st {};
    ::stat(config.c_str(), &st);
    // The rename puts a new file in place of the old one, so the mode 0640 survives only if it was
    // carried over to the new file first. The mask drops the file type bits.
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    EXPECT_FALSE(fs::exists(cli_path_with_suffix(config, ".new")));
    // The install replaces a configuration that exists: without one it fails, even for content
    // that the daemon program would accept.
    EXPECT_EQ(outcome_of(cli_config_install_checked(root / "missing.toml", "good", "d", judge.string())),
              "writing " + (root / "missing.toml").string() + ": No such file or directory (os error 2)");
}

}  // namespace
}  // namespace qv::cli
