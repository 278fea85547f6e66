#pragma once
// Three network namespaces, each two joined by a veth pair of their own (a triangle), for the
// membership tests that run as root:
//
//   [ns 0] 10.<l01>.0.1 ---- 10.<l01>.0.2 [ns 1]
//   [ns 0] 10.<l02>.0.1 ---- 10.<l02>.0.2 [ns 2]
//   [ns 1] 10.<l12>.0.1 ---- 10.<l12>.0.2 [ns 2]
//
// Names carry the process id and a counter; the destructor removes the namespaces and with
// them the veth pairs. Each step runs as netns_daemon.hpp runs commands; the first that fails is
// in `error` with what it printed.

#include <unistd.h>

#include <array>
#include <atomic>
#include <cstdlib>
#include <string>

#include <fmt/format.h>

#include "daemon/support/netns_daemon.hpp"

namespace qv::daemon::testing {

class NetnsTriangle {
public:
    NetnsTriangle() {
        static std::atomic<int> counter{0};
        const int k = counter++;
        const int pid = static_cast<int>(::getpid());
        for (int i = 0; i < 3; ++i) ns[i] = fmt::format("qvmem-{}-{}-{}", pid, k, i);
        ok = true;
        for (int i = 0; i < 3 && ok; ++i)
            ok = run(fmt::format("ip netns add {}", ns[i])) &&
                 run(fmt::format("ip -n {} link set lo up", ns[i]));
        int link = 0;
        for (int i = 0; i < 3; ++i) {
            for (int j = i + 1; j < 3 && ok; ++j, ++link) {
                // 10.160–10.199 is no overlay's pool in any test: a link inside a member's pool
                // would take the pool's route before the daemon could.
                const int net = 160 + (pid + link) % 40;
                nets[i][j] = nets[j][i] = net;
                const std::string vi = fmt::format("qm{}{}{}{}", pid % 10000, k % 10, link, 'a');
                const std::string vj = fmt::format("qm{}{}{}{}", pid % 10000, k % 10, link, 'b');
                ok = run(fmt::format("ip link add {} type veth peer name {}", vi, vj)) &&
                     run(fmt::format("ip link set {} netns {}", vi, ns[i])) &&
                     run(fmt::format("ip link set {} netns {}", vj, ns[j])) &&
                     run(fmt::format("ip -n {} addr add 10.{}.0.1/24 dev {}", ns[i], net, vi)) &&
                     run(fmt::format("ip -n {} addr add 10.{}.0.2/24 dev {}", ns[j], net, vj)) &&
                     run(fmt::format("ip -n {} link set {} up", ns[i], vi)) &&
                     run(fmt::format("ip -n {} link set {} up", ns[j], vj));
            }
        }
    }
    ~NetnsTriangle() {
        for (const auto& n : ns) (void)std::system(fmt::format("ip netns del {} 2>/dev/null", n).c_str());
    }
    // The address of namespace `i` on its link to `j`.
    std::string addr(int i, int j) const { return fmt::format("10.{}.0.{}", nets[i][j], i < j ? 1 : 2); }

    std::array<std::string, 3> ns;
    int nets[3][3] = {};
    bool ok = false;
    std::string error;

private:
    bool run(const std::string& cmd) {
        int status = -1;
        std::string out = command_output(cmd, &status);
        if (status == 0) return true;
        while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
        error = fmt::format("`{}` failed (exit {}): {}", cmd, status, out.empty() ? "no message" : out);
        return false;
    }
};

}  // namespace qv::daemon::testing
