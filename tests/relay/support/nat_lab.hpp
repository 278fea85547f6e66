#pragma once
// A NAT lab of network namespaces, for tests that run as root:
//
//   [home a] 10.<n>.0.2/27  --- 10.<n>.0.1/27  [nat a] 10.<n>.0.65/27 ---+
//                                                                       10.<n>.0.66/27
//                                                                        [pub] lo: 10.<n>.0.200/32, .201/32
//                                                                       10.<n>.0.98/27
//   [home b] 10.<n>.0.34/27 --- 10.<n>.0.33/27 [nat b] 10.<n>.0.97/27 ---+
//
// Each NAT masquerades what leaves on its "wan" link (plain: a cone NAT that keeps the port;
// `random`: a symmetric one, a new port per destination), forwards only LAN to WAN and what
// belongs to a known flow, and drops new flows arriving on its WAN side (as home routers do:
// without it a peer's early probe confirms a flow of the NAT's own and the home's outgoing
// packet is remapped for good). pub routes between the NATs and holds the relay's addresses on
// its loopback. Each home counts the UDP it receives from outside the relay's addresses (a
// direct path) and the TCP from the relay (a relayed one).
//
// Names carry the process id; the destructor removes the namespaces (the veth pairs go with
// them). The processes of a test are its own threads: they leave with the test. The relay's
// tests use it (home a alone) and the endpoint's.

#include <unistd.h>

#include <atomic>
#include <charconv>
#include <cstdio>
#include <fstream>
#include <string>

#include <fmt/format.h>

#include "base/support/netns_run.hpp"

namespace qv::relay::testing {

enum class NatKind { cone, symmetric };

struct NatLabOptions {
    NatKind a = NatKind::cone, b = NatKind::cone;
    // conntrack's UDP timeouts in both NATs (seconds), when not the kernel's.
    int udp_timeout = 0, udp_timeout_stream = 0;
    // Percent of UDP dropped in pub's forwarding.
    int loss_percent = 0;
    // IPv6 as well, on every link: the NATs only route and filter it (no masquerade), as home
    // routers do with IPv6, and pub holds a relay address of it (relay_ip6()).
    bool ipv6 = false;
};

class NatLab {
public:
    explicit NatLab(NatLabOptions o = {}) : options(o) {
        static std::atomic<int> counter{0};
        const int k = counter++;
        const int pid = static_cast<int>(::getpid());
        const std::string base = fmt::format("qvnat-{}-{}", pid, k);
        home[0] = base + "-ha";
        home[1] = base + "-hb";
        nat[0] = base + "-na";
        nat[1] = base + "-nb";
        pub = base + "-pub";
        net = 160 + (pid + k) % 40;  // outside every test's overlay pool, as the triangle's links
        ok = make();
    }
    ~NatLab() {
        for (auto* ns : {&home[0], &home[1], &nat[0], &nat[1], &pub})
            (void)base::testing::run_command(fmt::format("ip netns del {}", *ns));
    }
    NatLab(const NatLab&) = delete;
    NatLab& operator=(const NatLab&) = delete;

    std::string home_ip(int side) const { return fmt::format("10.{}.0.{}", net, side == 0 ? 2 : 34); }
    std::string wan_ip(int side) const { return fmt::format("10.{}.0.{}", net, side == 0 ? 65 : 97); }
    std::string relay_ip() const { return fmt::format("10.{}.0.200", net); }
    std::string relay_ip2() const { return fmt::format("10.{}.0.201", net); }
    // IPv6, within fd00:<net>::/64: each link a /112 of its own (home a's LAN 1, its WAN 2, home
    // b's LAN 3, its WAN 4), the relay's address on pub's loopback.
    std::string home_ip6(int side) const { return fmt::format("fd00:{}::{}:2", net, side == 0 ? 1 : 3); }
    std::string relay_ip6() const { return fmt::format("fd00:{}::ff:1", net); }

    // The packets a home's counter saw: "direct" (UDP from outside the relay's addresses) or
    // "relayed" (TCP from the relay); -1 when it cannot be read.
    long counter(int side, const std::string& name) {
        std::string out;
        if (!run(fmt::format("ip netns exec {} nft list counter inet qvlab {}", home[side], name), &out))
            return -1;
        // std::regex here trips g++ 12's maybe-uninitialized under the sanitizers.
        const auto at = out.find("packets ");
        if (at == std::string::npos) return -1;
        const char* first = out.data() + at + 8;
        long packets = 0;
        const auto [end, ec] = std::from_chars(first, out.data() + out.size(), packets);
        if (ec != std::errc() || end == first) return -1;
        return packets;
    }

    using Inside = base::testing::NetnsInside;

    NatLabOptions options;
    std::string home[2], nat[2], pub;
    int net = 0;
    bool ok = false;
    std::string error;  // when not ok: the first command that failed, and what it printed

private:
    bool make() {
        const int pid = static_cast<int>(::getpid()) % 100000;
        static std::atomic<int> links{0};
        const int l = links++;
        for (auto* ns : {&home[0], &home[1], &nat[0], &nat[1], &pub})
            if (!run(fmt::format("ip netns add {}", *ns)) ||
                !run(fmt::format("ip -n {} link set lo up", *ns)))
                return false;
        for (int side = 0; side < 2; ++side) {
            const int lan_nat = side == 0 ? 1 : 33, lan_home = lan_nat + 1;
            const int wan_nat = side == 0 ? 65 : 97, wan_pub = wan_nat + 1;
            const std::string t0 = fmt::format("qn{}x{}{}a", pid, l, side),
                              t1 = fmt::format("qn{}x{}{}b", pid, l, side),
                              t2 = fmt::format("qn{}x{}{}c", pid, l, side),
                              t3 = fmt::format("qn{}x{}{}d", pid, l, side);
            const std::string& h = home[side];
            const std::string& n = nat[side];
            if (!run(fmt::format("ip link add {} netns {} type veth peer name {} netns {}", t0, h, t1, n)) ||
                !run(
                    fmt::format("ip link add {} netns {} type veth peer name {} netns {}", t2, n, t3, pub)) ||
                !run(fmt::format("ip -n {} link set {} name eth0", h, t0)) ||
                !run(fmt::format("ip -n {} link set {} name lan", n, t1)) ||
                !run(fmt::format("ip -n {} link set {} name wan", n, t2)) ||
                !run(fmt::format("ip -n {} link set {} name {}", pub, t3, side == 0 ? "to_a" : "to_b")) ||
                !run(fmt::format("ip -n {} addr add 10.{}.0.{}/27 dev eth0", h, net, lan_home)) ||
                !run(fmt::format("ip -n {} addr add 10.{}.0.{}/27 dev lan", n, net, lan_nat)) ||
                !run(fmt::format("ip -n {} addr add 10.{}.0.{}/27 dev wan", n, net, wan_nat)) ||
                !run(fmt::format("ip -n {} addr add 10.{}.0.{}/27 dev {}", pub, net, wan_pub,
                                 side == 0 ? "to_a" : "to_b")) ||
                !run(fmt::format("ip -n {} link set eth0 up", h)) ||
                !run(fmt::format("ip -n {} link set lan up", n)) ||
                !run(fmt::format("ip -n {} link set wan up", n)) ||
                !run(fmt::format("ip -n {} link set {} up", pub, side == 0 ? "to_a" : "to_b")) ||
                !run(fmt::format("ip -n {} route add default via 10.{}.0.{}", h, net, lan_nat)) ||
                !run(fmt::format("ip -n {} route add default via 10.{}.0.{}", n, net, wan_pub)) ||
                !run(fmt::format("ip netns exec {} sysctl -q -w net.ipv4.ip_forward=1", n)))
                return false;
            const bool symmetric = (side == 0 ? options.a : options.b) == NatKind::symmetric;
            if (!nft(n, fmt::format(R"(table ip qvlab {{
  chain post {{
    type nat hook postrouting priority 100; policy accept;
    oifname "wan" masquerade{}
  }}
  chain forward_filter {{
    type filter hook forward priority 0; policy drop;
    ct state established,related accept
    iifname "lan" oifname "wan" accept
  }}
  chain input_filter {{
    type filter hook input priority 0; policy accept;
    iifname "wan" ct state new drop
  }}
}}
)",
                                    symmetric ? " random" : "")))
                return false;
            // The sysctls exist once conntrack is loaded, by the ruleset above.
            if (options.udp_timeout > 0 &&
                !run(fmt::format("ip netns exec {} sysctl -q -w net.netfilter.nf_conntrack_udp_timeout={}", n,
                                 options.udp_timeout)))
                return false;
            if (options.udp_timeout_stream > 0 &&
                !run(fmt::format(
                    "ip netns exec {} sysctl -q -w net.netfilter.nf_conntrack_udp_timeout_stream={}", n,
                    options.udp_timeout_stream)))
                return false;
            if (!nft(h, fmt::format(R"(table inet qvlab {{
  counter direct {{
  }}
  counter relayed {{
  }}
  chain input_count {{
    type filter hook input priority 0; policy accept;
    meta l4proto udp ip saddr != {{ {0}, {1} }} counter name "direct"
    meta l4proto tcp ip saddr {{ {0}, {1} }} counter name "relayed"
    meta l4proto udp ip6 saddr != {2} counter name "direct"
    meta l4proto tcp ip6 saddr {2} counter name "relayed"
  }}
}}
)",
                                    relay_ip(), relay_ip2(), relay_ip6())))
                return false;
            if (options.ipv6 && !make_ipv6(side)) return false;
        }
        if (!run(fmt::format("ip -n {} addr add {}/32 dev lo", pub, relay_ip())) ||
            !run(fmt::format("ip -n {} addr add {}/32 dev lo", pub, relay_ip2())) ||
            !run(fmt::format("ip netns exec {} sysctl -q -w net.ipv4.ip_forward=1", pub)))
            return false;
        if (options.ipv6 &&
            (!run(fmt::format("ip -n {} addr add {}/128 dev lo", pub, relay_ip6())) ||
             !run(fmt::format("ip netns exec {} sysctl -q -w net.ipv6.conf.all.forwarding=1", pub))))
            return false;
        if (options.loss_percent > 0 && !nft(pub, fmt::format(R"(table ip qvlab {{
  chain forward_loss {{
    type filter hook forward priority 0; policy accept;
    meta l4proto udp numgen random mod 100 < {} drop
  }}
}}
)",
                                                              options.loss_percent)))
            return false;
        return true;
    }

    // Side `side`'s IPv6: addresses without duplicate detection (usable at once), routes both
    // ways (nothing is translated, so pub routes to the homes' networks), and the NAT's filter:
    // only LAN to WAN and known flows are forwarded, new flows from the WAN side are dropped.
    bool make_ipv6(int side) {
        const std::string& h = home[side];
        const std::string& n = nat[side];
        const int lan = side == 0 ? 1 : 3, wan = lan + 1;
        const std::string to = side == 0 ? "to_a" : "to_b";
        if (!run(fmt::format("ip netns exec {} sysctl -q -w net.ipv6.conf.all.forwarding=1", n)) ||
            !run(fmt::format("ip -n {} addr add fd00:{}::{}:2/112 dev eth0 nodad", h, net, lan)) ||
            !run(fmt::format("ip -n {} addr add fd00:{}::{}:1/112 dev lan nodad", n, net, lan)) ||
            !run(fmt::format("ip -n {} addr add fd00:{}::{}:1/112 dev wan nodad", n, net, wan)) ||
            !run(fmt::format("ip -n {} addr add fd00:{}::{}:2/112 dev {} nodad", pub, net, wan, to)) ||
            !run(fmt::format("ip -n {} -6 route add default via fd00:{}::{}:1", h, net, lan)) ||
            !run(fmt::format("ip -n {} -6 route add default via fd00:{}::{}:2", n, net, wan)) ||
            !run(fmt::format("ip -n {} -6 route add fd00:{}::{}:0/112 via fd00:{}::{}:1", pub, net, lan, net,
                             wan)))
            return false;
        return nft(n, R"(table ip6 qvlab6 {
  chain forward_filter {
    type filter hook forward priority 0; policy drop;
    ct state established,related accept
    iifname "lan" oifname "wan" accept
    icmpv6 type { nd-neighbor-solicit, nd-neighbor-advert } accept
  }
  chain input_filter {
    type filter hook input priority 0; policy accept;
    icmpv6 type { nd-neighbor-solicit, nd-neighbor-advert } accept
    iifname "wan" ct state new drop
  }
}
)");
    }

    // nftables reads a ruleset of several lines from a file (a one-line table does not parse).
    bool nft(const std::string& ns, const std::string& ruleset) {
        const std::string file = fmt::format("/tmp/{}.nft", ns);
        {
            std::ofstream f(file);
            f << ruleset;
            if (!f) {
                error = "cannot write " + file;
                return false;
            }
        }
        const bool done = run(fmt::format("ip netns exec {} nft -f {}", ns, file));
        std::remove(file.c_str());
        return done;
    }

    bool run(const std::string& cmd, std::string* output = nullptr) {
        auto failed = base::testing::run_command(cmd, output);
        if (failed && error.empty()) error = std::move(*failed);
        return !failed;
    }
};

// Skips the test without root, fails it when the lab cannot be made.
#define QV_NAT_LAB(lab, ...)                                                               \
    if (::geteuid() != 0) GTEST_SKIP() << "needs root: the test makes network namespaces"; \
    ::qv::relay::testing::NatLab lab{__VA_ARGS__};                                         \
    ASSERT_TRUE(lab.ok) << "cannot make the NAT lab: " << lab.error

}  // namespace qv::relay::testing
