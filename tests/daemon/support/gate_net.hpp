#pragma once
// Daemons of one network in network namespaces of their own, for the tests that run as root:
// each pair of namespaces joined by a veth pair (as membership/netns.hpp draws it), a chain
// that lists the members by name with their overlay IPv4 addresses and announced routes, a
// configuration per member, and `quorvanetd run` forked into each namespace with its standard
// error in a file. Stopping a daemon sends it SIGTERM and waits for it; the destructor kills
// what still runs and removes the namespaces and folders.

#include <fcntl.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "control/addressing.hpp"
#include "control/block.hpp"
#include "control/chain_text.hpp"
#include "daemon/membership/netns.hpp"
#include "daemon/membership/support.hpp"
#include "daemon/state.hpp"

namespace qv::daemon::testing {

namespace gate_fs = std::filesystem;

inline std::string file_text(const gate_fs::path& p) {
    std::ifstream f(p, std::ios::binary);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

// A command's standard output and error; the exit status in `status`.
inline std::string command_output(const std::string& cmd, int* status = nullptr) {
    std::string out;
    std::FILE* p = ::popen((cmd + " 2>&1").c_str(), "r");
    if (!p) return "<popen>";
    char buf[4096];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    const int s = ::pclose(p);
    if (status) *status = WIFEXITED(s) ? WEXITSTATUS(s) : -1;
    return out;
}

// One request line to a daemon's API socket and its whole answer; "<no connection>" when refused.
inline std::string api_ask(const gate_fs::path& socket, std::string_view line) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::strncpy(a.sun_path, socket.c_str(), sizeof a.sun_path - 1);
    if (fd < 0 || ::connect(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0) {
        if (fd >= 0) ::close(fd);
        return "<no connection>";
    }
    timeval tv{30, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ::send(fd, line.data(), line.size(), MSG_NOSIGNAL);
    std::string out;
    char buf[4096];
    for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) out.append(buf, static_cast<std::size_t>(n));
    ::close(fd);
    return out;
}

// `quorvanetd run` in a namespace.
class NetnsDaemon {
public:
    NetnsDaemon(const std::string& ns, const gate_fs::path& dir, const gate_fs::path& config)
        : err_(dir / "stderr") {
        std::vector<std::string> args{"--state-dir",
                                      (dir / "state").string(),
                                      "run",
                                      "--config",
                                      config.string(),
                                      "--socket",
                                      (dir / "run" / "quorvanetd.sock").string()};
        pid_ = ::fork();
        if (pid_ == 0) {
            int ns_fd = ::open(("/run/netns/" + ns).c_str(), O_RDONLY | O_CLOEXEC);
            if (ns_fd < 0 || ::setns(ns_fd, CLONE_NEWNET) != 0) _exit(126);
            int e = ::open(err_.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
            int null = ::open("/dev/null", O_RDWR);
            dup2(null, 0);
            dup2(null, 1);
            dup2(e, 2);
            std::vector<char*> argv{const_cast<char*>(QUORVANETD_PATH)};
            for (auto& a : args) argv.push_back(a.data());
            argv.push_back(nullptr);
            std::string level = "QUORVANET_LOG=debug";
            std::array<char*, 2> envp{level.data(), nullptr};
            execve(QUORVANETD_PATH, argv.data(), envp.data());
            _exit(127);
        }
    }
    ~NetnsDaemon() {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
    }
    NetnsDaemon(const NetnsDaemon&) = delete;
    NetnsDaemon& operator=(const NetnsDaemon&) = delete;

    std::string log() const { return file_text(err_); }
    bool running() {
        if (pid_ > 0 && ::waitpid(pid_, nullptr, WNOHANG) == pid_) pid_ = -1;
        return pid_ > 0;
    }
    // Waits for `text` in the log (counted from `from` bytes on) until `patience` ends or the
    // daemon exits.
    bool wait_log(const std::string& text, std::chrono::seconds patience = std::chrono::seconds(30),
                  std::size_t from = 0) {
        const auto deadline = std::chrono::steady_clock::now() + patience;
        for (;;) {
            const auto l = log();
            if (l.size() > from && l.find(text, from) != std::string::npos) return true;
            if (!running() || std::chrono::steady_clock::now() > deadline) {
                const auto last = log();
                return last.size() > from && last.find(text, from) != std::string::npos;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    }
    // SIGTERM, then the exit status (-1: killed or never ended within the patience).
    int stop(std::chrono::seconds patience = std::chrono::seconds(30)) {
        if (pid_ <= 0) return -1;
        ::kill(pid_, SIGTERM);
        const auto deadline = std::chrono::steady_clock::now() + patience;
        while (std::chrono::steady_clock::now() < deadline) {
            int status = 0;
            if (::waitpid(pid_, &status, WNOHANG) == pid_) {
                pid_ = -1;
                return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return -1;
    }

private:
    gate_fs::path err_;
    pid_t pid_ = -1;
};

// One member of the network as the test writes it.
struct GateMember {
    std::string name;
    std::optional<IpAddr> ipv4;
    std::vector<IpPrefix> routes;  // announced in the chain
    std::string config;            // more configuration, after the endpoint and hint sections
};

// Three members in a triangle of namespaces, each with its daemon.
class GateNet {
public:
    static constexpr std::uint16_t kPort = 7420;

    GateNet(std::array<GateMember, 3> members, std::optional<IpPrefix> pool) : members_(std::move(members)) {
        char tmpl[] = "/tmp/qvd-gate-XXXXXX";
        if (!::mkdtemp(tmpl)) return;
        dir_ = tmpl;
        for (int i = 0; i < 3; ++i) {
            gate_fs::create_directories(node_dir(i) / "state");
            auto k = identity_load_or_create(StateDir(node_dir(i) / "state").node_key());
            if (!k) return;
            keys_.push_back(*k);
        }
        std::vector<control::Transaction> txs;
        if (pool) txs.push_back(control::SetPool{pool});
        for (int i = 0; i < 3; ++i) {
            control::AddNode a = add_node(keys_[i], members_[i].name);
            a.node.ipv4 = members_[i].ipv4;
            txs.push_back(a);
        }
        for (int i = 0; i < 3; ++i)
            if (!members_[i].routes.empty())
                txs.push_back(control::SetRoutes{keys_[i].public_key(), members_[i].routes});
        blocks_.push_back(
            control::block_new(owner(), 0, control::BlockId{}, 1'700'000'000'000, std::move(txs)));
        const std::string chain = control::chain_to_text(blocks_);
        for (int i = 0; i < 3; ++i) {
            std::ofstream(StateDir(node_dir(i) / "state").chain()) << chain;
            std::string config = fmt::format(
                "announce_interval = 1\n{}\n[endpoint]\nport = {}\nrelays = []\nn0_address_lookup = false\n",
                members_[i].config, kPort);
            for (int j = 0; j < 3; ++j) {
                if (j == i) continue;
                config += fmt::format("[[hint]]\nname = \"{}\"\ndirect = [\"{}:{}\"]\n", members_[j].name,
                                      net_.addr(j, i), kPort);
            }
            std::ofstream(config_path(i)) << config;
        }
        ok = net_.ok;
        error = net_.error;
    }
    ~GateNet() {
        for (auto& d : daemons_) d.reset();
        if (!dir_.empty()) gate_fs::remove_all(dir_);
    }

    // Starts (or starts again) member i's daemon; its log is kept across starts.
    NetnsDaemon& start(int i) {
        daemons_[i].reset();
        daemons_[i] = std::make_unique<NetnsDaemon>(net_.ns[i], node_dir(i), config_path(i));
        return *daemons_[i];
    }
    NetnsDaemon& daemon(int i) { return *daemons_[i]; }
    std::string log(int i) const { return file_text(node_dir(i) / "stderr"); }
    std::string logs() const {
        std::string out;
        for (int i = 0; i < 3; ++i) out += fmt::format("---- {} ----\n{}\n", members_[i].name, log(i));
        return out;
    }
    // A command run in member i's namespace.
    std::string in(int i, const std::string& cmd, int* status = nullptr) const {
        return command_output(fmt::format("ip netns exec {} {}", net_.ns[i], cmd), status);
    }
    const std::string& ns(int i) const { return net_.ns[i]; }
    std::string link_addr(int i, int j) const { return net_.addr(i, j); }
    IpAddr overlay_v6(int i) const {
        return control::overlay_member_v6_address(blocks_[0].block.network, keys_[i].public_key());
    }
    const control::NetworkId& network() const { return blocks_[0].block.network; }
    gate_fs::path node_dir(int i) const { return dir_ / members_[i].name; }
    gate_fs::path config_path(int i) const { return node_dir(i) / "quorvanet.toml"; }
    gate_fs::path socket(int i) const { return node_dir(i) / "run" / "quorvanetd.sock"; }

    bool ok = false;
    std::string error;

private:
    std::array<GateMember, 3> members_;
    NetnsTriangle net_;
    gate_fs::path dir_;
    std::vector<crypto::SecretKey> keys_;
    std::vector<control::SignedBlock> blocks_;
    std::array<std::unique_ptr<NetnsDaemon>, 3> daemons_;
};

#define QV_GATE_NET(net, ...)                                                                             \
    if (::geteuid() != 0) GTEST_SKIP() << "needs root: the test makes network namespaces and veth pairs"; \
    ::qv::daemon::testing::GateNet net{__VA_ARGS__};                                                      \
    ASSERT_TRUE(net.ok) << "cannot make the network: " << net.error

}  // namespace qv::daemon::testing
