// A customer device reaching the network through a router's access side, between daemons in
// namespaces inside the VM (routers need VRF): the chain has a customer pool and one customer,
// the router r serves it, and the device, configured as that customer with r as its router, sits
// on a link of its own to r.
//
//   m ---- r ---- c  (10.199.0.0/24: r .1, c .2)
//    \    /
//      o

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <csignal>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "base/hex.hpp"
#include "base/support/netns_run.hpp"
#include "control/ticket.hpp"
#include "daemon/support/registrar.hpp"
#include "daemon/support/router_net.hpp"
#include "relay/support/tls_support.hpp"

namespace qv::daemon::testing {
namespace {

using namespace std::chrono_literals;

bool has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// A router of the device: member i of the net under its chain name.
struct DeviceRouter {
    int member;
    std::string name;
};

// Customer device c of `net` in a namespace of its own, joined to each of its routers' namespaces
// by a veth pair (the k-th on 10.199.k.0/24: the router .1, the device .2), configured with its
// network, address and routers; its daemon is started by start().
class Device {
public:
    // `endpoint`: more of its [endpoint] table; `links`: how many routers it has a link to (all of
    // them when 0), the configuration naming `routers`.
    Device(const GateNet& net, std::size_t c, std::vector<DeviceRouter> routers, const std::string& ipv4,
           const std::string& endpoint = "", std::vector<DeviceRouter> links = {})
        : ns_(fmt::format("qvcust-{}", ::getpid())), dirs_(net.customer_dir(c)) {
        if (links.empty()) links = routers;
        ok = command_ok(fmt::format("ip netns add {}", ns_)) &&
             command_ok(fmt::format("ip -n {} link set lo up", ns_));
        for (std::size_t k = 0; k < links.size() && ok; ++k) {
            const std::string rns = net.ns(links[k].member);
            ok = command_ok(fmt::format("ip -n {} link add qvcd{} type veth peer name eth{} netns {}", rns, k,
                                        k, ns_)) &&
                 command_ok(fmt::format("ip -n {} addr add 10.199.{}.1/24 dev qvcd{}", rns, k, k)) &&
                 command_ok(fmt::format("ip -n {} link set qvcd{} up", rns, k)) &&
                 command_ok(fmt::format("ip -n {} addr add 10.199.{}.2/24 dev eth{}", ns_, k, k)) &&
                 command_ok(fmt::format("ip -n {} link set eth{} up", ns_, k));
        }
        config_ = fmt::format(
            "[interface]\nname = \"qvc0\"\n[endpoint]\nport = {}\nrelays = []\nn0_address_lookup = false\n{}"
            "[dns]\nservers = []\n[access]\nnetwork = \"{}\"\nipv4 = \"{}\"\n",
            GateNet::kPort, endpoint, to_hex(net.network()), ipv4);
        for (std::size_t k = 0; k < routers.size(); ++k)
            routers_ +=
                fmt::format("[[access.router]]\nname = \"{}\"\nid = \"{}\"\ndirect = [\"10.199.{}.1:{}\"]\n",
                            routers[k].name, net.member_id(routers[k].member), k, GateNet::kPort);
        configure("");
    }
    ~Device() {
        daemon_.reset();
        command_ok(fmt::format("ip netns delete {}", ns_));
    }
    // Writes the configuration with `more` in its [access] table (e.g. a pin).
    void configure(const std::string& more) { std::ofstream(dirs_.config) << config_ << more << routers_; }
    NetnsDaemon& start() {
        daemon_ =
            std::make_unique<NetnsDaemon>(ns_, dirs_.err, dirs_.args(),
                                          DaemonStart{.log_level = "debug", .env = {}, .keep_log = true});
        return *daemon_;
    }
    NetnsDaemon& daemon() { return *daemon_; }
    std::string in(const std::string& cmd, int* status = nullptr) const {
        return command_output(fmt::format("ip netns exec {} {}", ns_, cmd), status);
    }
    // Pings `to` until one round gets answers, `rounds` rounds of up to about 3 s at most.
    bool pings(const std::string& to, std::string* out, int rounds = 5) const {
        for (int round = 0; round < rounds; ++round) {
            int status = -1;
            *out = in(fmt::format("ping -c 3 -i 0.2 -W 3 {}", to), &status);
            if (status == 0) return true;
        }
        return false;
    }
    std::string status() const { return cli_output(dirs_.socket, "--json status"); }
    // The router that the device's traffic goes via now, from its status ("" when none).
    std::string via() const {
        const std::string s = status();
        const std::string key = "\"via\":\"";
        const auto at = s.find(key);
        if (at == std::string::npos) return "";
        const auto end = s.find('"', at + key.size());
        return s.substr(at + key.size(), end - at - key.size());
    }
    // Waits up to `bound` for the traffic to go via `router`.
    bool via_becomes(const std::string& router, std::chrono::seconds bound) const {
        const auto end = std::chrono::steady_clock::now() + bound;
        while (via() != router && std::chrono::steady_clock::now() < end)
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
        return via() == router;
    }
    std::string log() const { return file_text(dirs_.err); }
    const NodeDirs& dirs() const { return dirs_; }
    bool ok = false;

private:
    std::string ns_;
    NodeDirs dirs_;
    std::string config_;
    std::string routers_;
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
    Device device(net, 0, {{1, "r"}}, "10.76.0.2/24");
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
    std::string out;
    EXPECT_TRUE(device.pings("10.76.0.1", &out)) << out << "\n---- device ----\n"
                                                 << device.log() << "\n"
                                                 << net.logs();
    EXPECT_TRUE(device.pings("203.0.113.5", &out))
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

    // Customers changed live in the chain: one more is taken without a restart; the device
    // removed is closed and its traffic stops.
    const crypto::SecretKey other = crypto::SecretKey::generate();
    std::size_t from = net.log(1).size();
    std::string published =
        net.publish(1, {control::AddCustomer{other.public_key(), IpAddr::parse("10.76.0.3").value()}});
    EXPECT_TRUE(has(published, "published")) << published;
    EXPECT_TRUE(net.log_shows(1, "customers changed", 30s)) << net.log(1).substr(from);
    EXPECT_TRUE(has(net.log(1).substr(from), "added=1 removed=0 customers=2")) << net.log(1).substr(from);
    from = net.log(1).size();
    control::NodeId device_id{};
    ASSERT_TRUE(from_hex_into(id, device_id));
    published = net.publish(1, {control::RemoveCustomer{device_id}});
    EXPECT_TRUE(has(published, "published")) << published;
    const auto removed = [&] { return has(net.log(1).substr(from), "added=0 removed=1 customers=1"); };
    for (int i = 0; i < 300 && !removed(); ++i) std::this_thread::sleep_for(100ms);
    EXPECT_TRUE(removed()) << net.log(1).substr(from);
    int ping = -1;
    out = device.in("ping -c 3 -i 0.2 -W 2 203.0.113.5", &ping);
    EXPECT_NE(ping, 0) << out;
}

// The members m, r1 and r2, both routers announcing the default route.
std::array<GateMember, 3> two_routers() {
    const auto router = [](const char* name, const char* ipv4) {
        return GateMember{name,
                          IpAddr::parse(ipv4).value(),
                          {IpPrefix::parse("0.0.0.0/0").value()},
                          kRouterTables};
    };
    return {GateMember{"m", IpAddr::parse("10.77.0.2").value(), {}, GateNet::kNoDns},
            router("r1", "10.77.0.3"), router("r2", "10.77.0.4")};
}

// The customer pool 10.76.0.0/24 with one device, 10.76.0.2.
GateCustomers one_device() {
    return GateCustomers{IpPrefix::parse("10.76.0.0/24").value(), {IpAddr::parse("10.76.0.2").value()}};
}

// Two routers serve the device: it fails over when the serving router ends (SIGTERM: at once; kill
// -9: within the path's idle time), follows a pin set by SIGHUP, and reaches the access side by
// IPv6 too. Each router has an Internet of its own behind its uplink, both holding 203.0.113.5.
TEST(VmCustomer, TheDeviceMovesBetweenTwoRoutersAndFollowsItsPin) {
    QV_GATE_NET(net, two_routers(), IpPrefix::parse("10.77.0.0/16").value(), {}, one_device());
    Device device(net, 0, {{1, "r1"}, {2, "r2"}}, "10.76.0.2/24");
    ASSERT_TRUE(device.ok);
    Internet inet1(net, 1, fmt::format("qvinet1-{}", ::getpid()), "203.0.113.1", "203.0.113.5",
                   "10.76.0.0/24");
    Internet inet2(net, 2, fmt::format("qvinet2-{}", ::getpid()), "203.0.113.1", "203.0.113.5",
                   "10.76.0.0/24");
    ASSERT_TRUE(inet1.ok && inet2.ok);
    net.start(1);
    net.start(2);
    ASSERT_TRUE(net.log_shows(1, "access side up", 60s)) << net.log(1);
    ASSERT_TRUE(net.log_shows(2, "access side up", 60s)) << net.log(2);
    device.start();
    ASSERT_TRUE(device.daemon().wait_log("attached: a customer of the network")) << device.log();
    std::string out;
    ASSERT_TRUE(device.pings("203.0.113.5", &out)) << out << "\n---- device ----\n"
                                                   << device.log() << net.logs();
    const auto member = [](const std::string& name) { return name == "r1" ? 1 : 2; };
    const std::string a = device.via();
    ASSERT_TRUE(a == "r1" || a == "r2") << device.status();
    const std::string b = a == "r1" ? "r2" : "r1";

    // IPv6 through the access side: the device's own address and the router's are in the
    // customers' /64.
    const std::string addr6 = net.in(member(a), "ip -6 addr show quorvanet0a");
    const auto at = addr6.find("inet6 fd");
    ASSERT_NE(at, std::string::npos) << addr6;
    const std::string v6 = addr6.substr(at + 6, addr6.find('/', at) - at - 6);
    EXPECT_TRUE(v6.ends_with(":1::1")) << addr6;
    EXPECT_TRUE(device.pings(v6, &out)) << out << "\n" << device.in("ip -6 addr show qvc0") << device.log();

    // The serving router ends cleanly: its peers hear the close, so the move is at once.
    EXPECT_EQ(net.daemon(member(a)).stop(), 0) << net.log(member(a));
    EXPECT_TRUE(device.pings("203.0.113.5", &out, 2)) << out << "\n---- device ----\n" << device.log();
    EXPECT_TRUE(device.via_becomes(b, 5s)) << device.status();

    // Back up, and pinned by a reload: the traffic goes back to it.
    net.start(member(a));
    ASSERT_TRUE(net.daemon(member(a)).wait_log("access side up")) << net.log(member(a));
    const std::size_t from = device.log().size();
    device.configure(fmt::format("pin = \"{}\"\n", a));
    device.daemon().signal(SIGHUP);
    EXPECT_TRUE(device.daemon().wait_log(fmt::format("the device's router: pinned to {}", a), 30s, from))
        << device.log().substr(from);
    EXPECT_TRUE(device.via_becomes(a, 20s)) << device.status();
    EXPECT_TRUE(device.pings("203.0.113.5", &out)) << out << "\n---- device ----\n" << device.log();

    // The pinned router dies without a word: the device moves within the path's idle time.
    net.daemon(member(a)).signal(SIGKILL);
    EXPECT_TRUE(device.pings("203.0.113.5", &out, 10)) << out << "\n---- device ----\n" << device.log();
    EXPECT_TRUE(device.via_becomes(b, 5s)) << device.status();
}

// The renewal through the router: the device, configured with r1 alone and a configuration two
// days old, asks the registrar (in the Internet behind r1) at once; the ask arrives from the
// device's own address (through r1, no NAT), and the answer naming r1 and r2 is taken live and
// kept. Started again, the device attaches with the kept ticket's routers and asks nothing.
TEST(VmCustomer, TheDeviceRenewsThroughItsRouterAndKeepsTheTicket) {
    QV_GATE_NET(net, two_routers(), IpPrefix::parse("10.77.0.0/16").value(), {}, one_device());
    Internet inet(net, 1, fmt::format("qvinet-{}", ::getpid()), "203.0.113.1", "203.0.113.5", "10.76.0.0/24");
    ASSERT_TRUE(inet.ok);
    ASSERT_TRUE(
        command_ok(fmt::format("ip netns exec qvinet-{} ip addr add 203.0.113.10/24 dev up0", ::getpid())));
    auto pki = relay::testing::make_self_signed("registrar.test");
    ASSERT_TRUE(pki.has_value());
    std::unique_ptr<test::TestRegistrar> registrar;
    {
        // Its socket lives in the Internet's namespace; its thread may run anywhere.
        base::testing::NetnsInside inside(fmt::format("qvinet-{}", ::getpid()));
        ASSERT_TRUE(inside.ok);
        registrar = test::TestRegistrar::start(pki->cert, pki->key, "203.0.113.10");
    }
    ASSERT_TRUE(registrar);
    const std::string url = fmt::format("https://registrar.test:{}/", registrar->port());
    Device device(
        net, 0, {{1, "r1"}}, "10.76.0.2/24",
        fmt::format("extra_ca_roots = [\"{}\"]\n[endpoint.hosts]\n\"registrar.test\" = [\"203.0.113.10\"]\n",
                    pki->cert),
        {{1, "r1"}, {2, "r2"}});
    ASSERT_TRUE(device.ok);
    device.configure(fmt::format("registrar = \"{}\"\n", url));
    ASSERT_TRUE(command_ok(fmt::format("touch -d '2 days ago' {}", device.dirs().config.string())));

    control::AccessTicket ticket;
    ticket.network = net.network();
    ticket.ipv4 = IpPrefix::parse("10.76.0.2/24").value();
    for (int k : {0, 1}) {
        control::TicketRouter r;
        r.name = fmt::format("r{}", k + 1);
        from_hex_into(net.member_id(k + 1), r.id);
        r.direct = {*SocketAddr::parse(fmt::format("10.199.{}.1:{}", k, GateNet::kPort))};
        ticket.routers.push_back(r);
    }
    registrar->script(
        {test::RegistrarReply::of(200, test::ticket_answer(control::access_ticket_to_text(ticket)))});

    net.start(1);
    ASSERT_TRUE(net.log_shows(1, "access side up", 60s)) << net.log(1);
    device.start();
    EXPECT_TRUE(device.daemon().wait_log("the registrar's ticket changes the routers", 60s))
        << device.log() << net.log(1);
    const auto arrivals = registrar->arrivals();
    ASSERT_EQ(arrivals.size(), 1u);
    EXPECT_EQ(arrivals[0].problem, "");
    EXPECT_EQ(arrivals[0].peer, "10.76.0.2");
    EXPECT_TRUE(has(device.log(), "added=[\"r2\"]")) << device.log();
    // Kept right after the log line.
    std::string kept;
    for (int i = 0; i < 100 && kept.empty(); ++i) {
        std::this_thread::sleep_for(100ms);
        kept = file_text(device.dirs().state / "access.ticket");
    }
    EXPECT_TRUE(has(kept, control::access_ticket_to_text(ticket))) << kept;

    // Started again: the kept ticket's routers, and the next ask about a day away.
    device.daemon().stop();
    const std::size_t from = device.log().size();
    device.start();
    ASSERT_TRUE(device.daemon().wait_log("attached: a customer of the network", 60s, from)) << device.log();
    EXPECT_TRUE(has(device.log().substr(from), "routers=[\"r1\", \"r2\"]")) << device.log().substr(from);
    std::string status = device.status();
    for (int i = 0; i < 100 && !has(status, "\"next_in_secs\":"); ++i) {
        std::this_thread::sleep_for(100ms);  // the control socket comes up after the attach
        status = device.status();
    }
    const auto next = status.find("\"next_in_secs\":");
    ASSERT_NE(next, std::string::npos) << status;
    EXPECT_GT(std::stoull(status.substr(next + 15)), 20u * 3600) << status;
    EXPECT_EQ(registrar->arrivals().size(), 1u);
}

}  // namespace
}  // namespace qv::daemon::testing
