// stop, start and restart as the dispatch runs them, against a systemctl stand-in that keeps the
// unit's state in a file, a quorvanetd stand-in for `reset`, and the fake daemon socket.

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cli/command_run.hpp"
#include "cli/dispatch.hpp"
#include "cli/service/restart.hpp"
#include "cli/support/child.hpp"
#include "cli/support/fake_daemon.hpp"
#include "cli/support/service_shims.hpp"
#include "cli/support/shims.hpp"

namespace qv::cli {
namespace {

namespace fs = std::filesystem;
using test::Act;
using test::FakeDaemon;
using test::ProgramShims;
using test::Systemd;

// Shared by the stop cases below and by the test of the installed tool, which both have to print
// it in full.
const std::string kStopped =
    "Kelvora is stopped: this computer uses its own connection. `sudo quorvanet start` starts it again, and so "
    "does restarting the computer.\n";
const std::string kStarting =
    "Kelvora is starting: in a few seconds `quorvanet status` shows it, and your traffic goes through the exit "
    "again.\n";
// The daemon's answer that counts as being told: it keeps closed what fails closed, for a lapse of
// 60000 ms, one minute.
const std::string kTold = "{\"ok\":{\"reply\":\"restarting\",\"fails_closed\":true,\"lapse_ms\":60000}}\n";

// What one command left behind: its output, "ok" or the joined error text, and the waits it asked
// for.
struct Ran {
    std::string out;
    std::string outcome;
    std::vector<std::chrono::milliseconds> sleeps;
};

Ran run(Systemd& s, const fs::path& socket, CliCommand command) {
    Ran r;
    CliRuntime rt;
    rt.out = ViewOutput::into(r.out);
    rt.err = [](std::string_view) {};
    rt.sleep = [&r](std::chrono::milliseconds ms) { r.sleeps.push_back(ms); };
    rt.daemon_program = s.daemon_program.string();
    const qv::Status done = run_command(Cli{socket, false, std::move(command)}, rt);
    r.outcome = done ? "ok" : done.error().joined();
    return r;
}

TEST(StopStart, WhatRunsAndWhatIsSaid) {
    struct Case {
        std::string what;
        CliCommand command;
        bool running;
        std::function<void(Systemd&)> change;
        std::string out;
        std::string outcome;
        std::vector<std::string> calls;
    };
    const std::string reset = "quorvanetd 1 reset";
    // The expected calls show the whole flow. A stop asks whether the unit runs, stops it, asks
    // again until it is down and then runs `reset`; for a unit that was not running the stop and
    // the `reset` still happen, but the second question is left out. A start of a running unit
    // ends after its question, and any other start clears the failure count first. A failure drops
    // the closing message, and a unit named like an option is refused before anything is called.
    const std::vector<Case> cases = {
        {"stop of a running unit",
         Stop{"quorvanetd"},
         true,
         nullptr,
         "stopping\n" + kStopped,
         "ok",
         {"systemctl 3 is-active --quiet quorvanetd", "systemctl 2 stop quorvanetd",
          "systemctl 3 is-active --quiet quorvanetd", reset}},
        {"stop of a unit that does not run",
         Stop{"quorvanetd"},
         false,
         nullptr,
         "stopping\nKelvora was not running.\n" + kStopped,
         "ok",
         {"systemctl 3 is-active --quiet quorvanetd", "systemctl 2 stop quorvanetd", reset}},
        {"start of a running unit",
         Start{"quorvanetd"},
         true,
         nullptr,
         "Kelvora is running already.\n",
         "ok",
         {"systemctl 3 is-active --quiet quorvanetd"}},
        {"start",
         Start{"quorvanetd"},
         false,
         nullptr,
         kStarting,
         "ok",
         {"systemctl 3 is-active --quiet quorvanetd", "systemctl 2 reset-failed quorvanetd",
          "systemctl 2 start quorvanetd"}},
        {"a start that fails",
         Start{"a b"},
         false,
         [](Systemd& s) { s.start = "echo 'Job for a b.service failed.' >&2; exit 1"; },
         "",
         "systemctl start a b failed: Job for a b.service failed.",
         {"systemctl 3 is-active --quiet a b", "systemctl 2 reset-failed a b", "systemctl 2 start a b"}},
        {"a reset that fails",
         Stop{"quorvanetd"},
         true,
         [](Systemd& s) { s.reset = "echo 'no netlink' >&2; exit 1"; },
         "stopping\n",
         "DAEMON reset failed: no netlink",
         {"systemctl 3 is-active --quiet quorvanetd", "systemctl 2 stop quorvanetd",
          "systemctl 3 is-active --quiet quorvanetd", reset}},
        {"a unit that would be an option",
         Stop{"-H"},
         true,
         nullptr,
         "",
         "the unit \"-H\" begins with \"-\", which systemctl would take for an option: give the unit's name",
         {}},
    };
    for (const Case& c : cases) {
        Systemd s;
        if (c.change) c.change(s);
        s.install();
        s.running(c.running);
        const Ran r = run(s, FakeDaemon::absent_socket(), c.command);
        std::string outcome = c.outcome;
        if (auto at = outcome.find("DAEMON"); at != std::string::npos)
            outcome.replace(at, 6, s.daemon_program.string());
        EXPECT_EQ(r.outcome, outcome) << c.what;
        EXPECT_EQ(r.out, c.out) << c.what;
        EXPECT_EQ(s.shims.calls(), c.calls) << c.what;
    }
}

TEST(StopStart, WithoutSystemctlTheStopSaysSo) {
    Systemd s;  // not installed: PATH holds no systemctl
    const Ran r = run(s, FakeDaemon::absent_socket(), Stop{"quorvanetd"});
    EXPECT_EQ(r.outcome, "running systemctl: No such file or directory (os error 2)");
}

TEST(StopStart, AUnitThatNeverStopsIsGivenUpAfterAMinute) {
    Systemd s;
    // This stop reports success but leaves the state file alone, so the unit goes on looking
    // active.
    s.stop = "exit 0";
    s.install();
    s.running(true);
    const Ran r = run(s, FakeDaemon::absent_socket(), Stop{"quorvanetd"});
    EXPECT_EQ(r.outcome,
              "Kelvora did not stop within a minute: `quorvanet status` says whether it still runs");
    const auto calls = s.shims.calls();
    // One question comes before the stop and 600 after it. With 100 ms between them that is 600 *
    // 100 ms = 60 s, the minute named in the message.
    EXPECT_EQ(std::count(calls.begin(), calls.end(), "systemctl 3 is-active --quiet quorvanetd"), 601);
    EXPECT_EQ(r.sleeps, std::vector<std::chrono::milliseconds>(600, std::chrono::milliseconds(100)));
    // With the unit still active, `reset` must not run: it belongs after a stop that is known to
    // be complete.
    EXPECT_EQ(std::count(calls.begin(), calls.end(), "quorvanetd 1 reset"), 0);
}

// Not root: stop and start refuse before systemctl runs; restart after its one query.
TEST(StopStart, AUserWithoutRightsIsToldToUseSudo) {
    struct Case {
        CliCommand command;
        std::string outcome;
        std::vector<std::string> calls;
    };
    const std::vector<Case> cases = {
        {Stop{"quorvanetd"}, "it needs administrator rights: sudo quorvanet stop", {}},
        {Start{"quorvanetd"}, "it needs administrator rights: sudo quorvanet start", {}},
        {Restart{"quorvanetd"},
         "restarting quorvanetd needs administrator rights: run it with sudo",
         {"systemctl 3 is-active --quiet quorvanetd"}},
    };
    for (const Case& c : cases) {
        Systemd s;
        s.install();
        s.running(true);
        // The command runs in a child process under another user, so the test's own rights stay as
        // they are. Just the outcome comes back, as a string; the calls are read in the parent
        // from the shims' log.
        const std::string outcome =
            test::in_child([&] { return run(s, FakeDaemon::absent_socket(), c.command).outcome; },
                           test::Who::other_user);
        EXPECT_EQ(outcome, c.outcome);
        EXPECT_EQ(s.shims.calls(), c.calls);
    }
}

TEST(Restart, TheDaemonIsToldThenTheUnitStoppedAndStarted) {
    Systemd s;
    s.install();
    s.running(true);
    FakeDaemon d({Act::answer(kTold)});
    const Ran r = run(s, d.socket(), Restart{"quorvanetd"});
    EXPECT_EQ(r.outcome, "ok");
    EXPECT_EQ(r.out, "stopping\nrestarted quorvanetd\n");
    EXPECT_EQ(d.requests(), std::vector<std::string>{"{\"request\":\"restarting\"}\n"});
    // Unlike stop, a restart does not ask is-active again after stopping. It goes on to clear the
    // failure count and start the unit, and without a failure `reset` is not called.
    EXPECT_EQ(s.shims.calls(),
              (std::vector<std::string>{"systemctl 3 is-active --quiet quorvanetd",
                                        "systemctl 2 stop quorvanetd", "systemctl 2 reset-failed quorvanetd",
                                        "systemctl 2 start quorvanetd"}));
}

TEST(Restart, NoServiceMeansNothingToRestart) {
    const std::string no_service =
        "no service runs Kelvora here now: `quorvanet start` starts it (a daemon started by hand restarts by hand)";
    Systemd s;
    s.install();
    EXPECT_EQ(run(s, FakeDaemon::absent_socket(), Restart{"quorvanetd"}).outcome, no_service);
    ProgramShims empty;  // no systemctl at all
    EXPECT_EQ(run(s, FakeDaemon::absent_socket(), Restart{"quorvanetd"}).outcome, no_service);
}

// A start that fails after the daemon kept what fails closed is followed by `reset`; one after a
// notice that did not reach the daemon is not, and the note says why.
TEST(Restart, AFailedStartIsCleanedUpOnlyWhenTheDaemonWasTold) {
    const std::string job = "systemctl start quorvanetd failed: Job for quorvanetd.service failed.";
    struct Case {
        std::string what;
        std::vector<Act> daemon;  // none: nothing listens
        std::string reset;
        std::string note;  // what the notice's failure says, without the note's frame
        std::string outcome;
        bool reset_runs;
    };
    // The daemon's answer decides what a failed start leads to. After kTold `reset` runs, and its
    // own result is put before the start's error. After a refusal or a closed connection there is
    // no `reset`, and a note gives the reason. A well-formed answer of another kind has neither a
    // note nor a `reset`.
    const std::vector<Case> cases = {
        {"told, reset works",
         {Act::answer(kTold)},
         "exit 0",
         "",
         "`quorvanetd reset` gave the computer its own connection back meanwhile: " + job,
         true},
        {"told, reset fails",
         {Act::answer(kTold)},
         "echo boom >&2; exit 1",
         "",
         "and `quorvanetd reset` failed too (DAEMON reset failed: boom): the computer stays closed until "
         "`quorvanet stop`: " +
             job,
         true},
        {"the daemon refuses", {Act::answer("{\"error\":\"not now\"}\n")}, "exit 0", "not now", job, false},
        {"the daemon hangs up",
         {Act::close()},
         "exit 0",
         "cannot reach quorvanetd at SOCKET: the daemon closed the connection without answering (is it running?)",
         job,
         false},
        {"an answer of another kind",
         {Act::answer("{\"ok\":{\"reply\":\"left\",\"network\":\"n\"}}\n")},
         "exit 0",
         "",
         job,
         false},
    };
    for (const Case& c : cases) {
        Systemd s;
        s.start = "echo 'Job for quorvanetd.service failed.' >&2; exit 1";
        s.reset = c.reset;
        s.install();
        s.running(true);
        FakeDaemon d(c.daemon);
        const Ran r = run(s, d.socket(), Restart{"quorvanetd"});
        auto fill = [&](std::string t) {
            for (auto [key, value] :
                 {std::pair<std::string, std::string>{"DAEMON", s.daemon_program.string()},
                  {"SOCKET", d.socket().string()}})
                if (auto at = t.find(key); at != std::string::npos) t.replace(at, key.size(), value);
            return t;
        };
        EXPECT_EQ(r.outcome, fill(c.outcome)) << c.what;
        // An empty note stands for no line at all, not for a frame with nothing in it.
        const std::string note =
            c.note.empty()
                ? ""
                : "note: the running daemon keeps nothing closed through this restart (" + fill(c.note) +
                      "): the computer uses its own connection for a moment, as before this release\n";
        // The note comes before "stopping": the daemon is asked while it still runs, and what came
        // of it is said before the unit goes down.
        EXPECT_EQ(r.out, note + "stopping\n") << c.what;
        const auto calls = s.shims.calls();
        EXPECT_EQ(std::count(calls.begin(), calls.end(), "quorvanetd 1 reset"), c.reset_runs ? 1 : 0)
            << c.what;
    }
}

TEST(Restart, AStopThatFailsEndsTheFlowBeforeAnyStart) {
    Systemd s;
    s.stop = "echo 'Failed to stop quorvanetd.service: Access denied' >&2; exit 4";
    s.install();
    s.running(true);
    // The daemon was told here, but the failed stop ends the command at once: the calls below hold
    // neither a start nor a `reset`.
    FakeDaemon d({Act::answer(kTold)});
    EXPECT_EQ(run(s, d.socket(), Restart{"quorvanetd"}).outcome,
              "systemctl stop quorvanetd failed: Failed to stop quorvanetd.service: Access denied");
    EXPECT_EQ(s.shims.calls(), (std::vector<std::string>{"systemctl 3 is-active --quiet quorvanetd",
                                                         "systemctl 2 stop quorvanetd"}));
}

// A step's failure never keeps the service down; what the user reads says where things stand.
TEST(Restart, AStepsOutcomeAndTheStartsAreCombined) {
    struct Case {
        std::string what;
        bool step_fails;
        bool start_fails;
        std::string outcome;
    };
    // The start is tried whether or not the step worked. When both fail, the start's error is put
    // in front of the step's, so neither is lost; when the step worked and the start did not, the
    // step's report gives way to the start's error.
    const std::vector<Case> cases = {
        {"both work", false, false, "step's report"},
        {"the step fails", true, false, "quorvanetd was started again: the step failed"},
        {"both fail", true, true,
         "and starting it again: systemctl start quorvanetd failed: no start: the step failed"},
        {"the start fails", false, true, "systemctl start quorvanetd failed: no start"},
    };
    for (const Case& c : cases) {
        Systemd s;
        if (c.start_fails) s.start = "echo 'no start' >&2; exit 1";
        s.install();
        s.running(true);
        // The daemon refuses the notice, so a failed start is not followed by `reset`, and the
        // outcomes hold just what the step and the start have to say.
        FakeDaemon d({Act::answer("{\"error\":\"not told\"}\n")});
        std::string out;
        CliRuntime rt;
        rt.out = ViewOutput::into(out);
        rt.daemon_program = s.daemon_program.string();
        bool stopped_during_step = false;
        const RestartStep step = [&]() -> Result<std::string> {
            stopped_during_step = !fs::exists(s.active);
            if (c.step_fails) return fail("the step failed");
            return "step's report";
        };
        auto got = restart_command(d.socket(), ServiceManager{"quorvanetd"}, step, rt);
        // Success carries an optional report, so "(none)" would show a restart that worked but
        // lost the step's text.
        EXPECT_EQ(got ? got->value_or("(none)") : got.error().joined(), c.outcome) << c.what;
        EXPECT_TRUE(stopped_during_step) << c.what;
    }
}

// systemd refuses a unit's sixth start within its StartLimitIntervalSec= until `systemctl
// reset-failed`, the user's own starts counted too: the tool clears the count before each start,
// so that restarts in a row all work. A reset that fails leaves the start to say what is wrong.
TEST(Restart, StartsInARowAreNeverRefusedByTheStartLimit) {
    Systemd s;
    const std::string count = (s.shims.dir() / "starts").string();
    // Counts starts in a file and refuses once five have gone through, which stands for systemd's
    // limit. Since it replaces the default start script, it also has to create the state file
    // itself. Programs are named by full path, so they are found whatever PATH holds.
    s.start =
        "n=$(/bin/cat '" + count + "' 2>/dev/null || echo 0); [ \"$n\" -ge 5 ] && { echo 'Job for " +
        "quorvanetd.service failed because start of the service was attempted too often.' >&2; exit 1; }; " +
        "echo $((n + 1)) > '" + count + "'; : > '" + s.active.string() + "'";
    // Removing the file puts the count back to 0. Without this before each start, the first five
    // restarts below would raise the count to 5 and the sixth would be refused.
    s.reset_failed = "/bin/rm -f '" + count + "'";
    s.install();
    s.running(true);
    // Eight restarts go well past the limit of five. Each has its own fake daemon, as each sends
    // its own notice and uses up the one scripted answer.
    for (int i = 1; i <= 8; ++i) {
        FakeDaemon d({Act::answer(kTold)});
        const Ran r = run(s, d.socket(), Restart{"quorvanetd"});
        EXPECT_EQ(r.outcome, "ok") << "restart " << i;
    }
    // The unit has to be stopped first, since a start of a running unit ends after its question
    // and would not reach the start command.
    EXPECT_EQ(run(s, FakeDaemon::absent_socket(), Stop{"quorvanetd"}).outcome, "ok");
    EXPECT_EQ(run(s, FakeDaemon::absent_socket(), Start{"quorvanetd"}).outcome, "ok");
    const auto calls = s.shims.calls();
    // Eight restarts and the one plain start make nine.
    EXPECT_EQ(std::count(calls.begin(), calls.end(), "systemctl 2 reset-failed quorvanetd"), 9);
    EXPECT_EQ(std::count(calls.begin(), calls.end(), "systemctl 2 start quorvanetd"), 9);
    // Each reset comes right before its start.
    for (std::size_t i = 0; i < calls.size(); ++i)
        if (calls[i] == "systemctl 2 start quorvanetd") {
            // Should a start ever be the first call, i - 1 wraps around and at() throws, where
            // operator[] would read outside the vector.
            EXPECT_EQ(calls.at(i - 1), "systemctl 2 reset-failed quorvanetd");
        }

    Systemd unknown;
    // Here clearing the count fails too. That error is passed over and the start still runs, so
    // the user reads the start's own message.
    unknown.reset_failed =
        "echo 'Failed to reset failed state of unit nosuch.service: Unit nosuch.service not " +
        std::string("loaded.' >&2; exit 1");
    unknown.start = "echo 'Failed to start nosuch.service: Unit nosuch.service not found.' >&2; exit 5";
    unknown.install();
    const Ran r = run(unknown, FakeDaemon::absent_socket(), Start{"nosuch"});
    EXPECT_EQ(
        r.outcome,
        "systemctl start nosuch failed: Failed to start nosuch.service: Unit nosuch.service not found.");
    EXPECT_EQ(r.out, "");
}

// Without a service only the step runs: nothing is stopped, and no rights are needed.
TEST(Restart, WithoutAServiceOnlyTheStepRuns) {
    Systemd s;
    s.install();
    const std::string got = test::in_child(
        [&] {
            CliRuntime rt;
            std::string out;
            rt.out = ViewOutput::into(out);
            auto r = restart_command(
                FakeDaemon::absent_socket(), std::nullopt, []() -> Result<std::string> { return "put back"; },
                rt);
            // The output is added to the step's report, so a stray "stopping" or note would break
            // the comparison below.
            return r ? r->value_or("(none)") + out : r.error().joined();
        },
        test::Who::other_user);
    EXPECT_EQ(got, "put back");
    EXPECT_TRUE(s.shims.calls().empty());
}

}  // namespace
}  // namespace qv::cli

namespace qv::cli {
namespace {

// The installed layout: the tool in bin, the daemon in sbin beside it, and another quorvanetd
// first on PATH, which must not be the one that runs.
TEST(InstalledTool, RunsTheDaemonProgramFromItsSbin) {
    // The real program is run here, and stop refuses a user who is not root before it calls
    // anything.
    if (::geteuid() != 0) GTEST_SKIP() << "stop needs root";
    Systemd s;
    s.install();
    s.running(true);
    const fs::path prefix = s.shims.dir() / "prefix";
    fs::create_directories(prefix / "bin");
    // The tool is copied rather than linked, so that the path it runs from lies in this prefix and
    // the search for the daemon program begins there.
    fs::copy_file(QUORVANET_PATH, prefix / "bin/quorvanet");
    fs::create_directories(prefix / "sbin");
    const fs::path installed = prefix / "sbin/quorvanetd";
    // Writes to the same log as the shims, so its call appears in order among systemctl's. The
    // word "installed" sets it apart from the quorvanetd shim, whose call would read "quorvanetd 1
    // reset".
    std::ofstream(installed) << "#!/bin/sh\necho \"installed $*\" >> '" << s.shims.log_path().string()
                             << "'\n";
    // A file made by ofstream has no execute permission, and without it the script could not be
    // run.
    fs::permissions(installed, fs::perms::owner_all);

    auto ran = command_run({(prefix / "bin/quorvanet").string(), "stop", "--unit", "quorvanetd"});
    ASSERT_TRUE(ran) << ran.error().joined();
    EXPECT_EQ(ran->err, "");
    EXPECT_EQ(ran->out, "stopping\n" + kStopped);
    EXPECT_TRUE(ran->succeeded());
    EXPECT_EQ(s.shims.calls(),
              (std::vector<std::string>{"systemctl 3 is-active --quiet quorvanetd",
                                        "systemctl 2 stop quorvanetd",
                                        "systemctl 3 is-active --quiet quorvanetd", "installed reset"}));
}

}  // namespace
}  // namespace qv::cli
