// What a node learns of its network through its relays, as `quorvanet status` shows it. Two
// relays at two addresses of the public side, one node behind each kind of NAT:
//
//   [home a: node a] -- [nat a: cone] ------+
//                                           [pub: quorvanet-relay on 10.<n>.0.200 and on .201]
//   [home b: node b] -- [nat b: symmetric] -+
//
// The symmetric NAT gives the node's one socket a new port toward each relay, the cone NAT keeps
// it; each relay's round trips are reported by probe. A third node, on the public side with no
// relay, has nothing to report.

#include "base/hex.hpp"
#include "control/chain_text.hpp"
#include "daemon/membership/support.hpp"
#include "daemon/state/state_dir.hpp"
#include "daemon/support/netns_daemon.hpp"
#include "daemon/support/netns_relay.hpp"
#include "ipc/codec.hpp"
#include "ipc/records.hpp"
#include "p2p/support/nat_lab.hpp"

namespace qv::daemon {
namespace {

namespace fs = std::filesystem;
using testing::NetnsDaemon;
using testing::NetnsRelay;
using testing::NodeDirs;

std::optional<ipc::NodeInfo> status_of(const fs::path& socket) {
    auto read = ipc::api_answer_read_json(testing::api_ask(socket, ipc::req::Status{}));
    if (!read || read->index() != 0) return std::nullopt;
    const auto* info = std::get_if<ipc::Boxed<ipc::NodeInfo>>(&std::get<ipc::Reply>(*read));
    if (!info) return std::nullopt;
    return **info;
}

// The latencies of one probe in a report.
std::vector<std::string> relays_of(const ipc::NetInfo& net, const std::string& probe) {
    std::vector<std::string> out;
    for (const auto& [url, kind, us] : net.relay_latency)
        if (kind == probe) out.push_back(url);
    return out;
}

// The node's report once it holds a discovery round through both relays and its home session.
std::optional<ipc::NetInfo> settled_report(const fs::path& socket) {
    const auto deadline = std::chrono::steady_clock::now() + testing::kDaemonPatience;
    while (std::chrono::steady_clock::now() < deadline) {
        if (auto info = status_of(socket); info && info->net &&
                                           relays_of(*info->net, "QadIpv4").size() == 2 &&
                                           relays_of(*info->net, "Https").size() == 1)
            return info->net;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return std::nullopt;
}

TEST(NetReport, SymmetricNatMapsEachRelayApartConeNatDoesNotAndNoRelayReportsNothing) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root: the test makes network namespaces";
    p2p::testing::NatLab lab({.a = relay::testing::NatKind::cone, .b = relay::testing::NatKind::symmetric});
    ASSERT_TRUE(lab.ok) << lab.error;
    char tmpl[] = "/tmp/qvd-netreport-XXXXXX";
    ASSERT_TRUE(mkdtemp(tmpl));
    const fs::path dir = tmpl;
    struct Cleanup {
        fs::path d;
        ~Cleanup() { fs::remove_all(d); }
    } cleanup{dir};

    const std::string url1 = fmt::format("http://{}:3340/", lab.relay_ip()),
                      url2 = fmt::format("http://{}:3340/", lab.relay_ip2());
    NetnsRelay relay1(lab.pub, dir / "relay1.err",
                      {"--listen", fmt::format("{}:3340", lab.relay_ip()), "--no-lookup"});
    NetnsRelay relay2(lab.pub, dir / "relay2.err",
                      {"--listen", fmt::format("{}:3340", lab.relay_ip2()), "--no-lookup"});
    ASSERT_TRUE(relay1.wait_log("relay serving")) << relay1.log();
    ASSERT_TRUE(relay2.wait_log("relay serving")) << relay2.log();

    // All three are members of one network, so that the status view shows every line.
    NodeDirs a(dir / "a"), b(dir / "b"), lone(dir / "lone");
    std::vector<control::Transaction> txs;
    int n = 0;
    for (auto* node : {&a, &b, &lone}) {
        auto key = identity_load_or_create(StateDir(node->state).node_key());
        ASSERT_TRUE(key);
        txs.push_back(testing::add_node(*key, "n" + std::to_string(n++)));
    }
    const auto blocks = std::vector{
        control::block_new(testing::owner(), 0, control::BlockId{}, 1'700'000'000'000, std::move(txs))};
    const std::string with_relays =
        fmt::format("[interface]\nenabled = false\n[endpoint]\nrelays = [\"{}\", \"{}\"]\n", url1, url2);
    for (auto* node : {&a, &b, &lone}) {
        std::ofstream(StateDir(node->state).chain()) << control::chain_to_text(blocks);
        std::ofstream(node->config) << (node == &lone
                                            ? "[interface]\nenabled = false\n[endpoint]\nrelays = []\n"
                                            : with_relays);
    }
    testing::DaemonStart how{.log_level = "info,quorvanet::p2p=debug", .env = {}, .keep_log = false};
    if (auto t = testing::sanitizer_options(); !t.empty()) how.env.push_back(t);
    NetnsDaemon da(lab.home[0], a.err, a.args(), how);
    NetnsDaemon db(lab.home[1], b.err, b.args(), how);
    NetnsDaemon dl(lab.pub, lone.err, lone.args(), how);
    for (auto* d : {&da, &db, &dl}) ASSERT_TRUE(d->wait_log("local API listening")) << d->log();

    struct Case {
        const char* what;
        const NodeDirs* node;
        NetnsDaemon* daemon;
        int side;
        bool varies;
    };
    for (const Case& c : {Case{"cone", &a, &da, 0, false}, Case{"symmetric", &b, &db, 1, true}}) {
        SCOPED_TRACE(c.what);
        const auto net = settled_report(c.node->socket);
        ASSERT_TRUE(net) << c.daemon->log() << "\n----\n" << relay1.log();
        EXPECT_TRUE(net->udp_v4);
        EXPECT_FALSE(net->udp_v6);
        EXPECT_EQ(net->mapping_varies, c.varies);
        EXPECT_FALSE(net->captive_portal);
        ASSERT_TRUE(net->preferred_relay);
        EXPECT_TRUE(*net->preferred_relay == url1 || *net->preferred_relay == url2) << *net->preferred_relay;
        // The session's round trip first (home's only: the other relay's session was let go),
        // then discovery through each relay in the configuration's order.
        ASSERT_EQ(net->relay_latency.size(), 3u);
        EXPECT_EQ(std::get<0>(net->relay_latency[0]), *net->preferred_relay);
        EXPECT_EQ(relays_of(*net, "QadIpv4"), (std::vector{url1, url2}));
        EXPECT_EQ(std::get<1>(net->relay_latency[1]), "QadIpv4");
        for (const auto& l : net->relay_latency) EXPECT_GT(std::get<2>(l), 0u);
        // The public address is the NAT's WAN side.
        ASSERT_TRUE(net->global_v4);
        EXPECT_EQ(net->global_v4->ip.to_string(), lab.wan_ip(c.side));

        int status = -1;
        const std::string json = testing::cli_output(c.node->socket, "--json status", &status);
        EXPECT_EQ(status, 0) << json;
        EXPECT_NE(json.find(fmt::format("\"mapping_varies\":{}", c.varies)), std::string::npos) << json;
        for (const auto& url : {url1, url2})
            EXPECT_NE(json.find(fmt::format("[\"{}\",\"QadIpv4\",", url)), std::string::npos) << json;
        EXPECT_NE(json.find("\"Https\""), std::string::npos) << json;

        const std::string text = testing::cli_output(c.node->socket, "status", &status);
        EXPECT_EQ(status, 0) << text;
        const std::string line =
            fmt::format("internet   UDP over IPv4 yes, over IPv6 no{}; nearest relay {}\n",
                        c.varies ? "; a NAT that maps each destination apart" : "", *net->preferred_relay);
        EXPECT_NE(text.find(line), std::string::npos) << text;
    }

    // No relay: no check ran, so there is no report, and the view has no internet line.
    const auto lone_info = status_of(lone.socket);
    ASSERT_TRUE(lone_info);
    EXPECT_FALSE(lone_info->net);
    EXPECT_TRUE(lone_info->relays.empty());
    int status = -1;
    const std::string json = testing::cli_output(lone.socket, "--json status", &status);
    EXPECT_EQ(status, 0) << json;
    EXPECT_EQ(json.find("\"relay_latency\""), std::string::npos) << json;
    const std::string text = testing::cli_output(lone.socket, "status", &status);
    EXPECT_NE(text.find("\nrelay      none\n"), std::string::npos) << text;
    EXPECT_EQ(text.find("internet"), std::string::npos) << text;
    for (const auto& log : {da.log(), db.log(), dl.log(), relay1.log(), relay2.log()})
        EXPECT_EQ(log.find("ThreadSanitizer"), std::string::npos) << log;
}

}  // namespace
}  // namespace qv::daemon
