// The daemon's local API end to end: `quorvanetd run` in a network namespace of its own, asked by
// the command-line program and by raw socket clients, one of them running as another user.

#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/version.hpp"
#include "control/chain_text.hpp"
#include "daemon/membership/support.hpp"
#include "daemon/state/state_dir.hpp"
#include "daemon/support/netns_daemon.hpp"
#include "ipc/records.hpp"
#include "ipc/request.hpp"

namespace qv::daemon {
namespace {

namespace fs = std::filesystem;

// Runs each scenario against a real daemon started in a namespace the test owns. The fixture
// prepares a fresh folder with a config and a socket path, the test body starts the daemon from
// them, and no request goes out before the log shows the API listening. Answers are checked as raw
// text where exact bytes or key order matter, and parsed into records otherwise. Whatever a daemon
// should find at start, such as its identity and a stored chain, has to be on disk before it is
// launched.
constexpr uid_t kNobody = 65534;

using testing::api_ask;
using testing::api_connect;
using testing::api_read_all;
using testing::NetnsDaemon;

// One request line asked by a child process running as `uid`, and its whole answer.
std::string ask_as(uid_t uid, const fs::path& socket, std::string_view line) {
    // The request is made in a child because a process that gives up root through setuid cannot
    // take it back, and the test process must stay root. The pipe brings the answer home.
    int pipe_fds[2];
    if (::pipe(pipe_fds) != 0) return "<pipe>";
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::close(pipe_fds[0]);
        // The group goes first: once the user id is no longer root, setgid would be denied. A
        // failure leaves the pipe empty, so the caller gets an empty answer that matches no
        // expected text. _exit skips the exit handlers and stdio buffers copied from the test
        // process.
        if (::setgid(uid) != 0 || ::setuid(uid) != 0) _exit(125);
        const auto out = api_ask(socket, line);
        const ssize_t wrote = ::write(pipe_fds[1], out.data(), out.size());
        _exit(wrote == static_cast<ssize_t>(out.size()) ? 0 : 1);
    }
    ::close(pipe_fds[1]);
    std::string out;
    char buf[4096];
    // Reading ends when no write end is left open, which is why the parent closed its own copy
    // first. Draining the pipe before waitpid also keeps a child with a long answer from blocking
    // on a full pipe while the parent waits for it.
    ssize_t n;
    while ((n = ::read(pipe_fds[0], buf, sizeof buf)) > 0) out.append(buf, static_cast<std::size_t>(n));
    ::close(pipe_fds[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    return out;
}

// Gives each test its own folder, so that no identity, chain or socket carries over. A daemon is a
// local of the test body and is therefore destroyed before TearDown removes the files it uses.
class CoreApi : public ::testing::Test {
protected:
    void SetUp() override {
        // A writable array, since mkdtemp replaces the X characters in place.
        char tmpl[] = "/tmp/qvd-core-XXXXXX";
        ASSERT_TRUE(mkdtemp(tmpl));
        // mkdtemp creates the folder with mode 0700. Adding execute alone lets others pass through
        // it without listing it.
        dir_ = tmpl;
        // Other users reach the socket through the folders above it.
        fs::permissions(dir_, fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
        socket_ = dir_ / "run" / "quorvanetd.sock";
        config_ = dir_ / "quorvanet.toml";
        // The temporary stream is flushed and closed at the end of the statement, so the file is
        // complete before a daemon reads it.
        std::ofstream(config_) << "[interface]\nenabled = false\n";
    }
    void TearDown() override { fs::remove_all(dir_); }
    std::vector<std::string> args() const { return testing::run_args(dir_ / "state", config_, socket_); }
    fs::path dir_, socket_, config_;
};

TEST_F(CoreApi, StatusOutsideAnyNetworkHasItsFieldsInOrderForTheToolAndARawClient) {
    QV_OWN_NETNS(ns);
    NetnsDaemon d(ns.name, dir_ / "stderr", args());
    ASSERT_TRUE(d.wait_log("local API listening")) << d.log();

    // The raw line is kept beside the parsed answer because the order of the keys is visible only
    // in the text.
    const std::string line = api_ask(socket_, ipc::api_request_line(ipc::req::Status{}));
    auto answer = ipc::api_answer_read_json(line);
    ASSERT_TRUE(answer) << line;
    // Index 0 is the successful reply. Asserting it first ends the test with the line printed,
    // where std::get on the other alternative would throw.
    ASSERT_EQ(answer->index(), 0u) << line;
    const auto& reply = std::get<ipc::Reply>(*answer);
    ASSERT_EQ(reply.index(), 0u) << line;
    const ipc::NodeInfo& info = *std::get<0>(reply);
    EXPECT_EQ(info.version, version_text());
    EXPECT_EQ(info.endpoint_id.size(), 64u);
    EXPECT_FALSE(info.network);
    EXPECT_FALSE(info.membership);
    EXPECT_FALSE(info.interface);
    EXPECT_FALSE(info.socks);
    EXPECT_FALSE(info.links);
    EXPECT_FALSE(info.attachment);
    EXPECT_EQ(info.peers, 0u);
    EXPECT_TRUE(info.counters.empty());
    EXPECT_FALSE(info.sockets.empty());
    EXPECT_EQ(info.state_dir, (dir_ / "state").string());
    EXPECT_TRUE(info.left.empty());

    // The 24 keys of the record, in their order.
    const std::vector<std::string> keys{"version",   "endpoint_id", "network", "membership",
                                        "interface", "ipv4",        "ipv6",    "sockets",
                                        "relays",    "uptime_ms",   "peers",   "peers_connected",
                                        "counters",  "forwarding",  "routes",  "dns",
                                        "net",       "socks",       "access",  "router",
                                        "links",     "state_dir",   "left",    "attachment"};
    // Each search starts at the previous hit, so a key that appears only earlier in the line is
    // not found. With "peers" written before "uptime_ms", the search from "uptime_ms" would miss
    // it. The quotes and colon in the pattern keep "peers" from matching "peers_connected".
    std::size_t at = 0;
    for (const auto& k : keys) {
        const auto found = line.find(fmt::format("\"{}\":", k), at);
        ASSERT_NE(found, std::string::npos) << k << " after " << at << " in " << line;
        at = found;
    }

    const std::string shown = testing::cli_output(socket_, "status");
    EXPECT_NE(shown.find(info.endpoint_id), std::string::npos) << shown;

    // A kept attachment copy is reported with its network.
    auto attached = config_;
    // Path += appends to the file name, giving quorvanet.toml.attached beside the config, where /
    // would have made a child path.
    attached += ".attached";
    std::ofstream(attached) << "[access]\nnetwork = \"" << std::string(64, 'a') << "\"\n";
    // The same running daemon is asked, with no reload in between, so the new file has to show in
    // the very next status.
    auto again = ipc::api_answer_read_json(api_ask(socket_, ipc::api_request_line(ipc::req::Status{})));
    ASSERT_TRUE(again && again->index() == 0);
    const auto& with = *std::get<0>(std::get<ipc::Reply>(*again));
    ASSERT_TRUE(with.attachment);
    EXPECT_EQ(with.attachment->network, std::string(64, 'a'));
    EXPECT_EQ(with.attachment->path, attached.string());
}

TEST_F(CoreApi, AnotherUserIsRefusedTheChangingRequestsAndGetsTheReports) {
    QV_OWN_NETNS(ns);
    NetnsDaemon d(ns.name, dir_ / "stderr", args());
    ASSERT_TRUE(d.wait_log("local API listening")) << d.log();
    // Done after the daemon is listening, when the socket's folder exists. Without it the other
    // user could not reach the socket, and the refusals below would not come from the daemon.
    fs::permissions(dir_ / "run", fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);

    // The ticket "x" is a placeholder: the privilege refusal is expected for all four requests
    // alike, whatever they carry.
    const std::vector<ipc::Request> refused{ipc::req::Reload{}, ipc::req::Join{"x"}, ipc::req::Leave{},
                                            ipc::req::Restarting{}};
    for (const auto& r : refused) {
        EXPECT_EQ(ask_as(kNobody, socket_, ipc::api_request_line(r)),
                  "{\"error\":\"this request requires root or the daemon's user\"}\n")
            << ipc::request_tag(r);
    }
    // Nothing was reloaded for them.
    EXPECT_EQ(d.log().find("configuration reloaded"), std::string::npos) << d.log();

    const std::string status = ask_as(kNobody, socket_, ipc::api_request_line(ipc::req::Status{}));
    // rfind with position 0 tries the start of the string alone, so this is a prefix test that
    // leaves the rest of the record open.
    EXPECT_EQ(status.rfind("{\"ok\":{\"reply\":\"status\"", 0), 0u) << status;
    // The answer speaks of the missing network and not of privileges, which shows that reading the
    // chain is open to other users.
    EXPECT_EQ(ask_as(kNobody, socket_, ipc::api_request_line(ipc::req::Chain{})),
              "{\"error\":\"not in a network yet (join one with `quorvanet join <ticket>`)\"}\n");

    // The daemon's own user (root here) may reload.
    const std::string reloaded = api_ask(socket_, ipc::api_request_line(ipc::req::Reload{}));
    EXPECT_EQ(reloaded.rfind("{\"ok\":{\"reply\":\"reloaded\"", 0), 0u) << reloaded;
}

TEST_F(CoreApi, AnIdleClientIsClosedAndALineOverOneMebibyteRefused) {
    QV_OWN_NETNS(ns);
    NetnsDaemon d(ns.name, dir_ / "stderr", args());
    ASSERT_TRUE(d.wait_log("local API listening")) << d.log();

    // Silent: closed unanswered once its time for a request is over.
    int idle = api_connect(socket_);
    ASSERT_GE(idle, 0);
    // An empty result means the connection ended without a single byte of answer.
    EXPECT_EQ(api_read_all(idle), "");
    ::close(idle);

    // A line longer than the daemon reads: answered as a bad request, never as a status.
    int big = api_connect(socket_);
    ASSERT_GE(big, 0);
    // The padding alone is 1048576 + 16 = 1048592 bytes, over the limit before the rest of the
    // line is counted. The line opens as a status request, so a status answer would mean the limit
    // had not been applied.
    std::string line = "{\"request\":\"status\",\"pad\":\"" + std::string((1 << 20) + 16, 'a') + "\"}\n";
    // Sending has its own thread because send can block on full buffers while the answer is
    // already waiting to be read. MSG_NOSIGNAL turns a connection closed early into an error
    // return instead of a SIGPIPE that would kill the test process.
    std::thread writer([&] { ::send(big, line.data(), line.size(), MSG_NOSIGNAL); });
    const std::string answer = api_read_all(big);
    ::shutdown(big, SHUT_RDWR);
    // The shutdown before this releases a send that is still blocked, without which join could
    // hang. The descriptor is closed after the join, so its number cannot be reused while the
    // writer still holds it.
    writer.join();
    ::close(big);
    EXPECT_EQ(answer.rfind("{\"error\":\"bad request: ", 0), 0u) << answer.substr(0, 200);

    // And the daemon answers on.
    const std::string status = api_ask(socket_, ipc::api_request_line(ipc::req::Status{}));
    EXPECT_EQ(status.rfind("{\"ok\":{\"reply\":\"status\"", 0), 0u) << status;
}

TEST_F(CoreApi, TheStoredChainIsEnteredAtStartAndItsMembersChainAndLeaveAnswered) {
    QV_OWN_NETNS(ns);
    // The identity the daemon will read, and a chain that lists it.
    const fs::path state = dir_ / "state";
    fs::create_directories(state);
    // Creates the key file that the daemon then loads, so the chain built below lists the daemon's
    // own identity.
    auto me = identity_load_or_create(StateDir(state).node_key());
    ASSERT_TRUE(me) << me.error().joined();
    const std::vector<control::SignedBlock> blocks{testing::genesis({*me, testing::key(8)})};
    const std::string text = control::chain_to_text(blocks);
    std::ofstream(StateDir(state).chain()) << text;

    NetnsDaemon d(ns.name, dir_ / "stderr", args());
    ASSERT_TRUE(d.wait_log("local API listening")) << d.log();
    EXPECT_NE(d.log().find("in the network without a TUN gate"), std::string::npos) << d.log();

    auto status = ipc::api_answer_read_json(api_ask(socket_, ipc::api_request_line(ipc::req::Status{})));
    ASSERT_TRUE(status && status->index() == 0);
    const auto& info = *std::get<0>(std::get<ipc::Reply>(*status));
    ASSERT_TRUE(info.membership);
    // Two hex digits per byte with no separator: bytes 0a and ff give "0aff".
    EXPECT_EQ(info.network, fmt::format("{:02x}", fmt::join(blocks[0].block.network, "")));
    EXPECT_TRUE(info.membership->listed);
    // Names follow the order of the keys given to genesis: the daemon's key came first, so it is
    // n0 and the other member n1.
    EXPECT_EQ(info.membership->name, "n0");

    auto members = ipc::api_answer_read_json(api_ask(socket_, ipc::api_request_line(ipc::req::Members{})));
    ASSERT_TRUE(members && members->index() == 0);
    const auto& m = std::get<ipc::MembersInfo>(std::get<ipc::Reply>(*members));
    ASSERT_EQ(m.members.size(), 2u);
    EXPECT_TRUE(m.members[0].this_node);
    EXPECT_EQ(m.members[1].name, "n1");

    auto chain = ipc::api_answer_read_json(api_ask(socket_, ipc::api_request_line(ipc::req::Chain{})));
    ASSERT_TRUE(chain && chain->index() == 0);
    // Compared with the very text written to disk, so the daemon must give the chain back byte for
    // byte.
    EXPECT_EQ(std::get<ipc::ChainReply>(std::get<ipc::Reply>(*chain)).chain, text);

    const std::string left = api_ask(socket_, ipc::api_request_line(ipc::req::Leave{}));
    EXPECT_EQ(left.rfind("{\"ok\":{\"reply\":\"left\"", 0), 0u) << left;
    // The stored chain is what a start enters the network from, so leaving has to delete it as
    // well.
    EXPECT_FALSE(fs::exists(StateDir(state).chain()));
    EXPECT_EQ(api_ask(socket_, ipc::api_request_line(ipc::req::Members{})),
              "{\"error\":\"not in a network yet (join one with `quorvanet join <ticket>`)\"}\n");
}

// Two daemons on one namespace's loopback, each entering the stored chain that lists both: a
// block published on one reaches the other over gossip, which stores and answers it.
TEST_F(CoreApi, ABlockPublishedOnOneDaemonReachesTheOtherOverGossip) {
    QV_OWN_NETNS(ns);
    // The key is optional so that a node can be built before its identity has been created.
    struct Node {
        fs::path dir, socket, config;
        std::optional<crypto::SecretKey> key;
    };
    std::vector<Node> nodes;
    for (int i = 0; i < 2; ++i) {
        Node n{dir_ / fmt::format("n{}", i), {}, {}, std::nullopt};
        fs::create_directories(n.dir / "state");
        fs::permissions(n.dir, fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
        n.socket = n.dir / "run" / "quorvanetd.sock";
        n.config = n.dir / "quorvanet.toml";
        auto key = identity_load_or_create(StateDir(n.dir / "state").node_key());
        ASSERT_TRUE(key) << key.error().joined();
        n.key.emplace(*key);
        nodes.push_back(std::move(n));
    }
    // Each hints the other's port on loopback (names follow the members' order in the chain), and
    // announces every second, so that a block published before the link came up is still heard.
    for (int i = 0; i < 2; ++i)
        std::ofstream(nodes[i].config) << fmt::format(
            "announce_interval = 1\n[interface]\nenabled = false\n[endpoint]\nport = {}\n[[hint]]\nname = \"n{}\"\ndirect = "
            "[\"127.0.0.1:{}\"]\n",
            7301 + i, 1 - i, 7301 + (1 - i));
    // The key order makes nodes[0] n0 and nodes[1] n1, which the hints already written depend on:
    // the first daemon listens on 7301 and looks for n1 at 7302, the second listens on 7302 and
    // looks for n0 at 7301.
    std::vector<control::SignedBlock> blocks{testing::genesis({*nodes[0].key, *nodes[1].key})};
    for (const auto& n : nodes)
        std::ofstream(StateDir(n.dir / "state").chain()) << control::chain_to_text(blocks);

    std::vector<std::unique_ptr<NetnsDaemon>> daemons;
    for (const auto& n : nodes) {
        daemons.push_back(
            std::make_unique<NetnsDaemon>(ns.name, n.dir / "stderr",
                                          testing::run_args(n.dir / "state", n.config, n.socket)));
        ASSERT_TRUE(daemons.back()->wait_log("local API listening")) << daemons.back()->log();
    }

    // The new block builds on the last one, and the text published is the whole chain with
    // genesis, not the block alone.
    blocks.push_back(testing::tag_block(blocks.back(), nodes[1].key->public_key(), 1));
    const std::string text = control::chain_to_text(blocks);
    const std::string published = api_ask(nodes[0].socket, ipc::api_request_line(ipc::req::Publish{text}));
    ASSERT_EQ(published.rfind("{\"ok\":{\"reply\":\"published\"", 0), 0u) << published;

    std::string held;
    // Polls up to 300 times at 100 ms, so about 30 seconds plus the time of the requests, and
    // stops as soon as the texts match. Until the block arrives the second daemon may still answer
    // with the genesis chain.
    for (int i = 0; i < 300 && held != text; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        auto chain =
            ipc::api_answer_read_json(api_ask(nodes[1].socket, ipc::api_request_line(ipc::req::Chain{})));
        // An error or unreadable answer is passed over and asked again, not treated as a failure.
        if (chain && chain->index() == 0)
            held = std::get<ipc::ChainReply>(std::get<ipc::Reply>(*chain)).chain;
    }
    // Both logs are printed, since a block that never arrives may have been held up at either end.
    EXPECT_EQ(held, text) << daemons[0]->log() << "\n----\n" << daemons[1]->log();
}

}  // namespace
}  // namespace qv::daemon
