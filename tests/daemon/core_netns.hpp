/*
 * Runs quorvanetd as a child process in a throwaway network namespace, and watches it through its
 * log file and its Unix socket. A test makes the namespace with QV_CORE_NETNS, lays out folders
 * with NodeDirs, writes the configuration, and starts a DaemonProcess with NodeDirs::args().
 * Starting does not wait for readiness, so wait_log() has to see the daemon's line before
 * ask_daemon() is used. The namespace is declared ahead of the processes, so that the daemons are
 * killed before it is deleted.
 */
#pragma once
// What the daemon core's namespace tests share: a network namespace of the test's own, the
// daemon program run inside it with its standard error in a file, and one request asked on its
// API socket.

#include <fcntl.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "ipc/request.hpp"

namespace qv::daemon::testing {

// A hang guard for daemons and answers; a join's own limit is 30 s, so more than that.
inline constexpr auto kCorePatience = std::chrono::seconds(60);

// A file that is missing gives an empty string, so a log can be read before the child has created
// it.
inline std::string slurp_file(const std::filesystem::path& p) {
    std::ifstream f(p, std::ios::binary);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

class OwnNetns {
public:
    // Process id and counter keep names apart between parallel test programs and within one. A new
    // namespace starts with its loopback down, so `ok` also needs that link raised.
    OwnNetns() {
        static std::atomic<int> counter{0};
        name = fmt::format("qvcore2-{}-{}", ::getpid(), counter++);
        ok = quiet("ip netns add " + name) && quiet(fmt::format("ip -n {} link set lo up", name));
    }
    ~OwnNetns() { quiet("ip netns del " + name); }
    OwnNetns(const OwnNetns&) = delete;
    OwnNetns& operator=(const OwnNetns&) = delete;
    static bool quiet(const std::string& cmd) { return std::system((cmd + " >/dev/null 2>&1").c_str()) == 0; }
    std::string name;
    bool ok = false;
};

// A macro, because the skip and the assertion must return from the test itself and `ns` must live
// until the test's end.
#define QV_CORE_NETNS(ns)                                                                   \
    if (::geteuid() != 0) GTEST_SKIP() << "needs root: the test makes a network namespace"; \
    ::qv::daemon::testing::OwnNetns ns;                                                     \
    ASSERT_TRUE(ns.ok) << "cannot make the network namespace " << ns.name

// `quorvanetd` in the namespace; killed (by its own id) with the object.
class DaemonProcess {
public:
    DaemonProcess(const std::string& ns, const std::filesystem::path& err, std::vector<std::string> args)
        : err_(err) {
        pid_ = ::fork();
        if (pid_ == 0) {
            int ns_fd = ::open(("/run/netns/" + ns).c_str(), O_RDONLY | O_CLOEXEC);
            // _exit leaves the child without running the exit handlers or flushing the buffers it
            // copied from the test program.
            if (ns_fd < 0 || ::setns(ns_fd, CLONE_NEWNET) != 0) _exit(126);
            int e = ::open(err_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            int null = ::open("/dev/null", O_RDWR);
            dup2(null, 0);
            dup2(null, 1);
            dup2(e, 2);
            std::vector<char*> argv{const_cast<char*>(QUORVANETD_PATH)};
            for (auto& a : args) argv.push_back(a.data());
            argv.push_back(nullptr);
            // This is the daemon's whole environment; nothing set for the test program reaches it.
            std::string level = "QUORVANET_LOG=info,quorvanetd::membership=debug";
            std::array<char*, 2> envp{level.data(), nullptr};
            execve(QUORVANETD_PATH, argv.data(), envp.data());
            _exit(127);
        }
    }
    // The check matters: pid_ is -1 after a failed fork or once wait_log() has reaped the child,
    // and kill(-1) would signal every process it may.
    ~DaemonProcess() {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
    }
    DaemonProcess(const DaemonProcess&) = delete;
    DaemonProcess& operator=(const DaemonProcess&) = delete;
    std::string log() const { return slurp_file(err_); }
    bool wait_log(const std::string& text) {
        const auto deadline = std::chrono::steady_clock::now() + kCorePatience;
        while (std::chrono::steady_clock::now() < deadline) {
            if (log().find(text) != std::string::npos) return true;
            // The child has ended and is reaped here, so its id must not be used again. The log is
            // read once more, since the text may have been written between the last read and the
            // exit.
            if (::waitpid(pid_, nullptr, WNOHANG) == pid_) {
                pid_ = -1;
                return log().find(text) != std::string::npos;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return false;
    }

private:
    std::filesystem::path err_;
    pid_t pid_ = -1;
};

// One request line and the daemon's whole answer; "<no connection>" when the socket refuses.
inline std::string ask_daemon(const std::filesystem::path& socket, std::string_view line) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::strncpy(a.sun_path, socket.c_str(), sizeof a.sun_path - 1);
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0) {
        ::close(fd);
        return "<no connection>";
    }
    timeval tv{static_cast<time_t>(kCorePatience.count()), 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ::send(fd, line.data(), line.size(), MSG_NOSIGNAL);
    std::string out;
    char buf[4096];
    // An answer can arrive in pieces and ends when the daemon closes the connection. On a timeout
    // or error, the marker follows whatever had arrived.
    for (;;) {
        const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n == 0) break;
        if (n < 0) {
            out += errno == EAGAIN ? "<timeout>" : "<error>";
            break;
        }
        out.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return out;
}

inline std::string ask_daemon(const std::filesystem::path& socket, const ipc::Request& r) {
    return ask_daemon(socket, ipc::api_request_line(r));
}

// A node's folders: its state directory, socket and configuration file.
struct NodeDirs {
    std::filesystem::path dir, state, socket, config;
    // `dir` is declared first, so the other paths can be built from it. Only the state folder and
    // its parents are created, which lets a test write the configuration before the start.
    explicit NodeDirs(std::filesystem::path d)
        : dir(std::move(d)),
          state(dir / "state"),
          socket(dir / "run" / "quorvanetd.sock"),
          config(dir / "quorvanet.toml") {
        std::filesystem::create_directories(state);
    }
    std::vector<std::string> args() const {
        return {"--state-dir",   state.string(), "run",          "--config",
                config.string(), "--socket",     socket.string()};
    }
};

}  // namespace qv::daemon::testing
