// A customer device reaching the network through a router's access side, between daemons in
// namespaces inside the VM (routers need VRF): the chain has a customer pool and one customer,
// the router r serves it, and the device, configured as that customer with r as its router, sits
// on a link of its own to r.
//
//   m ---- r ---- c  (10.199.0.0/24: r .1, c .2)
//    \    /
//      o

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <string>
#include <thread>

#include <fmt/format.h>

#include "daemon/support/router_net.hpp"

namespace qv::daemon::testing {
namespace {

using namespace std::chrono_literals;

bool has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// Customer device c of `net` in a namespace of its own, joined to router i's namespace by a
// veth pair, configured with its network, address and the router; its daemon is started by start().
class Device {
public:
    Device(const GateNet& net, std::size_t c, int router, const std::string& ipv4)
        : ns_(fmt::format("qvcust-{}", ::getpid())), dirs_(net.customer_dir(c)) {
        const std::string rns = net.ns(router);
        ok = command_ok(fmt::format("ip netns add {}", ns_)) &&
             command_ok(fmt::format("ip -n {} link set lo up", ns_)) &&
             command_ok(fmt::format("ip -n {} link add qvcd0 type veth peer name eth0 netns {}", rns, ns_)) &&
             command_ok(fmt::format("ip -n {} addr add 10.199.0.1/24 dev qvcd0", rns)) &&
             command_ok(fmt::format("ip -n {} link set qvcd0 up", rns)) &&
             command_ok(fmt::format("ip -n {} addr add 10.199.0.2/24 dev eth0", ns_)) &&
             command_ok(fmt::format("ip -n {} link set eth0 up", ns_));
        std::ofstream(dirs_.config) << fmt::format(
            "[interface]\nname = \"qvc0\"\n[endpoint]\nport = {}\nrelays = []\nn0_address_lookup = false\n"
            "[dns]\nservers = []\n[access]\nnetwork = \"{}\"\nipv4 = \"{}\"\n[[access.router]]\nname = \"r\"\n"
            "id = \"{}\"\ndirect = [\"10.199.0.1:{}\"]\n",
            GateNet::kPort, to_hex(net.network()), ipv4, net.member_id(router), GateNet::kPort);
    }
    ~Device() {
        daemon_.reset();
        command_ok(fmt::format("ip netns delete {}", ns_));
    }
    NetnsDaemon& start() {
        daemon_ = std::make_unique<NetnsDaemon>(ns_, dirs_.err, dirs_.args(),
                                                DaemonStart{.log_level = "debug", .env = {}});
        return *daemon_;
    }
    NetnsDaemon& daemon() { return *daemon_; }
    std::string in(const std::string& cmd, int* status = nullptr) const {
        return command_output(fmt::format("ip netns exec {} {}", ns_, cmd), status);
    }
    std::string log() const { return file_text(dirs_.err); }
    bool ok = false;

private:
    std::string ns_;
    NodeDirs dirs_;
    std::unique_ptr<NetnsDaemon> daemon_;
};

TEST(VmCustomer, ADeviceReachesTheNetworkThroughARoutersAccessSide) {
    QV_GATE_NET(net,
                {GateMember{"m", IpAddr::parse("10.77.0.2").value(), {}, member_via_r()},
                 GateMember{"r",
                            IpAddr::parse("10.77.0.3").value(),
                            {IpPrefix::parse("0.0.0.0/0").value()},
                            kRouterTables},
                 GateMember{"o", IpAddr::parse("10.77.0.4").value(), {}, GateNet::kNoDns}},
                IpPrefix::parse("10.77.0.0/16").value(), {},
                GateCustomers{IpPrefix::parse("10.76.0.0/24").value(), {IpAddr::parse("10.76.0.2").value()}});
    Device device(net, 0, 1, "10.76.0.2/24");
    ASSERT_TRUE(device.ok);
    Internet inet(net, 1, fmt::format("qvinet-{}", ::getpid()), "203.0.113.1", "203.0.113.5", "10.76.0.0/24");
    ASSERT_TRUE(inet.ok);
    net.start(1);
    ASSERT_TRUE(net.log_shows(1, "access side up", 60s)) << net.log(1);
    EXPECT_TRUE(has(net.log(1), "customers=1")) << net.log(1);
    const std::string addr = net.in(1, "ip addr show quorvanet0a");
    // The pool's first address, on its own as on every overlay interface; the pool is routed to it
    // in the access side's routing domain.
    EXPECT_TRUE(has(addr, "inet 10.76.0.1/32")) << addr;
    const std::string routes = net.in(1, "ip route show table 1000");
    EXPECT_TRUE(has(routes, "10.76.0.0/24 dev quorvanet0a")) << routes;
    EXPECT_TRUE(has(net.in(1, "ip -d link show quorvanet0a"), "vrf_slave")) << net.in(1, "ip -d link show");

    device.start();
    ASSERT_TRUE(device.daemon().wait_log("attached: a customer of the network")) << device.log();
    // Through the overlay to r's access address, and through r to the Internet beyond its uplink.
    const auto pings = [&](const std::string& to, std::string* out) {
        for (int round = 0; round < 5; ++round) {
            int status = -1;
            *out = device.in(fmt::format("ping -c 3 -i 0.2 -W 3 {}", to), &status);
            if (status == 0) return true;
        }
        return false;
    };
    std::string out;
    EXPECT_TRUE(pings("10.76.0.1", &out)) << out << "\n---- device ----\n"
                                          << device.log() << "\n"
                                          << net.logs();
    EXPECT_TRUE(pings("203.0.113.5", &out))
        << out << "\n---- device ----\n"
        << device.log() << "\n"
        << net.logs() << net.in(1, "ip route show table 1000") << net.in(1, "ip rule show");

    const std::string id = net.customer_id(0);
    int rc = -1;
    const std::string customers = net.cli(1, "customers", &rc);
    EXPECT_EQ(rc, 0) << customers;
    EXPECT_TRUE(has(customers, id.substr(0, 10)) && has(customers, "10.76.0.2")) << customers;
    const std::string status = net.cli(1, "--json status");
    EXPECT_TRUE(has(status, "\"side\":\"serving\"")) << status;
    EXPECT_TRUE(has(status, "\"interface\":\"quorvanet0a\"") && has(status, "\"ipv4\":\"10.76.0.1\""))
        << status;
    EXPECT_TRUE(has(status, "\"attached\":1")) << status;
}

}  // namespace
}  // namespace qv::daemon::testing
