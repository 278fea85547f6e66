#pragma once
// Two network namespaces joined by a veth pair, for tests that run as root:
//
//   [ns a] veth a 10.<n>.0.1/24 fd<n>::1/64  <---->  veth b 10.<n>.0.2/24 fd<n>::2/64 [ns b]
//
// Names carry the process id so parallel runs do not collide; the destructor removes both
// namespaces (which removes the veth pair too). `Inside` moves the calling thread into a
// namespace for as long as it lives: sockets opened meanwhile stay in that namespace.

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <stdexcept>
#include <string>

#include <fmt/format.h>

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
        std::string va = fmt::format("qv{}{}a", pid % 100000, k), vb = fmt::format("qv{}{}b", pid % 100000, k);
        net = 60 + (pid + k) % 100;
        ok = run(fmt::format("ip netns add {}", a)) && run(fmt::format("ip netns add {}", b)) &&
             run(fmt::format("ip link add {} type veth peer name {}", va, vb)) &&
             run(fmt::format("ip link set {} netns {}", va, a)) && run(fmt::format("ip link set {} netns {}", vb, b)) &&
             run(fmt::format("ip -n {} addr add 10.{}.0.1/24 dev {}", a, net, va)) &&
             run(fmt::format("ip -n {} addr add 10.{}.0.2/24 dev {}", b, net, vb)) &&
             run(fmt::format("ip -n {} -6 addr add fd00:{}::1/64 dev {} nodad", a, net, va)) &&
             run(fmt::format("ip -n {} -6 addr add fd00:{}::2/64 dev {} nodad", b, net, vb)) &&
             run(fmt::format("ip -n {} link set {} up", a, va)) && run(fmt::format("ip -n {} link set {} up", b, vb)) &&
             run(fmt::format("ip -n {} link set lo up", a)) && run(fmt::format("ip -n {} link set lo up", b)) &&
             (mtu == 0 || (run(fmt::format("ip -n {} link set {} mtu {}", a, va, mtu)) &&
                           run(fmt::format("ip -n {} link set {} mtu {}", b, vb, mtu))));
    }
    ~NetnsPair() {
        run(fmt::format("ip netns del {} 2>/dev/null", a));
        run(fmt::format("ip netns del {} 2>/dev/null", b));
    }
    std::string addr4(char side) const { return fmt::format("10.{}.0.{}", net, side == 'a' ? 1 : 2); }
    std::string addr6(char side) const { return fmt::format("fd00:{}::{}", net, side == 'a' ? 1 : 2); }

    class Inside {
    public:
        explicit Inside(const std::string& ns) {
            self_ = ::open("/proc/self/ns/net", O_RDONLY | O_CLOEXEC);
            int fd = ::open(("/run/netns/" + ns).c_str(), O_RDONLY | O_CLOEXEC);
            if (self_ < 0 || fd < 0 || ::setns(fd, CLONE_NEWNET) != 0) throw std::runtime_error("setns " + ns);
            ::close(fd);
        }
        ~Inside() {
            ::setns(self_, CLONE_NEWNET);
            ::close(self_);
        }

    private:
        int self_ = -1;
    };

    std::string a, b;
    int net = 0;
    bool ok = false;

private:
    static bool run(const std::string& cmd) { return std::system(cmd.c_str()) == 0; }
};

}  // namespace qv::p2p::testing
