// `quorvanetd run` as the service manager sees it: the built program in a network namespace of
// its own, its NOTIFY_SOCKET a datagram listener (a path, or an abstract name in that
// namespace), stopped and reloaded by signals.

#include <fcntl.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "daemon/config/load.hpp"
#include "daemon/run/notify.hpp"

namespace qv::daemon {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// How long a daemon is given to reach a state before the test gives up on it; a hang guard,
// not a measurement.
constexpr auto kPatience = 30s;

std::string slurp(const fs::path& p) {
    std::ifstream f(p, std::ios::binary);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

bool quiet(const std::string& cmd) { return std::system((cmd + " >/dev/null 2>&1").c_str()) == 0; }

// A network namespace with its loopback up, removed with this object.
class Netns {
public:
    Netns() {
        static std::atomic<int> counter{0};
        name = fmt::format("qvrun-{}-{}", ::getpid(), counter++);
        ok = quiet("ip netns add " + name) && quiet(fmt::format("ip -n {} link set lo up", name));
    }
    ~Netns() { quiet("ip netns del " + name); }
    // Runs `f` with the calling thread inside the namespace.
    template <class F>
    void inside(F f) const {
        int self = ::open("/proc/self/ns/net", O_RDONLY | O_CLOEXEC);
        int ns = ::open(("/run/netns/" + name).c_str(), O_RDONLY | O_CLOEXEC);
        if (self < 0 || ns < 0 || ::setns(ns, CLONE_NEWNET) != 0) throw std::runtime_error("setns " + name);
        ::close(ns);
        f();
        ::setns(self, CLONE_NEWNET);
        ::close(self);
    }
    std::string name;
    bool ok = false;
};

#define QV_OWN_NETNS(ns)                                                                    \
    if (::geteuid() != 0) GTEST_SKIP() << "needs root: the test makes a network namespace"; \
    Netns ns;                                                                               \
    ASSERT_TRUE(ns.ok) << "cannot make the network namespace " << ns.name

// A datagram listener for the daemon's notifications.
class NotifyListener {
public:
    explicit NotifyListener(const std::string& where) {
        fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        auto a = notify_address(where);
        if (fd_ < 0 || !a || ::bind(fd_, reinterpret_cast<const sockaddr*>(&a->addr), a->len) != 0)
            throw std::runtime_error("binding the notify listener at " + where);
        timeval tv{static_cast<time_t>(kPatience.count()), 0};
        ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    }
    ~NotifyListener() { ::close(fd_); }
    std::string receive() {
        char buf[256];
        const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
        return n < 0 ? "<nothing>" : std::string(buf, static_cast<std::size_t>(n));
    }
    // What is queued now, without waiting.
    std::string pending() {
        char buf[256];
        const ssize_t n = ::recv(fd_, buf, sizeof buf, MSG_DONTWAIT);
        return n < 0 ? "" : std::string(buf, static_cast<std::size_t>(n));
    }

private:
    int fd_ = -1;
};

bool socket_answers(const fs::path& p) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::strncpy(a.sun_path, p.c_str(), sizeof a.sun_path - 1);
    const bool ok = ::connect(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) == 0;
    ::close(fd);
    return ok;
}

// The daemon program running in a namespace, its standard error in a file.
class Daemon {
public:
    Daemon(const Netns& ns, const fs::path& dir, std::vector<std::string> args, std::vector<std::string> env)
        : err_(dir / fmt::format("stderr-{}", counter_++)) {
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
            env.push_back("QUORVANET_LOG=info");
            std::vector<char*> envp;
            for (auto& v : env) envp.push_back(v.data());
            envp.push_back(nullptr);
            execve(QUORVANETD_PATH, argv.data(), envp.data());
            _exit(127);
        }
    }
    ~Daemon() {
        if (pid_ > 0 && !exited_) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
    }
    pid_t pid() const { return pid_; }
    void signal(int sig) { ::kill(pid_, sig); }
    std::string log() const { return slurp(err_); }
    // Waits until the log holds `text`; false when the daemon ended or the patience ran out.
    bool wait_log(const std::string& text) {
        const auto deadline = std::chrono::steady_clock::now() + kPatience;
        while (std::chrono::steady_clock::now() < deadline) {
            if (log().find(text) != std::string::npos) return true;
            if (exited()) return log().find(text) != std::string::npos;
            std::this_thread::sleep_for(20ms);
        }
        return false;
    }
    // The exit status; -1 when it was killed or did not end in time (then it is killed).
    int wait_exit() {
        const auto deadline = std::chrono::steady_clock::now() + kPatience;
        while (!exited() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(20ms);
        if (!exited()) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
            exited_ = true;
            return -1;
        }
        return WIFEXITED(status_) ? WEXITSTATUS(status_) : -1;
    }

private:
    bool exited() {
        if (exited_) return true;
        if (::waitpid(pid_, &status_, WNOHANG) == pid_) exited_ = true;
        return exited_;
    }
    static inline std::atomic<int> counter_{0};
    fs::path err_;
    pid_t pid_ = -1;
    int status_ = 0;
    bool exited_ = false;
};

class Run : public testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/qvd-runns-XXXXXX";
        ASSERT_TRUE(mkdtemp(tmpl));
        dir_ = tmpl;
    }
    void TearDown() override { fs::remove_all(dir_); }

    std::vector<std::string> run_args(const std::string& state, const fs::path& config,
                                      const fs::path& socket) {
        return {"--state-dir", (dir_ / state).string(), "run", "--config", config.string(),
                "--socket",    socket.string()};
    }
    fs::path dir_;
};

TEST_F(Run, ReadyAfterTheSocketListensStoppingAtTermAndExitZero) {
    QV_OWN_NETNS(ns);
    const fs::path config = dir_ / "etc" / "quorvanet.toml";  // not there: the default is written
    const fs::path socket = dir_ / "run" / "quorvanet" / "quorvanetd.sock";
    NotifyListener notify((dir_ / "notify").string());
    Daemon d(ns, dir_, run_args("state", config, socket), {"NOTIFY_SOCKET=" + (dir_ / "notify").string()});

    ASSERT_EQ(notify.receive(), "READY=1") << d.log();
    // Ready means listening: the socket is there, open to every user, and answers.
    struct stat st {};
    ASSERT_EQ(::stat(socket.c_str(), &st), 0);
    EXPECT_TRUE(S_ISSOCK(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0666u);
    EXPECT_TRUE(socket_answers(socket));
    EXPECT_EQ(slurp(config), config::kDefaultConfigText);
    EXPECT_NE(d.log().find("wrote a default configuration"), std::string::npos) << d.log();
    EXPECT_NE(d.log().find(fmt::format("local API listening socket={}", socket.string())), std::string::npos)
        << d.log();

    d.signal(SIGTERM);
    EXPECT_EQ(notify.receive(), "STOPPING=1");
    EXPECT_EQ(d.wait_exit(), 0) << d.log();
    EXPECT_NE(d.log().find("shutting down stats=none"), std::string::npos) << d.log();
    EXPECT_EQ(d.log().find("stopping on an error"), std::string::npos) << d.log();
    EXPECT_TRUE(fs::exists(socket));  // left for the next start to clear

    // The next start reads the written file and clears the socket file left behind.
    Daemon again(ns, dir_, run_args("state", config, socket),
                 {"NOTIFY_SOCKET=" + (dir_ / "notify").string()});
    ASSERT_EQ(notify.receive(), "READY=1") << again.log();
    EXPECT_EQ(again.log().find("wrote a default configuration"), std::string::npos) << again.log();
    again.signal(SIGINT);
    EXPECT_EQ(notify.receive(), "STOPPING=1");
    EXPECT_EQ(again.wait_exit(), 0) << again.log();
}

// The UDP sockets of `pid` bound on `port`, from its namespace's tables ("udp", "udp6").
bool udp_bound(pid_t pid, const char* table, std::uint16_t port) {
    const std::string text = slurp(fmt::format("/proc/{}/net/{}", pid, table));
    return text.find(fmt::format(":{:04X} ", port)) != std::string::npos;
}

TEST_F(Run, AnAbstractNotifySocketAndTheEndpointOnTheConfiguredPortOnBothFamilies) {
    QV_OWN_NETNS(ns);
    const fs::path config = dir_ / "quorvanet.toml";
    std::ofstream(config) << "[endpoint]\nport = 7000\n";
    const std::string abstract = fmt::format("@qvrun-notify-{}", ::getpid());
    std::unique_ptr<NotifyListener> notify;
    ns.inside([&] { notify = std::make_unique<NotifyListener>(abstract); });  // names are per namespace
    Daemon d(ns, dir_, run_args("state", config, dir_ / "d.sock"), {"NOTIFY_SOCKET=" + abstract});

    ASSERT_EQ(notify->receive(), "READY=1") << d.log();
    EXPECT_TRUE(udp_bound(d.pid(), "udp", 7000)) << slurp(fmt::format("/proc/{}/net/udp", d.pid()));
    EXPECT_TRUE(udp_bound(d.pid(), "udp6", 7000)) << slurp(fmt::format("/proc/{}/net/udp6", d.pid()));
    d.signal(SIGTERM);
    EXPECT_EQ(notify->receive(), "STOPPING=1");
    EXPECT_EQ(d.wait_exit(), 0) << d.log();
}

TEST_F(Run, ASecondDaemonOnTheSameSocketIsRefusedAndTheFirstRunsOn) {
    QV_OWN_NETNS(ns);
    const fs::path config = dir_ / "quorvanet.toml";
    std::ofstream(config) << "";
    const fs::path socket = dir_ / "d.sock";
    NotifyListener notify((dir_ / "notify").string());
    Daemon first(ns, dir_, run_args("state-a", config, socket),
                 {"NOTIFY_SOCKET=" + (dir_ / "notify").string()});
    ASSERT_EQ(notify.receive(), "READY=1") << first.log();

    // Another state directory, so that only the socket can tell.
    NotifyListener second_notify((dir_ / "notify2").string());
    Daemon second(ns, dir_, run_args("state-b", config, socket),
                  {"NOTIFY_SOCKET=" + (dir_ / "notify2").string()});
    EXPECT_EQ(second.wait_exit(), 1) << second.log();
    EXPECT_NE(second.log().find(fmt::format("Error: another quorvanetd is listening on {}", socket.string())),
              std::string::npos)
        << second.log();
    EXPECT_EQ(second_notify.pending(), "");  // a failed start is never ready, nor stopping
    EXPECT_TRUE(socket_answers(socket));

    first.signal(SIGTERM);
    EXPECT_EQ(notify.receive(), "STOPPING=1");
    EXPECT_EQ(first.wait_exit(), 0) << first.log();
}

TEST_F(Run, ARegularFileAtTheSocketPathIsRefusedAndKept) {
    QV_OWN_NETNS(ns);
    const fs::path config = dir_ / "quorvanet.toml";
    std::ofstream(config) << "";
    const fs::path socket = dir_ / "d.sock";
    std::ofstream(socket) << "someone's notes\n";
    NotifyListener notify((dir_ / "notify").string());
    Daemon d(ns, dir_, run_args("state", config, socket), {"NOTIFY_SOCKET=" + (dir_ / "notify").string()});
    EXPECT_EQ(d.wait_exit(), 1) << d.log();
    EXPECT_NE(d.log().find(fmt::format("Error: {} is there and is not a socket", socket.string())),
              std::string::npos)
        << d.log();
    EXPECT_EQ(slurp(socket), "someone's notes\n");
    EXPECT_EQ(notify.pending(), "");
}

TEST_F(Run, ABrokenFileAtSighupKeepsTheRunningConfiguration) {
    QV_OWN_NETNS(ns);
    const fs::path config = dir_ / "quorvanet.toml";
    std::ofstream(config) << "[endpoint]\nport = 7001\n";
    const fs::path socket = dir_ / "d.sock";
    NotifyListener notify((dir_ / "notify").string());
    Daemon d(ns, dir_, run_args("state", config, socket), {"NOTIFY_SOCKET=" + (dir_ / "notify").string()});
    ASSERT_EQ(notify.receive(), "READY=1") << d.log();

    d.signal(SIGHUP);
    ASSERT_TRUE(d.wait_log("configuration reloaded")) << d.log();
    std::ofstream(config, std::ios::trunc) << "[endpoint\nport = 7001\n";
    d.signal(SIGHUP);
    ASSERT_TRUE(d.wait_log("reload failed, keeping the current configuration: ")) << d.log();
    EXPECT_NE(d.log().find(
                  fmt::format("ERROR quorvanetd: reload failed, keeping the current configuration: in {}",
                              config.string())),
              std::string::npos)
        << d.log();
    EXPECT_TRUE(socket_answers(socket));
    EXPECT_TRUE(udp_bound(d.pid(), "udp", 7001));
    EXPECT_EQ(notify.pending(), "");  // still running: no STOPPING=1

    d.signal(SIGTERM);
    EXPECT_EQ(notify.receive(), "STOPPING=1");
    EXPECT_EQ(d.wait_exit(), 0) << d.log();
}

}  // namespace
}  // namespace qv::daemon
