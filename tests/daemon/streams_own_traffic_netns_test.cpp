// The daemon's own traffic on a node whose default route goes through the overlay: a routes
// 0.0.0.0/0 through the exit b, and its relay (quorvanet-relay at 192.0.2.10 in a "public"
// namespace behind a's uplink, off the uplink's subnet) is reached by a's default route, which
// the fail-closed rules keep from unmarked sockets. The relay session goes through the loopback
// proxy, whose upstream socket carries the daemon's mark; the relay's name is pinned or asked of
// the uplink's DNS (a dnsmasq in the public namespace) from marked sockets. Last, in-process,
// what the start-up hands the relays for each kind of configuration.

#include <asio/io_context.hpp>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <set>

#include "base/support/resolved_host.hpp"
#include "daemon/config/load.hpp"
#include "daemon/run/run.hpp"
#include "daemon/support/gate_net.hpp"
#include "daemon/support/netns_relay.hpp"

namespace qv::daemon {
namespace {

using testing::GateMember;
using testing::NetnsRelay;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

IpAddr addr(std::string_view s) { return *IpAddr::parse(s); }
IpPrefix pfx(std::string_view s) { return *IpPrefix::parse(s); }

constexpr std::uint16_t kRelayPort = 3340;
const std::string kRelayUrl = fmt::format("http://relay.test:{}/", kRelayPort);

// The namespace behind a's uplink pub0 (198.18.0.1/30, a's default route): the relay on
// 192.0.2.10 and a dnsmasq on 198.18.0.2 that knows relay.test and logs every question.
class Public {
public:
    Public(const testing::GateNet& net, const fs::path& dir)
        : dir_(dir), ns_(fmt::format("qvpub-{}", ::getpid())) {
        const std::vector<std::string> setup = {
            "ip netns add " + ns_,
            fmt::format("ip -n {} link set lo up", ns_),
            fmt::format("ip -n {} addr add 192.0.2.10/32 dev lo", ns_),
            fmt::format("ip -n {} link add pub0 type veth peer name eth0 netns {}", net.ns(0), ns_),
            fmt::format("ip -n {} addr add 198.18.0.1/30 dev pub0", net.ns(0)),
            fmt::format("ip -n {} link set pub0 up", net.ns(0)),
            fmt::format("ip -n {} addr add 198.18.0.2/30 dev eth0", ns_),
            fmt::format("ip -n {} link set eth0 up", ns_),
            fmt::format("ip -n {} route add default via 198.18.0.2 dev pub0", net.ns(0)),
            // What a sends from marked sockets: DNS questions and TCP to the relay.
            fmt::format("ip netns exec {} nft -f {}", net.ns(0), nft_rules().string()),
        };
        for (const auto& c : setup) {
            int status = -1;
            const auto out = testing::command_output(c, &status);
            if (status != 0) {
                error = c + ": " + out;
                return;
            }
        }
        dnsmasq_ = spawn(fmt::format(
            "dnsmasq --no-daemon --conf-file=/dev/null --no-resolv --no-hosts --user=root "
            "--listen-address=198.18.0.2 --bind-interfaces --pid-file={} --log-queries --log-facility={} "
            "--host-record=relay.test,192.0.2.10",
            (dir_ / "dnsmasq.pid").string(), (dir_ / "dnsmasq.log").string()));
        std::ofstream(dir_ / "uplink-resolv.conf") << "nameserver 198.18.0.2\n";
        ok = true;
    }
    ~Public() {
        relay.reset();
        if (dnsmasq_ > 0) {
            ::kill(dnsmasq_, SIGTERM);
            ::waitpid(dnsmasq_, nullptr, 0);
        }
        (void)std::system(fmt::format("ip netns del {} >/dev/null 2>&1", ns_).c_str());
    }
    void start_relay() {
        relay.reset();
        relay =
            std::make_unique<NetnsRelay>(ns_, dir_ / "relay.err",
                                         std::vector<std::string>{"--listen",
                                                                  fmt::format("192.0.2.10:{}", kRelayPort),
                                                                  "--name", "relay.test"});
    }
    std::string dns_log() const { return testing::file_text(dir_ / "dnsmasq.log"); }
    fs::path resolv_conf() const { return dir_ / "uplink-resolv.conf"; }

    std::unique_ptr<NetnsRelay> relay;
    bool ok = false;
    std::string error;

private:
    fs::path nft_rules() const {
        const fs::path p = dir_ / "marked.nft";
        std::ofstream(p) << fmt::format(
            "table inet qvmarked {{\n"
            "  chain out {{\n"
            "    type filter hook output priority 0; policy accept;\n"
            "    meta mark 0x7176 udp dport 53 counter\n"
            "    meta mark 0x7176 tcp dport {} counter\n"
            "  }}\n"
            "}}\n",
            kRelayPort);
        return p;
    }
    pid_t spawn(const std::string& cmd) { return testing::spawn_in_netns(ns_, cmd); }
    fs::path dir_;
    std::string ns_;
    pid_t dnsmasq_ = -1;
};

// The packets of the two marked counters, DNS first.
std::pair<long, long> marked_counters(const testing::GateNet& net) {
    const std::string rules = net.in(0, "nft list table inet qvmarked");
    std::vector<long> packets;
    const std::regex counter("counter packets ([0-9]+)");
    for (auto it = std::sregex_iterator(rules.begin(), rules.end(), counter); it != std::sregex_iterator();
         ++it)
        packets.push_back(std::stol((*it)[1].str()));
    if (packets.size() != 2) return {-1, -1};
    return {packets[0], packets[1]};
}

std::size_t count_of(const std::string& text, const std::string& what) {
    std::size_t n = 0;
    for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

bool eventually(const std::function<bool()>& ok, std::chrono::seconds within = 30s) {
    const auto end = std::chrono::steady_clock::now() + within;
    while (std::chrono::steady_clock::now() < end) {
        if (ok()) return true;
        std::this_thread::sleep_for(100ms);
    }
    return ok();
}

const std::string kA = "[[route]]\nprefix = \"0.0.0.0/0\"\nvia = [\"b\"]\n[dns]\nservers = []\n";
const std::string kB = "[forwarding]\nenabled = true\n[dns]\nservers = []\n";

TEST(OwnTrafficNetns, TheRelaySessionGoesAroundTheOverlayItCarriesAndItsNameIsPinnedOrAskedOutside) {
    if (testing::command_output("command -v dnsmasq").empty()) GTEST_SKIP() << "dnsmasq is not installed";
    if (testing::command_output("command -v nft").empty()) GTEST_SKIP() << "nft is not installed";
    QV_GATE_NET(
        net,
        {GateMember{"a",
                    addr("10.213.0.1"),
                    {},
                    kA,
                    fmt::format("relays = [\"{}\"]\nhosts = {{\"relay.test\" = [\"192.0.2.10\"]}}\n",
                                kRelayUrl)},
         GateMember{"b", addr("10.213.0.2"), {pfx("0.0.0.0/0")}, kB},
         GateMember{"c", addr("10.213.0.3"), {}, "[interface]\nenabled = false\n[dns]\nservers = []\n"}},
        pfx("10.213.0.0/24"));
    Public pub(net, net.node_dir(0).parent_path());
    ASSERT_TRUE(pub.ok) << pub.error;
    pub.start_relay();
    ASSERT_TRUE(pub.relay->wait_log("relay serving")) << pub.relay->log();
    ASSERT_TRUE(net.start(1).wait_log("overlay up")) << net.log(1);
    net.resolv_conf[0] = pub.resolv_conf().string();
    ASSERT_TRUE(net.start(0).wait_log("overlay up")) << net.log(0);
    ASSERT_TRUE(net.daemon(0).wait_log("home relay connected")) << net.log(0) << pub.relay->log();

    // The pinned name asked nobody.
    EXPECT_EQ(pub.dns_log().find("relay.test"), std::string::npos) << pub.dns_log();
    EXPECT_EQ(marked_counters(net).first, 0);
    EXPECT_GT(marked_counters(net).second, 0);
    // The proxy's upstream socket carries the mark; an unmarked one would be routed into the overlay.
    const std::string sockets = net.in(0, fmt::format("ss -tnpeH dst 192.0.2.10:{}", kRelayPort));
    EXPECT_NE(sockets.find("fwmark:0x7176"), std::string::npos) << sockets;
    const std::string unmarked = net.in(0, "ip route get 192.0.2.10");
    EXPECT_NE(unmarked.find("dev quorvanet0 table 29046"), std::string::npos) << unmarked;
    const std::string marked = net.in(0, "ip route get 192.0.2.10 mark 0x7176");
    EXPECT_NE(marked.find("dev pub0"), std::string::npos) << marked;

    // The loopback proxy: 127.0.0.1 only, refusing clients without the password, which no log holds.
    const std::string listening = net.in(0, "ss -ltnpH");
    const std::regex proxy_line(fmt::format("127\\.0\\.0\\.1:([0-9]+) .*pid={},", net.daemon(0).pid()));
    std::string port;
    for (auto it = std::sregex_iterator(listening.begin(), listening.end(), proxy_line);
         it != std::sregex_iterator(); ++it)
        if ((*it)[1].str() != "1080") port = (*it)[1].str();
    ASSERT_FALSE(port.empty()) << listening;
    const std::string refused = net.in(0, fmt::format("curl -sS -o /dev/null -w '%{{http_code}}' -x "
                                                      "http://127.0.0.1:{} http://x:1/",
                                                      port));
    EXPECT_EQ(refused, "407") << refused;
    const std::regex password("(^|[^0-9a-f])[0-9a-f]{32}([^0-9a-f]|$)");
    EXPECT_FALSE(std::regex_search(net.log(0), password)) << net.log(0);

    // The overlay goes (b stops): the relay session stays.
    const std::size_t sessions = count_of(net.log(0), "relay connected");
    ASSERT_EQ(net.daemon(1).stop(), 0) << net.log(1);
    std::this_thread::sleep_for(3s);
    EXPECT_EQ(count_of(net.log(0), "relay connection ended"), 0u) << net.log(0);
    // The relay restarts: a new marked connection through the proxy brings the session back.
    pub.start_relay();
    ASSERT_TRUE(pub.relay->wait_log("relay serving")) << pub.relay->log();
    EXPECT_TRUE(eventually([&] { return count_of(net.log(0), "relay connected") > sessions; }, 40s))
        << net.log(0);

    // Without the pin the relay's name is asked of the uplink's DNS, from marked sockets.
    ASSERT_EQ(net.daemon(0).stop(), 0) << net.log(0);
    std::string config = testing::file_text(net.config_path(0));
    const std::string pin = "hosts = {\"relay.test\" = [\"192.0.2.10\"]}\n";
    ASSERT_NE(config.find(pin), std::string::npos) << config;
    config.erase(config.find(pin), pin.size());
    std::ofstream(net.config_path(0), std::ios::trunc) << config;
    const std::size_t from = net.log(0).size();
    ASSERT_TRUE(net.start(0).wait_log("home relay connected", testing::kDaemonPatience, from))
        << net.log(0) << pub.relay->log() << pub.dns_log()
        << net.in(0, "dig +time=1 +tries=1 @198.18.0.2 relay.test")
        << net.in(0, "nft list table inet qvmarked");
    EXPECT_NE(net.log(0).find("the daemon's own DNS: the uplink's servers servers=[198.18.0.2:53]", from),
              std::string::npos)
        << net.log(0);
    EXPECT_NE(pub.dns_log().find("query[A] relay.test"), std::string::npos) << pub.dns_log();
    EXPECT_GT(marked_counters(net).first, 0);

    // No server outside the overlay known: a resolv.conf of loopback servers only, or one naming
    // resolved's stub when the system bus cannot be reached. The daemon says so, in that order
    // (its lookups then go to the public resolvers, which these namespaces have no way to).
    struct Case {
        std::string resolv_conf;
        std::vector<std::string> said;
    };
    const std::string none =
        "no DNS servers outside the overlay; the daemon's own lookups use public resolvers";
    const Case cases[] = {
        {"nameserver 127.0.0.1\n", {none}},
        {"nameserver 127.0.0.53\n",
         {"cannot read systemd-resolved's servers: connecting to the system bus: ", none}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.resolv_conf);
        ASSERT_EQ(net.daemon(0).stop(), 0) << net.log(0);
        const fs::path resolv = net.node_dir(0) / "own-resolv.conf";
        std::ofstream(resolv, std::ios::trunc) << c.resolv_conf;
        net.resolv_conf[0] = resolv.string();
        net.env[0] = {"DBUS_SYSTEM_BUS_ADDRESS=unix:path=" + (net.node_dir(0) / "no-bus.sock").string()};
        const std::size_t at = net.log(0).size();
        ASSERT_TRUE(net.start(0).wait_log(none, testing::kDaemonPatience, at)) << net.log(0).substr(at);
        const std::string log = net.log(0).substr(at);
        std::size_t last = 0;
        for (const auto& line : c.said) {
            const auto found = log.find(line, last);
            EXPECT_NE(found, std::string::npos) << line << "\n" << log;
            if (found != std::string::npos) last = found;
        }
    }

    // resolved's stub. With no server for any link, resolved's fallback servers are asked; with
    // one for the uplink's link, that one (never one resolved holds for the overlay's link).
    const std::string asked = "the daemon's own DNS: the uplink's servers servers=[198.18.0.2:53]";
    const std::string fallback = "no link or global DNS servers; taking resolved's fallback servers";
    for (const bool on_link : {false, true}) {
        SCOPED_TRACE(on_link ? "the uplink link's server" : "the fallback servers");
        base::testing::ResolvedHost host(net.ns(0), on_link ? "" : "FallbackDNS=198.18.0.2\n");
        if (!host.skip.empty()) GTEST_SKIP() << "no systemd-resolved to run: " << host.skip;
        ASSERT_TRUE(host.ok) << host.error;
        if (on_link) {
            std::string uplink = net.in(0, "cat /sys/class/net/pub0/ifindex");
            while (!uplink.empty() && uplink.back() == '\n') uplink.pop_back();
            const auto set_link = host.run(fmt::format(
                "DBUS_SYSTEM_BUS_ADDRESS={} busctl --system call org.freedesktop.resolve1 "
                "/org/freedesktop/resolve1 org.freedesktop.resolve1.Manager SetLinkDNS \"ia(iay)\" {} 1 2 4 "
                "198 18 0 2",
                host.bus_address(), uplink));
            ASSERT_FALSE(set_link) << *set_link << host.log();
            ASSERT_NE(host.dns_property().find(fmt::format("{} 2 4 198 18 0 2", uplink)), std::string::npos)
                << host.dns_property();
        }
        ASSERT_EQ(net.daemon(0).stop(), 0) << net.log(0);
        net.resolv_conf[0] = host.stub_resolv_conf().string();
        net.env[0] = {"DBUS_SYSTEM_BUS_ADDRESS=" + host.bus_address()};
        const std::size_t at = net.log(0).size();
        ASSERT_TRUE(net.start(0).wait_log("home relay connected", testing::kDaemonPatience, at))
            << net.log(0).substr(at) << host.log();
        const std::string log = net.log(0).substr(at);
        EXPECT_NE(log.find(asked), std::string::npos) << log;
        EXPECT_EQ(log.find(fallback) != std::string::npos, !on_link) << log;
        EXPECT_EQ(log.find("cannot read systemd-resolved's servers"), std::string::npos) << log;
    }
}

// The daemon's own traffic at the start: a default route through the overlay brings the local
// proxy and the pinned names in front of Outside, both handed to the relays; pinned names alone
// go in front of the system's resolver; otherwise the relays keep their defaults.
TEST(OwnTraffic, WhatTheStartUpHandsTheRelays) {
    asio::io_context io;
    testing::TempDir dir;
    struct Case {
        std::string config;
        bool resolver;
        bool proxy;
        std::string format;  // the start of the resolver's debug form
    };
    const std::string pin = "[endpoint]\nhosts = {\"relay.test\" = [\"192.0.2.10\"]}\n";
    const std::string exit_route = "[[route]]\nprefix = \"0.0.0.0/0\"\nvia = [\"b\"]\n";
    const Case cases[] = {
        {"", false, false, ""},
        {pin, true, false, "Pinned { hosts: {\"relay.test\": [192.0.2.10]}, inner: SystemResolver"},
        {exit_route, true, true, "Outside { interface: \"quorvanet0\", resolver: None }"},
        {exit_route + pin, true, true, "Pinned { hosts: {\"relay.test\": [192.0.2.10]}, inner: Outside"},
    };
    std::set<std::string> urls;
    for (const auto& c : cases) {
        auto config = config::config_parse_and_check(c.config);
        ASSERT_TRUE(config) << c.config << config.error().joined();
        Node d(StateDir(dir.path()), dir.path() / "quorvanet.toml", crypto::SecretKey::generate());
        RunContext ctx;
        ctx.net = io.get_executor();
        p2p::RelayConfig relays;
        ASSERT_TRUE(own_traffic_start(*config, config_asks_default_route(*config), d, ctx, relays));
        EXPECT_EQ(relays.resolver != nullptr, c.resolver) << c.config;
        EXPECT_EQ(relays.proxy.has_value(), c.proxy) << c.config;
        if (c.resolver) {
            EXPECT_TRUE(relays.resolver->format().starts_with(c.format)) << relays.resolver->format();
        }
        if (!c.proxy) continue;
        ASSERT_TRUE(d.local_proxy);
        const std::regex form(
            fmt::format("http://quorvanet:[0-9a-f]{{32}}@127\\.0\\.0\\.1:{}", d.local_proxy->port()));
        EXPECT_TRUE(std::regex_match(*relays.proxy, form));
        urls.insert(*relays.proxy);
        d.local_proxy->stop();
    }
    EXPECT_EQ(urls.size(), 2u);  // each start draws its own password
}

}  // namespace
}  // namespace qv::daemon
