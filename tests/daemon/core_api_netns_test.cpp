// The daemon's local API end to end: `quorvanetd run` in a network namespace of its own, asked by
// the command-line program and by raw socket clients, one of them running as another user.

#include <fcntl.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "control/chain_text.hpp"
#include "daemon/membership/support.hpp"
#include "daemon/state.hpp"
#include "ipc/records.hpp"
#include "ipc/request.hpp"

namespace qv::daemon {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// How long a daemon or an answer is waited for before the test gives up: a hang guard.
constexpr auto kPatience = 30s;
constexpr uid_t kNobody = 65534;

std::string slurp(const fs::path& p) {
    std::ifstream f(p, std::ios::binary);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

bool quiet(const std::string& cmd) { return std::system((cmd + " >/dev/null 2>&1").c_str()) == 0; }

class Netns {
public:
    Netns() {
        static std::atomic<int> counter{0};
        name = fmt::format("qvcore-{}-{}", ::getpid(), counter++);
        ok = quiet("ip netns add " + name) && quiet(fmt::format("ip -n {} link set lo up", name));
    }
    ~Netns() { quiet("ip netns del " + name); }
    std::string name;
    bool ok = false;
};

// The daemon program in the namespace, its standard error in a file.
class Daemon {
public:
    Daemon(const Netns& ns, const fs::path& dir, std::vector<std::string> args) : err_(dir / "stderr") {
        pid_ = ::fork();
        if (pid_ == 0) {
            int ns_fd = ::open(("/run/netns/" + ns.name).c_str(), O_RDONLY | O_CLOEXEC);
            if (ns_fd < 0 || ::setns(ns_fd, CLONE_NEWNET) != 0) _exit(126);
            int e = ::open(err_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            int null = ::open("/dev/null", O_RDWR);
            dup2(null, 0);
            dup2(null, 1);
            dup2(e, 2);
            std::vector<char*> argv{const_cast<char*>(QUORVANETD_PATH)};
            for (auto& a : args) argv.push_back(a.data());
            argv.push_back(nullptr);
            std::string level = "QUORVANET_LOG=info";
            std::array<char*, 2> envp{level.data(), nullptr};
            execve(QUORVANETD_PATH, argv.data(), envp.data());
            _exit(127);
        }
    }
    ~Daemon() {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
    }
    std::string log() const { return slurp(err_); }
    bool wait_log(const std::string& text) {
        const auto deadline = std::chrono::steady_clock::now() + kPatience;
        while (std::chrono::steady_clock::now() < deadline) {
            if (log().find(text) != std::string::npos) return true;
            if (::waitpid(pid_, nullptr, WNOHANG) == pid_) {
                pid_ = -1;
                return log().find(text) != std::string::npos;
            }
            std::this_thread::sleep_for(20ms);
        }
        return false;
    }

private:
    fs::path err_;
    pid_t pid_ = -1;
};

int connect_to(const fs::path& socket) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::strncpy(a.sun_path, socket.c_str(), sizeof a.sun_path - 1);
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0) {
        ::close(fd);
        return -1;
    }
    timeval tv{static_cast<time_t>(kPatience.count()), 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    return fd;
}

// Everything the daemon sends until it shuts its side; "<timeout>" when it never does.
std::string read_all(int fd) {
    std::string out;
    char buf[4096];
    for (;;) {
        const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n == 0) return out;
        if (n < 0) return errno == EAGAIN ? out + "<timeout>" : out + "<error>";
        out.append(buf, static_cast<std::size_t>(n));
    }
}

// One request line and its whole answer; "<no connection>" when the socket refuses.
std::string ask(const fs::path& socket, std::string_view line) {
    int fd = connect_to(socket);
    if (fd < 0) return "<no connection>";
    ::send(fd, line.data(), line.size(), MSG_NOSIGNAL);
    auto out = read_all(fd);
    ::close(fd);
    return out;
}

// The same asked by a child process running as `uid`.
std::string ask_as(uid_t uid, const fs::path& socket, std::string_view line) {
    int pipe_fds[2];
    if (::pipe(pipe_fds) != 0) return "<pipe>";
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::close(pipe_fds[0]);
        if (::setgid(uid) != 0 || ::setuid(uid) != 0) _exit(125);
        const auto out = ask(socket, line);
        const ssize_t wrote = ::write(pipe_fds[1], out.data(), out.size());
        _exit(wrote == static_cast<ssize_t>(out.size()) ? 0 : 1);
    }
    ::close(pipe_fds[1]);
    std::string out;
    char buf[4096];
    ssize_t n;
    while ((n = ::read(pipe_fds[0], buf, sizeof buf)) > 0) out.append(buf, static_cast<std::size_t>(n));
    ::close(pipe_fds[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    return out;
}

std::string run_cli(const std::string& args) {
    const fs::path cli = fs::path(QUORVANETD_PATH).parent_path() / "quorvanet";
    std::string out;
    FILE* p = ::popen(fmt::format("{} {} 2>&1", cli.string(), args).c_str(), "r");
    if (!p) return "<popen>";
    char buf[4096];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    ::pclose(p);
    return out;
}

class CoreApi : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/qvd-core-XXXXXX";
        ASSERT_TRUE(mkdtemp(tmpl));
        dir_ = tmpl;
        // Other users reach the socket through the folders above it.
        fs::permissions(dir_, fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
        socket_ = dir_ / "run" / "quorvanetd.sock";
        config_ = dir_ / "quorvanet.toml";
        std::ofstream(config_) << "[interface]\nenabled = false\n";
    }
    void TearDown() override { fs::remove_all(dir_); }
    std::vector<std::string> args() const {
        return {"--state-dir", (dir_ / "state").string(), "run", "--config", config_.string(),
                "--socket",    socket_.string()};
    }
    fs::path dir_, socket_, config_;
};

#define QV_OWN_NETNS(ns)                                                                    \
    if (::geteuid() != 0) GTEST_SKIP() << "needs root: the test makes a network namespace"; \
    Netns ns;                                                                               \
    ASSERT_TRUE(ns.ok) << "cannot make the network namespace " << ns.name

TEST_F(CoreApi, StatusOutsideAnyNetworkHasItsFieldsInOrderForTheToolAndARawClient) {
    QV_OWN_NETNS(ns);
    Daemon d(ns, dir_, args());
    ASSERT_TRUE(d.wait_log("local API listening")) << d.log();

    const std::string line = ask(socket_, ipc::api_request_line(ipc::req::Status{}));
    auto answer = ipc::api_answer_read_json(line);
    ASSERT_TRUE(answer) << line;
    ASSERT_EQ(answer->index(), 0u) << line;
    const auto& reply = std::get<ipc::Reply>(*answer);
    ASSERT_EQ(reply.index(), 0u) << line;
    const ipc::NodeInfo& info = *std::get<0>(reply);
    EXPECT_EQ(info.version, "0.0.0+1f03fbd5");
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
    std::size_t at = 0;
    for (const auto& k : keys) {
        const auto found = line.find(fmt::format("\"{}\":", k), at);
        ASSERT_NE(found, std::string::npos) << k << " after " << at << " in " << line;
        at = found;
    }

    const std::string shown = run_cli(fmt::format("--socket {} status", socket_.string()));
    EXPECT_NE(shown.find(info.endpoint_id), std::string::npos) << shown;

    // A kept attachment copy is reported with its network.
    auto attached = config_;
    attached += ".attached";
    std::ofstream(attached) << "[access]\nnetwork = \"" << std::string(64, 'a') << "\"\n";
    auto again = ipc::api_answer_read_json(ask(socket_, ipc::api_request_line(ipc::req::Status{})));
    ASSERT_TRUE(again && again->index() == 0);
    const auto& with = *std::get<0>(std::get<ipc::Reply>(*again));
    ASSERT_TRUE(with.attachment);
    EXPECT_EQ(with.attachment->network, std::string(64, 'a'));
    EXPECT_EQ(with.attachment->path, attached.string());
}

TEST_F(CoreApi, AnotherUserIsRefusedTheChangingRequestsAndGetsTheReports) {
    QV_OWN_NETNS(ns);
    Daemon d(ns, dir_, args());
    ASSERT_TRUE(d.wait_log("local API listening")) << d.log();
    fs::permissions(dir_ / "run", fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);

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
    EXPECT_EQ(status.rfind("{\"ok\":{\"reply\":\"status\"", 0), 0u) << status;
    EXPECT_EQ(ask_as(kNobody, socket_, ipc::api_request_line(ipc::req::Chain{})),
              "{\"error\":\"not in a network yet (join one with `quorvanet join <ticket>`)\"}\n");

    // The daemon's own user (root here) may reload.
    const std::string reloaded = ask(socket_, ipc::api_request_line(ipc::req::Reload{}));
    EXPECT_EQ(reloaded.rfind("{\"ok\":{\"reply\":\"reloaded\"", 0), 0u) << reloaded;
}

TEST_F(CoreApi, AnIdleClientIsClosedAndALineOverOneMebibyteRefused) {
    QV_OWN_NETNS(ns);
    Daemon d(ns, dir_, args());
    ASSERT_TRUE(d.wait_log("local API listening")) << d.log();

    // Silent: closed unanswered once its time for a request is over.
    int idle = connect_to(socket_);
    ASSERT_GE(idle, 0);
    EXPECT_EQ(read_all(idle), "");
    ::close(idle);

    // A line longer than the daemon reads: answered as a bad request, never as a status.
    int big = connect_to(socket_);
    ASSERT_GE(big, 0);
    std::string line = "{\"request\":\"status\",\"pad\":\"" + std::string((1 << 20) + 16, 'a') + "\"}\n";
    std::thread writer([&] { ::send(big, line.data(), line.size(), MSG_NOSIGNAL); });
    const std::string answer = read_all(big);
    ::shutdown(big, SHUT_RDWR);
    writer.join();
    ::close(big);
    EXPECT_EQ(answer.rfind("{\"error\":\"bad request: ", 0), 0u) << answer.substr(0, 200);

    // And the daemon answers on.
    const std::string status = ask(socket_, ipc::api_request_line(ipc::req::Status{}));
    EXPECT_EQ(status.rfind("{\"ok\":{\"reply\":\"status\"", 0), 0u) << status;
}

TEST_F(CoreApi, TheStoredChainIsEnteredAtStartAndItsMembersChainAndLeaveAnswered) {
    QV_OWN_NETNS(ns);
    // The identity the daemon will read, and a chain that lists it.
    const fs::path state = dir_ / "state";
    fs::create_directories(state);
    auto me = identity_load_or_create(StateDir(state).node_key());
    ASSERT_TRUE(me) << me.error().joined();
    const std::vector<control::SignedBlock> blocks{testing::genesis({*me, testing::key(8)})};
    const std::string text = control::chain_to_text(blocks);
    std::ofstream(StateDir(state).chain()) << text;

    Daemon d(ns, dir_, args());
    ASSERT_TRUE(d.wait_log("local API listening")) << d.log();
    EXPECT_NE(d.log().find("in the network without a TUN gate"), std::string::npos) << d.log();

    auto status = ipc::api_answer_read_json(ask(socket_, ipc::api_request_line(ipc::req::Status{})));
    ASSERT_TRUE(status && status->index() == 0);
    const auto& info = *std::get<0>(std::get<ipc::Reply>(*status));
    ASSERT_TRUE(info.membership);
    EXPECT_EQ(info.network, fmt::format("{:02x}", fmt::join(blocks[0].block.network, "")));
    EXPECT_TRUE(info.membership->listed);
    EXPECT_EQ(info.membership->name, "n0");

    auto members = ipc::api_answer_read_json(ask(socket_, ipc::api_request_line(ipc::req::Members{})));
    ASSERT_TRUE(members && members->index() == 0);
    const auto& m = std::get<ipc::MembersInfo>(std::get<ipc::Reply>(*members));
    ASSERT_EQ(m.members.size(), 2u);
    EXPECT_TRUE(m.members[0].this_node);
    EXPECT_EQ(m.members[1].name, "n1");

    auto chain = ipc::api_answer_read_json(ask(socket_, ipc::api_request_line(ipc::req::Chain{})));
    ASSERT_TRUE(chain && chain->index() == 0);
    EXPECT_EQ(std::get<ipc::ChainReply>(std::get<ipc::Reply>(*chain)).chain, text);

    const std::string left = ask(socket_, ipc::api_request_line(ipc::req::Leave{}));
    EXPECT_EQ(left.rfind("{\"ok\":{\"reply\":\"left\"", 0), 0u) << left;
    EXPECT_FALSE(fs::exists(StateDir(state).chain()));
    EXPECT_EQ(ask(socket_, ipc::api_request_line(ipc::req::Members{})),
              "{\"error\":\"not in a network yet (join one with `quorvanet join <ticket>`)\"}\n");
}

// Two daemons on one namespace's loopback, each entering the stored chain that lists both: a
// block published on one reaches the other over gossip, which stores and answers it.
TEST_F(CoreApi, ABlockPublishedOnOneDaemonReachesTheOtherOverGossip) {
    QV_OWN_NETNS(ns);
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
    std::vector<control::SignedBlock> blocks{testing::genesis({*nodes[0].key, *nodes[1].key})};
    for (const auto& n : nodes)
        std::ofstream(StateDir(n.dir / "state").chain()) << control::chain_to_text(blocks);

    std::vector<std::unique_ptr<Daemon>> daemons;
    for (const auto& n : nodes) {
        daemons.push_back(
            std::make_unique<Daemon>(ns, n.dir,
                                     std::vector<std::string>{"--state-dir", (n.dir / "state").string(),
                                                              "run", "--config", n.config.string(),
                                                              "--socket", n.socket.string()}));
        ASSERT_TRUE(daemons.back()->wait_log("local API listening")) << daemons.back()->log();
    }

    blocks.push_back(testing::tag_block(blocks.back(), nodes[1].key->public_key(), 1));
    const std::string text = control::chain_to_text(blocks);
    const std::string published = ask(nodes[0].socket, ipc::api_request_line(ipc::req::Publish{text}));
    ASSERT_EQ(published.rfind("{\"ok\":{\"reply\":\"published\"", 0), 0u) << published;

    std::string held;
    for (int i = 0; i < 300 && held != text; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        auto chain =
            ipc::api_answer_read_json(ask(nodes[1].socket, ipc::api_request_line(ipc::req::Chain{})));
        if (chain && chain->index() == 0)
            held = std::get<ipc::ChainReply>(std::get<ipc::Reply>(*chain)).chain;
    }
    EXPECT_EQ(held, text) << daemons[0]->log() << "\n----\n" << daemons[1]->log();
}

}  // namespace
}  // namespace qv::daemon
