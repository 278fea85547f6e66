#pragma once
// The daemon program in network namespaces of the test's own, for the tests that run as root:
// a namespace with its loopback up, `quorvanetd` forked into one with its standard error in a
// file, a client of its API socket, the command-line program against that socket, and a node's
// folders. A daemon object kills (by its own id) what still runs when it goes; stopping one sends
// it SIGTERM and waits for its exit status.

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "ipc/request.hpp"

namespace qv::daemon::testing {

namespace netns_fs = std::filesystem;

// A hang guard for daemons and answers, not a measurement; a join's own limit is 30 s, so more.
inline constexpr auto kDaemonPatience = std::chrono::seconds(60);

inline std::string file_text(const netns_fs::path& p) {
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

// A network namespace with its loopback up, removed with this object.
// A program (a shell command line) run in namespace `ns`, its output dropped; the caller ends it
// by the id returned.
inline pid_t spawn_in_netns(const std::string& ns, const std::string& cmd) {
    const pid_t p = ::fork();
    if (p == 0) {
        const std::string full = "exec ip netns exec " + ns + " " + cmd + " >/dev/null 2>&1";
        ::execl("/bin/sh", "sh", "-c", full.c_str(), nullptr);
        _exit(127);
    }
    return p;
}

class OwnNetns {
public:
    OwnNetns() {
        static std::atomic<int> counter{0};
        name = fmt::format("qvd-{}-{}", ::getpid(), counter++);
        for (const std::string& cmd :
             {"ip netns add " + name, fmt::format("ip -n {} link set lo up", name)}) {
            int status = -1;
            const std::string out = command_output(cmd, &status);
            if (status != 0) {
                error = fmt::format("`{}` failed: {}", cmd, out);
                return;
            }
        }
        ok = true;
    }
    ~OwnNetns() { (void)std::system(fmt::format("ip netns del {} >/dev/null 2>&1", name).c_str()); }
    OwnNetns(const OwnNetns&) = delete;
    OwnNetns& operator=(const OwnNetns&) = delete;

    std::string name;
    bool ok = false;
    std::string error;
};

#define QV_OWN_NETNS(ns)                                                                    \
    if (::geteuid() != 0) GTEST_SKIP() << "needs root: the test makes a network namespace"; \
    ::qv::daemon::testing::OwnNetns ns;                                                     \
    ASSERT_TRUE(ns.ok) << "cannot make the network namespace " << ns.name << ": " << ns.error

// The arguments of `quorvanetd run` on these folders.
inline std::vector<std::string> run_args(const netns_fs::path& state, const netns_fs::path& config,
                                         const netns_fs::path& socket) {
    return {"--state-dir", state.string(), "run", "--config", config.string(), "--socket", socket.string()};
}

// How a daemon is started besides its arguments.
struct DaemonStart {
    std::string log_level = "info";  // QUORVANET_LOG
    std::vector<std::string> env;    // more of its environment, "NAME=value"
    bool keep_log = false;           // append to the standard error file rather than empty it
    int umask = -1;                  // the daemon's umask; -1: the test's
    // A file the daemon reads as /etc/resolv.conf, as `ip netns exec` mounts /etc/netns/NS/'s
    // files in a mount namespace of the daemon's own; empty: the host's.
    std::string resolv_conf{};
};

// With membership's debug lines, which tell how a join or an admission went when one fails.
inline const DaemonStart kDebugMembership{.log_level = "info,quorvanetd::membership=debug",
                                          .env = {},
                                          .keep_log = false};

// `quorvanetd` in the namespace `ns`.
class NetnsDaemon {
public:
    NetnsDaemon(const std::string& ns, const netns_fs::path& err, std::vector<std::string> args,
                DaemonStart how = {})
        : err_(err) {
        std::error_code ec;
        if (how.keep_log) log_from_ = static_cast<std::size_t>(netns_fs::file_size(err_, ec));
        if (ec) log_from_ = 0;
        how.env.push_back("QUORVANET_LOG=" + how.log_level);
        pid_ = ::fork();
        if (pid_ == 0) {
            int ns_fd = ::open(("/run/netns/" + ns).c_str(), O_RDONLY | O_CLOEXEC);
            if (ns_fd < 0 || ::setns(ns_fd, CLONE_NEWNET) != 0) _exit(126);
            if (!how.resolv_conf.empty() &&
                (::unshare(CLONE_NEWNS) != 0 ||
                 ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
                 ::mount(how.resolv_conf.c_str(), "/etc/resolv.conf", nullptr, MS_BIND, nullptr) != 0))
                _exit(125);
            if (how.umask >= 0) ::umask(static_cast<mode_t>(how.umask));
            int e = ::open(err_.c_str(), O_WRONLY | O_CREAT | (how.keep_log ? O_APPEND : O_TRUNC), 0600);
            int null = ::open("/dev/null", O_RDWR);
            dup2(null, 0);
            dup2(null, 1);
            dup2(e, 2);
            std::vector<char*> argv{const_cast<char*>(QUORVANETD_PATH)};
            for (auto& a : args) argv.push_back(a.data());
            argv.push_back(nullptr);
            std::vector<char*> envp;
            for (auto& v : how.env) envp.push_back(v.data());
            envp.push_back(nullptr);
            execve(QUORVANETD_PATH, argv.data(), envp.data());
            _exit(127);
        }
    }
    ~NetnsDaemon() {
        if (running()) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
        fail_on_sanitizer_report();
    }
    NetnsDaemon(const NetnsDaemon&) = delete;
    NetnsDaemon& operator=(const NetnsDaemon&) = delete;

    pid_t pid() const { return pid_; }
    void signal(int sig) {
        if (running()) ::kill(pid_, sig);
    }
    std::string log() const { return file_text(err_); }
    bool running() {
        if (!exited_ && pid_ > 0 && ::waitpid(pid_, &status_, WNOHANG) == pid_) exited_ = true;
        return pid_ > 0 && !exited_;
    }
    // Waits for `text` in the log (counted from `from` bytes on); false when the patience ends or
    // the daemon exits without it.
    bool wait_log(const std::string& text, std::chrono::seconds patience = kDaemonPatience,
                  std::size_t from = 0) {
        const auto deadline = std::chrono::steady_clock::now() + patience;
        for (;;) {
            const bool alive = running();
            const auto l = log();
            if (l.size() > from && l.find(text, from) != std::string::npos) return true;
            if (!alive || std::chrono::steady_clock::now() > deadline) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }
    // The exit status once it ends by itself; -1 when killed by a signal, or when it did not end
    // within the patience (it is killed then).
    int wait_exit(std::chrono::seconds patience = kDaemonPatience) {
        const auto deadline = std::chrono::steady_clock::now() + patience;
        while (running() && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        if (running()) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
            exited_ = true;
            return -1;
        }
        return pid_ > 0 && WIFEXITED(status_) ? WEXITSTATUS(status_) : -1;
    }
    // SIGTERM, then the exit status as `wait_exit` gives it.
    int stop(std::chrono::seconds patience = kDaemonPatience) {
        if (!running()) return -1;
        ::kill(pid_, SIGTERM);
        return wait_exit(patience);
    }

private:
    // A sanitizer's report in this run's part of the log fails the test, quoting it: the log is
    // a file that the fixtures remove, and a daemon that dies of a fault (or goes on after an
    // undefined-behaviour report) may still leave the test's own checks passing or unexplained.
    void fail_on_sanitizer_report() const {
        const auto l = log();
        if (l.size() <= log_from_) return;
        for (const char* mark : {"ERROR: AddressSanitizer", "ERROR: LeakSanitizer",
                                 "WARNING: ThreadSanitizer", ": runtime error: "}) {
            const auto at = l.find(mark, log_from_);
            if (at == std::string::npos) continue;
            const auto line = l.rfind('\n', at);
            const auto start = line == std::string::npos || line < log_from_ ? log_from_ : line + 1;
            ADD_FAILURE() << "the daemon's log (" << err_ << ") holds a sanitizer's report:\n"
                          << l.substr(start, 6000);
            return;
        }
    }

    netns_fs::path err_;
    std::size_t log_from_ = 0;  // where this run's lines begin in a log kept across starts
    pid_t pid_ = -1;
    int status_ = 0;
    bool exited_ = false;
};

// A connection to a daemon's API socket, its answers waited for `kDaemonPatience` at most; -1
// when the socket refuses.
inline int api_connect(const netns_fs::path& socket) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::strncpy(a.sun_path, socket.c_str(), sizeof a.sun_path - 1);
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0) {
        ::close(fd);
        return -1;
    }
    timeval tv{static_cast<time_t>(kDaemonPatience.count()), 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    return fd;
}

// Everything the daemon sends until it shuts its side; "<timeout>" or "<error>" appended when it
// never does.
inline std::string api_read_all(int fd) {
    std::string out;
    char buf[4096];
    for (;;) {
        const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n == 0) return out;
        if (n < 0) return out + (errno == EAGAIN ? "<timeout>" : "<error>");
        out.append(buf, static_cast<std::size_t>(n));
    }
}

// One request line and the daemon's whole answer; "<no connection>" when the socket refuses.
inline std::string api_ask(const netns_fs::path& socket, std::string_view line) {
    const int fd = api_connect(socket);
    if (fd < 0) return "<no connection>";
    ::send(fd, line.data(), line.size(), MSG_NOSIGNAL);
    auto out = api_read_all(fd);
    ::close(fd);
    return out;
}

inline std::string api_ask(const netns_fs::path& socket, const ipc::Request& r) {
    return api_ask(socket, ipc::api_request_line(r));
}

// Whether something listens on the socket.
inline bool api_answers(const netns_fs::path& socket) {
    const int fd = api_connect(socket);
    if (fd >= 0) ::close(fd);
    return fd >= 0;
}

// The command-line program with `args` against the daemon on `socket`: its standard output and
// error together, its exit status in `status`.
inline std::string cli_output(const netns_fs::path& socket, const std::string& args, int* status = nullptr) {
    const auto program = netns_fs::path(QUORVANETD_PATH).parent_path() / "quorvanet";
    return command_output(fmt::format("{} --socket {} {}", program.string(), socket.string(), args), status);
}

// A node's folders: its state directory, socket, configuration file and standard error file.
struct NodeDirs {
    netns_fs::path dir, state, socket, config, err;
    explicit NodeDirs(netns_fs::path d)
        : dir(std::move(d)),
          state(dir / "state"),
          socket(dir / "run" / "quorvanetd.sock"),
          config(dir / "quorvanet.toml"),
          err(dir / "stderr") {
        netns_fs::create_directories(state);
    }
    std::vector<std::string> args() const { return run_args(state, config, socket); }
};

}  // namespace qv::daemon::testing
