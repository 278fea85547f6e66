// The reports through the command-line program against `quorvanetd run` in a network namespace
// of its own: `peers`, `links`, `route` and `members`, as text and as JSON.

#include <fcntl.h>
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "control/chain_text.hpp"
#include "daemon/membership/support.hpp"
#include "daemon/state.hpp"
#include "ipc/json.hpp"
#include "ipc/records.hpp"

namespace qv::daemon {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// How long a daemon is waited for before the test gives up: a hang guard.
constexpr auto kPatience = 30s;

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
        name = fmt::format("qvrep-{}-{}", ::getpid(), counter++);
        ok = quiet("ip netns add " + name) && quiet(fmt::format("ip -n {} link set lo up", name));
    }
    ~Netns() { quiet("ip netns del " + name); }
    Netns(const Netns&) = delete;
    Netns& operator=(const Netns&) = delete;
    std::string name;
    bool ok = false;
};

// One daemon's folder: state, socket, configuration; `quorvanetd run` on it in the namespace.
class Node {
public:
    Node(const fs::path& dir, std::string config) : dir_(dir) {
        fs::create_directories(state());
        std::ofstream(this->config()) << config;
        auto k = identity_load_or_create(StateDir(state()).node_key());
        EXPECT_TRUE(k) << k.error().joined();
        if (k) key.emplace(*k);
    }
    ~Node() { stop(); }
    Node(const Node&) = delete;
    Node& operator=(const Node&) = delete;

    fs::path state() const { return dir_ / "state"; }
    fs::path socket() const { return dir_ / "run" / "quorvanetd.sock"; }
    fs::path config() const { return dir_ / "quorvanet.toml"; }
    fs::path err() const { return dir_ / "stderr"; }
    std::string log() const { return slurp(err()); }

    void start(const Netns& ns) {
        pid_ = ::fork();
        if (pid_ != 0) return;
        int ns_fd = ::open(("/run/netns/" + ns.name).c_str(), O_RDONLY | O_CLOEXEC);
        if (ns_fd < 0 || ::setns(ns_fd, CLONE_NEWNET) != 0) _exit(126);
        int e = ::open(err().c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        int null = ::open("/dev/null", O_RDWR);
        dup2(null, 0);
        dup2(null, 1);
        dup2(e, 2);
        std::vector<std::string> args{QUORVANETD_PATH,   "--state-dir", state().string(), "run", "--config",
                                      config().string(), "--socket",    socket().string()};
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        std::string level = "QUORVANET_LOG=info";
        std::array<char*, 2> envp{level.data(), nullptr};
        execve(QUORVANETD_PATH, argv.data(), envp.data());
        _exit(127);
    }
    void stop() {
        if (pid_ <= 0) return;
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
        pid_ = -1;
    }
    bool wait_log(const std::string& text) {
        const auto deadline = std::chrono::steady_clock::now() + kPatience;
        while (std::chrono::steady_clock::now() < deadline) {
            if (log().find(text) != std::string::npos) return true;
            if (pid_ > 0 && ::waitpid(pid_, nullptr, WNOHANG) == pid_) {
                pid_ = -1;
                return log().find(text) != std::string::npos;
            }
            std::this_thread::sleep_for(20ms);
        }
        return false;
    }

    std::optional<crypto::SecretKey> key;

private:
    fs::path dir_;
    pid_t pid_ = -1;
};

struct Shown {
    int status = -1;
    std::string out;  // standard output and error together
};

// The command-line program with `args` against `node`'s socket.
Shown cli(const Node& node, const std::string& args) {
    const fs::path program = fs::path(QUORVANETD_PATH).parent_path() / "quorvanet";
    Shown s;
    FILE* p =
        ::popen(fmt::format("{} --socket {} {} 2>&1", program.string(), node.socket().string(), args).c_str(),
                "r");
    if (!p) return s;
    char buf[4096];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) s.out.append(buf, n);
    const int st = ::pclose(p);
    s.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    return s;
}

class ReportsCli : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/qvd-reports-XXXXXX";
        ASSERT_TRUE(mkdtemp(tmpl));
        dir_ = tmpl;
    }
    void TearDown() override { fs::remove_all(dir_); }
    fs::path dir_;
};

#define QV_OWN_NETNS(ns)                                                                    \
    if (::geteuid() != 0) GTEST_SKIP() << "needs root: the test makes a network namespace"; \
    Netns ns;                                                                               \
    ASSERT_TRUE(ns.ok) << "cannot make the network namespace " << ns.name

constexpr std::string_view kNotInANetwork = "not in a network yet (join one with `quorvanet join <ticket>`)";

TEST_F(ReportsCli, OutsideAnyNetworkEachReportSaysSo) {
    QV_OWN_NETNS(ns);
    Node node(dir_, "[interface]\nenabled = false\n");
    node.start(ns);
    ASSERT_TRUE(node.wait_log("local API listening")) << node.log();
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
    const std::vector<control::SignedBlock> blocks{testing::genesis({*node.key, testing::key(8)})};
    std::ofstream(StateDir(node.state()).chain()) << control::chain_to_text(blocks);
    node.start(ns);
    ASSERT_TRUE(node.wait_log("local API listening")) << node.log();

    struct Case {
        const char* args;
        std::string_view error;
    };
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

    const auto members = cli(node, "members");
    EXPECT_EQ(members.status, 0) << members.out;
    EXPECT_NE(members.out.find("n0"), std::string::npos) << members.out;
    EXPECT_NE(members.out.find("n1"), std::string::npos) << members.out;

    const auto as_json = cli(node, "--json members");
    ASSERT_EQ(as_json.status, 0) << as_json.out;
    auto value = ipc::json::parse(as_json.out);
    ASSERT_TRUE(value) << as_json.out;
    auto info = ipc::record_read<ipc::MembersInfo>(*value);
    ASSERT_TRUE(info) << info.error().joined() << "\n" << as_json.out;
    ASSERT_EQ(info->members.size(), 2u);
    EXPECT_TRUE(info->members[0].this_node);
    EXPECT_EQ(info->members[1].name, "n1");
    EXPECT_EQ(info->members[1].endpoint_id,
              fmt::format("{:02x}", fmt::join(testing::key(8).public_key(), "")));
}

}  // namespace
}  // namespace qv::daemon
