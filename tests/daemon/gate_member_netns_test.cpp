// The member's TUN gate end to end: `quorvanetd run` in three network namespaces joined by veth
// pairs, each member with its overlay interface; pings over the overlay in both families, a
// route through two members that moves to the second when the first stops and back when it
// returns, the exit's default route with its fail-closed rules, the fallback interface names,
// and a route inside the overlay refused before any interface exists.

#include <fcntl.h>
#include <linux/if_tun.h>
#include <net/if.h>
#include <sys/ioctl.h>

#include <cstring>

#include <gtest/gtest.h>

#include "daemon/support/gate_net.hpp"
#include "ipc/request.hpp"
#include "netlink/support/rule_text.hpp"

namespace qv::daemon {
namespace {

using testing::GateMember;
using testing::GateNet;
using namespace std::chrono_literals;

IpAddr addr(std::string_view t) { return *IpAddr::parse(t); }
IpPrefix pfx(std::string_view t) { return *IpPrefix::parse(t); }

constexpr const char* kNoDns = GateNet::kNoDns;

TEST(GateMemberNetns, EachMemberHasItsAddressesAndPingsTheOthersInBothFamilies) {
    QV_GATE_NET(net,
                {GateMember{"a", addr("10.210.0.1"), {}, kNoDns},
                 GateMember{"b", addr("10.210.0.2"), {}, kNoDns},
                 GateMember{"c", addr("10.210.0.3"), {}, kNoDns}},
                pfx("10.210.0.0/24"));
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(net.start(i).wait_log("overlay up")) << net.logs();

    const std::string v6 = net.in(0, "ip -6 addr show dev quorvanet0");
    EXPECT_NE(v6.find(fmt::format("{}/48", net.overlay_v6(0))), std::string::npos) << v6;
    const std::string v4 = net.in(0, "ip -4 addr show dev quorvanet0");
    EXPECT_NE(v4.find("10.210.0.1"), std::string::npos) << v4;
    // The pool's length is the interface's IPv4 network, with this node's address as the source.
    const std::string routes = net.in(0, "ip -4 route show dev quorvanet0");
    EXPECT_NE(routes.find("10.210.0.0/24"), std::string::npos) << routes;
    EXPECT_NE(routes.find("src 10.210.0.1"), std::string::npos) << routes;

    std::string out;
    EXPECT_TRUE(net.pings(0, "10.210.0.2", &out)) << out << net.logs();
    EXPECT_TRUE(net.pings(2, "10.210.0.1", &out)) << out << net.logs();
    EXPECT_TRUE(net.pings(0, net.overlay_v6(2).to_string(), &out)) << out << net.logs();
    EXPECT_TRUE(net.pings(1, net.overlay_v6(0).to_string(), &out)) << out << net.logs();

    // Leaving the network stops the gate, and the interface goes with it.
    const std::string left = net.cli(1, "leave");
    EXPECT_TRUE(net.daemon(1).wait_log("the TUN gate stopped")) << left << net.log(1);
    int gone = 0;
    net.in(1, "ip link show dev quorvanet0", &gone);
    EXPECT_NE(gone, 0) << net.in(1, "ip link");

    // A stop removes the interface.
    EXPECT_EQ(net.daemon(0).stop(), 0) << net.log(0);
    EXPECT_NE(net.log(0).find("the TUN gate stopped"), std::string::npos) << net.log(0);
    int status = 0;
    net.in(0, "ip link show dev quorvanet0", &status);
    EXPECT_NE(status, 0);
}

// A route through b or c: in use via b; b stopped, it goes by its next way, via c; b back, via b.
TEST(GateMemberNetns, ARouteMovesToItsNextWayWhileItsFirstMemberIsAway) {
    constexpr const char* kCarrier = "[forwarding]\nenabled = true\n[dns]\nservers = []\n";
    QV_GATE_NET(
        net,
        {GateMember{"a",
                    addr("10.210.0.1"),
                    {},
                    "[[route]]\nprefix = \"10.1.0.0/16\"\nvia = [\"b\", \"c\"]\n[dns]\nservers = []\n"},
         GateMember{"b", addr("10.210.0.2"), {pfx("10.1.0.0/16")}, kCarrier},
         GateMember{"c", addr("10.210.0.3"), {pfx("10.1.0.0/16")}, kCarrier}},
        pfx("10.210.0.0/24"));
    // Behind both: the same address, as two ways to one network would have it.
    for (int i : {1, 2}) {
        int added = -1;
        net.in(i, "ip addr add 10.1.0.1/32 dev lo", &added);
        ASSERT_EQ(added, 0);
    }
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(net.start(i).wait_log("overlay up")) << net.logs();
    ASSERT_TRUE(net.daemon(0).wait_log("route in use prefix=10.1.0.0/16 via=b")) << net.logs();
    std::string out;
    EXPECT_TRUE(net.pings(0, "10.1.0.1", &out)) << out << net.logs();
    // The status report shows the gate: its interface, addresses, peers and the route in use.
    const std::string status = testing::api_ask(net.socket(0), ipc::api_request_line(ipc::req::Status{}));
    for (const std::string& part :
         {std::string("\"interface\":\"quorvanet0\",\"ipv4\":\"10.210.0.1\",\"ipv6\":\""),
          std::string("\"peers\":2,"), std::string("\"counters\":[[\"tx_packets\","),
          std::string("\"routes\":[{\"prefix\":\"10.1.0.0/16\",\"via\":\"b\",\"in_use\":true}]")})
        EXPECT_NE(status.find(part), std::string::npos) << part << "\n" << status;

    std::size_t from = net.log(0).size();
    EXPECT_EQ(net.daemon(1).stop(), 0) << net.log(1);
    ASSERT_TRUE(net.daemon(0).wait_log("its routes go by their next way meanwhile via=b", 60s, from))
        << net.logs();
    ASSERT_TRUE(net.daemon(0).wait_log("route in use prefix=10.1.0.0/16 via=c", 30s, from)) << net.logs();
    EXPECT_TRUE(net.pings(0, "10.1.0.1", &out)) << out << net.logs();

    from = net.log(0).size();
    ASSERT_TRUE(net.start(1).wait_log("overlay up")) << net.log(1);
    ASSERT_TRUE(net.daemon(0).wait_log("route in use prefix=10.1.0.0/16 via=b", 60s, from)) << net.logs();
    EXPECT_TRUE(net.pings(0, "10.1.0.1", &out)) << out << net.logs();
}

// The lines at the six priorities of the default route's rules, by value.
std::vector<std::string> lines_at_rule_priorities(const std::string& rules) {
    return netlink::testing::rules_at(rules, 29037, 29042);
}

// A default route through the exit b: the six fail-closed rules and table 29046 in both families'
// rule sets as the routed family needs them, and a ping to an address that only b has.
TEST(GateMemberNetns, ADefaultRouteThroughAnExitWritesItsRulesAndLeavesThroughIt) {
    QV_GATE_NET(net,
                {GateMember{"a",
                            addr("10.210.0.1"),
                            {},
                            "[[route]]\nprefix = \"0.0.0.0/0\"\nvia = [\"b\"]\n[dns]\nservers = []\n"},
                 GateMember{"b",
                            addr("10.210.0.2"),
                            {pfx("0.0.0.0/0")},
                            "[forwarding]\nenabled = true\n[dns]\nservers = []\n"},
                 GateMember{"c", addr("10.210.0.3"), {}, kNoDns}},
                pfx("10.210.0.0/24"));
    // Behind b: an address of its own that no other namespace routes.
    int added = -1;
    net.in(1, "ip addr add 198.51.100.1/32 dev lo", &added);
    ASSERT_EQ(added, 0);
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(net.start(i).wait_log("overlay up")) << net.logs();
    EXPECT_NE(net.log(0).find("default route into the overlay"), std::string::npos) << net.log(0);
    EXPECT_NE(net.log(0).find("only one family's default route goes through the exit"), std::string::npos)
        << net.log(0);
    EXPECT_NE(net.log(0).find("`[dns] servers = []`: DNS is left to the host"), std::string::npos)
        << net.log(0);

    const std::vector<std::string> expected{
        "29037:\tfrom all lookup main suppress_prefixlength 0",
        fmt::format("29038:\tfrom all ipproto udp sport {} lookup main", GateNet::kPort),
        "29039:\tfrom all fwmark 0x7176 lookup main",
        fmt::format("29040:\tfrom all ipproto udp sport {} unreachable", GateNet::kPort),
        "29041:\tfrom all fwmark 0x7176 unreachable",
        "29042:\tfrom all lookup 29046",
    };
    EXPECT_EQ(lines_at_rule_priorities(net.in(0, "ip rule")), expected) << net.in(0, "ip rule");
    const std::string table = net.in(0, "ip route show table 29046");
    EXPECT_NE(table.find("default dev quorvanet0 proto static"), std::string::npos) << table;
    EXPECT_NE(table.find("unreachable default"), std::string::npos) << table;
    EXPECT_NE(table.find("metric 4294967295"), std::string::npos) << table;
    // Only IPv4 goes through the exit.
    EXPECT_TRUE(lines_at_rule_priorities(net.in(0, "ip -6 rule")).empty()) << net.in(0, "ip -6 rule");

    // a has no route of its own to 198.51.100.0/24: the answer can only come through b.
    std::string out;
    EXPECT_TRUE(net.pings(0, "198.51.100.1", &out)) << out << net.logs();
    // With b gone nothing answers: the address was reached through b alone.
    EXPECT_EQ(net.daemon(1).stop(), 0) << net.log(1);
    int status = 0;
    out = net.in(0, "ping -c 1 -W 2 198.51.100.1", &status);
    EXPECT_NE(status, 0) << out;

    // A stop that is a planned restart leaves them for the next start, which replaces them.
    const std::string marked = testing::api_ask(net.socket(0), ipc::api_request_line(ipc::req::Restarting{}));
    EXPECT_EQ(marked.rfind("{\"ok\":", 0), 0u) << marked;
    EXPECT_EQ(net.daemon(0).stop(), 0) << net.log(0);
    EXPECT_NE(net.log(0).find("the default route's rules stay: this stop is a restart"), std::string::npos)
        << net.log(0);
    EXPECT_EQ(lines_at_rule_priorities(net.in(0, "ip rule")), expected) << net.in(0, "ip rule");
    std::size_t from = net.log(0).size();
    ASSERT_TRUE(net.start(0).wait_log("overlay up", 30s, from)) << net.log(0);
    EXPECT_EQ(lines_at_rule_priorities(net.in(0, "ip rule")), expected) << net.in(0, "ip rule");

    // Any other stop removes the rules and the table.
    EXPECT_EQ(net.daemon(0).stop(), 0) << net.log(0);
    EXPECT_TRUE(lines_at_rule_priorities(net.in(0, "ip rule")).empty()) << net.in(0, "ip rule");
    EXPECT_EQ(net.in(0, "ip route show table 29046"), "");
}

// A stop that comes while the daemon is still starting (systemd's, or an impatient user's) is
// an ordered stop once the start-up is through: the exit's rules and table go, whatever the
// moment it came at. Asked at a few moments of the start-up.
TEST(GateMemberNetns, ATermDuringTheStartUpStopsInOrder) {
    QV_GATE_NET(net,
                {GateMember{"a",
                            addr("10.211.0.1"),
                            {},
                            "[[route]]\nprefix = \"0.0.0.0/0\"\nvia = [\"b\"]\n[dns]\nservers = []\n"},
                 GateMember{"b",
                            addr("10.211.0.2"),
                            {pfx("0.0.0.0/0")},
                            "[forwarding]\nenabled = true\n" + std::string(kNoDns)},
                 GateMember{"c", addr("10.211.0.3"), {}, kNoDns}},
                pfx("10.211.0.0/24"));
    for (const char* moment :
         {"peer-to-peer endpoint bound", "default route into the overlay", "overlay up"}) {
        SCOPED_TRACE(moment);
        const std::size_t from = net.log(0).size();
        auto& a = net.start(0);
        ASSERT_TRUE(a.wait_log(moment, 30s, from)) << net.log(0);
        a.signal(SIGTERM);
        EXPECT_EQ(a.wait_exit(), 0) << net.log(0).substr(from);
        EXPECT_NE(net.log(0).find("shutting down", from), std::string::npos) << net.log(0).substr(from);
        EXPECT_TRUE(lines_at_rule_priorities(net.in(0, "ip rule")).empty()) << net.in(0, "ip rule");
        EXPECT_EQ(net.in(0, "ip route show table 29046"), "");
    }
}

// TUN devices made and held open by this process in a namespace, as another daemon would hold its
// overlay interface; closed (and so removed) with the object.
class HeldTuns {
public:
    HeldTuns(const std::string& ns, const std::vector<std::string>& names) {
        const int self = ::open("/proc/self/ns/net", O_RDONLY | O_CLOEXEC);
        const int there = ::open(("/run/netns/" + ns).c_str(), O_RDONLY | O_CLOEXEC);
        ok = self >= 0 && there >= 0 && ::setns(there, CLONE_NEWNET) == 0;
        for (const auto& name : names) {
            if (!ok) break;
            const int fd = ::open("/dev/net/tun", O_RDWR | O_CLOEXEC);
            ifreq ifr{};
            std::memcpy(ifr.ifr_name, name.data(), std::min(name.size(), std::size_t(IFNAMSIZ - 1)));
            ifr.ifr_flags = IFF_TUN | IFF_NO_PI;
            ok = fd >= 0 && ::ioctl(fd, TUNSETIFF, &ifr) == 0;
            if (fd >= 0) fds_.push_back(fd);
        }
        if (self >= 0) {
            if (::setns(self, CLONE_NEWNET) != 0) ok = false;
            ::close(self);
        }
        if (there >= 0) ::close(there);
    }
    ~HeldTuns() {
        for (int fd : fds_) ::close(fd);
    }
    bool ok = false;

private:
    std::vector<int> fds_;
};

TEST(GateMemberNetns, FourInterfacesHeldByOthersBringTheGateUpOnQuorvanet4) {
    QV_GATE_NET(net,
                {GateMember{"a", addr("10.210.0.1"), {}, kNoDns},
                 GateMember{"b", addr("10.210.0.2"), {}, kNoDns},
                 GateMember{"c", addr("10.210.0.3"), {}, kNoDns}},
                pfx("10.210.0.0/24"));
    HeldTuns held(net.ns(0), {"quorvanet0", "quorvanet1", "quorvanet2", "quorvanet3"});
    ASSERT_TRUE(held.ok);
    ASSERT_TRUE(net.start(0).wait_log("overlay up")) << net.log(0);
    const std::string log = net.log(0);
    EXPECT_NE(log.find(
                  "the default interface name is taken (another Kelvora daemon?): using the next free one "
                  "taken=quorvanet0 interface=quorvanet4"),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("overlay up interface=quorvanet4"), std::string::npos) << log;
    const std::string v4 = net.in(0, "ip -4 addr show dev quorvanet4");
    EXPECT_NE(v4.find("10.210.0.1"), std::string::npos) << v4;
}

TEST(GateMemberNetns, ARouteInsideTheOverlayIsRefusedAndNoInterfaceStays) {
    QV_GATE_NET(net,
                {GateMember{"a",
                            addr("10.210.0.1"),
                            {},
                            "[[route]]\nprefix = \"10.210.0.128/25\"\nvia = [\"b\"]\n[dns]\nservers = []\n"},
                 GateMember{"b", addr("10.210.0.2"), {}, kNoDns},
                 GateMember{"c", addr("10.210.0.3"), {}, kNoDns}},
                pfx("10.210.0.0/24"));
    ASSERT_TRUE(net.start(0).wait_log("[[route]] 10.210.0.128/25 lies inside the overlay")) << net.log(0);
    EXPECT_EQ(net.log(0).find("overlay up"), std::string::npos) << net.log(0);
    const std::string links = net.in(0, "ip link");
    EXPECT_EQ(links.find("quorvanet"), std::string::npos) << links;
}

}  // namespace
}  // namespace qv::daemon
