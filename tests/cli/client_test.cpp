/*
 * Sends single requests over a Unix socket to a scripted fake daemon and checks the reply bytes or
 * the kind and text of the failure. The exchange_line tests look at the raw transport: framing by
 * line feed, time limits, path checks and the reply budget. The later tests cover what
 * daemon_request adds around it: JSON request lines, a limit chosen from the request, and failures
 * turned into sentences for the user.
 */
#include "cli/client.hpp"

#include <gtest/gtest.h>

#include "cli/daemon_request.hpp"
#include "cli/support/fake_daemon.hpp"

namespace qv::cli {
namespace {

using test::Act;
using test::FakeDaemon;

// A Limit is seconds and nanoseconds, so this is 200 milliseconds, which keeps the cases that wait
// for a time-out quick.
constexpr Limit kShort{0, 200'000'000};
const std::string kStatusLine = "{\"request\":\"status\"}\n";

TEST(Client, WritesOneLineAndReadsTheReplyUpToTheFirstLineFeed) {
    struct Case {
        Act act;
        std::string want;
        const char* what;
    };
    const std::string big(20000, 'x');
    // A reply ends at its first line feed, or at the end of the stream if bytes came before it.
    // "\n" is therefore a valid empty reply, while a close without a single byte is a failure, as
    // the next test shows. The carriage return is kept because nothing but the line feed is cut
    // off.
    const std::vector<Case> cases = {
        {Act::answer("{\"ok\":{}}\n"), "{\"ok\":{}}", "a whole line"},
        {Act::answer("{\"ok\":1}\nmore after it\n"), "{\"ok\":1}", "bytes after the line feed dropped"},
        {Act::answer("{\"ok\":2}"), "{\"ok\":2}", "no final line feed, then the end"},
        {Act::answer("{\"ok\":3}\r\n"), "{\"ok\":3}\r", "a carriage return stays for the reader"},
        {Act::answer("\n"), "", "a line feed alone is an empty line, not a closed connection"},
        {Act::answer_in({"{\"o", "k\":", "4}", "\n"}), "{\"ok\":4}", "a reply in small writes"},
        {Act::answer(big + "\n"), big, "a reply larger than one read step"},
    };
    for (const Case& c : cases) {
        FakeDaemon d({c.act});
        auto got = exchange_line(d.socket(), kStatusLine, Limit{10, 0});
        ASSERT_TRUE(got.has_value()) << c.what << ": " << got.error().text;
        EXPECT_EQ(*got, c.want) << c.what;
        // One request with its line feed must have arrived, so a request sent twice or cut short
        // would show here.
        EXPECT_EQ(d.requests(), std::vector<std::string>{kStatusLine}) << c.what;
    }
}

TEST(Client, FailuresCarryTheirKind) {
    struct Case {
        std::vector<Act> script;
        bool absent;
        Limit limit;
        IoFailure want;
        const char* what;
    };
    // The zero limit is paired with a daemon that would answer, so the failure can come from the
    // limit alone. The absent case uses a path without a socket, and the system's own error text
    // comes through.
    const std::vector<Case> cases = {
        {{Act::close()},
         false,
         kShort,
         {IoKind::unexpected_eof, "the daemon closed the connection without answering"},
         "closed without a byte"},
        {{Act::silent()}, false, kShort, {IoKind::timed_out, "the daemon did not answer in time"}, "silence"},
        {{}, true, kShort, {IoKind::os, "No such file or directory (os error 2)"}, "no socket"},
        {{Act::answer("x\n")},
         false,
         Limit{0, 0},
         {IoKind::invalid_input, "cannot set a 0 duration timeout"},
         "zero"},
    };
    for (const Case& c : cases) {
        FakeDaemon d(c.script);
        const auto path = c.absent ? FakeDaemon::absent_socket() : d.socket();
        auto got = exchange_line(path, kStatusLine, c.limit);
        ASSERT_FALSE(got.has_value()) << c.what;
        EXPECT_EQ(got.error(), c.want) << c.what;
    }
}

// The request is larger than the socket's buffer, so the write is still under way when the
// daemon hangs up: the failure comes back as the system's error, and no signal ends the process.
TEST(Client, ADaemonThatHangsUpGivesTheSystemsErrorNotASignal) {
    FakeDaemon d({Act::hang_up()});
    auto got = exchange_line(d.socket(), ipc::api_request_line(ipc::req::Ping{std::string(4 << 20, 'p'), 0}),
                             Limit{10, 0});
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().kind, IoKind::os);
    // On Linux 32 is a broken pipe and 104 a connection reset. Either may follow when the other
    // end closes with part of the request unread, so both are accepted.
    EXPECT_TRUE(got.error().text.ends_with("(os error 32)") || got.error().text.ends_with("(os error 104)"))
        << got.error().text;
}

TEST(Client, SocketPathsAreCheckedBeforeConnecting) {
    // Linux keeps a socket path in 108 bytes with its closing null, so 107 characters is the
    // longest that fits: the slash and 106 letters. One more letter is refused before connecting,
    // which the different error kind shows.
    const std::string longest = "/" + std::string(106, 'a');
    auto at_limit = exchange_line(longest, kStatusLine, kShort);
    ASSERT_FALSE(at_limit.has_value());
    EXPECT_EQ(at_limit.error().kind, IoKind::os);  // tried: nothing listens there
    auto too_long = exchange_line(longest + "a", kStatusLine, kShort);
    ASSERT_FALSE(too_long.has_value());
    EXPECT_EQ(too_long.error(), (IoFailure{IoKind::invalid_input, "path must be shorter than SUN_LEN"}));
    // The length 8 is given because the literal holds a null; without it the string would stop at
    // "/tmp/a" and the check would see an ordinary path.
    auto nul = exchange_line(std::string("/tmp/a\0b", 8), kStatusLine, kShort);
    ASSERT_FALSE(nul.has_value());
    EXPECT_EQ(nul.error(), (IoFailure{IoKind::invalid_input, "paths must not contain interior null bytes"}));
}

TEST(Client, AReplyBeyondTheBudgetIsCutThere) {
    FakeDaemon d({Act::answer(std::string(kReplyBudget + 10, 'y') + "\n")});
    auto got = exchange_line(d.socket(), kStatusLine, Limit{10, 0});
    ASSERT_TRUE(got.has_value());
    // The cut is not an error: the caller gets exactly kReplyBudget bytes, and the ten further
    // letters and the line feed are left out.
    EXPECT_EQ(got->size(), kReplyBudget);
}

TEST(RequestLines, AreCompactJsonWithOneLineFeed) {
    struct Case {
        ipc::Request request;
        std::string want;
    };
    const std::vector<Case> cases = {
        {ipc::req::Status{}, "{\"request\":\"status\"}\n"},
        {ipc::req::Restarting{}, "{\"request\":\"restarting\"}\n"},
        {ipc::req::Customers{}, "{\"request\":\"customers\"}\n"},
        {ipc::req::Ping{"bob", 0}, "{\"request\":\"ping\",\"peer\":\"bob\",\"timeout_ms\":0}\n"},
        {ipc::req::Ping{"b\"o\\b", 18446744073709551615ull},
         "{\"request\":\"ping\",\"peer\":\"b\\\"o\\\\b\",\"timeout_ms\":18446744073709551615}\n"},
        {ipc::req::Route{*IpAddr::parse("FD00:0:0:0:0:0:0:1")},
         "{\"request\":\"route\",\"address\":\"fd00::1\"}\n"},
        {ipc::req::Route{*IpAddr::parse("::ffff:10.1.2.3")},
         "{\"request\":\"route\",\"address\":\"::ffff:10.1.2.3\"}\n"},
        {ipc::req::Route{*IpAddr::parse("10.1.2.3")}, "{\"request\":\"route\",\"address\":\"10.1.2.3\"}\n"},
        {ipc::req::Join{"t\x01\x1f/\x7f\xc3\xa9"},
         "{\"request\":\"join\",\"ticket\":\"t\\u0001\\u001f/\x7f\xc3\xa9\"}\n"},
        {ipc::req::Publish{"a\nb\tc\r\b\f"}, "{\"request\":\"publish\",\"chain\":\"a\\nb\\tc\\r\\b\\f\"}\n"},
    };
    for (const Case& c : cases) EXPECT_EQ(ipc::api_request_line(c.request), c.want);
}

TEST(DaemonRequest, TheLimitFollowsTheKind) {
    struct Case {
        ipc::Request request;
        Limit want;
    };
    // A ping gets its own timeout plus two seconds: 1500 ms gives 3 s and 500,000,000 ns. The
    // largest timeout splits into 18446744073709551 s and 615 ms before the two seconds are added,
    // so the sum does not overflow. Join gets 40 s and the other kinds listed 10 s.
    const std::vector<Case> cases = {
        {ipc::req::Join{"t"}, {40, 0}},
        {ipc::req::Ping{"p", 0}, {2, 0}},
        {ipc::req::Ping{"p", 1500}, {3, 500'000'000}},
        {ipc::req::Ping{"p", 18446744073709551615ull}, {18446744073709551ull + 2, 615'000'000}},
        {ipc::req::Status{}, {10, 0}},
        {ipc::req::Publish{"x"}, {10, 0}},
        {ipc::req::Chain{}, {10, 0}},
        {ipc::req::Restarting{}, {10, 0}},
    };
    for (const Case& c : cases)
        EXPECT_EQ(request_limit(c.request), c.want) << ipc::api_request_line(c.request);
}

TEST(DaemonRequest, FailuresSayWhetherTheDaemonIsSlowOrOutOfReach) {
    const std::filesystem::path s = "/run/q.sock";
    struct Case {
        Limit limit;
        IoFailure failure;
        std::string want;
    };
    // A time-out means the daemon was reached, so the text says it runs and does not use the
    // failure's own words: the "x" appears nowhere. The limit is shown in whole seconds, 3.5 s as
    // 3 s. Other kinds keep their text and ask whether the daemon is running.
    const std::vector<Case> cases = {
        {{3, 500'000'000},
         {IoKind::timed_out, "the daemon did not answer in time"},
         "quorvanetd at /run/q.sock did not answer within 3 s: it runs, and has not finished; `quorvanet status` "
         "shows where it stands"},
        {{40, 0},
         {IoKind::timed_out, "x"},
         "quorvanetd at /run/q.sock did not answer within 40 s: it runs, and has not finished; `quorvanet status` "
         "shows where it stands"},
        {{10, 0},
         {IoKind::unexpected_eof, "the daemon closed the connection without answering"},
         "cannot reach quorvanetd at /run/q.sock: the daemon closed the connection without answering (is it "
         "running?)"},
        {{10, 0},
         {IoKind::os, "Connection refused (os error 111)"},
         "cannot reach quorvanetd at /run/q.sock: Connection refused (os error 111) (is it running?)"},
    };
    for (const Case& c : cases) EXPECT_EQ(daemon_failure(s, c.limit, c.failure).joined(), c.want);
    EXPECT_EQ(daemon_failure("/tmp/\x1b[1m", {10, 0}, {IoKind::os, "e"}).joined(),
              "cannot reach quorvanetd at /tmp/\\u{1b}[1m: e (is it running?)");
}

TEST(DaemonRequest, ASilentDaemonGivesTheTimeOutWithThePingsSeconds) {
    FakeDaemon d({Act::silent()});
    // A timeout of 0 ms still leaves the two added seconds, so this test really waits about that
    // long.
    auto got = daemon_request(d.socket(), ipc::req::Ping{"p", 0});
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().joined(),
              "quorvanetd at " + d.socket().string() +
                  " did not answer within 2 s: it runs, and has not finished; `quorvanet "
                  "status` shows where it stands");
}

TEST(DaemonRequest, AnAbsentDaemonCannotBeReached) {
    const auto path = FakeDaemon::absent_socket();
    auto got = daemon_request(path, ipc::req::Status{});
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().joined(), "cannot reach quorvanetd at " + path.string() +
                                        ": No such file or directory (os error 2) (is it running?)");
}

TEST(DaemonRequest, ANodeIdThatCannotBeReadNamesTheDaemon) {
    // The parser's text is kept and a prefix says whose ID it was, since the user never typed this
    // one.
    EXPECT_EQ(cli_parse_daemon_node_id(Error("a node id is 64 hexadecimal characters")).joined(),
              "the local daemon's node ID: a node id is 64 hexadecimal characters");
}

}  // namespace
}  // namespace qv::cli
