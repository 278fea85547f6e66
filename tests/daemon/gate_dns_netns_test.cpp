// The network's DNS front end to end: b runs it with `here` = dnsmasq in an uplink namespace of
// its own (no route out), and c asks it with dig over the overlay, at b's overlay IPv6 and IPv4
// addresses: the answer and its ageing in the cache, EDNS shaping, truncation over UDP and the
// whole answer over TCP, the browsers' canary and a query of another opcode. Then a member whose
// default route goes through b has its host's systemd-resolved send every name to b's front.

#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "base/support/resolved_host.hpp"
#include "daemon/support/gate_net.hpp"

namespace qv::daemon {
namespace {

using testing::GateMember;
using testing::GateNet;
using namespace std::chrono_literals;

IpAddr addr(std::string_view t) { return *IpAddr::parse(t); }
IpPrefix pfx(std::string_view t) { return *IpPrefix::parse(t); }

std::size_t count(const std::string& text, const std::string& part) {
    std::size_t n = 0;
    for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
    return n;
}

// dnsmasq as b's resolver, in the namespace `up` joined to b's by a veth (b 10.99.0.1, dnsmasq
// 10.99.0.2), answering only from its own records; its questions logged to a file.
class Uplink {
public:
    Uplink(const GateNet& net, int node, const std::filesystem::path& dir) : dir_(dir) {
        ns_ = fmt::format("qvup-{}", ::getpid());
        std::string txt;
        for (int i = 0; i < 6; ++i) txt += fmt::format(",\"{}{}\"", i, std::string(240, 'x'));
        for (const std::string& cmd : {
                 "ip netns add " + ns_,
                 fmt::format("ip link add up0 netns {} type veth peer name b-up netns {}", ns_, net.ns(node)),
                 fmt::format("ip -n {} addr add 10.99.0.2/24 dev up0", ns_),
                 fmt::format("ip -n {} link set up0 up", ns_),
                 fmt::format("ip -n {} link set lo up", ns_),
                 fmt::format("ip -n {} addr add 10.99.0.1/24 dev b-up", net.ns(node)),
                 fmt::format("ip -n {} link set b-up up", net.ns(node)),
                 fmt::format(
                     "ip netns exec {} dnsmasq --conf-file=/dev/null --user=root --listen-address=10.99.0.2 "
                     "--bind-interfaces --no-resolv --no-hosts --local-ttl=300 "
                     "--host-record=www.example.test,192.0.2.80 --txt-record=big.example.test{} "
                     "--log-queries --log-facility={} --pid-file={}",
                     ns_, txt, (dir_ / "q.log").string(), (dir_ / "dnsmasq.pid").string()),
             }) {
            int status = -1;
            const std::string out = testing::command_output(cmd, &status);
            if (status != 0) {
                error = cmd + ": " + out;
                return;
            }
        }
        ok = true;
    }
    ~Uplink() {
        std::ifstream pid_file(dir_ / "dnsmasq.pid");
        pid_t pid = 0;
        if (pid_file >> pid && pid > 0) ::kill(pid, SIGTERM);
        testing::command_output("ip netns del " + ns_);
    }
    std::string log() const { return testing::file_text(dir_ / "q.log"); }

    bool ok = false;
    std::string error;

private:
    std::filesystem::path dir_;
    std::string ns_;
};

TEST(GateDnsNetns, TheFrontAnswersOtherMembersOverTheOverlay) {
    constexpr const char* kResolver = "[dns]\nservers = []\n[resolver]\nhere = \"10.99.0.2:53\"\n";
    QV_GATE_NET(net,
                {GateMember{"a", addr("10.210.0.1"), {}, GateNet::kNoDns},
                 GateMember{"b", addr("10.210.0.2"), {}, kResolver},
                 GateMember{"c", addr("10.210.0.3"), {}, GateNet::kNoDns}},
                pfx("10.210.0.0/24"));
    Uplink up(net, 1, net.node_dir(1));
    ASSERT_TRUE(up.ok) << up.error;
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(net.start(i).wait_log("overlay up")) << net.logs();
    const std::string b6 = net.overlay_v6(1).to_string();
    const std::string info = fmt::format(
        "the network's DNS server answers (ADR 0031) addresses=[{}, 10.210.0.2] here=10.99.0.2:53 abroad=Here "
        "sets=[]",
        b6);
    ASSERT_TRUE(net.daemon(1).wait_log(info)) << net.log(1);
    std::string ping;
    ASSERT_TRUE(net.pings(2, b6, &ping)) << ping << net.logs();

    auto dig = [&](const std::string& server, const std::string& args) {
        return net.in(2, fmt::format("dig @{} +time=3 +tries=1 {}", server, args));
    };
    for (const std::string& server : {b6, std::string("10.210.0.2")})
        EXPECT_EQ(dig(server, "www.example.test A +short"), "192.0.2.80\n") << server << net.log(1);
    // Asked twice (over each family), once upstream; the cache ages the TTL.
    std::this_thread::sleep_for(2s);
    const std::string aged = dig("10.210.0.2", "www.example.test A +noall +answer");
    EXPECT_NE(aged.find("www.example.test.\t298\tIN\tA\t192.0.2.80"), std::string::npos) << aged;
    EXPECT_EQ(count(up.log(), "query[A] www.example.test"), 1u) << up.log();

    struct Case {
        const char* args;
        std::vector<std::string> shown;
        std::vector<std::string> not_shown;
    };
    const Case cases[] = {
        {"www.example.test A +noedns", {"status: NOERROR"}, {"OPT PSEUDOSECTION"}},
        {"www.example.test A +bufsize=4096 +dnssec", {"udp: 1232", "flags: do;"}, {}},
        {"big.example.test TXT +ignore +bufsize=1232", {"flags: qr tc rd ra;", "QUERY: 1, ANSWER: 0,"}, {}},
        {"big.example.test TXT +tcp", {"ANSWER: 1,", "5xxxxxxxx"}, {" tc "}},
        {"USE-APPLICATION-DNS.NET AAAA", {"status: NXDOMAIN", ";USE-APPLICATION-DNS.NET.\tIN\tAAAA"}, {}},
        {"+opcode=status www.example.test",
         {"opcode: STATUS, status: NOTIMP", "QUERY: 1,", ";www.example.test."},
         {}},
    };
    for (const Case& c : cases) {
        const std::string out = dig(b6, c.args);
        for (const auto& s : c.shown)
            EXPECT_NE(out.find(s), std::string::npos) << c.args << ": " << s << "\n" << out;
        for (const auto& s : c.not_shown)
            EXPECT_EQ(out.find(s), std::string::npos) << c.args << ": " << s << "\n" << out;
    }
    EXPECT_EQ(up.log().find("use-application-dns"), std::string::npos) << up.log();
    EXPECT_EQ(up.log().find("USE-APPLICATION-DNS"), std::string::npos) << up.log();

    // Leaving the network stops the front with the gate.
    net.cli(1, "leave");
    ASSERT_TRUE(net.daemon(1).wait_log("the TUN gate stopped")) << net.log(1);
}

// a sends everything through the exit b, and its host (systemd-resolved, run by hand with a
// private bus) sends every name there too: glibc asks the stub, the stub asks b's front over the
// overlay, and b's front asks dnsmasq from b's uplink address. With `[dns] servers = []` the
// host's resolver is left alone.
TEST(GateDnsNetns, TheHostsNamesGoThroughTheExitsFront) {
    constexpr const char* kExit =
        "[forwarding]\nenabled = true\n[dns]\nservers = []\n[resolver]\nhere = \"10.99.0.2:53\"\n";
    struct Case {
        const char* dns;
        bool from_exit;
        bool through;  // the host's names go through the exit
    };
    for (const Case c :
         {Case{"servers = \"exit\"", true, true}, Case{"servers = [\"10.210.0.2\"]", false, true},
          Case{"servers = []", false, false}}) {
        SCOPED_TRACE(c.dns);
        const std::string a_config =
            fmt::format("[[route]]\nprefix = \"0.0.0.0/0\"\nvia = [\"b\"]\n[dns]\n{}\n", c.dns);
        QV_GATE_NET(net,
                    {GateMember{"a", addr("10.210.0.1"), {}, a_config},
                     GateMember{"b", addr("10.210.0.2"), {pfx("0.0.0.0/0"), pfx("::/0")}, kExit},
                     GateMember{"c", addr("10.210.0.3"), {}, GateNet::kNoDns}},
                    pfx("10.210.0.0/24"));
        Uplink up(net, 1, net.node_dir(1));
        ASSERT_TRUE(up.ok) << up.error;
        base::testing::ResolvedHost host(net.ns(0));
        if (!host.skip.empty()) GTEST_SKIP() << "no systemd-resolved to run: " << host.skip;
        ASSERT_TRUE(host.ok) << host.error;
        net.resolv_conf[0] = host.stub_resolv_conf().string();
        net.env[0] = {"DBUS_SYSTEM_BUS_ADDRESS=" + host.bus_address()};
        ASSERT_TRUE(net.start(1).wait_log("the network's DNS server answers (ADR 0031)")) << net.log(1);
        ASSERT_TRUE(net.start(0).wait_log("overlay up")) << net.log(0);
        if (c.from_exit) {
            EXPECT_NE(net.log(0).find("DNS from the exit's own server (ADR 0031) exit=b address=10.210.0.2"),
                      std::string::npos)
                << net.log(0);
        }
        if (!c.through) {
            EXPECT_NE(net.log(0).find(
                          "`[dns] servers = []`: DNS is left to the host, and may go around the exit"),
                      std::string::npos)
                << net.log(0);
            EXPECT_EQ(host.dns_property(), "a(iiay) 0");
            EXPECT_EQ(host.log().find("member=SetLinkDNS"), std::string::npos) << host.log();
            continue;
        }
        EXPECT_NE(net.log(0).find("DNS for all names through the exit servers=[10.210.0.2]"),
                  std::string::npos)
            << net.log(0);
        std::string index = net.in(0, "cat /sys/class/net/quorvanet0/ifindex");
        while (!index.empty() && index.back() == '\n') index.pop_back();
        EXPECT_EQ(host.dns_property(), fmt::format("a(iiay) 1 {} 2 4 10 210 0 2", index));
        EXPECT_NE(host.log().find("member=SetLinkDNS"), std::string::npos) << host.log();

        std::string out;
        std::optional<std::string> failed;
        // The link's first question may find the overlay path still being dialled.
        for (int i = 0; i < 20; ++i) {
            failed = host.run("getent ahostsv4 www.example.test", &out);
            if (!failed) break;
            std::this_thread::sleep_for(250ms);
        }
        ASSERT_FALSE(failed) << *failed << "\n" << net.log(0) << net.log(1);
        EXPECT_NE(out.find("192.0.2.80"), std::string::npos) << out;
        EXPECT_NE(up.log().find("query[A] www.example.test from 10.99.0.1"), std::string::npos) << up.log();
    }
}

// `[dns] servers = []` leaves the host's resolver alone; a host whose /etc/resolv.conf does not
// name the stub cannot send its names through the exit, and the gate does not come up.
TEST(GateDnsNetns, AHostNotOnSystemdResolvedKeepsTheGateDown) {
    QV_GATE_NET(net,
                {GateMember{"a",
                            addr("10.210.0.1"),
                            {},
                            "[[route]]\nprefix = \"0.0.0.0/0\"\nvia = [\"b\"]\n[dns]\nservers = \"exit\"\n"},
                 GateMember{"b",
                            addr("10.210.0.2"),
                            {pfx("0.0.0.0/0")},
                            "[forwarding]\nenabled = true\n[dns]\nservers = []\n"},
                 GateMember{"c", addr("10.210.0.3"), {}, GateNet::kNoDns}},
                pfx("10.210.0.0/24"));
    std::ofstream(net.node_dir(0) / "resolv.conf") << "nameserver 10.99.0.53\n";
    net.resolv_conf[0] = (net.node_dir(0) / "resolv.conf").string();
    // A bus that leads nowhere: the check must fail before any call is tried.
    net.env[0] = {"DBUS_SYSTEM_BUS_ADDRESS=unix:path=" + (net.node_dir(0) / "no-bus.sock").string()};
    ASSERT_TRUE(net.start(0).wait_log("starting the TUN gate")) << net.log(0);
    ASSERT_TRUE(net.daemon(0).wait_log("other kinds of hosts are not supported yet")) << net.log(0);
    const std::string log = net.log(0);
    // The daemon's error report, one context a line.
    for (const char* line :
         {"Error: starting the TUN gate\n",
          "0: sending DNS through the exit (ADR 0018); `[dns] servers = []` leaves DNS to the host\n",
          "1: /etc/resolv.conf does not use systemd-resolved's stub resolver, and other kinds of "
          "hosts are not supported yet\n"})
        EXPECT_NE(log.find(line), std::string::npos) << line << "\n" << log;
    EXPECT_EQ(log.find("connecting to the system bus"), std::string::npos) << log;
    EXPECT_EQ(log.find("overlay up"), std::string::npos) << log;
    const std::string rules = net.in(0, "ip rule");
    for (int priority = 29037; priority <= 29042; ++priority)
        EXPECT_EQ(rules.find(fmt::format("{}:", priority)), std::string::npos) << rules;
}

}  // namespace
}  // namespace qv::daemon
