// `quorvanet exit` on real files: a member's default routes and SOCKS gate, an attached device's
// routers with the daemon down (a socket where nothing listens) and with the fake daemon's
// attached side. Every file the command writes is given to this build's `quorvanetd check`.

#include "cli/exit_command.hpp"

#include <gtest/gtest.h>

#include "cli/support/config_lab.hpp"
#include "cli/support/fake_daemon.hpp"
#include "ipc/records.hpp"

namespace qv::cli {
namespace {

namespace fs = std::filesystem;
using test::Act;
using test::FakeDaemon;
using test::slurp_file;

// A member with comments above and inside its routes, in [dns] and at the end.
const std::string kMember =
    "# the overlay of home\n"
    "[dns]\n"
    "servers = []  # link DNS comes later\n"
    "\n"
    "# everything through the old exit\n"
    "# (it has the faster uplink)\n"
    "[[route]]\n"
    "prefix = \"0.0.0.0/0\"\n"
    "via = \"old\"  # the office\n"
    "\n"
    "# the lab's LAN\n"
    "[[route]]\n"
    "prefix = \"10.20.0.0/16\"\n"
    "via = \"lab\"\n"
    "\n"
    "# and IPv6 too\n"
    "[[route]]\n"
    "prefix = \"::/0\"\n"
    "via = \"old\"\n"
    "\n"
    "# the end\n";

// The pair that setting a member's exit writes: default routes for IPv4 and IPv6, so that neither
// family is left on another way out.
const std::string kPairGw =
    "[[route]]\nprefix = \"0.0.0.0/0\"\nvia = \"gw\"\n\n[[route]]\nprefix = \"::/0\"\nvia = \"gw\"\n";

class ExitTest : public ::testing::Test, public test::ConfigLab {
public:
    // No argument shows the present exit, "off" or "auto" clears it, and another word names the
    // peer or router to use. The default socket has no listener, so a test that passes none runs
    // with the daemon down.
    Ran exit(std::optional<std::string> arg, const fs::path& socket = FakeDaemon::absent_socket()) {
        return run(socket, Exit{std::move(arg), config, "quorvanetd"});
    }
};

TEST_F(ExitTest, MemberRoutesMoveToTheEndWithTheirCommentsKept) {
    test::write_file(config, kMember);
    // Both default routes are gone, and the comments that stood above them now stand above the lab
    // route, the first one left. "# the office" was inside a removed table and went with it. The
    // new pair follows the comment that ended the file.
    const std::string after =
        "# the overlay of home\n"
        "[dns]\n"
        "servers = []  # link DNS comes later\n"
        "\n"
        "# everything through the old exit\n"
        "# (it has the faster uplink)\n"
        "\n"
        "# and IPv6 too\n"
        "\n"
        "# the lab's LAN\n"
        "[[route]]\n"
        "prefix = \"10.20.0.0/16\"\n"
        "via = \"lab\"\n"
        "\n"
        "# the end\n"
        "\n" +
        kPairGw;
    Ran r = exit("gw");
    EXPECT_EQ(r.outcome, "ok");
    EXPECT_EQ(r.out, fill("gw is this node's exit in CONFIG\nrestart quorvanetd to apply it\n"));
    EXPECT_EQ(slurp_file(config), after);
    // The daemon's own check reads the result, so an edit that looks right but does not parse or
    // is refused would show here.
    EXPECT_EQ(test::daemon_check(config), "ok");
    EXPECT_EQ(exit(std::nullopt).out, "gw\n");
    // Again: still one pair. The comment that ended the file stood above the pair, and goes where
    // the comments of every removed default route go: above the first route left. From then on
    // the same command gives the same file.
    const std::string again =
        "# the overlay of home\n"
        "[dns]\n"
        "servers = []  # link DNS comes later\n"
        "\n"
        "# the end\n"
        "\n"
        "\n"
        "# everything through the old exit\n"
        "# (it has the faster uplink)\n"
        "\n"
        "# and IPv6 too\n"
        "\n"
        "# the lab's LAN\n"
        "[[route]]\n"
        "prefix = \"10.20.0.0/16\"\n"
        "via = \"lab\"\n"
        "\n" +
        kPairGw;
    // The first pass turns the text above into this one. The next two start from it and must not
    // change it, so repeated use does not pile up blank lines or further pairs.
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(exit("gw").outcome, "ok");
        EXPECT_EQ(slurp_file(config), again);
    }
    EXPECT_EQ(test::daemon_check(config), "ok");
    // The configuration is the sole entry in its directory: the edits leave no temporary or backup
    // file behind.
    EXPECT_EQ(test::names_in(etc), std::vector<std::string>{"quorvanet.toml"});
}

TEST_F(ExitTest, MemberWithOnlyDefaultRoutesTurnsItsExitOff) {
    const std::string only =
        "[dns]\nservers = []\n\n# via the office\n[[route]]\nprefix = \"0.0.0.0/0\"\nvia = \"old\"\n\n"
        "[[route]]\nprefix = \"::/0\"\nvia = \"old\"\n";
    test::write_file(config, only);
    EXPECT_EQ(exit("gw").outcome, "ok");
    // No other route is left to take the comment of the removed ones, so it stays where it was and
    // the new pair follows it.
    EXPECT_EQ(slurp_file(config), "[dns]\nservers = []\n\n# via the office\n\n" + kPairGw);
    EXPECT_EQ(exit(std::nullopt).out, "gw\n");
    Ran r = exit("off");
    EXPECT_EQ(r.outcome, "ok");
    EXPECT_EQ(r.out, fill("this node uses no exit now, in CONFIG\nrestart quorvanetd to apply it\n"));
    // Turning the exit off removes exactly the pair and leaves the comment and the blank lines
    // around it.
    EXPECT_EQ(slurp_file(config), "[dns]\nservers = []\n\n# via the office\n\n");
    EXPECT_EQ(test::daemon_check(config), "ok");
    EXPECT_EQ(exit(std::nullopt).out, "none: this node uses no exit\n");
}

// An exit is shown when via is a single name. The IPv4 route with a list is passed over and c is
// found on the IPv6 one; a list with one entry is still a list, so the second file shows none.
TEST_F(ExitTest, MemberShowPassesOverDefaultRoutesViaAList) {
    test::write_file(config,
                     "[[route]]\nprefix = \"0.0.0.0/0\"\nvia = [\"a\", \"b\"]\n\n[[route]]\nprefix = "
                     "\"::/0\"\nvia = \"c\"\n");
    EXPECT_EQ(exit(std::nullopt).out, "c\n");
    test::write_file(config, "[[route]]\nprefix = \"0.0.0.0/0\"\nvia = [\"a\"]\n");
    EXPECT_EQ(exit(std::nullopt).out, "none: this node uses no exit\n");
}

TEST_F(ExitTest, ProxyModeSetsAndRemovesTheSocksGate) {
    // With the interface disabled the exit is a [socks] section and no default route is written.
    const std::string base = "[interface]\nenabled = false\n\n[dns]\nservers = []\n";
    test::write_file(config, base);
    EXPECT_EQ(exit(std::nullopt).out, "none: this node uses no exit\n");
    EXPECT_EQ(exit("gw").outcome, "ok");
    // A section made from nothing gets a loopback listen address along with via, and goes at the
    // end of the file.
    EXPECT_EQ(slurp_file(config), base + "\n[socks]\nlisten = \"127.0.0.1:1080\"\nvia = \"gw\"\n");
    EXPECT_EQ(test::daemon_check(config), "ok");

    // An existing section: only `via` changes.
    const std::string own =
        base +
        "\n# the gate\n[socks]\nlisten = \"127.0.0.1:9050\" # tor's port\nvia = \"old\" # was\n\n# end\n";
    test::write_file(config, own);
    EXPECT_EQ(exit(std::nullopt).out, "old\n");
    EXPECT_EQ(exit("gw").outcome, "ok");
    // The user's own port and the comment behind the old via survive, since just the value between
    // the quotes is replaced.
    EXPECT_EQ(slurp_file(config),
              base +
                  "\n# the gate\n[socks]\nlisten = \"127.0.0.1:9050\" # tor's port\nvia = \"gw\" "
                  "# was\n\n# end\n");
    EXPECT_EQ(test::daemon_check(config), "ok");
    EXPECT_EQ(exit("off").outcome, "ok");
    // Off removes the whole section, its listen line included, while the comment above the header
    // stays.
    EXPECT_EQ(slurp_file(config), base + "\n# the gate\n\n# end\n");
    EXPECT_EQ(test::daemon_check(config), "ok");
    // Off without a gate: nothing to remove, the text stays.
    EXPECT_EQ(exit("off").outcome, "ok");
    EXPECT_EQ(slurp_file(config), base + "\n# the gate\n\n# end\n");
}

// An attached device's configuration: two routers, r2 second.
std::string attached_config(const std::string& pin_line = "") {
    // pin_line is put in directly after the network line, so a caller who passes one has to end it
    // with a newline.
    return "# attached\n[access]\nnetwork = \"" + std::string(64, 'a') + "\"\n" + pin_line +
           "\n# the first\n[[access.router]]\nname = \"r1\"\nid = \"" + std::string(64, '1') +
           "\"\n\n# the second\n[[access.router]]\nname = \"r2\"\nid = \"" + std::string(64, '2') + "\"\n";
}

// The answer is made by the ipc code and not typed out, so it keeps to the format the command
// reads. Fields not set here keep their defaults, and access carries the attached side.
std::string status_answer(std::optional<ipc::AccessInfo> access) {
    ipc::NodeInfo node;
    node.version = "0.1.0";
    node.endpoint_id = std::string(64, 'e');
    node.access = std::move(access);
    return ipc::api_answer_line(ipc::ApiResponse(ipc::Reply(ipc::Boxed<ipc::NodeInfo>(std::move(node)))));
}
const std::string kReloaded = ipc::api_answer_line(ipc::ApiResponse(ipc::Reply(ipc::ReloadInfo{})));

TEST_F(ExitTest, AttachedWithTheDaemonDownListsTheFilesRoutersAndPins) {
    test::write_file(config, attached_config());
    const std::string n(64, 'a');
    Ran shown = exit(std::nullopt);
    EXPECT_EQ(shown.outcome, "ok");
    // With no daemon to ask, the routers come from the file in its own order, and the last line
    // says that the file cannot tell which one carries the traffic.
    EXPECT_EQ(shown.out,
              "r1 is the first of this device's routers in network " + n +
                  ", which measurement may change (quorvanet exit <router> pins one):\n  r1\n  r2\n"
                  "(quorvanetd does not answer: which carries is its to say)\n");
    Ran pinned = exit("r2");
    EXPECT_EQ(pinned.outcome, "ok");
    EXPECT_EQ(pinned.out, fill("written to CONFIG: quorvanetd takes it at its next start or reload\n"));
    // Pinning does two things: it writes pin below network, and it moves the r2 table, with the
    // comment above it, ahead of r1. Both tables keep their ids.
    EXPECT_EQ(slurp_file(config), "# attached\n[access]\nnetwork = \"" + n +
                                      "\"\npin = \"r2\"\n\n# the second\n[[access.router]]\nname = "
                                      "\"r2\"\nid = \"" +
                                      std::string(64, '2') +
                                      "\"\n\n# the first\n[[access.router]]\nname = \"r1\"\nid = \"" +
                                      std::string(64, '1') + "\"\n");
    EXPECT_EQ(test::daemon_check(config), "ok");
    EXPECT_EQ(exit(std::nullopt).out,
              "r2 is pinned, of this device's routers in network " + n +
                  ":\n  r2\n  r1\n(quorvanetd does not answer: which carries is its to say)\n");
    // Auto takes the pin out again, so the word must no longer occur anywhere in the file.
    Ran automatic = exit("auto");
    EXPECT_EQ(automatic.out, fill("written to CONFIG: quorvanetd takes it at its next start or reload\n"));
    EXPECT_EQ(slurp_file(config).find("pin"), std::string::npos);
    EXPECT_EQ(test::names_in(etc), std::vector<std::string>{"quorvanet.toml"});
}

// The blocks build on one another and must stay in this order: they share the file and side, so
// the pin written by the second block is what the third one reads.
TEST_F(ExitTest, AttachedWithTheDaemonsViewMarksTheCarrierAndReloads) {
    test::write_file(config, attached_config());
    const std::string n(64, 'a');
    // What the daemon reports: its routers in order, and in via the one that carries now.
    ipc::AccessAttached side;
    side.network = n;
    side.routers = {"r1", "r2"};
    side.via = "r1";
    {
        FakeDaemon d({Act::answer(status_answer(side))});
        EXPECT_EQ(
            exit(std::nullopt, d.socket()).out,
            "r1 is the first of this device's routers in network " + n +
                ", which measurement may change (quorvanet exit <router> pins one):\n  r1  carries everything "
                "now\n  r2\n");
    }
    {
        // A change asks twice, first for the status and then for a reload, so two acts are needed;
        // a show needs one.
        FakeDaemon d({Act::answer(status_answer(side)), Act::answer(kReloaded)});
        Ran r = exit("r2", d.socket());
        EXPECT_EQ(r.outcome, "ok");
        EXPECT_EQ(r.out, "r2 is pinned now: it carries everything while it is reachable\n");
        ASSERT_EQ(d.requests().size(), 2u);
        EXPECT_NE(d.requests()[1].find("\"reload\""), std::string::npos);
    }
    {
        // No router carries: the daemon says so.
        side.via.reset();
        FakeDaemon d({Act::answer(status_answer(side))});
        // The two sources are visible here. The pin comes from the file, as side was never given
        // one, while the order r1, r2 is the daemon's, although the file now lists r2 first.
        EXPECT_EQ(exit(std::nullopt, d.socket()).out,
                  "r2 is pinned, of this device's routers in network " + n +
                      ":\n  r1\n  r2\nnone carries now: none is reachable\n");
    }
    {
        // A router the daemon knows and the file does not list: pinned, nothing moved.
        side.routers = {"r1", "r2", "r3"};
        FakeDaemon d({Act::answer(status_answer(side)), Act::answer(kReloaded)});
        EXPECT_EQ(exit("r3", d.socket()).out,
                  "r3 is pinned now: it carries everything while it is reachable\n");
        // The pin changed from r2 to r3 and r2's table still follows it directly, as the earlier
        // pin left it.
        EXPECT_NE(slurp_file(config).find("pin = \"r3\"\n\n# the second"), std::string::npos);
    }
    {
        // The daemon is asked to reload for auto as well, so that a running daemon drops the pin
        // too.
        FakeDaemon d({Act::answer(status_answer(side)), Act::answer(kReloaded)});
        EXPECT_EQ(exit("auto", d.socket()).out,
                  "measurement chooses this device's router now: none is pinned\n");
    }
}

TEST_F(ExitTest, AttachedWithNoRoutersAnywhereNamesNone) {
    test::write_file(config, "[access]\nnetwork = \"n\"\n");
    // With an empty list the word none stands where the first router's name would be, and no
    // router lines follow.
    EXPECT_EQ(
        exit(std::nullopt).out,
        "none is the first of this device's routers in network n, which measurement may change (quorvanet "
        "exit <router> pins one):\n(quorvanetd does not answer: which carries is its to say)\n");
}

}  // namespace
}  // namespace qv::cli
