/*
 * Tests the command line at two levels. The Dispatch tests call run_command inside the test
 * process, with a runtime that collects output, error text and waits. The Program tests start the
 * built executable through program() and judge its exit status and streams. At both levels the
 * other side is usually a FakeDaemon, given a script of acts when it is built and asked afterwards
 * which request lines arrived. The script must match the number and order of the requests a test
 * causes, so adding a command to a test usually means adding an act. Commands that need no daemon
 * are given a socket path where none is expected.
 */
#include "cli/dispatch.hpp"

#include <fcntl.h>
#include <fstream>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "cli/support/fake_daemon.hpp"

extern char** environ;

namespace qv::cli {
namespace {

using test::Act;
using test::FakeDaemon;

// A run of the command dispatch with its output collected and its waits counted, not slept.
struct DispatchRun {
    std::string out;
    std::string err;
    std::vector<std::chrono::milliseconds> sleeps;
    qv::Status result;
};

// The runtime's callbacks hold references into r, so rt must stay local to this call and not be
// used once r has been returned.
DispatchRun run(const Cli& cli) {
    DispatchRun r;
    CliRuntime rt;
    rt.out = ViewOutput::into(r.out);
    rt.err = [&r](std::string_view t) { r.err += t; };
    rt.sleep = [&r](std::chrono::milliseconds s) { r.sleeps.push_back(s); };
    r.result = run_command(cli, rt);
    return r;
}

Cli cli_for(const std::filesystem::path& socket, CliCommand c) { return Cli{socket, false, std::move(c)}; }

// The answer carries neither a path nor a round trip time, which is why kPongText says unknown for
// both.
const std::string kPong = "{\"ok\":{\"reply\":\"pong\",\"peer\":\"p\",\"connected_now\":false}}\n";
const std::string kPongText = "pong from p via unknown path, QUIC's rtt unknown\n";
std::string left_answer(std::string_view network) {
    return "{\"ok\":{\"reply\":\"left\",\"network\":\"" + std::string(network) + "\"}}\n";
}
std::string left_text(std::string_view network) {
    return "left network " + std::string(network) + "; this node is in no network now\n";
}

// Each command gets the same "left" reply, even status or peers, and must print the text for
// leaving. This shows that the printed text follows from the reply and not from the command that
// was sent.
TEST(Dispatch, RequestsGoToTheSocketOfTheRecord) {
    struct Case {
        CliCommand command;
        std::string request;
    };
    // The strings are the exact lines sent, newline included. KeepClosed is the row whose request
    // word, restarting, differs from the name of its type.
    const std::vector<Case> cases = {
        {Status{}, "{\"request\":\"status\"}\n"},
        {KeepClosed{}, "{\"request\":\"restarting\"}\n"},
        {Peers{}, "{\"request\":\"peers\"}\n"},
        {Reload{}, "{\"request\":\"reload\"}\n"},
        {Members{}, "{\"request\":\"members\"}\n"},
        {Links{}, "{\"request\":\"links\"}\n"},
        {Route{*IpAddr::parse("fd00::1")}, "{\"request\":\"route\",\"address\":\"fd00::1\"}\n"},
        {Join{"TICKET"}, "{\"request\":\"join\",\"ticket\":\"TICKET\"}\n"},
        {Leave{}, "{\"request\":\"leave\"}\n"},
        {Customers{false}, "{\"request\":\"customers\"}\n"},
    };
    for (const Case& c : cases) {
        // A new daemon for each row keeps requests() down to the one line that this row sent.
        FakeDaemon d({Act::answer(left_answer("n"))});
        const DispatchRun r = run(cli_for(d.socket(), c.command));
        EXPECT_TRUE(r.result.has_value()) << c.request;
        EXPECT_EQ(d.requests(), std::vector<std::string>{c.request});
        EXPECT_EQ(r.out, left_text("n"));
    }
}

TEST(Dispatch, ReplyTextFromTheDaemonReachesTheOutputWithoutControlCharacters) {
    FakeDaemon d({Act::answer(left_answer("\\u001b]0;owned\\u0007"))});
    const DispatchRun r = run(cli_for(d.socket(), Status{}));
    EXPECT_EQ(r.out, left_text("\\u{1b}]0;owned\\u{7}"));
}

// No ping is tried, so none has failed: the result is success, unlike a run in which pings were
// sent and none was answered.
TEST(Dispatch, PingWithACountOfZeroSendsNothing) {
    FakeDaemon d({});
    const DispatchRun r = run(cli_for(d.socket(), Ping{"p", 0, 10}));
    EXPECT_TRUE(r.result.has_value());
    EXPECT_TRUE(d.requests().empty());
    EXPECT_EQ(r.out, "");
}

// One answer out of three is enough for success. A failure is reported on the error stream when it
// happens and does not end the run.
TEST(Dispatch, PingCountsAnAnswerAmongFailures) {
    FakeDaemon d({Act::close(), Act::answer(kPong), Act::close()});
    const DispatchRun r = run(cli_for(d.socket(), Ping{"p", 3, 0}));
    EXPECT_TRUE(r.result.has_value());
    EXPECT_EQ(r.out, kPongText);
    const std::string no_answer = "no answer: cannot reach quorvanetd at " + d.socket().string() +
                                  ": the daemon closed the connection without answering (is it running?)\n";
    EXPECT_EQ(r.err, no_answer + no_answer);
    // Three pings give two waits of one second: the wait lies between pings, follows a failed one
    // too, and does not come after the last.
    EXPECT_EQ(r.sleeps,
              (std::vector<std::chrono::milliseconds>{std::chrono::seconds(1), std::chrono::seconds(1)}));
    ASSERT_EQ(d.requests().size(), 3u);
    EXPECT_EQ(d.requests()[0], "{\"request\":\"ping\",\"peer\":\"p\",\"timeout_ms\":0}\n");
}

// The two failures differ on purpose, closed first and silent second, so the returned error can be
// recognised as the last one and not the first.
TEST(Dispatch, PingWithoutAnyAnswerFailsWithTheLastError) {
    FakeDaemon d({Act::close(), Act::silent()});
    const DispatchRun r = run(cli_for(d.socket(), Ping{"p", 2, 0}));
    ASSERT_FALSE(r.result.has_value());
    const std::string closed = "cannot reach quorvanetd at " + d.socket().string() +
                               ": the daemon closed the connection without answering (is it running?)";
    // A daemon that takes the request and stays silent is known to run, so this text has neither
    // "cannot reach" nor "is it running?".
    const std::string silent =
        "quorvanetd at " + d.socket().string() +
        " did not answer within 2 s: it runs, and has not finished; `quorvanet status` shows "
        "where it stands";
    EXPECT_EQ(r.err, "no answer: " + closed + "\nno answer: " + silent + "\n");
    EXPECT_EQ(r.result.error().joined(), silent);
}

TEST(Dispatch, APingsTimeoutInSecondsSaturatesInMilliseconds) {
    FakeDaemon d({Act::answer(kPong)});
    // The count of seconds is the largest 64-bit value. Multiplied by 1000 with wrapping it would
    // become 18446744073709550616; the request must carry the maximum itself,
    // 18446744073709551615.
    const DispatchRun r = run(cli_for(d.socket(), Ping{"p", 1, 18446744073709551615ull}));
    EXPECT_TRUE(r.result.has_value());
    EXPECT_EQ(d.requests(),
              std::vector<std::string>{
                  "{\"request\":\"ping\",\"peer\":\"p\",\"timeout_ms\":18446744073709551615}\n"});
}

// The owner's lines take their channels: the network's id (an item) on standard output, the
// sentences for the person on standard error; a refusal fails the command.
TEST(Dispatch, NetworkCommandsWorkOnTheOwnerStore) {
    const auto dir = FakeDaemon::absent_socket().parent_path() / "networks";
    const Network create{dir, true, false, NetworkCreate{"home", std::nullopt}};
    // The socket path leads nowhere, so success here means that creating a network works from the
    // store directory alone.
    const DispatchRun made = run(cli_for("/nowhere", create));
    ASSERT_TRUE(made.result.has_value()) << made.result.error().joined();
    // 65 is an id of 64 characters and its newline, with no other text, so a script can take
    // standard output as the id.
    EXPECT_EQ(made.out.size(), 65u);
    EXPECT_NE(made.err.find("created network home"), std::string::npos) << made.err;
    EXPECT_TRUE(std::filesystem::is_regular_file(dir / "home" / "owner.key"));

    // The same record a second time meets the existing network and is refused. Standard output
    // stays empty, so no id is printed that could be taken for a new one.
    const DispatchRun again = run(cli_for("/nowhere", create));
    EXPECT_FALSE(again.result.has_value());
    EXPECT_EQ(again.out, "");

    const DispatchRun listed =
        run(cli_for("/nowhere", Network{dir, true, false, NetworkList{"home", false}}));
    ASSERT_TRUE(listed.result.has_value()) << listed.result.error().joined();
    EXPECT_NE(listed.out.find("network home ("), std::string::npos) << listed.out;
}

TEST(Dispatch, SetHashReadsTheFileAndNeverAsksTheDaemon) {
    const auto dir = FakeDaemon::absent_socket().parent_path();
    std::filesystem::create_directories(dir);
    const auto file = dir / "set.txt";
    // The two files differ in order, in a comment and in a repeated prefix, yet must give the same
    // hash. Each stream is a temporary, closed at the end of its statement, so the text is on disk
    // before the command reads it.
    std::ofstream(file) << "fd00::/8\n# a comment\n10.0.0.0/8\n10.0.0.0/8\n";
    const auto same = dir / "same.txt";
    std::ofstream(same) << "10.0.0.0/8\nfd00::/8\n";
    const DispatchRun a = run(cli_for("/nowhere", Set{Hash{file}}));
    const DispatchRun b = run(cli_for("/nowhere", Set{Hash{same}}));
    ASSERT_TRUE(a.result.has_value()) << a.result.error().joined();
    EXPECT_EQ(a.out.size(), 65u);
    EXPECT_EQ(a.out, b.out);

    const DispatchRun missing = run(cli_for("/nowhere", Set{Hash{dir / "none.txt"}}));
    ASSERT_FALSE(missing.result.has_value());
    EXPECT_EQ(missing.result.error().joined(),
              "reading " + (dir / "none.txt").string() + ": No such file or directory (os error 2)");

    const auto bad = dir / "bad.txt";
    std::ofstream(bad) << "not a prefix\n";
    const DispatchRun refused = run(cli_for("/nowhere", Set{Hash{bad}}));
    ASSERT_FALSE(refused.result.has_value());
    EXPECT_TRUE(refused.result.error().joined().starts_with("the set in " + bad.string() + ": "));
    std::filesystem::remove_all(dir);
}

// The program itself, for what only a process shows: exit statuses and its standard streams.
struct Outcome {
    // Stays -1 until the child has been waited for; real values are an exit code, or 128 plus the
    // number of the signal that ended the child.
    int status = -1;
    std::string out;
    std::string err;
};

// Reads until end of file or an error, then closes fd. End of file comes only when no write end is
// open any more, so the caller has to close its own copy of the write end first.
std::string drain(int fd) {
    std::string s;
    char buf[4096];
    ssize_t n;
    while ((n = ::read(fd, buf, sizeof buf)) > 0) s.append(buf, static_cast<std::size_t>(n));
    ::close(fd);
    return s;
}

// The three fates of the child's standard output: collected through a pipe, a pipe with no reader,
// and a device on which writes fail for lack of space.
enum class Stdout { pipe, closed_pipe, dev_full };

// env is the child's whole environment: nothing is inherited, so an empty list also hides a
// QUORVANET_SOCKET set where the tests run. Both lists are taken by value because argv and envp
// need writable strings.
Outcome program(std::vector<std::string> args, std::vector<std::string> env, Stdout how = Stdout::pipe) {
    int out[2], err[2];
    // Close-on-exec keeps the original pipe ends out of the program. The copies that dup2 puts on
    // 1 and 2 do not carry the flag and stay open.
    EXPECT_EQ(::pipe2(out, O_CLOEXEC), 0);
    EXPECT_EQ(::pipe2(err, O_CLOEXEC), 0);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    int full = -1;
    if (how == Stdout::dev_full) {
        full = ::open("/dev/full", O_WRONLY | O_CLOEXEC);
        posix_spawn_file_actions_adddup2(&fa, full, 1);
    } else {
        posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    }
    posix_spawn_file_actions_adddup2(&fa, err[1], 2);
    // Closed before the spawn, so the child has no reader from its first write on. Closed later, a
    // quick child could still write with success.
    if (how == Stdout::closed_pipe) ::close(out[0]);
    // The program's path becomes argv[0]. The insertion comes before the pointers are collected,
    // because it moves the strings and would leave earlier pointers invalid.
    args.insert(args.begin(), QUORVANET_PATH);
    std::vector<char*> argv, envp;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    pid_t pid;
    EXPECT_EQ(posix_spawn(&pid, QUORVANET_PATH, &fa, nullptr, argv.data(), envp.data()), 0);
    posix_spawn_file_actions_destroy(&fa);
    ::close(out[1]);
    ::close(err[1]);
    if (full >= 0) ::close(full);
    Outcome o;
    // For closed_pipe this descriptor was closed before the spawn and must not be read or closed
    // again.
    if (how != Stdout::closed_pipe) o.out = drain(out[0]);
    o.err = drain(err[0]);
    int ws = 0;
    ::waitpid(pid, &ws, 0);
    // A child ended by SIGPIPE, signal 13, gives 128 + 13 = 141, the number a shell would show.
    o.status = WIFEXITED(ws) ? WEXITSTATUS(ws) : 128 + WTERMSIG(ws);
    return o;
}

TEST(Program, ExitStatuses) {
    // One answer is enough, since a single row below, the status command, is pointed at this
    // daemon.
    FakeDaemon d({Act::answer(left_answer("n"))});
    const auto absent = FakeDaemon::absent_socket();
    struct Case {
        std::vector<std::string> args;
        int status;
        bool out_empty;
        std::string err_start;
    };
    // Status 0 goes with output, 2 with a usage text on standard error, and 1 with a command that
    // failed. An empty err_start matches whatever was written. The socket option appears both
    // after and before the subcommand.
    const std::vector<Case> cases = {
        {{"--version"}, 0, false, ""},
        {{"--help"}, 0, false, ""},
        {{"status", "--socket", d.socket().string()}, 0, false, ""},
        {{}, 2, true, "quorvanet command-line interface\n"},
        {{"set"}, 2, true, "Sets of prefixes"},
        {{"bogus"}, 2, true, "error: unrecognized subcommand 'bogus'"},
        {{"--socket", absent.string(), "status"},
         1,
         true,
         "quorvanet: cannot reach quorvanetd at " + absent.string()},
    };
    for (const Case& c : cases) {
        const Outcome o = program(c.args, {});
        EXPECT_EQ(o.status, c.status) << testing::PrintToString(c.args) << o.err;
        EXPECT_EQ(o.out.empty(), c.out_empty) << testing::PrintToString(c.args);
        EXPECT_TRUE(o.err.starts_with(c.err_start)) << o.err;
    }
}

TEST(Program, TheSocketIsTheOptionThenTheVariableThenTheDefault) {
    FakeDaemon by_option({Act::answer(left_answer("option"))});
    FakeDaemon by_env({Act::answer(left_answer("env"))});
    const std::string env = "QUORVANET_SOCKET=" + by_env.socket().string();
    EXPECT_EQ(program({"status"}, {env}).out, left_text("env"));
    EXPECT_EQ(program({"status", "--socket", by_option.socket().string()}, {env}).out, left_text("option"));
    // Without option or variable the built-in path is used; the check relies on no daemon
    // listening there on the test machine.
    const Outcome fallback = program({"status"}, {});
    EXPECT_EQ(fallback.status, 1);
    EXPECT_TRUE(
        fallback.err.starts_with("quorvanet: cannot reach quorvanetd at /run/quorvanet/quorvanetd.sock: "))
        << fallback.err;
}

TEST(Program, AClosedStandardOutputEndsWith141AndNoText) {
    FakeDaemon d({Act::answer(left_answer("n"))});
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"status", "--socket", d.socket().string()}, {"--help"}, {"--version"}}) {
        const Outcome o = program(args, {}, Stdout::closed_pipe);
        EXPECT_EQ(o.status, 141) << args.front();
        EXPECT_EQ(o.err, "") << args.front();
    }
    // The report, which never fails otherwise, written as it goes or once at the end.
    for (const char* mode : {"--unit=quorvanetd", "--private"}) {
        // The PATH leads nowhere, so programs looked up by name are not found and the report does
        // not depend on what the machine has installed.
        const Outcome o = program({"report", "--socket", FakeDaemon::absent_socket().string(), mode},
                                  {"PATH=/nonexistent"}, Stdout::closed_pipe);
        EXPECT_EQ(o.status, 141) << mode;
        EXPECT_EQ(o.err, "") << mode;
    }
}

TEST(Program, AnOutputThatCannotBeWrittenIsAFailure) {
    FakeDaemon d({Act::answer(left_answer("n"))});
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"status", "--socket", d.socket().string()}, {"--help"}, {"--version"}}) {
        const Outcome o = program(args, {}, Stdout::dev_full);
        EXPECT_EQ(o.status, 1) << args.front();
        // Unlike a reader that went away, a full device is an error the user must hear about:
        // status 1 and a message, with 28 being ENOSPC on Linux.
        EXPECT_EQ(o.err, "quorvanet: writing the output: No space left on device (os error 28)\n");
    }
    for (const char* mode : {"--unit=quorvanetd", "--private"}) {
        const Outcome o = program({"report", "--socket", FakeDaemon::absent_socket().string(), mode},
                                  {"PATH=/nonexistent"}, Stdout::dev_full);
        EXPECT_EQ(o.status, 1) << mode;
        EXPECT_EQ(o.err, "quorvanet: writing the output: No space left on device (os error 28)\n") << mode;
    }
}

TEST(Program, TheDaemonsRefusalAndAnUnreadableAnswerEndWithStatus1) {
    // The three runs below take these acts in order: a refusal, an answer of the wrong shape, and
    // a good one.
    FakeDaemon d({Act::answer("{\"error\":\"no such peer: bob\"}\n"), Act::answer("{\"ok\":[\"left\"]}\n"),
                  Act::answer(left_answer("n"))});
    const std::string socket = d.socket().string();
    const Outcome refused = program({"--socket", socket, "leave"}, {});
    EXPECT_EQ(refused.status, 1);
    EXPECT_EQ(refused.out, "");
    EXPECT_EQ(refused.err, "quorvanet: no such peer: bob\n");
    const Outcome unreadable = program({"--socket", socket, "leave"}, {});
    EXPECT_EQ(unreadable.status, 1);
    // The array holds the reply's tag and nothing after it, so zero elements are left for
    // LeaveInfo's one field. An answer that cannot be read is reported as a failure to reach the
    // daemon.
    EXPECT_EQ(unreadable.err,
              "quorvanet: cannot reach quorvanetd at " + socket +
                  ": invalid length 0, expected struct LeaveInfo with 1 element (is it running?)\n");
    const Outcome json = program({"leave", "--json", "--socket", socket}, {});
    EXPECT_EQ(json.status, 0);
    // With --json the content of "ok" is printed without its wrapper.
    EXPECT_EQ(json.out, "{\"reply\":\"left\",\"network\":\"n\"}\n");
}

TEST(Program, ASilentDaemonIsToldFromAnAbsentOne) {
    FakeDaemon d({Act::silent()});
    const Outcome o =
        program({"ping", "p", "-c", "1", "--timeout", "0", "--socket", d.socket().string()}, {});
    EXPECT_EQ(o.status, 1);
    const std::string no_answer =
        "quorvanetd at " + d.socket().string() +
        " did not answer within 2 s: it runs, and has not finished; `quorvanet status` "
        "shows where it stands";
    // The sentence appears twice: once for the ping that failed, and once as the error that ends
    // the command.
    EXPECT_EQ(o.err, "no answer: " + no_answer + "\nquorvanet: " + no_answer + "\n");
}

}  // namespace
}  // namespace qv::cli
