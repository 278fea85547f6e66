// `quorvanet attach` with a ticket the owner tools printed, on a member's real configuration and
// state directory: this build's daemon program checks the new text and puts the chain aside;
// systemctl is a stand-in whose start checks the installed file before it reports the unit up
// (no daemon of the customer role runs here); the fake daemon answers the status and the
// restart notice where a test needs a daemon.

#include "cli/attach_command.hpp"

#include <fcntl.h>
#include <sys/file.h>

#include <gtest/gtest.h>
#include <toml++/toml.h>

#include "base/hex.hpp"
#include "cli/support/attach_lab.hpp"
#include "cli/support/child.hpp"
#include "cli/support/fake_daemon.hpp"
#include "cli/support/service_shims.hpp"
#include "cli/support/toml_oracle.hpp"
#include "ipc/records.hpp"

namespace qv::cli {
namespace {

namespace fs = std::filesystem;
using test::Act;
using test::FakeDaemon;
using test::slurp_file;

const std::string kTold = "{\"ok\":{\"reply\":\"restarting\",\"fails_closed\":true,\"lapse_ms\":60000}}\n";

std::string status_answer(const std::filesystem::path& state) {
    ipc::NodeInfo node;
    node.version = "0.1.0";
    node.endpoint_id = std::string(64, 'e');
    node.state_dir = state.string();
    return ipc::api_answer_line(ipc::ApiResponse(ipc::Reply(ipc::Boxed<ipc::NodeInfo>(std::move(node)))));
}

class AttachTest : public ::testing::Test, public test::AttachLab {
public:
    void SetUp() override {
        ASSERT_EQ(make_member(), "");
        ticket = customer_ticket({"r1"});
        ASSERT_FALSE(ticket.empty());
        network = to_hex(parsed(ticket).network);
    }
    // The daemon program is the stand-in once service() installed it.
    Ran attach(const fs::path& socket, std::optional<std::string> registrar = std::nullopt,
               std::string unit = "quorvanetd") {
        return run(socket, Attach{ticket, std::move(registrar), config, std::move(unit), state}, program());
    }
    std::string program() const {
        return s.daemon_program.empty() ? test::kDaemonProgram : s.daemon_program.string();
    }
    // The stand-in service: systemctl as scripts, the daemon program's check and put-aside the
    // real ones, its reset a no-op (the real one would change this computer's routing).
    void service(bool running) {
        const std::string real = "exec '" + test::kDaemonProgram + "' \"$@\"";
        s.check = real;
        s.put_back = real;
        s.start = "'" + test::kDaemonProgram + "' check '" + config.string() + "' >/dev/null && : > '" +
                  s.active.string() + "'";
        s.install();
        s.running(running);
    }
    std::string kept_chain() const { return (state / "left" / (network + ".chain")).string(); }
    std::string put_aside_line() const {
        return "put aside: network " + network + "'s chain, kept in " + kept_chain() +
               " (`quorvanet status` lists it)\n";
    }
    std::string took_out_line() const {
        return fill(
            "took out of CONFIG what served the network left (chain, 2 [[route]], 1 [[hint]]); as it was, "
            "it is kept in CONFIG.member\n");
    }
    // What the new configuration must hold: the member's tables and comments that stay, then
    // [access] with the ticket's values.
    void expect_attached_text() const {
        const std::string now = slurp_file(config);
        EXPECT_NE(now.find("# member a of home\n"), std::string::npos);
        EXPECT_NE(now.find("[dns]\nservers = []\n"), std::string::npos);
        EXPECT_NE(now.find("# every node\n[[hint]]\nname = \"*\"\n"), std::string::npos);
        EXPECT_EQ(now.find("chain ="), std::string::npos);
        EXPECT_EQ(now.find("[[route]]"), std::string::npos);
        EXPECT_EQ(now.find("\"r2\""), std::string::npos);
        EXPECT_NE(now.find("# the end\n\n[access]\n"), std::string::npos);
        const toml::table tree = toml::parse(now);
        const toml::table* access = tree["access"].as_table();
        ASSERT_NE(access, nullptr) << now;
        EXPECT_EQ(testing::canonical(*access),
                  testing::canonical(testing::ticket_access(parsed(ticket), std::nullopt, std::nullopt)));
        EXPECT_EQ(test::daemon_check(config), "ok");
    }

    std::string ticket;
    std::string network;
    test::Systemd s;
};

TEST_F(AttachTest, WithoutServiceOrDaemonItInstallsAndPutsAsideThenDetachGoesBack) {
    service(false);
    const Ran r = attach(FakeDaemon::absent_socket());
    EXPECT_EQ(r.outcome, "ok");
    EXPECT_EQ(r.out,
              put_aside_line() + took_out_line() +
                  fill("attached to network " + network +
                       "'s routers r1 in CONFIG: quorvanetd takes it at its next start (no service runs it "
                       "here now)\n"));
    EXPECT_EQ(slurp_file(config.string() + ".member"), member_text);
    expect_attached_text();
    EXPECT_FALSE(fs::exists(state / "chain"));
    EXPECT_TRUE(fs::exists(kept_chain()));
    EXPECT_EQ(test::names_in(etc), (std::vector<std::string>{"quorvanet.toml", "quorvanet.toml.member"}));

    // The way back.
    const Ran back =
        run(FakeDaemon::absent_socket(), Detach{config, "quorvanetd", state, std::nullopt}, program());
    EXPECT_EQ(back.outcome, "ok");
    EXPECT_EQ(slurp_file(config), member_text);
    EXPECT_TRUE(fs::exists(state / "chain"));
}

// Without a service nothing is restarted, and the user's rights are the files' to judge: a user
// who owns the configuration and the state directory attaches without sudo.
TEST_F(AttachTest, WithoutAServiceNoUserIdIsAskedFor) {
    service(false);
    for (const fs::path& p : {etc, config, state, state / "chain"})
        ASSERT_EQ(::chown(p.c_str(), test::kOtherUid, test::kOtherUid), 0);
    const std::string outcome =
        test::in_child([&] { return attach(FakeDaemon::absent_socket()).outcome; }, test::Who::other_user);
    EXPECT_EQ(outcome, "ok");
    expect_attached_text();
    EXPECT_TRUE(fs::exists(kept_chain()));
}

TEST_F(AttachTest, WithAServiceItIsRestartedAroundThePutAside) {
    service(true);
    // No daemon answers: the notice says so, and the start's stand-in checks the installed file.
    const Ran r = attach(FakeDaemon::absent_socket(), std::nullopt, "qv-standin");
    EXPECT_EQ(r.outcome, "ok");
    EXPECT_TRUE(r.out.starts_with("note: the running daemon keeps nothing closed through this restart"))
        << r.out;
    EXPECT_TRUE(r.out.ends_with(put_aside_line() + took_out_line() + "attached to network " + network +
                                "'s routers r1: qv-standin restarted with it\n"))
        << r.out;
    expect_attached_text();
    EXPECT_TRUE(fs::exists(s.active));
    EXPECT_EQ(test::names_in(etc), (std::vector<std::string>{"quorvanet.toml", "quorvanet.toml.member"}));
}

TEST_F(AttachTest, AStartThatFailsAfterTheNoticeRunsResetAndKeepsTheNewConfiguration) {
    service(true);
    s.start = "echo 'Job for quorvanetd.service failed.' >&2; exit 1";
    s.install();
    FakeDaemon d({Act::answer(status_answer(state)), Act::answer(kTold)});
    const Ran r = attach(d.socket());
    EXPECT_EQ(
        r.outcome,
        "`quorvanetd reset` gave the computer its own connection back meanwhile: systemctl start quorvanetd "
        "failed: Job for quorvanetd.service failed.");
    expect_attached_text();
    EXPECT_EQ(slurp_file(config.string() + ".member"), member_text);
    EXPECT_TRUE(fs::exists(kept_chain()));
    EXPECT_EQ(test::names_in(etc), (std::vector<std::string>{"quorvanet.toml", "quorvanet.toml.member"}));
    const auto calls = s.shims.calls();
    EXPECT_NE(std::find(calls.begin(), calls.end(), "quorvanetd 1 reset"), calls.end());
}

TEST_F(AttachTest, ASecondAttachKeepsNoMemberCopyAndKeepsThePinAndRegistrarThatStillHold) {
    service(false);
    ASSERT_EQ(attach(FakeDaemon::absent_socket(), "https://registrar.example/").outcome, "ok");
    // The device pins r1 through its own command, checked by the daemon program.
    ASSERT_EQ(run(FakeDaemon::absent_socket(), Exit{"r1", config, "quorvanetd"}, program()).outcome, "ok");
    const std::string member_copy = slurp_file(config.string() + ".member");
    ASSERT_EQ(test::owner(networks, {"customer", "remove", "home", customer}).status, 0);
    ticket = customer_ticket({"r2", "r1"});
    const Ran r = attach(FakeDaemon::absent_socket());
    EXPECT_EQ(r.outcome, "ok");
    // Nothing taken out, no chain left to put aside.
    EXPECT_EQ(
        r.out,
        fill("attached to network " + network +
             "'s routers r2, r1 in CONFIG: quorvanetd takes it at its next start (no service runs it here "
             "now)\n"));
    EXPECT_EQ(slurp_file(config.string() + ".member"), member_copy);
    const toml::table tree = toml::parse(slurp_file(config));
    EXPECT_EQ(testing::canonical(*tree["access"].as_table()),
              testing::canonical(testing::ticket_access(parsed(ticket), "r1", "https://registrar.example/")));
    EXPECT_EQ(test::daemon_check(config), "ok");
    // A ticket whose routers leave the pinned one out drops the pin.
    ASSERT_EQ(test::owner(networks, {"customer", "remove", "home", customer}).status, 0);
    ticket = customer_ticket({"r2"});
    ASSERT_EQ(attach(FakeDaemon::absent_socket()).outcome, "ok");
    const toml::table again = toml::parse(slurp_file(config));
    EXPECT_EQ(testing::canonical(*again["access"].as_table()),
              testing::canonical(
                  testing::ticket_access(parsed(ticket), std::nullopt, "https://registrar.example/")));
}

TEST_F(AttachTest, APutAsideRefusedStartsTheServiceAgainWithTheOldFile) {
    service(true);
    // Another daemon holds the state directory named.
    const fs::path other = temp.path() / "other";
    fs::create_directories(other);
    ::chmod(other.c_str(), 0700);
    const int held = ::open((other / "quorvanetd.lock").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(held, 0);
    ASSERT_EQ(::flock(held, LOCK_EX), 0);
    const Ran r = run(FakeDaemon::absent_socket(), Attach{ticket, std::nullopt, config, "qv-standin", other},
                      program());
    EXPECT_EQ(r.outcome,
              fill("qv-standin was started again: quorvanetd could not put this node's membership aside, "
                   "in " +
                   other.string() +
                   " (the daemon's state directory? --state-dir names another): Error: another quorvanetd "
                   "runs with this node's state (" +
                   other.string() +
                   "): stop it first\n(the configuration in use is left as it was, in CONFIG)"));
    EXPECT_EQ(slurp_file(config), member_text);
    EXPECT_EQ(test::names_in(etc), std::vector<std::string>{"quorvanet.toml"});
    EXPECT_TRUE(fs::exists(s.active));

    // A member copy an earlier attach kept is written back, not lost with this run's.
    const std::string earlier = "# the member's, kept by an earlier attach\nchain = \"/x\"\n";
    test::write_file(config.string() + ".member", earlier);
    EXPECT_NE(run(FakeDaemon::absent_socket(), Attach{ticket, std::nullopt, config, "qv-standin", other},
                  program())
                  .outcome,
              "ok");
    ::close(held);
    EXPECT_EQ(slurp_file(config), member_text);
    EXPECT_EQ(slurp_file(config.string() + ".member"), earlier);
    EXPECT_EQ(test::names_in(etc), (std::vector<std::string>{"quorvanet.toml", "quorvanet.toml.member"}));
}

}  // namespace
}  // namespace qv::cli
