#pragma once
// What the tests that build network namespaces (as root) share, whatever their layer: running a
// command of the system with a failure that says what went wrong, and moving a thread into a
// namespace for a while.

#include <fcntl.h>
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstddef>
#include <cstdio>
#include <optional>
#include <string>

#include <fmt/format.h>

namespace qv::base::testing {

// Runs `cmd` through the shell, its errors joined to its output. Nothing when it succeeds;
// otherwise the command, how it ended and what it printed. `output` gets what it printed (the
// first 64 KiB or so) either way.
inline std::optional<std::string> run_command(const std::string& cmd, std::string* output = nullptr) {
    std::FILE* p = ::popen((cmd + " 2>&1").c_str(), "r");
    if (!p) return fmt::format("`{}` could not be started", cmd);
    std::string out;
    char buf[256];
    while (out.size() < 65536 && std::fgets(buf, sizeof buf, p)) out += buf;
    const int status = ::pclose(p);
    if (output) *output = out;
    if (status == 0) return std::nullopt;
    while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
    const std::string how = WIFEXITED(status) ? fmt::format("exit {}", WEXITSTATUS(status)) : "killed";
    return fmt::format("`{}` failed ({}): {}", cmd, how, out.empty() ? "no message" : out);
}

// Moves the calling thread into the network namespace `ns` (a name of `ip netns`) for as long as
// it lives: sockets opened meanwhile stay in that namespace. `ok` says whether it got there.
class NetnsInside {
public:
    explicit NetnsInside(const std::string& ns) {
        // The thread's own namespace, not the process's: another thread may have moved.
        self_ = ::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
        const int fd = ::open(("/run/netns/" + ns).c_str(), O_RDONLY | O_CLOEXEC);
        ok = self_ >= 0 && fd >= 0 && ::setns(fd, CLONE_NEWNET) == 0;
        if (fd >= 0) ::close(fd);
    }
    ~NetnsInside() {
        if (self_ >= 0) {
            (void)::setns(self_, CLONE_NEWNET);
            ::close(self_);
        }
    }
    NetnsInside(const NetnsInside&) = delete;
    NetnsInside& operator=(const NetnsInside&) = delete;

    bool ok = false;

private:
    int self_ = -1;
};

}  // namespace qv::base::testing
