// The fail-closed default-route rules across restarts and `quorvanetd reset`, against the
// recording netlink fake (for the kernel's refusals) and a folder standing in for
// /sys/class/net; time is moved by hand.

#include <linux/fib_rules.h>
#include <linux/rtnetlink.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <stdexcept>

#include <gtest/gtest.h>

#include "base/log.hpp"
#include "base/support/manual_clock.hpp"
#include "daemon/entry/maintenance.hpp"
#include "daemon/kernel/default_route.hpp"
#include "daemon/kernel/restart_mark.hpp"
#include "daemon/membership/support.hpp"
#include "daemon/support/stderr_capture.hpp"
#include "netlink/fake.hpp"
#include "netlink/rules.hpp"

namespace qv::daemon {
namespace {

using testing::StderrCapture;
using testing::TempDir;

namespace fs = std::filesystem;
using namespace std::chrono_literals;

using base::testing::ManualClock;

// A fake kernel per family: its requests, and the answers queued for them.
struct FakeHost {
    TempDir sys;  // stands in for /sys/class/net
    // One transport per family, so a refusal queued for one cannot be used up by the other, and
    // each keeps its own count of requests.
    netlink::FakeTransport v4, v6;
    // Runs the netlink layer's own policy_rules_reset against the fakes, so the tests see its real
    // requests. The callback captures this: the FakeHost must outlive the host it returns.
    DefaultRouteHost host() {
        return DefaultRouteHost{sys.path(), [this](AddressFamily f) {
                                    return netlink::policy_rules_reset(f == AddressFamily::v6 ? v6 : v4,
                                                                       f == AddressFamily::v6);
                                }};
    }
    // An empty file is enough, as the tests tell interfaces apart by name alone.
    void interface(const std::string& name) { std::ofstream(sys.path() / name) << ""; }
};

// The answers of a kernel that holds none of the rules and routes: every deletion finds none.
void holds_nothing(netlink::FakeTransport& f) {
    // Eight requests make one complete pass over a family: six rules, then the two routes of the
    // table. ENOENT counts as already gone, so the pass runs on to its end.
    for (int i = 0; i < 8; ++i) f.answer_error(ENOENT);
}

class Records : public ::testing::Test {
protected:
    // Some of the expected records are at debug level and would not reach stderr without this
    // filter. The filter belongs to the process, so TearDown replaces it before other tests run.
    void SetUp() override { log::init(*log::Filter::parse("debug"), false); }
    void TearDown() override { log::init(*log::Filter::parse(""), false); }
};

using RestartMarkTest = Records;

TEST_F(RestartMarkTest, AStopInsideTheWindowKeepsTheRulesAndOneAtItsEndRemovesThem) {
    struct Case {
        const char* name;
        // Steps, not points in time: {0ms, 30s} marks at 0 s and again at 30 s. An empty list
        // leaves the mark unset.
        std::vector<std::chrono::milliseconds> marks;  // each after the one before
        std::chrono::milliseconds stop_after;          // the stop, after the last mark
        bool kept;
    };
    // The window is open at its end: a stop 60 s after the mark is already outside. With marks at
    // 0 s and 30 s, a stop at 89 s keeps the rules although the first window ended at 60 s, and
    // one at 90 s removes them.
    const Case cases[] = {
        {"no mark", {}, 0ms, false},
        {"59 s after the mark", {0ms}, 59s, true},
        {"just before the deadline", {0ms}, 60s - 1ms, true},
        {"at the deadline", {0ms}, 60s, false},
        {"long after", {0ms}, 1h, false},
        {"a second mark moves the window", {0ms, 30s}, 59s, true},
        {"the second mark's window ends too", {0ms, 30s}, 60s, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ManualClock clock;
        RestartMark mark;
        for (auto d : c.marks) {
            clock.advance(d);
            mark.set(clock.now());
        }
        clock.advance(c.stop_after);
        FakeHost fake;
        // Answers are queued only where a removal is expected. A kept case must send nothing,
        // which the empty request lists show.
        if (!c.kept) holds_nothing(fake.v4), holds_nothing(fake.v6);
        // Created right before the call, so that it holds the records of this stop alone.
        StderrCapture err;
        default_route_rules_at_stop({AddressFamily::v4, AddressFamily::v6}, clock, mark, fake.host());
        if (c.kept) {
            EXPECT_TRUE(fake.v4.sent.empty());
            EXPECT_TRUE(fake.v6.sent.empty());
            EXPECT_EQ(err.lines(),
                      (std::vector<std::string>{
                          "INFO quorvanetd::platform::linux: the default route's rules stay: this "
                          "stop is a restart, and the next start replaces them"}));
        } else {
            EXPECT_EQ(fake.v4.sent.size(), 8u);
            EXPECT_EQ(fake.v6.sent.size(), 8u);
            // Together with the request counts, this shows that the queued answers were used up:
            // neither family's pass ended early.
            EXPECT_EQ(fake.v4.unanswered() + fake.v6.unanswered(), 0u);
            EXPECT_EQ(err.lines(), std::vector<std::string>{});
        }
        // A stop does not use the mark up: the next one in the window keeps the rules too.
        if (c.kept) {
            StderrCapture again;
            default_route_rules_at_stop({AddressFamily::v6}, clock, mark, fake.host());
            EXPECT_TRUE(fake.v6.sent.empty());
        }
    }
}

TEST_F(RestartMarkTest, AStopWithoutFamiliesDoesAndSaysNothing) {
    // With no family to look after, even the marked case must not log that the rules stay.
    for (bool marked : {false, true}) {
        ManualClock clock;
        RestartMark mark;
        if (marked) mark.set(clock.now());
        FakeHost fake;
        StderrCapture err;
        default_route_rules_at_stop({}, clock, mark, fake.host());
        EXPECT_TRUE(fake.v4.sent.empty() && fake.v6.sent.empty());
        EXPECT_EQ(err.lines(), std::vector<std::string>{});
    }
}

TEST_F(RestartMarkTest, TheRequestMarksTheProcessForAMinute) {
    // The process's mark: what the `restarting` request sets and a gate's stop reads.
    ManualClock clock;
    // Sets the one mark of the process, which outlives this test. The other tests here pass a
    // RestartMark of their own, so they do not depend on whether this one ran first.
    restart_mark_deadline(clock);
    EXPECT_TRUE(restart_mark().holds(clock.now() + 59s));
    EXPECT_FALSE(restart_mark().holds(clock.now() + 60s));
    clock.advance(30s);
    // The second request at 30 s moves the end from 60 s to 90 s: the mark holds at 89 s and no
    // longer at 90 s.
    restart_mark_deadline(clock);
    EXPECT_TRUE(restart_mark().holds(clock.now() + 59s));
    EXPECT_FALSE(restart_mark().holds(clock.now() + 60s));
}

TEST_F(RestartMarkTest, ARefusalAtAStopIsAWarningAndTheNextFamilyIsStillTried) {
    ManualClock clock;
    RestartMark mark;
    FakeHost fake;
    fake.v4.answer_error(ENOENT);
    // The first answer, ENOENT, lets the pass go on; this one ends it, so IPv4 stops after two
    // requests. IPv6 still gets its eight, and the failure shows up as a warning, since the call
    // returns nothing to check.
    fake.v4.answer_error(EPERM);  // rule 29041
    holds_nothing(fake.v6);
    StderrCapture err;
    default_route_rules_at_stop({AddressFamily::v4, AddressFamily::v6}, clock, mark, fake.host());
    EXPECT_EQ(fake.v4.sent.size(), 2u);
    EXPECT_EQ(fake.v6.sent.size(), 8u);
    EXPECT_EQ(err.lines(), (std::vector<std::string>{
                               "WARN quorvanetd::platform::linux: cannot remove the default route's rules: "
                               "Operation not permitted (os error 1) family=V4"}));
}

TEST_F(RestartMarkTest, AStopRemovesOnlyTheGatesFamiliesInItsOrder) {
    ManualClock clock;
    RestartMark mark;
    FakeHost fake;
    // Only IPv6 is queued because only IPv6 is asked for; the header check below proves that the
    // requests name that family and did not merely go to its transport.
    holds_nothing(fake.v6);
    default_route_rules_at_stop({AddressFamily::v6}, clock, mark, fake.host());
    EXPECT_TRUE(fake.v4.sent.empty());
    ASSERT_EQ(fake.v6.sent.size(), 8u);
    EXPECT_EQ(fake.v6.sent[0].header_as<fib_rule_hdr>().family, AF_INET6);
}

using StaleRules = Records;

// Passed in by the caller and repeated at the head of the closing record, so the two strings must
// change together.
const std::string kReason = "this configuration sends nothing through an exit";
const std::string kRemovedRecord =
    "INFO quorvanetd: this configuration sends nothing through an exit: what an earlier run left failing "
    "closed (its default-route rules, pf's rules and network service, or Windows' filters and name policy), "
    "if anything, is removed";

TEST_F(StaleRules, AreRemovedForBothFamiliesAtStart) {
    FakeHost fake;
    fake.interface("lo");
    fake.interface("eth0");
    // The name lacks the final t of the prefix, so a comparison over eight bytes instead of nine
    // would take it for a daemon's interface and keep the rules.
    fake.interface("quorvane");  // eight bytes: not an overlay interface
    holds_nothing(fake.v4);
    holds_nothing(fake.v6);
    StderrCapture err;
    remove_stale_default_route_rules(kReason, fake.host());
    EXPECT_EQ(fake.v4.sent.size(), 8u);
    EXPECT_EQ(fake.v6.sent.size(), 8u);
    EXPECT_EQ(err.lines(), std::vector<std::string>{kRemovedRecord});
}

TEST_F(StaleRules, StayWhileAnotherDaemonsInterfaceExists) {
    FakeHost fake;
    // Created in reverse, while the record lists quorvanet0 first: the names are sorted, so the
    // text does not hang on the order in which the folder is read.
    fake.interface("quorvanet1");
    fake.interface("quorvanet0");
    StderrCapture err;
    remove_stale_default_route_rules(kReason, fake.host());
    EXPECT_TRUE(fake.v4.sent.empty() && fake.v6.sent.empty());
    // The closing record follows here too, after the debug record that says the rules stay.
    EXPECT_EQ(err.lines(), (std::vector<std::string>{"DEBUG quorvanetd::platform::linux: another daemon runs "
                                                     "here: its default-route rules stay others=[quorvanet0, "
                                                     "quorvanet1]",
                                                     kRemovedRecord}));
}

TEST_F(StaleRules, ARefusedFamilyIsADebugRecordAndTheOtherIsStillTried) {
    FakeHost fake;
    // A refusal at the first request ends IPv4 with one request sent. At a start this is a debug
    // record, whereas a stop logs the same refusal as a warning.
    fake.v4.answer_error(EPERM);
    holds_nothing(fake.v6);
    StderrCapture err;
    remove_stale_default_route_rules(kReason, fake.host());
    EXPECT_EQ(fake.v4.sent.size(), 1u);
    EXPECT_EQ(fake.v6.sent.size(), 8u);
    EXPECT_EQ(err.lines(),
              (std::vector<std::string>{"DEBUG quorvanetd::platform::linux: no stale default-route "
                                        "rules removed: Operation not permitted (os error 1) "
                                        "family=V4",
                                        kRemovedRecord}));
}

// ---- quorvanetd reset ----

// Standard output as a file the test reads back.
class CapturedOutput {
public:
    CapturedOutput() : file_(std::tmpfile()), out(::fileno(file_)) {}
    ~CapturedOutput() { std::fclose(file_); }
    std::string text() const {
        std::string s;
        char buf[1024];
        for (off_t at = 0;;) {
            // Reads at an offset of its own, so the position at which the program writes is not
            // moved and text() can be called at any time. End of file and a read error both end
            // the loop.
            const ssize_t n = ::pread(::fileno(file_), buf, sizeof buf, at);
            if (n <= 0) break;
            s.append(buf, static_cast<std::size_t>(n));
            at += n;
        }
        return s;
    }

private:
    // Must stay declared before out: members are initialized in order of declaration, and out
    // takes its descriptor from this file.
    std::FILE* file_;

public:
    Output out;
};

// A Unix stream socket listening at `path` that accepts nothing; `backlog` connections fill it.
class Listening {
public:
    Listening(const fs::path& path, int backlog) {
        fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un a{};
        a.sun_family = AF_UNIX;
        // The struct is zeroed and the copy stops one byte short, so the path is terminated
        // whatever its length; a longer path would be cut.
        std::strncpy(a.sun_path, path.c_str(), sizeof a.sun_path - 1);
        if (fd_ < 0 || ::bind(fd_, reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0 ||
            ::listen(fd_, backlog) != 0)
            throw std::runtime_error("listening");
    }
    // Closing does not remove the socket file. The first reset test relies on that to get a path
    // where nobody listens any more.
    ~Listening() {
        for (int c : clients_) ::close(c);
        ::close(fd_);
    }
    // Connects until the queue is full.
    void fill(const fs::path& path) {
        sockaddr_un a{};
        a.sun_family = AF_UNIX;
        std::strncpy(a.sun_path, path.c_str(), sizeof a.sun_path - 1);
        for (;;) {
            // Non-blocking, because a blocking connect would wait for room in the full queue, and
            // nothing here ever accepts. This way the connect that finds no room fails at once and
            // ends the loop.
            const int c = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
            if (::connect(c, reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0) {
                ::close(c);
                return;
            }
            // Kept open until the destructor, so that the connections last as long as the
            // listener.
            clients_.push_back(c);
        }
    }

private:
    int fd_ = -1;
    std::vector<int> clients_;
};

const std::string kResetLine = "removed quorvanet's default-route rules and routes, if there were any\n";

TEST(Reset, RemovesBothFamiliesAndSaysSo) {
    TempDir dir;
    FakeHost fake;
    fake.interface("eth0");
    holds_nothing(fake.v4);
    holds_nothing(fake.v6);
    CapturedOutput out;
    // A socket file that nothing listens on is a daemon that is gone.
    { Listening gone(dir.path() / "d.sock", 1); }
    // The file exists but a connect to it is refused, which must not count as a running daemon.
    auto r = maintenance_reset(dir.path() / "d.sock", out.out, fake.host());
    ASSERT_TRUE(r) << r.error().joined();
    EXPECT_EQ(out.text(), kResetLine);
    ASSERT_EQ(fake.v4.sent.size(), 8u);
    ASSERT_EQ(fake.v6.sent.size(), 8u);
    // Rules go first, from 29042 downward, and the table's routes last: the eighth request deletes
    // a route from table 29046.
    EXPECT_EQ(fake.v4.sent[0].u32(FRA_PRIORITY), 29042u);
    EXPECT_EQ(fake.v6.sent[7].type, RTM_DELROUTE);
    EXPECT_EQ(fake.v6.sent[7].u32(RTA_TABLE), 29046u);
}

TEST(Reset, RefusesWhileADaemonRunsAndRemovesNothing) {
    TempDir dir;
    const fs::path sock = dir.path() / "d.sock";
    struct Case {
        const char* name;
        bool full;  // the listener's queue is full: it answers nobody, and is there all the same
    };
    for (const Case c : {Case{"answering", false}, Case{"its queue full", true}}) {
        SCOPED_TRACE(c.name);
        // The listener of the round before left its file behind, and bind fails on a path that
        // exists.
        fs::remove(sock);
        // Linux still queues one connection at a backlog of 0, so the first case can be connected
        // to, and fill() needs few connections in the second.
        Listening daemon(sock, 0);
        if (c.full) daemon.fill(sock);
        FakeHost fake;
        CapturedOutput out;
        auto r = maintenance_reset(sock, out.out, fake.host());
        ASSERT_FALSE(r);
        // Both cases expect the same message: a full queue proves a listener just as a completed
        // connect does.
        EXPECT_EQ(r.error().joined(), "a daemon is running (its socket " + sock.string() +
                                          " answers): stop it first, for example with `systemctl stop "
                                          "quorvanetd`");
        EXPECT_TRUE(fake.v4.sent.empty() && fake.v6.sent.empty());
        EXPECT_EQ(out.text(), "");
    }
}

TEST(Reset, RefusesWhileAnOverlayInterfaceExists) {
    TempDir dir;
    FakeHost fake;
    fake.interface("quorvanet7");
    // The bare name without a number counts as an overlay interface. Of the two, the message names
    // quorvanet, which sorts before quorvanet7 though it was created later.
    fake.interface("quorvanet");
    CapturedOutput out;
    // No file exists at this path, so the socket check finds no daemon and the interfaces decide.
    auto r = maintenance_reset(dir.path() / "none.sock", out.out, fake.host());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().joined(),
              "the overlay interface quorvanet exists: a daemon is running or starting; stop it first, for "
              "example with `systemctl stop quorvanetd`");
    EXPECT_TRUE(fake.v4.sent.empty() && fake.v6.sent.empty());
}

TEST(Reset, ARefusalStopsAtItsFamilyAndNamesIt) {
    struct Case {
        const char* name;
        std::function<void(FakeHost&)> answers;
        std::string message;
        std::size_t v4_sent, v6_sent;
    };
    // Unlike a start or a stop, which go on to the other family, a reset ends at the first
    // refusal. A refusal in IPv4 therefore leaves IPv6 with no request at all, whether it comes at
    // the first request or at the eighth.
    const Case cases[] = {
        {"V4 refused at once (no privilege): V6 is not tried", [](FakeHost& f) { f.v4.answer_error(EPERM); },
         "removing the V4 rules and routes (as root?): Operation not permitted (os error 1)", 1, 0},
        {"V6 refused after its first rules went",
         [](FakeHost& f) {
             holds_nothing(f.v4);
             // A deletion that succeeds is repeated until the kernel finds no more: 29042 takes
             // two requests, 0 and then ENOENT, and the third, for 29041, is refused. That makes
             // the three expected for IPv6.
             f.v6.answer_error(0);
             f.v6.answer_error(ENOENT);
             f.v6.answer_error(EACCES);  // rule 29041
         },
         "removing the V6 rules and routes (as root?): Permission denied (os error 13)", 8, 3},
        {"V4 refused at its unreachable route",
         [](FakeHost& f) {
             // ESRCH counts as nothing to remove, like ENOENT, so seven of them carry the pass to
             // its last request.
             for (int i = 0; i < 7; ++i) f.v4.answer_error(ESRCH);
             f.v4.answer_error(EPERM);
         },
         "removing the V4 rules and routes (as root?): Operation not permitted (os error 1)", 8, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        FakeHost fake;
        c.answers(fake);
        CapturedOutput out;
        auto r = maintenance_reset(dir.path() / "none.sock", out.out, fake.host());
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().joined(), c.message);
        // Two links: the sentence naming the family, and the kernel's own error beneath it.
        EXPECT_EQ(r.error().chain().size(), 2u);
        EXPECT_EQ(fake.v4.sent.size(), c.v4_sent);
        EXPECT_EQ(fake.v6.sent.size(), c.v6_sent);
        EXPECT_EQ(out.text(), "");
    }
}

TEST(Reset, ALineThatCannotBeWrittenIsAFailure) {
    TempDir dir;
    FakeHost fake;
    holds_nothing(fake.v4);
    holds_nothing(fake.v6);
    // A write to descriptor -1 fails. The answers queued above let both families pass first, so
    // the error comes from the output and not from the removal, which is done by then.
    auto r = maintenance_reset(dir.path() / "none.sock", Output(-1), fake.host());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().chain().front(), "writing to standard output");
}

}  // namespace
}  // namespace qv::daemon
