// The reports through the command-line program against `quorvanetd run` in a network namespace
// of its own: `peers`, `links`, `route` and `members`, as text and as JSON.

#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "control/chain_text.hpp"
#include "daemon/membership/support.hpp"
#include "daemon/state/state_dir.hpp"
#include "daemon/support/netns_daemon.hpp"
#include "ipc/json.hpp"
#include "ipc/records.hpp"

namespace qv::daemon {
namespace {

namespace fs = std::filesystem;

// One daemon's folders and identity; `quorvanetd run` on them in the namespace.
class Node {
public:
    // Writes the configuration and settles the identity without starting the daemon, so a test can
    // still put files in the state folder. A failed identity is recorded as a test failure and
    // leaves `key` empty, so a test that needs the key must check it first.
    Node(const fs::path& dir, std::string config) : dirs_(dir) {
        std::ofstream(dirs_.config) << config;
        auto k = identity_load_or_create(StateDir(state()).node_key());
        EXPECT_TRUE(k) << k.error().joined();
        if (k) key.emplace(*k);
    }

    fs::path state() const { return dirs_.state; }
    fs::path socket() const { return dirs_.socket; }
    std::string log() const { return testing::file_text(dirs_.err); }
    // The daemon's error output goes to the same file that `log()` reads.
    void start(const testing::OwnNetns& ns) {
        daemon_ = std::make_unique<testing::NetnsDaemon>(ns.name, dirs_.err, dirs_.args());
    }
    // False at once when `start` has not been called.
    bool wait_log(const std::string& text) { return daemon_ && daemon_->wait_log(text); }

    std::optional<crypto::SecretKey> key;

private:
    testing::NodeDirs dirs_;
    // Null until `start`. Declared after `dirs_`, so it is destroyed before it.
    std::unique_ptr<testing::NetnsDaemon> daemon_;
};

struct Shown {
    // Stays -1 unless the call sets it, which matches neither the 0 nor the 1 the tests expect.
    int status = -1;
    std::string out;  // standard output and error together
};

// The command-line program with `args` against `node`'s socket.
Shown cli(const Node& node, const std::string& args) {
    Shown s;
    s.out = testing::cli_output(node.socket(), args, &s.status);
    return s;
}

class ReportsCli : public ::testing::Test {
protected:
    void SetUp() override {
        // A writable array, because mkdtemp replaces the X's in place.
        char tmpl[] = "/tmp/qvd-reports-XXXXXX";
        ASSERT_TRUE(mkdtemp(tmpl));
        dir_ = tmpl;
    }
    // Runs after the test body has returned, so its local `Node` is already destroyed when the
    // folder goes.
    void TearDown() override { fs::remove_all(dir_); }
    fs::path dir_;
};

constexpr std::string_view kNotInANetwork = "not in a network yet (join one with `quorvanet join <ticket>`)";

TEST_F(ReportsCli, OutsideAnyNetworkEachReportSaysSo) {
    QV_OWN_NETNS(ns);
    Node node(dir_, "[interface]\nenabled = false\n");
    node.start(ns);
    // The program needs the daemon's socket, so no report is asked for before this log line
    // appears.
    ASSERT_TRUE(node.wait_log("local API listening")) << node.log();
    // The `--json` forms must fail with the same plain sentence and status 1.
    for (const char* args :
         {"peers", "links", "route 10.0.0.1", "members", "--json peers", "--json route ::1"}) {
        const auto shown = cli(node, args);
        EXPECT_EQ(shown.status, 1) << args << ": " << shown.out;
        EXPECT_NE(shown.out.find(kNotInANetwork), std::string::npos) << args << ": " << shown.out;
    }
}

TEST_F(ReportsCli, AMemberWithoutATunGateListsItsMembersAndCarriesNoIp) {
    QV_OWN_NETNS(ns);
    Node node(dir_, "[interface]\nenabled = false\n[forwarding]\nenabled = true\n");
    ASSERT_TRUE(node.key);
    // The node's own key comes first and key 8 second, which the checks below rely on:
    // `members[0]` is this node and `members[1]` is "n1". No daemon runs for key 8.
    const std::vector<control::SignedBlock> blocks{testing::genesis({*node.key, testing::key(8)})};
    // Must come before `start`, so that the daemon finds the chain when it comes up. The temporary
    // stream closes at the end of this statement, so the text is flushed by then.
    std::ofstream(StateDir(node.state()).chain()) << control::chain_to_text(blocks);
    node.start(ns);
    ASSERT_TRUE(node.wait_log("local API listening")) << node.log();

    struct Case {
        const char* args;
        std::string_view error;
    };
    // These refusals differ from `kNotInANetwork`: the chain makes the node a member, and what it
    // lacks is the gate or the links.
    const Case refused[] = {
        {"peers", "this node has no TUN gate (`[interface] enabled = false`): it carries no IP"},
        {"route 10.0.0.1", "this node has no TUN gate (`[interface] enabled = false`): it carries no IP"},
        // Without a TUN gate nothing keeps wires, so the node holds no link store.
        {"links", "this node forwards for no one ([forwarding] enabled is a router's): it has no links"},
    };
    for (const auto& c : refused) {
        const auto shown = cli(node, c.args);
        EXPECT_EQ(shown.status, 1) << c.args << ": " << shown.out;
        EXPECT_NE(shown.out.find(c.error), std::string::npos) << c.args << ": " << shown.out;
    }

    // Unlike the reports above, this one succeeds without a gate.
    const auto members = cli(node, "members");
    EXPECT_EQ(members.status, 0) << members.out;
    EXPECT_NE(members.out.find("n0"), std::string::npos) << members.out;
    EXPECT_NE(members.out.find("n1"), std::string::npos) << members.out;

    const auto as_json = cli(node, "--json members");
    ASSERT_EQ(as_json.status, 0) << as_json.out;
    // `out` also holds standard error, so a stray message there would break the parse.
    auto value = ipc::json::parse(as_json.out);
    ASSERT_TRUE(value) << as_json.out;
    auto info = ipc::record_read<ipc::MembersInfo>(*value);
    ASSERT_TRUE(info) << info.error().joined() << "\n" << as_json.out;
    // Fatal on a mismatch, because the lines below index both entries.
    ASSERT_EQ(info->members.size(), 2u);
    EXPECT_TRUE(info->members[0].this_node);
    EXPECT_EQ(info->members[1].name, "n1");
    // The format applies to each byte of the key, with nothing between them: bytes 0x0a and 0xff
    // give "0aff".
    EXPECT_EQ(info->members[1].endpoint_id,
              fmt::format("{:02x}", fmt::join(testing::key(8).public_key(), "")));
}

}  // namespace
}  // namespace qv::daemon
