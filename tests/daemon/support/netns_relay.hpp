/*
 * Forks the relay program, moves the child into an existing network namespace before exec, and
 * lets a test follow it through its log file. The constructor returns right after the fork, so a
 * test calls wait_log for a line that shows the relay is up before it relies on it. Setup that
 * fails in the child shows only as an early exit, which wait_log reports as false. pid_ is the
 * shared state: wait_log clears it once it has reaped the child, and the destructor then leaves
 * the process alone.
 */
#pragma once
// quorvanet-relay in a network namespace of the test's own, its standard error in a file; killed
// by its own id when the object goes.

#include <fcntl.h>
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "daemon/support/netns_daemon.hpp"

namespace qv::daemon::testing {

// The sanitizer's settings of this test, for the programs it starts: a race they find stops them.
inline std::string sanitizer_options() {
    // Unset gives an empty string, which the constructor leaves out of the relay's environment.
    const char* t = std::getenv("TSAN_OPTIONS");
    return t ? std::string("TSAN_OPTIONS=") + t : std::string();
}

class NetnsRelay {
public:
    NetnsRelay(const std::string& ns, const netns_fs::path& err, std::vector<std::string> args) : err_(err) {
        // The relay is looked for beside the running test's own executable, whatever the working
        // directory is.
        const auto program = netns_fs::read_symlink("/proc/self/exe").parent_path() / "quorvanet-relay";
        pid_ = ::fork();
        if (pid_ == 0) {
            int ns_fd = ::open(("/run/netns/" + ns).c_str(), O_RDONLY | O_CLOEXEC);
            // setns runs in the forked child, so the test itself stays in its own namespace. Exit
            // status 126 means the namespace could not be entered, 127 that exec failed.
            if (ns_fd < 0 || ::setns(ns_fd, CLONE_NEWNET) != 0) _exit(126);
            int e = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            dup2(e, 2);
            std::vector<char*> argv{const_cast<char*>(program.c_str())};
            for (auto& a : args) argv.push_back(a.data());
            argv.push_back(nullptr);
            // envp holds pointers into these two strings, so they must live until execve. The
            // relay gets only these variables and inherits nothing else from the test.
            std::string debug = "QUORVANET_LOG=debug", tsan = sanitizer_options();
            std::vector<char*> envp{debug.data()};
            if (!tsan.empty()) envp.push_back(tsan.data());
            envp.push_back(nullptr);
            execve(program.c_str(), argv.data(), envp.data());
            _exit(127);
        }
    }
    ~NetnsRelay() {
        if (pid_ > 0) {
            ::kill(pid_, SIGTERM);
            ::waitpid(pid_, nullptr, 0);
        }
    }
    NetnsRelay(const NetnsRelay&) = delete;
    NetnsRelay& operator=(const NetnsRelay&) = delete;

    std::string log() const { return file_text(err_); }
    bool wait_log(const std::string& text) {
        const auto deadline = std::chrono::steady_clock::now() + kDaemonPatience;
        while (std::chrono::steady_clock::now() < deadline) {
            if (log().find(text) != std::string::npos) return true;
            // The child is reaped here, so its id may be reused; -1 keeps the destructor from
            // signalling it.
            if (::waitpid(pid_, nullptr, WNOHANG) == pid_) {
                pid_ = -1;
                return false;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return false;
    }

private:
    netns_fs::path err_;
    pid_t pid_ = -1;
};

}  // namespace qv::daemon::testing
