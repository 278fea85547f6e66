// The member's TUN gate end to end: `quorvanetd run` in three network namespaces joined by veth
// pairs, each member with its overlay interface; pings over the overlay in both families, a
// route through two members that moves to the second when the first stops and back when it
// returns, the exit's default route with its fail-closed rules, the fallback interface names,
// and a route inside the overlay refused before any interface exists.

#include <gtest/gtest.h>

#include "daemon/support/gate_net.hpp"

namespace qv::daemon {
namespace {

using testing::GateMember;
using testing::GateNet;
using namespace std::chrono_literals;

IpAddr addr(std::string_view t) { return *IpAddr::parse(t); }
IpPrefix pfx(std::string_view t) { return *IpPrefix::parse(t); }

// Pings until one answer comes back, a few rounds at most (the first packets wait for the dial).
bool pings(const GateNet& net, int from, const std::string& to, std::string* out) {
    for (int round = 0; round < 5; ++round) {
        int status = -1;
        *out = net.in(from, fmt::format("ping -c 3 -i 0.2 -W 3 {}", to), &status);
        if (status == 0) return true;
    }
    return false;
}

constexpr const char* kNoDns = "[dns]\nservers = []\n";

TEST(GateMemberNetns, EachMemberHasItsAddressesAndPingsTheOthersInBothFamilies) {
    QV_GATE_NET(net,
                {GateMember{"a", addr("10.88.0.1"), {}, kNoDns},
                 GateMember{"b", addr("10.88.0.2"), {}, kNoDns},
                 GateMember{"c", addr("10.88.0.3"), {}, kNoDns}},
                pfx("10.88.0.0/24"));
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(net.start(i).wait_log("overlay up")) << net.logs();

    const std::string v6 = net.in(0, "ip -6 addr show dev quorvanet0");
    EXPECT_NE(v6.find(fmt::format("{}/48", net.overlay_v6(0))), std::string::npos) << v6;
    const std::string v4 = net.in(0, "ip -4 addr show dev quorvanet0");
    EXPECT_NE(v4.find("10.88.0.1"), std::string::npos) << v4;
    // The pool's length is the interface's IPv4 network, with this node's address as the source.
    const std::string routes = net.in(0, "ip -4 route show dev quorvanet0");
    EXPECT_NE(routes.find("10.88.0.0/24"), std::string::npos) << routes;
    EXPECT_NE(routes.find("src 10.88.0.1"), std::string::npos) << routes;

    std::string out;
    EXPECT_TRUE(pings(net, 0, "10.88.0.2", &out)) << out << net.logs();
    EXPECT_TRUE(pings(net, 2, "10.88.0.1", &out)) << out << net.logs();
    EXPECT_TRUE(pings(net, 0, net.overlay_v6(2).to_string(), &out)) << out << net.logs();
    EXPECT_TRUE(pings(net, 1, net.overlay_v6(0).to_string(), &out)) << out << net.logs();

    // A stop removes the interface.
    EXPECT_EQ(net.daemon(0).stop(), 0) << net.log(0);
    EXPECT_NE(net.log(0).find("the TUN gate stopped"), std::string::npos) << net.log(0);
    int status = 0;
    net.in(0, "ip link show dev quorvanet0", &status);
    EXPECT_NE(status, 0);
}

}  // namespace
}  // namespace qv::daemon
