// The network's DNS front end to end: b runs it with `here` = dnsmasq in an uplink namespace of
// its own (no route out), and c asks it with dig over the overlay, at b's overlay IPv6 and IPv4
// addresses: the answer and its ageing in the cache, EDNS shaping, truncation over UDP and the
// whole answer over TCP, the browsers' canary and a query of another opcode.

#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace qv::daemon
