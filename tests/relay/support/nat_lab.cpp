/*
 * Builds three network namespaces in a row, home to nat to pub, by running ip, sysctl and nft
 * commands, with nat masquerading what leaves towards pub. The constructor picks names and a
 * subnet, then runs the commands in order and sets ok only if all succeed. An Inside object moves
 * the calling thread into one namespace and back when it is destroyed.
 */
#include "relay/support/nat_lab.hpp"

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>

#include <fmt/format.h>

namespace qv::relay::testing {

NatLab::NatLab() {
    static std::atomic<int> counter{0};
    const int k = counter++;
    const int pid = static_cast<int>(::getpid());
    home = fmt::format("qvrly-{}-{}-home", pid, k);
    nat = fmt::format("qvrly-{}-{}-nat", pid, k);
    pub = fmt::format("qvrly-{}-{}-pub", pid, k);
    // Second octet, 60 to 159: pid 1234 with k 0 gives 94, so the lab uses 10.94.0.x.
    net = 60 + (pid + k) % 100;
    // The pid is cut to four digits because Linux limits interface names to 15 characters: pid
    // 123456 with k 0 gives qr34560h0.
    const std::string h0 = fmt::format("qr{}{}h0", pid % 10000, k),
                      h1 = fmt::format("qr{}{}h1", pid % 10000, k),
                      w0 = fmt::format("qr{}{}w0", pid % 10000, k),
                      w1 = fmt::format("qr{}{}w1", pid % 10000, k);
    // The chain stops at the first failure, and later steps need earlier ones: the default route
    // needs h0 addressed and up. The two /25s split at .128, and pub gets no route to the home
    // half, so replies depend on the masquerade.
    ok = run(fmt::format("ip netns add {}", home)) && run(fmt::format("ip netns add {}", nat)) &&
         run(fmt::format("ip netns add {}", pub)) &&
         run(fmt::format("ip link add {} netns {} type veth peer name {} netns {}", h0, home, h1, nat)) &&
         run(fmt::format("ip link add {} netns {} type veth peer name {} netns {}", w0, nat, w1, pub)) &&
         run(fmt::format("ip -n {} addr add {}/25 dev {}", home, home_ip(), h0)) &&
         run(fmt::format("ip -n {} addr add 10.{}.0.1/25 dev {}", nat, net, h1)) &&
         run(fmt::format("ip -n {} addr add {}/25 dev {}", nat, nat_wan_ip(), w0)) &&
         run(fmt::format("ip -n {} addr add {}/25 dev {}", pub, pub_ip(), w1)) &&
         run(fmt::format("ip -n {} link set lo up", home)) &&
         run(fmt::format("ip -n {} link set lo up", nat)) &&
         run(fmt::format("ip -n {} link set lo up", pub)) &&
         run(fmt::format("ip -n {} link set {} up", home, h0)) &&
         run(fmt::format("ip -n {} link set {} up", nat, h1)) &&
         run(fmt::format("ip -n {} link set {} up", nat, w0)) &&
         run(fmt::format("ip -n {} link set {} up", pub, w1)) &&
         run(fmt::format("ip -n {} route add default via 10.{}.0.1", home, net)) &&
         run(fmt::format("ip netns exec {} sysctl -q -w net.ipv4.ip_forward=1", nat)) &&
         run(fmt::format("ip netns exec {} nft add table ip qvnat", nat)) &&
         run(fmt::format(
             "ip netns exec {} nft 'add chain ip qvnat post {{ type nat hook postrouting priority 100 ; }}'",
             nat)) &&
         run(fmt::format("ip netns exec {} nft add rule ip qvnat post oifname {} masquerade", nat, w0));
}

NatLab::~NatLab() {
    for (auto& ns : {pub, nat, home})
        if (!ns.empty()) run(fmt::format("ip netns del {}", ns));
}

std::string NatLab::home_ip() const { return fmt::format("10.{}.0.2", net); }
std::string NatLab::nat_wan_ip() const { return fmt::format("10.{}.0.129", net); }
std::string NatLab::pub_ip() const { return fmt::format("10.{}.0.130", net); }

// The command goes through a shell, hence the quotes around the nft braces and semicolon; stderr
// is merged so that failure can show it.
bool NatLab::run(const std::string& command) {
    std::string full = command + " 2>&1";
    FILE* p = ::popen(full.c_str(), "r");
    if (!p) {
        failure = command + ": cannot run";
        return false;
    }
    std::string out;
    char buf[512];
    while (auto n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
    // The output is drained first, so the child cannot block on a full pipe.
    const int rc = ::pclose(p);
    // Keeps an earlier message, so follow-on errors don't hide the first cause.
    if (rc != 0 && failure.empty()) failure = fmt::format("{}: {}", command, out);
    return rc == 0;
}

NatLab::Inside::Inside(const std::string& ns) {
    saved_ = ::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
    const int fd = ::open(fmt::format("/var/run/netns/{}", ns).c_str(), O_RDONLY | O_CLOEXEC);
    // Switches only if the way back is open.
    ok = saved_ >= 0 && fd >= 0 && ::setns(fd, CLONE_NEWNET) == 0;
    if (fd >= 0) ::close(fd);
}

// Must run on the thread that constructed it, since setns moves only the caller.
NatLab::Inside::~Inside() {
    if (saved_ >= 0) {
        (void)::setns(saved_, CLONE_NEWNET);
        ::close(saved_);
    }
}

}  // namespace qv::relay::testing
