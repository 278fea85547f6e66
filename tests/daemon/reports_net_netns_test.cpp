// The status report's network check, from daemons behind the NAT lab's two kinds of NAT, with
// two relays on pub (one on each of its addresses, each answering address discovery there):
//
//   [home a: daemon] -- [nat a: symmetric] --+
//                                            [pub: relay on 10.<n>.0.200, relay on .201; a daemon
//   [home b: daemon] -- [nat b: cone]      --+       that lists no relay]
//
// Behind the symmetric NAT the two relays see the one socket at two ports; behind the cone NAT
// at one. Each node is the one member of a network of its own: the check is the endpoint's,
// before any peer (and a node in no network ends its text view at its sockets line).

#include <algorithm>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "control/chain_text.hpp"
#include "daemon/membership/support.hpp"
#include "daemon/state/state_dir.hpp"
#include "daemon/support/netns_daemon.hpp"
#include "daemon/support/netns_relay.hpp"
#include "ipc/json.hpp"
#include "ipc/records.hpp"
#include "p2p/support/nat_lab.hpp"

namespace qv::daemon {
namespace {

namespace fs = std::filesystem;
using p2p::testing::NatKind;
using p2p::testing::NatLab;
using p2p::testing::NatLabOptions;
using testing::NetnsDaemon;
using testing::NetnsRelay;
using testing::NodeDirs;

class ReportsNetNetns : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/qvd-netcheck-XXXXXX";
        ASSERT_TRUE(mkdtemp(tmpl));
        dir_ = tmpl;
    }
    void TearDown() override { fs::remove_all(dir_); }

    // A node that is the one member of a network of its own, run with `config`.
    static void member_of_its_own(const NodeDirs& node, const std::string& config) {
        auto key = identity_load_or_create(StateDir(node.state).node_key());
        ASSERT_TRUE(key) << key.error().joined();
        std::ofstream(StateDir(node.state).chain()) << control::chain_to_text({testing::genesis({*key})});
        std::ofstream(node.config) << config;
    }

    static testing::DaemonStart how() {
        testing::DaemonStart h{.log_level = "info,quorvanet::p2p=debug", .env = {}, .keep_log = false};
        if (auto t = testing::sanitizer_options(); !t.empty()) h.env.push_back(t);
        return h;
    }

    // `quorvanet --json status`, read as the status record; none when it does not read.
    static std::optional<ipc::NodeInfo> status(const NodeDirs& node, std::string* out) {
        int code = -1;
        *out = testing::cli_output(node.socket, "--json status", &code);
        if (code != 0) return std::nullopt;
        auto value = ipc::json::parse(*out);
        if (!value) return std::nullopt;
        auto info = ipc::record_read<ipc::NodeInfo>(*value);
        if (!info) return std::nullopt;
        return std::move(*info);
    }

    // The status once its check holds an address discovery over IPv4 through each of `relays`.
    static std::optional<ipc::NodeInfo> checked(const NodeDirs& node, const std::vector<std::string>& relays,
                                                std::string* out) {
        const auto deadline = std::chrono::steady_clock::now() + testing::kDaemonPatience;
        while (std::chrono::steady_clock::now() < deadline) {
            auto info = status(node, out);
            if (info && info->net) {
                const auto& l = info->net->relay_latency;
                if (std::all_of(relays.begin(), relays.end(), [&](const std::string& r) {
                        return std::find_if(l.begin(), l.end(), [&](const auto& e) {
                                   return std::get<0>(e) == r && std::get<1>(e) == "QadIpv4";
                               }) != l.end();
                    }))
                    return info;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        return std::nullopt;
    }

    fs::path dir_;
};

TEST_F(ReportsNetNetns, TheSymmetricNatMapsEachRelayApartTheConeNatDoesNotAndNoRelayGivesNoCheck) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root: the test makes network namespaces";
    NatLab lab(NatLabOptions{.a = NatKind::symmetric, .b = NatKind::cone});
    ASSERT_TRUE(lab.ok) << lab.error;
    const std::vector<std::string> relays = {fmt::format("http://{}:3340/", lab.relay_ip()),
                                             fmt::format("http://{}:3340/", lab.relay_ip2())};
    NetnsRelay relay_a(lab.pub, dir_ / "relay-a.err",
                       {"--listen", fmt::format("{}:3340", lab.relay_ip()), "--name", lab.relay_ip()});
    NetnsRelay relay_b(lab.pub, dir_ / "relay-b.err",
                       {"--listen", fmt::format("{}:3340", lab.relay_ip2()), "--name", lab.relay_ip2()});
    ASSERT_TRUE(relay_a.wait_log("relay serving")) << relay_a.log();
    ASSERT_TRUE(relay_b.wait_log("relay serving")) << relay_b.log();

    NodeDirs symmetric(dir_ / "symmetric"), cone(dir_ / "cone"), alone(dir_ / "alone");
    const std::string config =
        fmt::format("[interface]\nenabled = false\n[endpoint]\nrelays = [\"{}\", \"{}\"]\nlookup = []\n",
                    relays[0], relays[1]);
    member_of_its_own(symmetric, config);
    member_of_its_own(cone, config);
    member_of_its_own(alone, "[interface]\nenabled = false\n[endpoint]\nrelays = []\nlookup = []\n");
    NetnsDaemon s(lab.home[0], symmetric.err, symmetric.args(), how());
    NetnsDaemon c(lab.home[1], cone.err, cone.args(), how());
    NetnsDaemon a(lab.pub, alone.err, alone.args(), how());
    for (auto* d : {&s, &c, &a}) ASSERT_TRUE(d->wait_log("local API listening")) << d->log();

    struct Case {
        const char* name;
        const NodeDirs* node;
        NetnsDaemon* daemon;
        bool varies;
    };
    for (const auto& k : {Case{"symmetric", &symmetric, &s, true}, Case{"cone", &cone, &c, false}}) {
        SCOPED_TRACE(k.name);
        std::string out;
        const auto info = checked(*k.node, relays, &out);
        ASSERT_TRUE(info) << out << "\n" << k.daemon->log() << "\n----\n" << relay_a.log();
        const auto& net = *info->net;
        EXPECT_TRUE(net.udp_v4) << out;
        EXPECT_FALSE(net.udp_v6) << out;  // the lab has no IPv6 here
        EXPECT_EQ(net.mapping_varies, k.varies) << out;
        EXPECT_EQ(net.captive_portal, std::nullopt) << out;
        ASSERT_TRUE(net.preferred_relay) << out;
        EXPECT_NE(std::find(relays.begin(), relays.end(), *net.preferred_relay), relays.end()) << out;
        // The home relay's session round trip is kept; every latency names a configured relay and
        // one of the three probes, sessions first.
        ASSERT_FALSE(net.relay_latency.empty()) << out;
        EXPECT_EQ(std::get<0>(net.relay_latency.front()), *net.preferred_relay) << out;
        EXPECT_EQ(std::get<1>(net.relay_latency.front()), "Https") << out;
        for (const auto& [relay, probe, micros] : net.relay_latency) {
            EXPECT_NE(std::find(relays.begin(), relays.end(), relay), relays.end()) << out;
            EXPECT_TRUE(probe == "Https" || probe == "QadIpv4") << out;
            EXPECT_GT(micros, 0u) << out;
        }
        // The public address is the NAT's WAN side.
        ASSERT_TRUE(net.global_v4) << out;
        EXPECT_EQ(net.global_v4->ip.to_string(), lab.wan_ip(k.node == &symmetric ? 0 : 1)) << out;
        EXPECT_EQ(net.global_v6, std::nullopt) << out;

        // The text view's internet line.
        int code = -1;
        const std::string text = testing::cli_output(k.node->socket, "status", &code);
        EXPECT_EQ(code, 0) << text;
        const std::string line =
            fmt::format("\ninternet   UDP over IPv4 yes, over IPv6 no{}; nearest relay {}\n",
                        k.varies ? "; a NAT that maps each destination apart" : "", *net.preferred_relay);
        EXPECT_NE(text.find(line), std::string::npos) << text;
    }

    // Without relays the endpoint makes no check: the record is absent, and so is its line.
    std::string out;
    const auto info = status(alone, &out);
    ASSERT_TRUE(info && info->network) << out;
    EXPECT_FALSE(info->net) << out;
    EXPECT_EQ(out.find("\"net\":{"), std::string::npos) << out;
    const std::string text = testing::cli_output(alone.socket, "status");
    EXPECT_NE(text.find("\nrelay      none\n"), std::string::npos) << text;
    EXPECT_EQ(text.find("internet"), std::string::npos) << text;
}

}  // namespace
}  // namespace qv::daemon
