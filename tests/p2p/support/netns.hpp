#pragma once
// Two network namespaces joined by a veth pair, for tests that run as root:
//
//   [ns a] veth a 10.<n>.0.1/24 fd<n>::1/64  <---->  veth b 10.<n>.0.2/24 fd<n>::2/64 [ns b]
//
// Names carry the process id so parallel runs do not collide; the destructor removes both
// namespaces (which removes the veth pair too). `Inside` moves the calling thread into a
// namespace for as long as it lives: sockets opened meanwhile stay in that namespace.
//
// Tests start with QV_NETNS_PAIR(pair): without root they are skipped, saying so; as root, a pair
// that cannot be made fails the test with the command and what it printed (a chroot, say, where
// `ip netns add` cannot mount), not with a guess.

#include <unistd.h>

#include <atomic>
#include <stdexcept>
#include <string>

#include <fmt/format.h>

#include "base/support/netns_run.hpp"

namespace qv::p2p::testing {

class NetnsPair {
public:
    // `mtu`: the veth pair's MTU, when not the default.
    explicit NetnsPair(int mtu = 0) {
        static std::atomic<int> counter{0};
        int k = counter++;
        int pid = static_cast<int>(::getpid());
        a = fmt::format("qvp2p-{}-{}-a", pid, k);
        b = fmt::format("qvp2p-{}-{}-b", pid, k);
        va = fmt::format("qv{}{}a", pid % 100000, k);
        vb = fmt::format("qv{}{}b", pid % 100000, k);
        net = 60 + (pid + k) % 100;
        ok = run(fmt::format("ip netns add {}", a)) && run(fmt::format("ip netns add {}", b)) &&
             run(fmt::format("ip link add {} type veth peer name {}", va, vb)) &&
             run(fmt::format("ip link set {} netns {}", va, a)) &&
             run(fmt::format("ip link set {} netns {}", vb, b)) &&
             run(fmt::format("ip -n {} addr add 10.{}.0.1/24 dev {}", a, net, va)) &&
             run(fmt::format("ip -n {} addr add 10.{}.0.2/24 dev {}", b, net, vb)) &&
             run(fmt::format("ip -n {} -6 addr add fd00:{}::1/64 dev {} nodad", a, net, va)) &&
             run(fmt::format("ip -n {} -6 addr add fd00:{}::2/64 dev {} nodad", b, net, vb)) &&
             run(fmt::format("ip -n {} link set {} up", a, va)) &&
             run(fmt::format("ip -n {} link set {} up", b, vb)) &&
             run(fmt::format("ip -n {} link set lo up", a)) &&
             run(fmt::format("ip -n {} link set lo up", b)) &&
             (mtu == 0 || (run(fmt::format("ip -n {} link set {} mtu {}", a, va, mtu)) &&
                           run(fmt::format("ip -n {} link set {} mtu {}", b, vb, mtu))));
    }
    ~NetnsPair() {
        quiet(fmt::format("ip netns del {}", a));
        quiet(fmt::format("ip netns del {}", b));
    }
    std::string addr4(char side) const { return fmt::format("10.{}.0.{}", net, side == 'a' ? 1 : 2); }
    std::string addr6(char side) const { return fmt::format("fd00:{}::{}", net, side == 'a' ? 1 : 2); }

    // Throws when it cannot get there.
    class Inside : public base::testing::NetnsInside {
    public:
        explicit Inside(const std::string& ns) : NetnsInside(ns) {
            if (!ok) throw std::runtime_error("setns " + ns);
        }
    };

    std::string a, b;
    std::string va, vb;  // the veth ends in a and in b
    int net = 0;
    bool ok = false;
    std::string error;  // when not ok: the first command that failed, and what it printed

private:
    bool run(const std::string& cmd) {
        auto failed = base::testing::run_command(cmd);
        if (failed) error = std::move(*failed);
        return !failed;
    }
    static void quiet(const std::string& cmd) { (void)base::testing::run_command(cmd); }
};

// Namespaces need root: a test run without it is skipped with that reason; one run as root that
// still cannot make them fails with the reason the system gave.
// Arguments after the name go to the pair (its veth MTU).
#define QV_NETNS_PAIR(pair, ...)                                                                          \
    if (::geteuid() != 0) GTEST_SKIP() << "needs root: the test makes network namespaces and veth pairs"; \
    ::qv::p2p::testing::NetnsPair pair{__VA_ARGS__};                                                      \
    ASSERT_TRUE(pair.ok) << "cannot make the network namespaces: " << pair.error

}  // namespace qv::p2p::testing
