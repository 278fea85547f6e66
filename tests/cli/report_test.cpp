/*
 * Checks the text of the command line tool's report: first the small formatting functions on fixed
 * input, then whole reports made through run_command. A whole report runs against shims for the
 * system programs it calls, and against either a fake daemon that answers from a script or a
 * socket where nothing listens. Its output is collected in a string and its sleeps are recorded
 * instead of taken, so a test can check both at once. The scripted answers have to stand in the
 * order in which the report sends its requests.
 */
#include "cli/report.hpp"

#include <sched.h>
#include <sys/mount.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/file.hpp"
#include "base/text.hpp"
#include "cli/dispatch.hpp"
#include "cli/support/child.hpp"
#include "cli/support/fake_daemon.hpp"
#include "cli/support/shims.hpp"
#include "cli/support/temp_dir.hpp"
#include "ipc/records.hpp"

namespace qv::cli {
namespace {

using test::Act;
using test::FakeDaemon;
using test::ProgramShims;

// Uses the library's own writer for the answer line, so the scripted answers keep the format that
// the report's client side reads.
std::string answer(ipc::Reply reply) { return ipc::api_answer_line(ipc::ApiResponse(std::move(reply))); }

TEST(ReportFormat, TimeLatencyOsAndResolvers) {
    // Seconds are cut off: 951782399 is 23:59:59 and prints as 23:59. A time before the epoch is
    // shown as the epoch. The March stamp lies 86401 seconds after the February one, with the
    // whole leap day between them.
    EXPECT_EQ(report_time_stamp(0), "1970-01-01 00:00");
    EXPECT_EQ(report_time_stamp(-5), "1970-01-01 00:00");
    EXPECT_EQ(report_time_stamp(951782399), "2000-02-28 23:59");
    EXPECT_EQ(report_time_stamp(951868800), "2000-03-01 00:00");  // 2000 is a leap year
    struct Latency {
        std::uint64_t micros;
        std::string text;
    };
    // Below 10000 microseconds two decimals are kept and the rest is cut, not rounded, so 9999
    // gives 9.99ms and not 10.00ms. From 10000 on whole milliseconds are left.
    for (const Latency& l : std::vector<Latency>{
             {0, "0.00ms"}, {1234, "1.23ms"}, {9999, "9.99ms"}, {10000, "10ms"}, {12345, "12ms"}})
        EXPECT_EQ(report_latency(l.micros), l.text) << l.micros;
    struct Os {
        std::string text;
        std::optional<std::string> name;
    };
    // An empty value and a missing one differ: PRETTY_NAME="" gives an empty string, no such line
    // gives nullopt. The key must begin its line, the first match wins, and quotes and a carriage
    // return are dropped.
    for (const Os& o : std::vector<Os>{{"NAME=\"Debian\"\nPRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\n",
                                        "Debian GNU/Linux 12 (bookworm)"},
                                       {"PRETTY_NAME=\"\"\r\n", ""},
                                       {"PRETTY_NAME=plain\r\nPRETTY_NAME=second\n", "plain"},
                                       {"NAME=x\n PRETTY_NAME=\"indented\"\n", std::nullopt},
                                       {"", std::nullopt}})
        EXPECT_EQ(report_pretty_name(o.text), o.name) << o.text;
    EXPECT_EQ(report_resolvers(
                  "# a comment\nnameserver 10.0.0.53\nnameserver   2001:db8::53  \r\nsearch x\n"),
              "10.0.0.53  2001:db8::53");
    EXPECT_EQ(report_resolvers("search x\n"), "none");
    // A nameserver line without an address still counts as an empty entry, so the result begins
    // with the two-space separator.
    EXPECT_EQ(report_resolvers("nameserver\nnameserver 1.1.1.1\n"), "  1.1.1.1");
}

struct Reported {
    std::string out;
    std::vector<std::chrono::milliseconds> sleeps;
};

// Runs the report command as the dispatch does. The sleep hook notes each wait and returns at
// once, and what goes to the error output is dropped.
Reported report(const std::filesystem::path& socket, bool is_private) {
    Reported r;
    CliRuntime rt;
    rt.out = ViewOutput::into(r.out);
    rt.err = [](std::string_view) {};
    rt.sleep = [&r](std::chrono::milliseconds ms) { r.sleeps.push_back(ms); };
    EXPECT_TRUE(run_command(Cli{socket, false, Report{"quorvanetd", is_private}}, rt));
    return r;
}

// The expected os name depends on the machine that runs the test, so it is worked out here with
// the parser checked above. An unreadable file and one without the name both give "unknown".
std::string host_os() {
    auto text = read_file("/etc/os-release", 1 << 16);
    return text ? report_pretty_name(*text).value_or("unknown") : "unknown";
}

// Collects the section titles in order. In "\n\n== system\n" the match is at 1, the title begins
// at 5 and the line ends at 11, so 11 - 1 - 4 = 6 characters are taken.
std::vector<std::string> headings(const std::string& out) {
    std::vector<std::string> got;
    for (std::size_t at = out.find("\n== "); at != std::string::npos; at = out.find("\n== ", at + 1)) {
        EXPECT_TRUE(at > 0 && out[at - 1] == '\n') << "a heading without an empty line before it, at " << at;
        got.push_back(out.substr(at + 4, out.find('\n', at + 1) - at - 4));
    }
    return got;
}

TEST(Report, WithTheDaemonStoppedItHoldsTheSystemTheErrorAndTheLog) {
    ProgramShims shims;
    shims.add("uname", "echo 'Linux 6.1.0-test x86_64'");
    // The second line holds nothing but spaces; the report must end right after "started", so
    // blank lines at the end of the log are trimmed.
    shims.add("journalctl", "echo 'Dec 17 quorvanetd[1]: started'; echo '  '");
    const auto socket = FakeDaemon::absent_socket();
    const Reported r = report(socket, false);
    EXPECT_TRUE(r.out.starts_with("Kelvora report, ")) << r.out;
    EXPECT_NE(r.out.find(
                  " UTC. It contains this computer's IP addresses: send it only through the channel we "
                  "agreed on.\n\n== system\nos         " +
                  host_os() + "\nkernel     Linux 6.1.0-test x86_64\nresolvers  "),
              std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find("\n== status\ncannot reach quorvanetd at " + socket.string() + ": "),
              std::string::npos);
    EXPECT_TRUE(
        r.out.ends_with("(is it running?)\n\n== log (quorvanetd, the last hour)\nDec 17 quorvanetd[1]: "
                        "started\n"))
        << r.out;
    EXPECT_EQ(headings(r.out),
              (std::vector<std::string>{"system", "status", "log (quorvanetd, the last hour)"}));
    // A recorded call is the program's name, its number of arguments and then the arguments, so
    // one that was split or joined wrongly shows in the number.
    EXPECT_EQ(shims.calls(),
              (std::vector<std::string>{"uname 1 -srm",
                                        "journalctl 10 -u quorvanetd --since -1h -n 400 --no-pager "
                                        "--no-hostname -o short-iso"}));
}

TEST(Report, SectionsFollowTheStatusAndEachRoutesMemberIsPingedOnce) {
    ProgramShims shims;  // no uname, no journalctl, no sw_vers
    ipc::NodeInfo node;
    node.version = "0.1.0";
    node.endpoint_id = std::string(64, 'e');
    // alpha has two routes and stands first here, yet the report gives it one ping section, after
    // Zed: the names are in byte order, where "Z" comes before "a".
    node.routes = {{*IpPrefix::parse("0.0.0.0/0"), "alpha", true},
                   {*IpPrefix::parse("10.0.0.0/8"), "Zed", false},
                   {*IpPrefix::parse("::/0"), "alpha", true}};
    ipc::NetInfo net;
    net.relay_latency = {{"https://relay.example/", "https", 9999},
                         {"https://relay.example/", "quic", 10000}};
    net.global_v6 = SocketAddr::parse("[2001:db8::7]:4000");
    node.net = net;
    // The first two answers serve the status and the peers. The network check needs no request of
    // its own, as its data comes inside the status answer.
    std::vector<Act> acts = {Act::answer(answer(ipc::Boxed<ipc::NodeInfo>(node))),
                             Act::answer(answer(ipc::PeersReply{}))};
    ipc::PingInfo pong;
    pong.peer = "p";
    // Three pings go to Zed and then three to alpha. Number 4 is alpha's second: its closed
    // connection is reported as no answer, and the third ping is still sent.
    for (int i = 0; i < 6; ++i) acts.push_back(i == 4 ? Act::close() : Act::answer(answer(pong)));
    FakeDaemon d(acts);
    const Reported r = report(d.socket(), false);
    EXPECT_EQ(headings(r.out),
              (std::vector<std::string>{"system", "status", "network check", "peers", "ping Zed",
                                        "ping alpha", "log (quorvanetd, the last hour)"}));
    EXPECT_NE(r.out.find("\nkernel     unknown\n"), std::string::npos);
    EXPECT_NE(r.out.find(
                  "\npublic address as the relays see it: [2001:db8::7]:4000\nrelay https://relay.example/ "
                  "over https: 9.99ms\nrelay https://relay.example/ over quic: 10ms\n"),
              std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find("\nno answer: cannot reach quorvanetd at "), std::string::npos);
    EXPECT_TRUE(
        r.out.ends_with("\n== log (quorvanetd, the last hour)\nnot readable (run the report with sudo), or "
                        "empty\n"));
    const auto requests = d.requests();
    ASSERT_EQ(requests.size(), 8u);
    EXPECT_EQ(requests[2], "{\"request\":\"ping\",\"peer\":\"Zed\",\"timeout_ms\":10000}\n");
    EXPECT_EQ(requests[5], "{\"request\":\"ping\",\"peer\":\"alpha\",\"timeout_ms\":10000}\n");
    // One second is waited between two pings to the same member and none after the last: two waits
    // for each of two members make four.
    EXPECT_EQ(r.sleeps, std::vector<std::chrono::milliseconds>(4, std::chrono::seconds(1)));
}

// The private report: home folders and addresses are gone from every part of it, the log too.
TEST(Report, APrivateReportLeavesOutHomesAndAddresses) {
    ProgramShims shims;
    shims.add("journalctl",
              "echo 'state in /home/tester/state, peer 203.0.113.7:7842 via 10.1.2.3, dns 8.8.8.8'");
    // The value is copied before setenv, which may invalidate the pointer that getenv returned. An
    // unset HOME is unset again afterwards, so later tests see the environment unchanged.
    const char* old_home = std::getenv("HOME");
    const std::string kept_home = old_home ? old_home : "";
    ::setenv("HOME", "/home/tester", 1);
    const Reported r = report(FakeDaemon::absent_socket(), true);
    if (old_home) ::setenv("HOME", kept_home.c_str(), 1);
    else ::unsetenv("HOME");
    EXPECT_NE(r.out.find(
                  " UTC, private: its IP addresses are left out, each replaced by the kind it was (public, "
                  "private, CGNAT), and so is your home folder.\n"),
              std::string::npos);
    EXPECT_NE(r.out.find("\nstate in ~/state, peer <public IPv4>:7842 via <private IPv4>, dns 8.8.8.8\n"),
              std::string::npos)
        << r.out;
    EXPECT_EQ(r.out.find("/home/tester"), std::string::npos);
}

// Without a PRETTY_NAME in /etc/os-release (a file without one bound over it, in a mount
// namespace of the child's own), the os line is sw_vers's answer, or "unknown" without one.
TEST(Report, TheOsLineFallsBackToSwVers) {
    if (::geteuid() != 0) GTEST_SKIP() << "a mount namespace needs root";
    test::TempDir dir{"qv-report-os"};
    const auto fake = dir.path() / "os-release";
    std::ofstream(fake) << "NAME=\"Somewhere\"\n";
    auto os_line = [&](bool with_sw_vers) {
        return test::in_child([&]() -> std::string {
            // Making the whole mount tree private first keeps the bind mount from spreading back
            // to the parent's namespace. A failure comes back as text, which then fails the
            // comparison in the parent.
            if (::unshare(CLONE_NEWNS) != 0 ||
                ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
                ::mount(fake.c_str(), "/etc/os-release", nullptr, MS_BIND, nullptr) != 0)
                return "no mount namespace";
            ProgramShims shims;
            if (with_sw_vers)
                shims.add(
                    "sw_vers",
                    "case \"$1\" in -productName) echo macOS;; -productVersion) echo 14.5;; *) echo 23F79;; esac");
            const Reported r = report(FakeDaemon::absent_socket(), false);
            const auto at = r.out.find("\nos         ");
            return at == std::string::npos ? r.out : r.out.substr(at + 1, r.out.find('\n', at + 1) - at - 1);
        });
    };
    EXPECT_EQ(os_line(true), "os         macOS 14.5 (23F79)");
    EXPECT_EQ(os_line(false), "os         unknown");
}

}  // namespace
}  // namespace qv::cli
