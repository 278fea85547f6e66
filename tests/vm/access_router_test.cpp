// Access routers between daemons in namespaces inside the VM (routers need VRF): a member m whose
// default route goes via the router r, r's routes in written mode, and a second router r2 that
// r hands a destination to, which sends it out of its own uplink. Each router's uplink is a veth
// pair to an "Internet" namespace of public test addresses that routes the overlay back to it.
//
//   m ---- r ---- inet  (203.0.113.0/24: r .1, inet .5)
//    \    /
//     r2 ---- inet2     (198.51.100.0/24: r2 .1, inet2 .7)

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <fstream>
#include <string>
#include <thread>

#include <fmt/format.h>

#include "daemon/support/router_net.hpp"

namespace qv::daemon::testing {
namespace {

bool has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// The first line of `text` that holds `part`; empty when none does.
std::string line_with(const std::string& text, const std::string& part) {
    const auto at = text.find(part);
    if (at == std::string::npos) return {};
    const auto begin = text.rfind('\n', at);
    const auto end = text.find('\n', at);
    return text.substr(begin == std::string::npos ? 0 : begin + 1,
                       end == std::string::npos ? std::string::npos
                                                : end - (begin == std::string::npos ? 0 : begin + 1));
}

// Waits up to `bound` for `part` in member i's log.
bool log_shows(const GateNet& net, int i, const std::string& part, std::chrono::milliseconds bound) {
    const auto end = std::chrono::steady_clock::now() + bound;
    while (std::chrono::steady_clock::now() < end) {
        if (has(net.log(i), part)) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return has(net.log(i), part);
}

// Counts the occurrences of `part` in `text`.
std::size_t count(const std::string& text, const std::string& part) {
    std::size_t n = 0;
    for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
    return n;
}

TEST(VmAccessRouter, WrittenWaysThroughTheUplinkAndThroughAnotherRouter) {
    const IpPrefix pool = IpPrefix::parse("10.77.0.0/16").value();
    // A set of two prefixes, in a file of the test's own.
    const std::string office = fmt::format("/tmp/qv-office-{}.txt", ::getpid());
    std::ofstream(office) << "# two offices\n192.0.2.0/24\n198.18.4.0/24\n";
    const RemovedAtEnd remove_office{office};
    const std::string r_config = std::string(kRouterTables) + fmt::format(R"([[set]]
name = "office"
prefixes = "{}"
[[route]]
to = "198.51.100.0/24"
via = ["r2", "uplink"]
[[route]]
to = "0.0.0.0/0"
via = ["uplink"]
[[route]]
to = "office"
via = ["r2", "uplink"]
)",
                                                                          office);
    const std::string r2_config = std::string(kRouterTables) + R"([[route]]
to = "198.51.100.0/24"
via = ["uplink"]
)";
    const std::string m_config = member_via_r();
    QV_GATE_NET(net,
                {GateMember{"m", IpAddr::parse("10.77.0.2").value(), {}, m_config},
                 GateMember{"r",
                            IpAddr::parse("10.77.0.3").value(),
                            {IpPrefix::parse("0.0.0.0/0").value()},
                            r_config},
                 GateMember{"r2",
                            IpAddr::parse("10.77.0.4").value(),
                            {IpPrefix::parse("198.51.100.0/24").value()},
                            r2_config}},
                pool);
    Internet inet(net, 1, fmt::format("qvinet-{}", ::getpid()), "203.0.113.1", "203.0.113.5", "10.77.0.0/16");
    ASSERT_TRUE(inet.ok);
    Internet inet2(net, 2, fmt::format("qvinet2-{}", ::getpid()), "198.51.100.1", "198.51.100.7",
                   "10.77.0.0/16");
    ASSERT_TRUE(inet2.ok);
    net.start(1);
    net.start(2);
    net.start(0);
    ASSERT_TRUE(log_shows(net, 1, "way: by r2", std::chrono::seconds(60))) << net.logs();
    ASSERT_TRUE(log_shows(net, 0, "overlay up", std::chrono::seconds(30))) << net.logs();

    // The rules that take what the members hand r into carry's table, and customers' packets
    // into the sets' table.
    const std::string rules = net.in(1, "ip -4 rule show");
    for (const auto& [iif, want] : {std::pair{"iif quorvanet0 ", "from 10.77.0.0/16"},
                                    {"iif qvvrf1001 ", "from 10.77.0.0/16"},
                                    {"iif quorvanet0a", "from all"},
                                    {"iif qvvrf1000 ", "from all"}}) {
        const std::string line = line_with(rules, iif);
        EXPECT_TRUE(has(line, "900:") && has(line, want)) << iif << "\n" << rules;
        EXPECT_TRUE(has(line, has(want, "10.77") ? "lookup 1101" : "lookup 1100")) << iif << "\n" << rules;
    }
    EXPECT_TRUE(has(net.log(1), "a router's two routing domains")) << net.log(1);

    // The sets' table sends the destination into the way's table, which leaves by r2 and
    // falls back on the uplink's floating copy.
    const std::string sets = net.in(1, "ip route show table 1100");
    EXPECT_TRUE(has(sets, "198.51.100.0/24 dev qvvrf1102 proto static")) << sets;
    const std::string way = net.in(1, "ip route show table 1102");
    EXPECT_TRUE(has(way, "default dev quorvanet0")) << way;
    EXPECT_TRUE(has(way, "default via 203.0.113.5 dev qvup1") && has(way, "metric 2048")) << way;
    EXPECT_TRUE(has(way, "unreachable default")) << way;
    // Both of the set's prefixes have their row.
    EXPECT_TRUE(has(sets, "192.0.2.0/24") && has(sets, "198.18.4.0/24")) << sets;

    // m out through r's uplink, and through r to r2 and out of r2's.
    std::string out;
    EXPECT_TRUE(net.pings(0, "203.0.113.5", &out)) << out << net.logs();
    EXPECT_TRUE(net.pings(0, "198.51.100.7", &out)) << out << net.logs();

    // r2 goes: r's way moves to the uplink at once, and its table keeps only the floating copy.
    net.daemon(2).signal(SIGTERM);
    EXPECT_TRUE(log_shows(net, 1, "way: by the uplink", std::chrono::seconds(3))) << net.log(1);
    const std::string moved = net.in(1, "ip route show table 1102");
    EXPECT_FALSE(has(moved, "default dev quorvanet0")) << moved;
    EXPECT_TRUE(has(moved, "metric 2048")) << moved;

    // Back when r2 returns.
    const std::size_t before = count(net.log(1), "way: by r2");
    net.start(2);
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (count(net.log(1), "way: by r2") == before && std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_GT(count(net.log(1), "way: by r2"), before) << net.log(1);
    EXPECT_TRUE(net.pings(0, "198.51.100.7", &out)) << out << net.logs();

    // Killed, r2 says nothing: the way moves once its path has been idle for 15 s.
    const std::size_t moves = count(net.log(1), "way: by the uplink");
    net.daemon(2).signal(SIGKILL);
    const auto idle = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (count(net.log(1), "way: by the uplink") == moves && std::chrono::steady_clock::now() < idle)
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_GT(count(net.log(1), "way: by the uplink"), moves) << net.log(1);

    // A private destination that only r's default route could cover has no way: m's own engine
    // answers it, and nothing reaches r's uplink.
    const std::string sent = inet.in("cat /sys/class/net/up0/statistics/rx_packets");
    int status = -1;
    out = net.in(0, "ping -c 2 -i 0.2 -W 1 192.168.7.5", &status);
    EXPECT_NE(status, 0) << out;
    EXPECT_TRUE(has(out, "Unreachable")) << out;
    EXPECT_EQ(inet.in("cat /sys/class/net/up0/statistics/rx_packets"), sent);
}

// r computes its ways: it announces both defaults and writes no route. m reaches the Internet
// through it; the first computation writes the tables' defaults, replacing what an earlier run
// left, and the reports tell where an address leaves.
TEST(VmAccessRouter, ComputedWaysOutThroughTheUplink) {
    const IpPrefix pool = IpPrefix::parse("10.77.0.0/16").value();
    const std::string m_config = member_via_r();
    QV_GATE_NET(net,
                {GateMember{"m", IpAddr::parse("10.77.0.2").value(), {}, m_config},
                 GateMember{"r",
                            IpAddr::parse("10.77.0.3").value(),
                            {IpPrefix::parse("0.0.0.0/0").value(), IpPrefix::parse("::/0").value()},
                            kRouterTables},
                 GateMember{"o", IpAddr::parse("10.77.0.4").value(), {}, GateNet::kNoDns}},
                pool);
    Internet inet(net, 1, fmt::format("qvinet-{}", ::getpid()), "203.0.113.1", "203.0.113.5", "10.77.0.0/16");
    ASSERT_TRUE(inet.ok);
    // What an earlier run left in the router's two routing domains' tables.
    for (const char* table : {"1000", "1001"})
        net.in(1, fmt::format("ip route add default via 203.0.113.5 metric 77 table {}", table));
    net.start(1);
    net.start(0);
    net.start(2);
    ASSERT_TRUE(log_shows(net, 1, "the tables as the first computation holds them", std::chrono::seconds(60)))
        << net.logs();
    for (const char* table : {"1000", "1001"}) {
        const std::string routes = net.in(1, fmt::format("ip route show table {}", table));
        EXPECT_FALSE(has(routes, "metric 77")) << table << "\n" << routes;
        EXPECT_EQ(count(routes, "default via 203.0.113.5"), 1u) << table << "\n" << routes;
    }
    std::string out;
    EXPECT_TRUE(net.pings(0, "203.0.113.5", &out)) << out << net.logs();

    const std::string status = net.cli(1, "--json status");
    EXPECT_TRUE(has(status, "\"source\":\"computed\"") || has(status, "\"source\": \"computed\"")) << status;
    EXPECT_TRUE(has(status, "rows, routed by (in ") || has(status, "from the written table (in ")) << status;
    int rc = -1;
    const std::string route = net.cli(1, "route 203.0.113.5", &rc);
    EXPECT_EQ(rc, 0) << route;
    EXPECT_TRUE(has(route, "203.0.113.5  in 0.0.0.0/0")) << route;
    EXPECT_TRUE(has(route, "computed   via uplink")) << route;

    // Killed and started again, r writes the very same tables.
    auto tables = [&] {
        std::string out;
        for (const char* table : {"1000", "1001", "1100", "1101"})
            out += net.in(1, fmt::format("ip route show table {}", table));
        return out;
    };
    const std::string before = tables();
    net.daemon(1).signal(SIGKILL);
    net.start(1);
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (count(net.log(1), "the tables as the first computation holds them") < 2 &&
           std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(count(net.log(1), "the tables as the first computation holds them"), 2u) << net.log(1);
    EXPECT_EQ(tables(), before);
}

}  // namespace
}  // namespace qv::daemon::testing
