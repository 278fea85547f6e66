// What the command line makes of the daemon's answer: the reply as JSON or as text, the daemon's
// refusal as the command's error, and an answer that cannot be read as a failed exchange.

#include <gtest/gtest.h>

#include "cli/dispatch.hpp"
#include "cli/support/fake_daemon.hpp"

namespace qv::cli {
namespace {

using test::Act;
using test::FakeDaemon;

// What one command leaves behind: its output, its error stream, and its status, kept apart so a
// test can show that a failure wrote nothing to the output.
struct ReplyRun {
    std::string out;
    std::string err;
    qv::Status result;
};

// Runs one command against the scripted daemon. The runtime writes straight into r through
// references, so r is declared before rt and stays in place until run_command has returned.
ReplyRun run(const FakeDaemon& d, bool json, CliCommand command) {
    ReplyRun r;
    CliRuntime rt;
    rt.out = ViewOutput::into(r.out);
    rt.err = [&r](std::string_view t) { r.err += t; };
    // Waiting is replaced by a no-op, so a command that pauses between requests does not slow the
    // tests.
    rt.sleep = [](std::chrono::milliseconds) {};
    r.result = run_command(Cli{d.socket(), json, std::move(command)}, rt);
    return r;
}

TEST(ReplyReading, AnswersAreShownAsTheReplyNotTheEnvelope) {
    struct Case {
        std::string answer;
        bool json;
        std::string out;
        const char* what;
    };
    // The JSON output puts reply first whatever order the daemon sent. The line ending stands in a
    // separate literal because a raw string would keep \n as two characters. The expected text is
    // split after \x7f because the b that follows is a hex digit and would be read as part of the
    // escape.
    const std::vector<Case> cases = {
        {R"({"ok":{"network":"n","reply":"left","newer":{"x":[1,2]}}})"
         "\n",
         true, "{\"reply\":\"left\",\"network\":\"n\"}\n", "a key the reader skips is not written again"},
        {R"({"ok":["left","n"]})"
         "\n",
         true, "{\"reply\":\"left\",\"network\":\"n\"}\n", "the array form is written as an object"},
        {R"({"ok":{"reply":"left","network":"n"}})"
         "\n",
         false, "left network n; this node is in no network now\n", "without JSON, the view"},
        {R"({"ok":{"reply":"left","network":"a\u007fb\u0085c\u001b"}})"
         "\n",
         true,
         "{\"reply\":\"left\",\"network\":\"a\x7f"
         "b\\u0085c\\u001b\"}\n",
         "DEL is written as its byte, as the daemon writes it; C0 and C1 controls stay escaped"},
        {R"({"ok":{"reply":"left","network":"a\u007fb\u0085c\u001b"}})"
         "\n",
         false, "left network a\\u{7f}b\\u{85}c\\u{1b}; this node is in no network now\n",
         "and are escaped in the text"},
        {R"({"ok":{"reply":"restarting","fails_closed":true,"lapse_ms":5}})"
         "\r\n",
         true, "{\"reply\":\"restarting\",\"fails_closed\":true,\"lapse_ms\":5}\n", "a line ending in CR LF"},
    };
    for (const Case& c : cases) {
        FakeDaemon d({Act::answer(c.answer)});
        // Leave is sent even where the answer is a restarting reply: the output follows the tag in
        // the answer, not the command that was asked.
        const ReplyRun r = run(d, c.json, Leave{});
        // The message after the assertion is evaluated only on failure, so error() is read only
        // when there is no value.
        ASSERT_TRUE(r.result.has_value()) << c.what << ": " << r.result.error().joined();
        EXPECT_EQ(r.out, c.out) << c.what;
        EXPECT_EQ(r.err, "") << c.what;
    }
}

TEST(ReplyReading, ARefusalIsTheCommandsErrorAndAnUnreadableAnswerAFailedExchange) {
    struct Case {
        std::string answer;
        std::string error;  // after "cannot reach quorvanetd at {}: " when `unreadable`
        bool unreadable;
    };
    const std::vector<Case> cases = {
        {R"({"error":"no peer named bob"})", "no peer named bob", false},
        {R"({"error":"bad \u001b[2J"})", "bad \\u{1b}[2J", false},
        {R"({"ok":{"reply":"left"}})", "missing field `network`", true},
        {R"({"ok":{"reply":"left","network":"n","network":"m"}})", "duplicate field `network`", true},
        {R"({"ok":["left"]})", "invalid length 0, expected struct LeaveInfo with 1 element", true},
        {R"({"ok":{"reply":"restarting","fails_closed":1,"lapse_ms":0}})",
         "invalid type: integer `1`, expected a boolean", true},
        {R"({"ok":{"reply":"restarting","fails_closed":true,"lapse_ms":-1}})",
         "invalid value: integer `-1`, expected u64", true},
        {R"({"ok":{"reply":"pong","peer":"p","connected_now":true,"ipv4":"10.0.0.300"}})",
         "invalid IPv4 address syntax", true},
    };
    for (const Case& c : cases) {
        FakeDaemon d({Act::answer(c.answer + "\n")});
        const ReplyRun r = run(d, false, Leave{});
        ASSERT_FALSE(r.result.has_value()) << c.answer;
        // A refusal is the whole error, with no mention of the socket, since the exchange itself
        // worked. An unreadable answer is wrapped in the text used for a daemon that cannot be
        // reached.
        const std::string want = c.unreadable ? "cannot reach quorvanetd at " + d.socket().string() + ": " +
                                                    c.error + " (is it running?)"
                                              : c.error;
        EXPECT_EQ(r.result.error().joined(), want) << c.answer;
        EXPECT_EQ(r.out, "") << c.answer;
    }
}

// Faults of the text and of the tag carry the reader's position.
TEST(ReplyReading, FaultsOfTheTagNameTheirPlace) {
    // The second string is only the start of the message, which leaves the column number open. In
    // the `gone` case the text after the tag is broken too, at `{]`, yet the tag is what gets
    // reported, so it is judged before the rest is read.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {R"({"ok":{"network":"n"}})", "missing field `reply` at line 1 column "},
        {R"({"ok":{"reply":"left","reply":"left","network":"n"}})",
         "duplicate field `reply` at line 1 column "},
        {R"({"ok":{"reply":"gone","network":{]}})", "unknown variant `gone`, expected one of `status`, "},
        {R"({"ok":{"reply":5}})", "invalid type: integer `5`, expected variant identifier at line 1 column "},
        {R"({"okay":{}})", "unknown variant `okay`, expected `ok` or `error` at line 1 column "},
        {"\n", ""},
    };
    for (const auto& [answer, start] : cases) {
        FakeDaemon d({Act::answer(answer + "\n")});
        const ReplyRun r = run(d, true, Leave{});
        ASSERT_FALSE(r.result.has_value()) << answer;
        const std::string prefix = "cannot reach quorvanetd at " + d.socket().string() + ": ";
        const std::string text = r.result.error().joined();
        ASSERT_TRUE(text.starts_with(prefix)) << text;
        EXPECT_TRUE(text.substr(prefix.size()).starts_with(start)) << text;
        EXPECT_TRUE(text.ends_with(" (is it running?)")) << text;
        // Checked apart from the start, because the `gone` message lists the known variants before
        // it reaches the position.
        EXPECT_NE(text.find(" at line 1 column "), std::string::npos) << text;
    }
}

TEST(ReplyReading, CustomersAsJsonDropThoseNotAttachedWhenAsked) {
    // One customer is idle and one connected, so the attached filter has exactly one record to
    // drop and one to keep.
    const std::string answer =
        R"({"ok":{"reply":"customers","network":"n","customers":[)"
        R"({"name":"","endpoint_id":"aa","connection":{"state":"idle"},"tx_packets":0,"tx_bytes":0,"rx_packets":0,"rx_bytes":0},)"
        R"({"name":"","endpoint_id":"bb","connection":{"state":"connected","dialed_by_us":false,"since_ms":5},"tx_packets":0,"tx_bytes":0,"rx_packets":0,"rx_bytes":0}]}})"
        "\n";
    for (const bool attached : {false, true}) {
        FakeDaemon d({Act::answer(answer)});
        const ReplyRun r = run(d, true, Customers{attached});
        ASSERT_TRUE(r.result.has_value()) << r.result.error().joined();
        // Compares "aa is missing" with the flag: with attached false it must be present, with
        // true it must be gone. The connected bb appears in both runs.
        EXPECT_EQ(r.out.find("\"aa\"") == std::string::npos, attached) << r.out;
        EXPECT_NE(r.out.find("\"bb\""), std::string::npos) << r.out;
    }
    FakeDaemon d({Act::answer(answer)});
    const ReplyRun r = run(d, false, Customers{true});
    ASSERT_TRUE(r.result.has_value());
    // The filter hides the idle row but not its count: the totals still say 2 customers, 1
    // attached. No path was sent, so PATH and RTT stay blank.
    EXPECT_EQ(r.out,
              "network n\n"
              "NODE ID  ADDRESS  ATTACHED  PATH  RTT  TX  RX\n"
              "bb       -        5ms ago              0B  0B\n"
              "customers 2, attached 1\n");
}

TEST(ReplyReading, EachPongIsShownAsItComes) {
    const std::string pong = R"({"ok":{"reply":"pong","peer":"bob","ipv4":"100.64.0.2","rtt_us":1234,)"
                             R"("path":{"kind":"direct","addr":"192.0.2.1:4000"},"connected_now":true}})"
                             "\n";
    // One scripted answer for each of the two pings; the same line must then come out twice.
    FakeDaemon d({Act::answer(pong), Act::answer(pong)});
    const ReplyRun r = run(d, false, Ping{"bob", 2, 1});
    ASSERT_TRUE(r.result.has_value());
    // rtt_us is in microseconds, so 1234 is shown as 1.23ms.
    const std::string line =
        "pong from bob (100.64.0.2) via direct 192.0.2.1:4000, QUIC's rtt 1.23ms (connection established)\n";
    EXPECT_EQ(r.out, line + line);
}

}  // namespace
}  // namespace qv::cli
