#pragma once
// A network namespace of the test's own with a veth pair (v0, v1) up inside it, for tests that
// run as root. The name carries the process id and a counter, so parallel runs do not collide;
// the destructor removes the namespace. `Inside` moves the calling thread into it while it lives:
// routing-netlink sockets opened meanwhile talk to that namespace's kernel state.
//
// QV_NETLINK_NETNS(ns) skips without root and fails, naming the command, when the namespace
// cannot be made.

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cstdio>
#include <stdexcept>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace qv::netlink::testing {

// Runs a shell command; its standard output and error, and whether it exited 0.
inline std::pair<bool, std::string> run(const std::string& command) {
    std::string out;
    FILE* p = ::popen((command + " 2>&1").c_str(), "r");
    if (!p) return {false, "popen failed"};
    std::array<char, 4096> buf;
    std::size_t n;
    while ((n = std::fread(buf.data(), 1, buf.size(), p)) > 0) out.append(buf.data(), n);
    return {::pclose(p) == 0, out};
}

class Netns {
public:
    Netns() {
        static std::atomic<int> counter{0};
        name = fmt::format("qvnl-{}-{}", ::getpid(), counter++);
        for (const std::string& c :
             {fmt::format("ip netns add {}", name), fmt::format("ip -n {} link set lo up", name),
              fmt::format("ip -n {} link add v0 type veth peer name v1", name),
              fmt::format("ip -n {} link set v0 up", name), fmt::format("ip -n {} link set v1 up", name)}) {
            auto [ok, out] = run(c);
            if (!ok) {
                error = c + ": " + out;
                return;
            }
        }
        ok = true;
    }
    ~Netns() { run(fmt::format("ip netns del {}", name)); }
    Netns(const Netns&) = delete;
    Netns& operator=(const Netns&) = delete;

    // `ip -n <name> <args>`'s output; a failed command fails the test.
    std::string ip(const std::string& args) const {
        auto [ok, out] = run(fmt::format("ip -n {} {}", name, args));
        EXPECT_TRUE(ok) << "ip " << args << ": " << out;
        return out;
    }

    class Inside {
    public:
        explicit Inside(const Netns& ns) {
            self_ = ::open("/proc/self/ns/net", O_RDONLY | O_CLOEXEC);
            const int fd = ::open(("/run/netns/" + ns.name).c_str(), O_RDONLY | O_CLOEXEC);
            if (self_ < 0 || fd < 0 || ::setns(fd, CLONE_NEWNET) != 0)
                throw std::runtime_error("setns " + ns.name);
            ::close(fd);
        }
        ~Inside() {
            ::setns(self_, CLONE_NEWNET);
            ::close(self_);
        }
        Inside(const Inside&) = delete;
        Inside& operator=(const Inside&) = delete;

    private:
        int self_ = -1;
    };

    std::string name;
    bool ok = false;
    std::string error;
};

}  // namespace qv::netlink::testing

#define QV_NETLINK_NETNS(ns)                                                   \
    if (::geteuid() != 0) GTEST_SKIP() << "needs root for network namespaces"; \
    ::qv::netlink::testing::Netns ns;                                          \
    ASSERT_TRUE(ns.ok) << ns.error
