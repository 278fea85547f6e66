// The home router between real peers, each in a namespace of the test's own: dnsmasq as the
// uplink's DHCP server in `isp` (with a web server behind it), the router in `rt`, udhcpc and
// dhclient as the LAN's hosts in `h1` and `h2` on a bridge. Nothing leaves the namespaces: `isp`
// has no route out.

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <netinet/in.h>
#include <random>
#include <sstream>
#include <string>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include <fmt/format.h>

#include "netlink/support/netns.hpp"
#include "router/dhcp_message.hpp"

namespace qv::router {
namespace {

namespace fs = std::filesystem;
using netlink::testing::run;

std::string slurp(const fs::path& p) {
    std::ifstream in(p);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// A program of the test's, its output in a file; ended by its pid when the object goes.
class Child {
public:
    Child(const std::string& command, const fs::path& out) {
        pid_ = ::fork();
        if (pid_ == 0) {
            const int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
            ::dup2(fd, 1);
            ::dup2(fd, 2);
            ::execl("/bin/sh", "sh", "-c", ("exec " + command).c_str(), nullptr);
            ::_exit(127);
        }
    }
    ~Child() { stop(SIGKILL); }
    // The exit status, or -1 when it did not exit of itself (a signal ended it).
    int stop(int sig = SIGTERM) {
        if (pid_ <= 0) return -1;
        ::kill(pid_, sig);
        int st = 0;
        ::waitpid(pid_, &st, 0);
        pid_ = -1;
        return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    }
    pid_t pid() const { return pid_; }

private:
    pid_t pid_ = -1;
};

bool wait_for(const std::function<bool()>& ok, std::chrono::seconds within) {
    const auto end = std::chrono::steady_clock::now() + within;
    while (std::chrono::steady_clock::now() < end) {
        if (ok()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return ok();
}

class HomeRouterNetns : public ::testing::Test {
protected:
    void SetUp() override {
        if (::geteuid() != 0) GTEST_SKIP() << "needs root";
        for (const char* tool : {"dnsmasq", "udhcpc", "dhclient", "nft", "curl", "python3"})
            if (!run(fmt::format("command -v {}", tool)).first) GTEST_SKIP() << tool << " is not installed";
        tag = fmt::format("{}", ::getpid());
        dir = fs::temp_directory_path() / ("qv-router-" + tag);
        fs::remove_all(dir);
        fs::create_directories(dir / "state");
        for (auto* n : {&isp, &rt, &h1, &h2})
            *n = fmt::format("qv{}-{}", n == &isp ? "isp" : n == &rt ? "rt" : n == &h1 ? "h1" : "h2", tag);
        const std::vector<std::string> setup = {
            "ip netns add " + isp,
            "ip netns add " + rt,
            "ip netns add " + h1,
            "ip netns add " + h2,
            // The uplink: isp0 in isp, wan0 in rt.
            fmt::format("ip -n {} link add isp0 type veth peer name wan0 netns {}", isp, rt),
            fmt::format("ip -n {} addr add 192.0.2.1/24 dev isp0", isp),
            fmt::format("ip -n {} addr add 203.0.113.10/32 dev lo", isp),
            fmt::format("ip -n {} link set lo up", isp),
            fmt::format("ip -n {} link set isp0 up", isp),
            // The LAN: a bridge lan0 in rt, a port to each host.
            fmt::format("ip -n {} link add lan0 type bridge", rt),
            fmt::format("ip -n {} link add p1 type veth peer name eth0 netns {}", rt, h1),
            fmt::format("ip -n {} link add p2 type veth peer name eth0 netns {}", rt, h2),
            fmt::format("ip -n {} link set p1 master lan0", rt),
            fmt::format("ip -n {} link set p2 master lan0", rt),
            fmt::format("ip -n {} link set p1 up", rt),
            fmt::format("ip -n {} link set p2 up", rt),
            fmt::format("ip -n {} link set eth0 up", h1),
            fmt::format("ip -n {} link set lo up", h1),
            fmt::format("ip -n {} link set eth0 up", h2),
            fmt::format("ip -n {} link set lo up", h2),
        };
        for (const auto& c : setup) {
            auto [ok, out] = run(c);
            ASSERT_TRUE(ok) << c << ": " << out;
        }
        web = std::make_unique<Child>(
            fmt::format("ip netns exec {} python3 -m http.server --bind 203.0.113.10 8080 --directory {}",
                        isp, dir.string()),
            dir / "web.log");
        std::ofstream(dir / "index.html") << "hello from the isp\n";
        // Asked from its own namespace until it answers: a loaded machine starts Python slowly.
        ASSERT_TRUE(wait_for(
            [&] {
                return in(isp, "curl -s --max-time 1 http://203.0.113.10:8080/index.html") ==
                       "hello from the isp\n";
            },
            std::chrono::seconds(30)))
            << slurp(dir / "web.log");
        // udhcpc's script: prints what it got and puts the address on, never resolv.conf.
        std::ofstream(dir / "udhcpc.sh")
            << "#!/bin/sh\n"
               "echo \"$1 ip=$ip subnet=$subnet router=$router dns=$dns lease=$lease\" >> "
            << (dir / "udhcpc.out").string()
            << "\n"
               "case $1 in bound|renew) ip addr replace $ip/24 dev $interface;"
               " ip route replace default via $router dev $interface;; esac\n";
        std::ofstream(dir / "dhclient.sh") << "#!/bin/sh\n"
                                              "echo \"$reason ip=$new_ip_address\" >> "
                                           << (dir / "dhclient.out").string()
                                           << "\n"
                                              "case $reason in BOUND|RENEW|REBOOT) ip addr replace "
                                              "$new_ip_address/24 dev $interface;; esac\n";
        fs::permissions(dir / "udhcpc.sh", fs::perms::owner_all);
        fs::permissions(dir / "dhclient.sh", fs::perms::owner_all);
    }

    void TearDown() override {
        if (probe) {
            EXPECT_EQ(probe->stop(), 0) << "the router stops cleanly on SIGTERM: " << log();
        }
        probe.reset();
        if (fs::exists(dir / "probe.log")) {
            EXPECT_EQ(log().find("Sanitizer"), std::string::npos) << log();
            EXPECT_EQ(log().find("runtime error:"), std::string::npos) << log();
        }
        dnsmasq.reset();
        web.reset();
        for (const auto* n : {&isp, &rt, &h1, &h2})
            if (!n->empty()) run("ip netns del " + *n);
        if (!HasFailure()) fs::remove_all(dir);
    }

    void start_dnsmasq() {
        dnsmasq = std::make_unique<Child>(
            fmt::format(
                "ip netns exec {} dnsmasq --no-daemon --conf-file=/dev/null --port=0 --user=root "
                "--interface=isp0 --bind-interfaces --dhcp-range=192.0.2.100,192.0.2.150,255.255.255.0,120 "
                "--dhcp-option=3,192.0.2.1 --dhcp-option=6,192.0.2.53 --dhcp-option=42,192.0.2.10 "
                "--dhcp-leasefile={} --pid-file={} --log-dhcp",
                isp, (dir / "dnsmasq.leases").string(), (dir / "dnsmasq.pid").string()),
            dir / "dnsmasq.log");
    }
    // busybox udhcpd with 10 s leases: renewal, rebinding and expiry within seconds. `router`
    // empty: no router option. `fixed`: a static lease of 192.0.2.100 for that hardware address,
    // which a restarted server still renews (it does not read back its dynamic leases).
    void start_udhcpd(const std::string& router = "192.0.2.1", const std::string& fixed = "") {
        std::ofstream(dir / "udhcpd.conf")
            << "start 192.0.2.100\nend 192.0.2.150\ninterface isp0\n"
            << "lease_file " << (dir / "udhcpd.leases").string() << "\n"
            << "pidfile " << (dir / "udhcpd.pid").string() << "\n"
            << (router.empty() ? "" : "opt router " + router + "\n")
            << (fixed.empty() ? "" : "static_lease " + fixed + " 192.0.2.100\n")
            << "opt dns 192.0.2.53\n"
               "opt subnet 255.255.255.0\nopt lease 10\n";
        if (!fs::exists(dir / "udhcpd.leases")) std::ofstream(dir / "udhcpd.leases").flush();
        dnsmasq = std::make_unique<Child>(fmt::format("ip netns exec {} busybox udhcpd -f {}", isp,
                                                      (dir / "udhcpd.conf").string()),
                                          dir / "udhcpd.log");
    }

    void start_probe(const std::string& lan = "10.74.1.1/24") {
        probe = std::make_unique<Child>(
            fmt::format("env QUORVANET_LOG=debug ip netns exec {} {} wan0 lan0 {} {} {} 192.0.2.11", rt,
                        QV_ROUTER_PROBE, lan, (dir / "state").string(), (dir / "resolv.conf").string()),
            dir / "probe.log");
    }
    std::string log() const { return slurp(dir / "probe.log"); }
    bool probe_started() const {
        return wait_for([&] { return log().find("probe: started") != std::string::npos; },
                        std::chrono::seconds(45));
    }
    // h1's udhcpc kept running, its address on its interface, so that it renews by unicast; null
    // when it was not given .2 within 20 s.
    std::unique_ptr<Child> keep_h1_leased() const {
        auto client =
            std::make_unique<Child>(fmt::format("ip netns exec {} udhcpc -i eth0 -f -t 5 -T 2 -s {}", h1,
                                                (dir / "udhcpc.sh").string()),
                                    dir / "h1-udhcpc.log");
        if (!wait_for(
                [&] { return slurp(dir / "udhcpc.out").find("bound ip=10.74.1.2") != std::string::npos; },
                std::chrono::seconds(20)))
            return nullptr;
        return client;
    }
    std::string in(const std::string& ns, const std::string& command) const {
        return run(fmt::format("ip netns exec {} {}", ns, command)).second;
    }

    std::string tag, isp, rt, h1, h2;
    fs::path dir;
    std::unique_ptr<Child> dnsmasq, web, probe;
};

TEST_F(HomeRouterNetns, LeaseLanNatAndRestart) {
    const std::string host_resolv = slurp("/etc/resolv.conf");
    start_dnsmasq();
    start_probe();
    ASSERT_TRUE(probe_started()) << log();
    const std::string l = log();
    EXPECT_NE(l.find("uplink configured by DHCP interface=wan0 address=192.0.2.1"), std::string::npos) << l;
    EXPECT_NE(l.find("prefix=24 router=192.0.2.1 dns=[192.0.2.53] lease_s=120"), std::string::npos) << l;
    EXPECT_NE(l.find("the house's LAN is up: DHCP, forwarding, NAT interface=lan0 gateway=10.74.1.1 "
                     "subnet=10.74.1.0/24 uplink=wan0"),
              std::string::npos)
        << l;
    EXPECT_EQ(l.find("no DHCP lease yet"), std::string::npos) << l;
    EXPECT_EQ(run(fmt::format("ip -n {} route show default", rt)).second,
              "default via 192.0.2.1 dev wan0 proto dhcp \n");
    EXPECT_NE(run(fmt::format("ip -n {} -4 addr show wan0", rt)).second.find("brd 192.0.2.255"),
              std::string::npos);
    EXPECT_NE(run(fmt::format("ip -n {} -4 addr show lan0", rt)).second.find("10.74.1.1/24 brd 10.74.1.255"),
              std::string::npos);
    EXPECT_EQ(slurp(dir / "resolv.conf"), "nameserver 192.0.2.53\n");
    EXPECT_EQ(slurp("/etc/resolv.conf"), host_resolv) << "the host's own file is untouched";
    EXPECT_EQ(in(rt, "cat /proc/sys/net/ipv4/ip_forward"), "1\n");
    EXPECT_EQ(in(rt, "nft list table inet quorvanet-router | grep -c masquerade"), "1\n");
    // The host's clock reads after 2026: the start-up does not wait for it. The time server of
    // option 42 does not answer here, and the pass says so.
    EXPECT_EQ(l.find("the clock is not set yet"), std::string::npos) << l;
    EXPECT_TRUE(wait_for(
        [&] {
            return log().find(
                       "the clock is not set from SNTP yet servers=[192.0.2.10, 192.0.2.11] "
                       "err=192.0.2.11:123: no answer") != std::string::npos;
        },
        std::chrono::seconds(10)))
        << log();

    // h1 by udhcpc, h2 by dhclient.
    auto got1 = in(h1, fmt::format("udhcpc -i eth0 -n -q -f -t 5 -T 2 -s {}", (dir / "udhcpc.sh").string()));
    EXPECT_NE(slurp(dir / "udhcpc.out")
                  .find("bound ip=10.74.1.2 subnet=255.255.255.0 router=10.74.1.1 "
                        "dns=192.0.2.53 lease=43200"),
              std::string::npos)
        << got1 << slurp(dir / "udhcpc.out") << log();
    auto got2 =
        in(h2, fmt::format("timeout 30 dhclient -1 -sf {} -lf {} -pf {} eth0", (dir / "dhclient.sh").string(),
                           (dir / "dhclient.leases").string(), (dir / "dhclient.pid").string()));
    EXPECT_NE(slurp(dir / "dhclient.out").find("BOUND ip=10.74.1.3"), std::string::npos)
        << got2 << slurp(dir / "dhclient.out");
    in(h2, fmt::format("dhclient -x -pf {}", (dir / "dhclient.pid").string()));
    ASSERT_TRUE(
        wait_for([&] { return slurp(dir / "state" / "lan-leases").find("10.74.1.3") != std::string::npos; },
                 std::chrono::seconds(5)));
    const auto leases = slurp(dir / "state" / "lan-leases");
    const auto first = leases.find(" 10.74.1.2 "), second = leases.find(" 10.74.1.3 ");
    EXPECT_NE(first, std::string::npos) << leases;
    EXPECT_NE(second, std::string::npos) << leases;
    EXPECT_EQ(std::count(leases.begin(), leases.end(), '\n'), 2) << leases;

    // Through the NAT to the web server, which sees the uplink's address.
    EXPECT_EQ(in(h1, "curl -s --max-time 5 http://203.0.113.10:8080/index.html"), "hello from the isp\n");
    EXPECT_NE(slurp(dir / "web.log").find("192.0.2.1"), std::string::npos) << slurp(dir / "web.log");
    EXPECT_EQ(slurp(dir / "web.log").find("10.74.1."), std::string::npos) << slurp(dir / "web.log");
    // A new connection from the isp's side to a LAN host is dropped.
    run(fmt::format(
        "ip -n {} route add 10.74.1.0/24 via $(ip -n {} -4 -o addr show wan0 | awk '{{print $4}}' | "
        "cut -d/ -f1)",
        isp, rt));
    EXPECT_FALSE(run(fmt::format("ip netns exec {} curl -s --max-time 2 http://10.74.1.2:1/", isp)).first);

    // A restart: h1 gets its address again, the table is there once.
    EXPECT_EQ(probe->stop(), 0) << log();
    start_probe();
    ASSERT_TRUE(wait_for(
        [&] {
            const auto t = log();
            return t.find("probe: started") != t.rfind("probe: started") || false;
        },
        std::chrono::seconds(45)))
        << log();
    fs::remove(dir / "udhcpc.out");
    in(h1, fmt::format("udhcpc -i eth0 -n -q -f -t 5 -T 2 -s {}", (dir / "udhcpc.sh").string()));
    EXPECT_NE(slurp(dir / "udhcpc.out").find("bound ip=10.74.1.2"), std::string::npos)
        << slurp(dir / "udhcpc.out");
    EXPECT_EQ(in(rt, "nft list table inet quorvanet-router | grep -c masquerade"), "1\n");
    fs::remove(dir / "udhcpc.out");
    run(fmt::format("ip -n {} link set eth0 address 02:00:5e:10:00:99", h2));
    in(h2, fmt::format("udhcpc -i eth0 -n -q -f -t 5 -T 2 -r 10.74.1.9 -s {}", (dir / "udhcpc.sh").string()));
    EXPECT_NE(slurp(dir / "udhcpc.out").find("bound ip=10.74.1.9"), std::string::npos)
        << slurp(dir / "udhcpc.out");
}

// The daemon itself, configured with [uplink] and [lan] and in no network: the start-up brings the
// house up, with `ip netns exec`'s private /etc/resolv.conf, a file mounted over the name as in a
// container, so that the uplink's name servers are written into it in place; the stop takes the
// LAN's tasks down with the daemon.
TEST_F(HomeRouterNetns, TheDaemonServesTheHouseFromItsConfiguration) {
    const std::string host_resolv = slurp("/etc/resolv.conf");
    const fs::path private_etc = fs::path("/etc/netns") / rt;
    fs::create_directories(private_etc);
    std::ofstream(private_etc / "resolv.conf") << "nameserver 192.0.2.99\n";
    struct RemoveAfter {
        fs::path dir;
        ~RemoveAfter() { fs::remove_all(dir); }
    } remove_private_etc{private_etc};

    std::ofstream(dir / "quorvanet.toml")
        << "[endpoint]\nport = 7420\nrelays = []\nn0_address_lookup = false\n"
           "[dns]\nservers = []\n"
           "[uplink]\ninterface = \"wan0\"\n"
           "[lan]\ninterface = \"lan0\"\naddress = \"10.74.1.1/24\"\n";
    start_dnsmasq();
    Child daemon(
        fmt::format("env QUORVANET_LOG=debug ip netns exec {} {} --state-dir {} run --config {} --socket {}",
                    rt, QUORVANETD_PATH, (dir / "dstate").string(), (dir / "quorvanet.toml").string(),
                    (dir / "run" / "quorvanetd.sock").string()),
        dir / "daemon.log");
    const auto daemon_log = [&] { return slurp(dir / "daemon.log"); };
    ASSERT_TRUE(wait_for([&] { return daemon_log().find("local API listening") != std::string::npos; },
                         std::chrono::seconds(45)))
        << daemon_log();
    const std::string l = daemon_log();
    EXPECT_NE(l.find("uplink configured by DHCP interface=wan0 address=192.0.2.1"), std::string::npos) << l;
    EXPECT_NE(l.find("the house's LAN is up: DHCP, forwarding, NAT interface=lan0 gateway=10.74.1.1 "
                     "subnet=10.74.1.0/24 uplink=wan0"),
              std::string::npos)
        << l;
    EXPECT_EQ(l.find("writing /etc/resolv.conf failed"), std::string::npos) << l;
    EXPECT_EQ(slurp(private_etc / "resolv.conf"), "nameserver 192.0.2.53\n");
    EXPECT_EQ(slurp("/etc/resolv.conf"), host_resolv) << "the host's own file is untouched";
    EXPECT_EQ(in(rt, "cat /proc/sys/net/ipv4/ip_forward"), "1\n");

    in(h1, fmt::format("udhcpc -i eth0 -n -q -f -t 5 -T 2 -s {}", (dir / "udhcpc.sh").string()));
    EXPECT_NE(slurp(dir / "udhcpc.out").find("bound ip=10.74.1.2 subnet=255.255.255.0 router=10.74.1.1"),
              std::string::npos)
        << slurp(dir / "udhcpc.out") << daemon_log();
    EXPECT_EQ(in(h1, "curl -s --max-time 5 http://203.0.113.10:8080/index.html"), "hello from the isp\n")
        << in(rt, "nft list ruleset") << in(rt, "ip route") << in(h1, "ip addr") << in(h1, "ip route")
        << slurp(dir / "web.log") << daemon_log();
    EXPECT_NE(slurp(dir / "dstate" / "lan-leases").find(" 10.74.1.2 "), std::string::npos);

    EXPECT_EQ(daemon.stop(SIGTERM), 0) << daemon_log();
    EXPECT_EQ(daemon_log().find("Sanitizer"), std::string::npos) << daemon_log();
    EXPECT_EQ(daemon_log().find("runtime error:"), std::string::npos) << daemon_log();
    // No DHCP server is left answering once the daemon is gone.
    fs::remove(dir / "udhcpc.out");
    run(fmt::format("ip -n {} link set eth0 address 02:00:5e:10:00:98", h1));
    in(h1, fmt::format("udhcpc -i eth0 -n -q -f -t 2 -T 1 -s {}", (dir / "udhcpc.sh").string()));
    EXPECT_EQ(slurp(dir / "udhcpc.out").find("bound"), std::string::npos) << slurp(dir / "udhcpc.out");
}

TEST_F(HomeRouterNetns, MissingUplinkAndRefusingNft) {
    auto [ok, out] =
        run(fmt::format("ip netns exec {} {} wan9 lan0 10.74.1.1/24 {} {} 192.0.2.11", rt, QV_ROUTER_PROBE,
                        (dir / "state").string(), (dir / "resolv.conf").string()));
    EXPECT_FALSE(ok);
    EXPECT_NE(out.find("Error: managing the uplink wan9: "), std::string::npos) << out;
    EXPECT_NE(out.find("No such file or directory"), std::string::npos) << out;

    fs::create_directories(dir / "bin");
    std::ofstream(dir / "bin" / "nft") << "#!/bin/sh\necho boom >&2\nexit 1\n";
    fs::permissions(dir / "bin" / "nft", fs::perms::owner_all);
    std::tie(ok, out) =
        run(fmt::format("env PATH={}:$PATH ip netns exec {} {} wan0 lan0 10.74.1.1/24 {} {} 192.0.2.11",
                        (dir / "bin").string(), rt, QV_ROUTER_PROBE, (dir / "state").string(),
                        (dir / "resolv.conf").string()));
    EXPECT_FALSE(ok);
    EXPECT_NE(out.find("Error: serving the LAN lan0: nft: boom"), std::string::npos) << out;
    EXPECT_EQ(in(rt, "cat /proc/sys/net/ipv4/ip_forward"), "0\n") << "no forwarding without the filter";
}

TEST_F(HomeRouterNetns, DiscoverFloodStaysBounded) {
    start_dnsmasq();
    start_probe();
    ASSERT_TRUE(probe_started()) << log();
    // h1's udhcpc keeps running, its address on its interface, so that it renews by unicast.
    const auto h1_client = keep_h1_leased();
    ASSERT_TRUE(h1_client) << slurp(dir / "udhcpc.out");
    const auto leases_before = slurp(dir / "state" / "lan-leases");

    // 10,000 DISCOVERs with random hardware addresses from h2 within about 10 s; h1 renews midway.
    std::thread renew([&] {
        std::this_thread::sleep_for(std::chrono::seconds(5));
        ::kill(h1_client->pid(), SIGUSR1);
    });
    {
        const int self = ::open("/proc/self/ns/net", O_RDONLY | O_CLOEXEC);
        const int target = ::open(("/run/netns/" + h2).c_str(), O_RDONLY | O_CLOEXEC);
        ASSERT_EQ(::setns(target, CLONE_NEWNET), 0);
        const int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        const int one = 1;
        ::setsockopt(s, SOL_SOCKET, SO_BROADCAST, &one, sizeof one);
        ::setsockopt(s, SOL_SOCKET, SO_BINDTODEVICE, "eth0", 4);
        sockaddr_in from{};
        from.sin_family = AF_INET;
        from.sin_port = htons(68);
        ::bind(s, reinterpret_cast<sockaddr*>(&from), sizeof from);
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(67);
        to.sin_addr.s_addr = INADDR_BROADCAST;
        std::mt19937 rng(7);
        for (int i = 0; i < 10000; ++i) {
            DhcpMessage m;
            m.xid = rng();
            Mac mac{};
            for (auto& b : mac) b = std::uint8_t(rng());
            mac[0] = (mac[0] & 0xfe) | 0x02;
            m.set_mac(mac);
            m.flags = kBroadcastFlag;
            m.put_type(MessageType::discover);
            auto bytes = *dhcp_encode(m);
            ::sendto(s, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
            if (i % 100 == 99) std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        ::close(s);
        ::setns(self, CLONE_NEWNET);
        ::close(self);
        ::close(target);
    }
    renew.join();
    EXPECT_TRUE(
        wait_for([&] { return slurp(dir / "udhcpc.out").find("renew ip=10.74.1.2") != std::string::npos; },
                 std::chrono::seconds(5)))
        << "the renewal is answered during the flood: " << slurp(dir / "udhcpc.out");
    h1_client->stop();
    // DISCOVERs write nothing; the pool of a /24 bounds the offers held.
    EXPECT_EQ(slurp(dir / "state" / "lan-leases").size(), leases_before.size());
    EXPECT_EQ(log().find("a task ended"), std::string::npos) << log();
    // The held offers (at most the pool) free their addresses after 60 s; a new host then gets one.
    std::this_thread::sleep_for(std::chrono::seconds(61));
    fs::remove(dir / "udhcpc.out");
    run(fmt::format("ip -n {} link set eth0 address 02:00:5e:10:00:98", h2));
    in(h2, fmt::format("udhcpc -i eth0 -n -q -f -t 5 -T 2 -s {}", (dir / "udhcpc.sh").string()));
    EXPECT_NE(slurp(dir / "udhcpc.out").find("bound ip=10.74.1."), std::string::npos)
        << slurp(dir / "udhcpc.out");
}

// dhcpstarv, a starver of others', binds every address of a small LAN (a /28: .2 to .14) under
// random hardware addresses. That is what DHCP allows; what must hold is the rest: the file stays
// one line per address, the server's CPU stays low, a host that had its lease before keeps it,
// and a new host gets no answer rather than a taken address.
TEST_F(HomeRouterNetns, StarvedPoolStaysBoundedAndKeepsKnownHosts) {
    if (!run("command -v dhcpstarv").first) GTEST_SKIP() << "dhcpstarv is not installed";
    start_dnsmasq();
    start_probe("10.74.1.1/28");
    ASSERT_TRUE(probe_started()) << log();
    const auto h1_client = keep_h1_leased();
    ASSERT_TRUE(h1_client) << slurp(dir / "udhcpc.out");

    const auto ticks = [&] {
        std::istringstream stat(slurp(fmt::format("/proc/{}/stat", probe->pid())));
        std::string field;
        long utime = 0, stime = 0;
        for (int i = 1; stat >> field && i <= 15; ++i) {
            if (i == 14) utime = std::stol(field);
            if (i == 15) stime = std::stol(field);
        }
        return utime + stime;
    };
    const long before = ticks();
    const auto started = std::chrono::steady_clock::now();
    {
        Child starver(fmt::format("ip netns exec {} stdbuf -oL dhcpstarv -i eth0 -v", h2),
                      dir / "dhcpstarv.log");
        ASSERT_TRUE(wait_for(
            [&] {
                const auto l = slurp(dir / "state" / "lan-leases");
                return std::count(l.begin(), l.end(), '\n') == 13;
            },
            std::chrono::seconds(30)))
            << slurp(dir / "state" / "lan-leases") << slurp(dir / "dhcpstarv.log");
        // It goes on asking for more; nothing is left to give.
        std::this_thread::sleep_for(std::chrono::seconds(5));
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    EXPECT_LT(double(ticks() - before) / double(::sysconf(_SC_CLK_TCK)) / seconds, 0.5)
        << "the server's share of a core";
    const auto leases = slurp(dir / "state" / "lan-leases");
    EXPECT_EQ(std::count(leases.begin(), leases.end(), '\n'), 13) << leases;
    EXPECT_NE(slurp(dir / "dhcpstarv.log").find("got address 10.74.1.14"), std::string::npos)
        << slurp(dir / "dhcpstarv.log");
    EXPECT_EQ(slurp(dir / "dhcpstarv.log").find("got address 10.74.1.2 "), std::string::npos)
        << "h1's address is not handed out again: " << slurp(dir / "dhcpstarv.log");

    // h1 renews by unicast and is answered.
    ::kill(h1_client->pid(), SIGUSR1);
    EXPECT_TRUE(
        wait_for([&] { return slurp(dir / "udhcpc.out").find("renew ip=10.74.1.2") != std::string::npos; },
                 std::chrono::seconds(10)))
        << slurp(dir / "udhcpc.out");
    h1_client->stop();
    // A new host is not answered, and gets no address that is taken. (Expiries aside: the file
    // may still be catching up with h1's renewal.)
    const auto bindings = [&] {
        std::istringstream in(slurp(dir / "state" / "lan-leases"));
        std::string out, mac, address, expires;
        while (in >> mac >> address >> expires) out += mac + " " + address + "\n";
        return out;
    };
    const auto renewed = bindings();
    fs::remove(dir / "udhcpc.out");
    run(fmt::format("ip -n {} link set eth0 address 02:00:5e:10:00:97", h2));
    in(h2, fmt::format("udhcpc -i eth0 -n -q -f -t 2 -T 1 -s {}", (dir / "udhcpc.sh").string()));
    EXPECT_EQ(slurp(dir / "udhcpc.out").find("bound"), std::string::npos) << slurp(dir / "udhcpc.out");
    EXPECT_EQ(log().find("a task ended"), std::string::npos) << log();
    EXPECT_EQ(bindings(), renewed);
    EXPECT_EQ(std::count(renewed.begin(), renewed.end(), '\n'), 13) << renewed;
}

TEST_F(HomeRouterNetns, ShortLeasesRenewAndRunOut) {
    // A strict reverse-path filter everywhere: the answers to an uplink without an address still
    // come in, and the values are back afterwards.
    in(rt, "sysctl -qw net.ipv4.conf.all.rp_filter=2");
    in(rt, "sysctl -qw net.ipv4.conf.wan0.rp_filter=1");
    start_udhcpd();
    start_probe();
    ASSERT_TRUE(
        wait_for([&] { return log().find("probe: started") != std::string::npos; }, std::chrono::seconds(45)))
        << log() << slurp(dir / "udhcpd.log");
    EXPECT_NE(log().find("net.ipv4.conf.all.rp_filter may drop DHCP answers until the uplink has an address "
                         "interface=wan0 rp_filter=2"),
              std::string::npos)
        << log();
    EXPECT_NE(log().find("uplink configured by DHCP interface=wan0"), std::string::npos) << log();
    EXPECT_EQ(in(rt, "cat /proc/sys/net/ipv4/conf/wan0/rp_filter"), "1\n");
    EXPECT_EQ(in(rt, "cat /proc/sys/net/ipv4/conf/all/rp_filter"), "2\n");
    const auto address = run(fmt::format("ip -n {} -4 -o addr show wan0", rt)).second;
    // T1 is 5 s: the renewal is answered and changes nothing on the uplink.
    EXPECT_TRUE(wait_for([&] { return log().find("lease extended interface=wan0") != std::string::npos; },
                         std::chrono::seconds(12)))
        << log();
    EXPECT_EQ(run(fmt::format("ip -n {} -4 -o addr show wan0", rt)).second, address);
    EXPECT_EQ(log().find("uplink configured by DHCP"), log().rfind("uplink configured by DHCP"))
        << "configured once: " << log();
    // The server gone: the lease runs out, and the address and route go with it.
    dnsmasq->stop();
    EXPECT_TRUE(wait_for([&] { return log().find("the lease ran out interface=wan0") != std::string::npos; },
                         std::chrono::seconds(15)))
        << log();
    EXPECT_TRUE(wait_for([&] { return run(fmt::format("ip -n {} -4 -o addr show wan0", rt)).second.empty(); },
                         std::chrono::seconds(2)));
    EXPECT_EQ(run(fmt::format("ip -n {} route show default", rt)).second, "");
    EXPECT_EQ(slurp(dir / "resolv.conf"), "nameserver 192.0.2.53\n") << "a lost lease leaves the file";
}

// The server hands out another router, then none, then the first again, each on a renewal of the
// same address: the default route follows, the old one deleted before the new one is added.
TEST_F(HomeRouterNetns, ChangedRouterReplacesTheDefaultRoute) {
    const std::string mac = "02:00:5e:10:00:01";
    run(fmt::format("ip -n {} link set wan0 address {}", rt, mac));
    start_udhcpd("192.0.2.1", mac);
    start_probe();
    ASSERT_TRUE(
        wait_for([&] { return log().find("probe: started") != std::string::npos; }, std::chrono::seconds(45)))
        << log() << slurp(dir / "udhcpd.log");
    EXPECT_EQ(run(fmt::format("ip -n {} route show default", rt)).second,
              "default via 192.0.2.1 dev wan0 proto dhcp \n");
    Child monitor(fmt::format("ip -n {} monitor route", rt), dir / "monitor.log");

    const auto count = [&](const std::string& text) {
        const auto l = log();
        std::size_t n = 0;
        for (auto at = l.find(text); at != std::string::npos; at = l.find(text, at + 1)) ++n;
        return n;
    };
    const auto configured = [&] { return count("uplink configured by DHCP interface=wan0"); };
    struct Step {
        std::string router;  // the server's router option, empty for none
        std::string route;   // `ip route show default` afterwards
        std::string logged;
    };
    const std::vector<Step> steps = {
        {"192.0.2.2", "default via 192.0.2.2 dev wan0 proto dhcp \n",
         "address=192.0.2.100 prefix=24 router=192.0.2.2 dns=[192.0.2.53] lease_s=10"},
        {"", "", "address=192.0.2.100 prefix=24 router=none dns=[192.0.2.53] lease_s=10"},
        {"192.0.2.1", "default via 192.0.2.1 dev wan0 proto dhcp \n",
         "address=192.0.2.100 prefix=24 router=192.0.2.1 dns=[192.0.2.53] lease_s=10"},
    };
    for (const auto& step : steps) {
        SCOPED_TRACE("router " + (step.router.empty() ? std::string("none") : step.router));
        // Right after an answer, so that the server is back well before the next renewal.
        const auto extended = count("lease extended interface=wan0");
        ASSERT_TRUE(wait_for([&] { return count("lease extended interface=wan0") > extended; },
                             std::chrono::seconds(12)))
            << log();
        const auto before = configured();
        dnsmasq->stop();
        start_udhcpd(step.router, mac);
        ASSERT_TRUE(wait_for([&] { return configured() > before; }, std::chrono::seconds(12)))
            << log() << slurp(dir / "udhcpd.log");
        const auto l = log();
        EXPECT_NE(l.find(step.logged, l.rfind("uplink configured by DHCP")), std::string::npos) << l;
        EXPECT_EQ(run(fmt::format("ip -n {} route show default", rt)).second, step.route);
        EXPECT_NE(run(fmt::format("ip -n {} -4 -o addr show wan0", rt))
                      .second.find("192.0.2.100/24 brd 192.0.2.255"),
                  std::string::npos);
    }
    EXPECT_EQ(log().find("the lease ran out"), std::string::npos) << log();
    EXPECT_EQ(log().find("removing the old lease failed"), std::string::npos) << log();
    EXPECT_EQ(log().find("configuring the uplink failed"), std::string::npos) << log();
    // The kernel saw each change as the old route deleted, then the new one added.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    monitor.stop();
    const auto m = slurp(dir / "monitor.log");
    const std::vector<std::string> order = {"Deleted default via 192.0.2.1 dev wan0 proto dhcp",
                                            "default via 192.0.2.2 dev wan0 proto dhcp",
                                            "Deleted default via 192.0.2.2 dev wan0 proto dhcp",
                                            "default via 192.0.2.1 dev wan0 proto dhcp"};
    std::size_t at = 0;
    for (const auto& line : order) {
        const auto found = m.find(line, at);
        ASSERT_NE(found, std::string::npos) << "no \"" << line << "\" in order in:\n" << m;
        at = found + line.size();
    }
}

TEST_F(HomeRouterNetns, NoCarrierThenNoServer) {
    // The isp's end down longer than the 5 s of carrier polls: one warning, then the lease once it is
    // up.
    run(fmt::format("ip -n {} link set isp0 down", isp));
    start_udhcpd();
    start_probe();
    std::this_thread::sleep_for(std::chrono::seconds(7));
    run(fmt::format("ip -n {} link set isp0 up", isp));
    ASSERT_TRUE(probe_started()) << log();
    const auto l = log();
    EXPECT_NE(l.find("no carrier yet: asking for a lease anyway interface=wan0"), std::string::npos) << l;
    EXPECT_EQ(l.find("no carrier yet"), l.rfind("no carrier yet")) << l;
    EXPECT_NE(l.find("uplink configured by DHCP interface=wan0"), std::string::npos) << l;

    // No server at all: the start goes on after 30 s, and a server started later gives the lease.
    probe->stop();
    dnsmasq->stop();
    run(fmt::format("ip -n {} addr flush dev wan0", rt));
    start_probe();
    ASSERT_TRUE(wait_for([&] { return log().find("no DHCP lease yet") != std::string::npos; },
                         std::chrono::seconds(40)))
        << log();
    EXPECT_NE(log().find("no DHCP lease yet: going on, the client keeps asking interface=wan0"),
              std::string::npos);
    EXPECT_TRUE(wait_for([&] { return log().find("probe: started") != log().rfind("probe: started"); },
                         std::chrono::seconds(10)))
        << "the LAN is served all the same: " << log();
    start_udhcpd();
    EXPECT_TRUE(wait_for(
        [&] {
            const auto t = log();
            return t.find("uplink configured by DHCP") != t.rfind("uplink configured by DHCP");
        },
        std::chrono::seconds(70)))
        << log();
}

// A time server of the test's at 192.0.2.10 (option 42), answering `offset` seconds off the
// host's clock.
std::string fake_sntp(double offset) {
    return fmt::format(
        "import socket, struct, time\n"
        "s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)\n"
        "s.bind(('192.0.2.10', 123))\n"
        "while True:\n"
        "    data, peer = s.recvfrom(512)\n"
        "    t = time.time() + {} + 2208988800\n"
        "    ts = struct.pack('!II', int(t), int((t % 1) * 2**32))\n"
        "    s.sendto(bytes([0x24, 2, 6, 0xec]) + bytes(20) + data[40:48] + ts + ts, peer)\n",
        offset);
}

TEST_F(HomeRouterNetns, ClockFromTheLeasesTimeServer) {
    run(fmt::format("ip -n {} addr add 192.0.2.10/24 dev isp0", isp));
    std::ofstream(dir / "sntp.py") << fake_sntp(90);
    Child sntp(fmt::format("ip netns exec {} python3 {}", isp, (dir / "sntp.py").string()), dir / "sntp.log");
    start_dnsmasq();
    start_probe();
    // 90 s off, and the setter refuses as it does without CAP_SYS_TIME: the pass fails with that.
    EXPECT_TRUE(wait_for(
        [&] {
            return log().find(
                       "the clock is not set from SNTP yet servers=[192.0.2.10, 192.0.2.11] err=setting the "
                       "clock: Operation not permitted") != std::string::npos;
        },
        std::chrono::seconds(20)))
        << log() << slurp(dir / "sntp.log");
    EXPECT_EQ(log().find("clock stepped"), std::string::npos) << log();
    sntp.stop(SIGKILL);
    std::ofstream(dir / "sntp.py") << fake_sntp(0);
    Child right(fmt::format("ip netns exec {} python3 {}", isp, (dir / "sntp.py").string()),
                dir / "sntp.log");
    // The next pass, 30 s after the failed one, finds the clock right.
    EXPECT_TRUE(wait_for(
        [&] {
            return log().find("the clock is right server=192.0.2.10:123 offset_ms=") != std::string::npos;
        },
        std::chrono::seconds(40)))
        << log() << slurp(dir / "sntp.log");
}

}  // namespace
}  // namespace qv::router
