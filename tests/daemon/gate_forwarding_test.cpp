// The forwarding report: only what changed is logged, with the exact texts; the switch files are
// test files here.

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "daemon/gate/forwarding_report.hpp"
#include "daemon/support/gate.hpp"

namespace qv::daemon::gate {
namespace {

using test::CapturedLog;
using test::count_of;
using test::P;
using test::Ps;

using Names = std::vector<std::string>;

// Builds one expected table entry. The order of `via` is kept, and passing `{}` for `chosen` gives
// an empty optional, which stands for a route that no member carries now.
RouteInEffect route(std::string_view prefix, Names via, std::optional<std::string> chosen) {
    return RouteInEffect{RouteChoice{P(prefix), std::move(via)}, std::move(chosen)};
}

// Gives each test its own pair of switch files and a way to run one report over them. `files` is
// built from `dir`, so `dir` has to stay declared first.
struct Switches : ::testing::Test {
    // The process id and the test's name keep tests that run at the same time in separate
    // processes out of each other's files.
    std::filesystem::path dir = std::filesystem::temp_directory_path() /
                                ("qv-gate-fwd-" + std::to_string(::getpid()) + "-" +
                                 ::testing::UnitTest::GetInstance()->current_test_info()->name());
    ForwardingSwitches files{dir / "ip_forward", dir / "forwarding"};
    // Both switches start as on, so a test that doesn't touch them gets no warning about
    // forwarding being off.
    void SetUp() override {
        std::filesystem::create_directories(dir);
        write(files.ipv4, "1\n");
        write(files.ipv6, "1\n");
    }
    void TearDown() override { std::filesystem::remove_all(dir); }
    // The temporary stream is flushed and closed at the end of the statement, so a report made
    // right after reads the full text. Old content is truncated, and an empty `text` leaves an
    // existing empty file, which is a different case from no file.
    static void write(const std::filesystem::path& p, std::string_view text) { std::ofstream(p) << text; }
    // The capture begins just before the call and its text is taken before it ends, so the result
    // holds this one comparison's lines and none from an earlier call.
    std::string report(const InEffect& before, const InEffect& now, std::set<std::string> followed = {}) {
        CapturedLog log;
        report_forwarding(before, now, followed, files);
        return log.text();
    }
};

using GateForwarding = Switches;

TEST_F(GateForwarding, TheSameTwiceLogsNothingAndReadsNoFile) {
    std::filesystem::remove(files.ipv4);  // would warn if it were read
    // One route with a member and one without: neither state is logged again while it stays the
    // same.
    InEffect e{Ps({"10.1.0.0/16"}), {route("10.2.0.0/16", {"a"}, "a"), route("10.3.0.0/16", {"b"}, {})}};
    EXPECT_EQ(report(e, e), "");
}

TEST_F(GateForwarding, WhatIsForwardedForOthers) {
    const std::string v4_off =
        "WARN quorvanetd::tun_gate: IPv4 forwarding is off in the kernel: packets for others go nowhere";
    const std::string v6_off =
        "WARN quorvanetd::tun_gate: IPv6 forwarding is off in the kernel: packets for others go nowhere";
    // `has` and `has_not` are substrings to find or to miss, not the whole log. For the files, a
    // null pointer means the file is absent, while "" means it exists and is empty; the first
    // counts as off, the second as on.
    struct Case {
        const char* what;
        std::vector<IpPrefix> before, now;
        const char* ipv4;  // none: no file
        const char* ipv6;
        std::vector<std::string> has;
        std::vector<std::string> has_not;
    } cases[] = {
        {"to none: only the line, no file read",
         Ps({"10.1.0.0/16"}),
         {},
         nullptr,
         nullptr,
         {"INFO quorvanetd::tun_gate: forwarding for others: nothing\n"},
         {"forwarding is off"}},
        {"a list with both switches on",
         {},
         Ps({"10.1.0.0/16", "fd10::/32"}),
         "1\n",
         "1\n",
         {"INFO quorvanetd::tun_gate: forwarding for others routes=[10.1.0.0/16, fd10::/32]\n"},
         {"forwarding is off"}},
        {"IPv6 only: IPv4's switch does not matter",
         {},
         Ps({"fd10::/32"}),
         "0",
         "1",
         {"forwarding for others"},
         {"forwarding is off"}},
        {"IPv6 off with a line end",
         {},
         Ps({"fd10::/32"}),
         "1",
         "0\n",
         {v6_off, " sysctl=" + std::string()},
         {v4_off}},
        {"an unreadable switch counts as off", {}, Ps({"10.1.0.0/16"}), nullptr, "1", {v4_off}, {v6_off}},
        {"\"2\" counts as on", {}, Ps({"10.1.0.0/16"}), "2\n", "1", {}, {v4_off}},
        {"an empty file counts as on", {}, Ps({"10.1.0.0/16"}), "", "1", {}, {v4_off}},
        {"the order changed",
         Ps({"10.1.0.0/16", "10.2.0.0/16"}),
         Ps({"10.2.0.0/16", "10.1.0.0/16"}),
         "1",
         "1",
         {"forwarding for others routes=[10.2.0.0/16, 10.1.0.0/16]"},
         {}},
    };
    for (const auto& c : cases) {
        // Both files go first, so that a null pointer in the table really means an absent file and
        // not one left by `SetUp` or the case before. Removing a file that isn't there is no
        // error.
        std::filesystem::remove(files.ipv4);
        std::filesystem::remove(files.ipv6);
        if (c.ipv4) write(files.ipv4, c.ipv4);
        if (c.ipv6) write(files.ipv6, c.ipv6);
        // The routes are empty on both sides, so only the list of forwarded prefixes can cause a
        // line.
        const auto text = report(InEffect{c.before, {}}, InEffect{c.now, {}});
        for (const auto& h : c.has) EXPECT_NE(text.find(h), std::string::npos) << c.what << "\n" << text;
        for (const auto& h : c.has_not) EXPECT_EQ(text.find(h), std::string::npos) << c.what << "\n" << text;
    }
    // The warning names the file it read.
    write(files.ipv6, "0\n");
    const auto text = report({}, InEffect{Ps({"fd10::/32"}), {}});
    EXPECT_NE(text.find(v6_off + " sysctl=" + files.ipv6.string() + "\n"), std::string::npos) << text;
    // Relies on the last case of the table having left "1" in the IPv4 file.
    EXPECT_TRUE(forwarding_switch_on(files.ipv4));
    EXPECT_FALSE(forwarding_switch_on(dir / "none"));
    // On Linux a folder can be opened for reading although reading from it fails, so this keeps a
    // failed read apart from an empty file, which counts as on.
    EXPECT_FALSE(forwarding_switch_on(dir)) << "a folder is no switch";
}

TEST_F(GateForwarding, EachRouteThatChanged) {
    const std::string in_use = "INFO quorvanetd::tun_gate: route in use";
    const std::string yet =
        "INFO quorvanetd::tun_gate: route not in use yet: its members are tracked, and count "
        "once they answer; ";
    const std::string not_in_use =
        "WARN quorvanetd::tun_gate: route not in use: none of its members can carry it "
        "now (the network gives it no route covering it, or it is unreachable); ";
    const std::string unreachable = "packets for it are answered \"unreachable\"";
    struct Case {
        const char* what;
        std::vector<RouteInEffect> before, now;
        std::set<std::string> followed;
        std::string log;  // the whole log
    } cases[] = {
        {"a new route in use",
         {},
         {route("10.1.0.0/16", {"a", "b"}, "a")},
         {},
         in_use + " prefix=10.1.0.0/16 via=a\n"},
        {"its member changes",
         {route("10.1.0.0/16", {"a", "b"}, "a")},
         {route("10.1.0.0/16", {"a", "b"}, "b")},
         {},
         in_use + " prefix=10.1.0.0/16 via=b\n"},
        {"its via list changes: new, though the member is the same",
         {route("10.1.0.0/16", {"a"}, "a")},
         {route("10.1.0.0/16", {"a", "b"}, "a")},
         {},
         in_use + " prefix=10.1.0.0/16 via=a\n"},
        {"a new route whose members are followed",
         {},
         {route("10.1.0.0/16", {"a", "b"}, {})},
         {"b"},
         yet + unreachable + " prefix=10.1.0.0/16 via=[\"a\", \"b\"]\n"},
        {"a new route whose members are not followed",
         {},
         {route("10.1.0.0/16", {"a"}, {})},
         {},
         not_in_use + unreachable + " prefix=10.1.0.0/16 via=[\"a\"]\n"},
        {"a new route with no members",
         {},
         {route("10.1.0.0/16", {}, {})},
         {"a"},
         not_in_use + unreachable + " prefix=10.1.0.0/16 via=[]\n"},
        {"a route that loses its member, though followed",
         {route("10.1.0.0/16", {"a", "b"}, "a")},
         {route("10.1.0.0/16", {"a", "b"}, {})},
         {"a", "b"},
         not_in_use + unreachable + " prefix=10.1.0.0/16 via=[\"a\", \"b\"]\n"},
        {"a gone route is not reported", {route("10.1.0.0/16", {"a"}, "a")}, {}, {}, ""},
        {"the longest covering route carries it",
         {route("10.0.0.0/8", {"a"}, "a"), route("10.1.0.0/17", {"b"}, "b")},
         {route("10.0.0.0/8", {"a"}, "a"), route("10.1.0.0/17", {"b"}, "b"), route("10.1.0.0/16", {"c"}, {})},
         {},
         not_in_use + "packets for it go by the route 10.0.0.0/8, via a prefix=10.1.0.0/16 via=[\"c\"]\n"},
        {"of equal ones, the later",
         {route("10.0.0.0/8", {"a"}, "a"), route("10.0.0.0/8", {"b"}, "b")},
         {route("10.0.0.0/8", {"a"}, "a"), route("10.0.0.0/8", {"b"}, "b"), route("10.1.0.0/16", {"c"}, {})},
         {},
         not_in_use + "packets for it go by the route 10.0.0.0/8, via b prefix=10.1.0.0/16 via=[\"c\"]\n"},
    };
    for (const auto& c : cases) {
        // No prefixes are forwarded on either side, so the switch files play no part and the log
        // holds route lines alone.
        auto text = report(InEffect{{}, c.before}, InEffect{{}, c.now}, c.followed);
        // Each line after its time stamp.
        std::string lines;
        // Relies on each log line ending in a line end, since `at` moves to just past the one
        // found.
        for (std::size_t at = 0; at < text.size();) {
            auto end = text.find('\n', at);
            auto line = text.substr(at, end - at + 1);
            auto level = line.find_first_of("IW", line.find(' '));
            lines += line.substr(level);
            at = end + 1;
        }
        // Compares the whole text, so an extra line fails as well as a missing one, and the gone
        // route must give an empty log.
        EXPECT_EQ(lines, c.log) << c.what;
    }
    // These two check the expected text itself: its quotes are plain characters, two of them, and
    // its length is 28 up to the first quote plus 13 for the quoted word, 41.
    EXPECT_EQ(count_of(unreachable, "\""), 2u);
    EXPECT_EQ(unreachable.size(), 41u);
}

}  // namespace
}  // namespace qv::daemon::gate
