// Joining by ticket alone, no [[hint]] anywhere. Across two NATs, with one quorvanet-relay that
// both nodes list as their relay and as their lookup service:
//
//   [home a: member] -- [nat a: cone] --+
//                                       [pub: quorvanet-relay on 10.<n>.0.200, lookup and discovery]
//   [home b: joiner] -- [nat b: cone] --+
//
// The joiner knows the member only by the id in the ticket: it looks the member's record up at
// the service, reaches it through the relay, gets the chain, and the path turns direct by hole
// punching. And on one LAN (two namespaces joined by a veth pair) with every default but
// `mdns = true`: the joiner finds the member by multicast DNS, joins, and pings it across the
// overlay.

#include <fcntl.h>
#include <sched.h>

#include <future>

#include "base/hex.hpp"
#include "control/chain_text.hpp"
#include "control/network_id.hpp"
#include "control/ticket.hpp"
#include "daemon/membership/support.hpp"
#include "daemon/state/state_dir.hpp"
#include "daemon/support/netns_daemon.hpp"
#include "daemon/support/netns_relay.hpp"
#include "ipc/codec.hpp"
#include "ipc/records.hpp"
#include "p2p/support/nat_lab.hpp"
#include "p2p/support/netns.hpp"

namespace qv::daemon {
namespace {

namespace fs = std::filesystem;
using testing::NetnsDaemon;
using testing::NetnsRelay;
using testing::NodeDirs;
using testing::sanitizer_options;

class LookupJoin : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/qvd-lookupjoin-XXXXXX";
        ASSERT_TRUE(mkdtemp(tmpl));
        dir_ = tmpl;
        member_ = std::make_unique<NodeDirs>(dir_ / "member");
        joiner_ = std::make_unique<NodeDirs>(dir_ / "joiner");
        auto m = identity_load_or_create(StateDir(member_->state).node_key());
        auto j = identity_load_or_create(StateDir(joiner_->state).node_key());
        ASSERT_TRUE(m && j);
        member_key_ = *m;
        joiner_key_ = *j;
    }
    void TearDown() override { fs::remove_all(dir_); }

    // The member holds the chain `txs` make; both run with `config`.
    void write(std::vector<control::Transaction> txs, const std::string& config) {
        blocks_ = {
            control::block_new(testing::owner(), 0, control::BlockId{}, 1'700'000'000'000, std::move(txs))};
        std::ofstream(StateDir(member_->state).chain()) << control::chain_to_text(blocks_);
        std::ofstream(member_->config) << config;
        std::ofstream(joiner_->config) << config;
    }
    // The joiner's answer to the ticket that names the member.
    std::string join() {
        const std::string ticket = control::join_ticket_to_text(
            control::JoinTicket{blocks_[0].block.network, member_key_->public_key()});
        return testing::api_ask(joiner_->socket, ipc::req::Join{ticket});
    }
    static testing::DaemonStart how() {
        testing::DaemonStart h{.log_level = "info,quorvanet::p2p=debug,quorvanetd::membership=debug",
                               .env = {},
                               .keep_log = false};
        if (auto t = sanitizer_options(); !t.empty()) h.env.push_back(t);
        return h;
    }

    fs::path dir_;
    std::unique_ptr<NodeDirs> member_, joiner_;
    std::optional<crypto::SecretKey> member_key_, joiner_key_;
    std::vector<control::SignedBlock> blocks_;
};

TEST_F(LookupJoin, TwoNodesBehindNatsJoinByTicketThroughOneRelayAndLookupService) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root: the test makes network namespaces";
    p2p::testing::NatLab lab;
    ASSERT_TRUE(lab.ok) << lab.error;
    const std::string url = fmt::format("http://{}:3340/", lab.relay_ip());
    NetnsRelay relay(lab.pub, dir_ / "relay.err",
                     {"--listen", fmt::format("{}:3340", lab.relay_ip()), "--name", lab.relay_ip()});
    ASSERT_TRUE(relay.wait_log("relay serving")) << relay.log();

    // Every default but these: no port, no hint.
    write({testing::add_node(*member_key_, "n0"), testing::add_node(*joiner_key_, "n1")},
          fmt::format("[interface]\nenabled = false\n[endpoint]\nrelays = [\"{0}\"]\nlookup = [\"{0}\"]\n",
                      url));
    NetnsDaemon m(lab.home[0], member_->err, member_->args(), how());
    NetnsDaemon j(lab.home[1], joiner_->err, joiner_->args(), how());
    ASSERT_TRUE(m.wait_log("address record published")) << m.log() << "\n----\n" << relay.log();
    ASSERT_TRUE(j.wait_log("local API listening")) << j.log();

    const std::string answer = join();
    auto read = ipc::api_answer_read_json(answer);
    ASSERT_TRUE(read && read->index() == 0) << answer << "\n"
                                            << j.log() << "\n----\n"
                                            << m.log() << "\n----\n"
                                            << relay.log();
    const auto& info = std::get<ipc::JoinInfo>(std::get<ipc::Reply>(*read));
    EXPECT_EQ(info.network, control::network_id_to_text(blocks_[0].block.network));
    EXPECT_EQ(info.members, 2u);
    EXPECT_TRUE(j.wait_log("joined")) << j.log();
    // The joiner dialled the member through the relay; a hole punched through both NATs moves the
    // connection to a direct path, and UDP from outside the relay's addresses reaches its home.
    EXPECT_TRUE(j.wait_log("moved to a direct path peer=" + short_id(member_key_->public_key()))) << j.log();
    EXPECT_GT(lab.counter(1, "direct"), 0) << j.log();
    // Each said once that the default lookup it is configured with does not exist.
    for (auto* d : {&m, &j}) {
        const std::string log = d->log();
        const std::string notice = "there is no default address lookup service";
        const auto first = log.find(notice);
        EXPECT_NE(first, std::string::npos) << log;
        EXPECT_EQ(log.find(notice, first + 1), std::string::npos) << log;
    }
    for (const auto& log : {m.log(), j.log(), relay.log()})
        EXPECT_EQ(log.find("ThreadSanitizer"), std::string::npos) << log;
    // The joiner found the member's record at the service; nothing else told it where to look.
    EXPECT_NE(j.log().find("address record found node=" + short_id(member_key_->public_key())),
              std::string::npos)
        << j.log();
}

TEST_F(LookupJoin, TwoNodesOnOneLanFindEachOtherByMulticastDnsAndPingAcrossTheOverlay) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root: the test makes network namespaces";
    p2p::testing::NetnsPair lan;
    ASSERT_TRUE(lan.ok) << lan.error;
    control::AddNode m_node = testing::add_node(*member_key_, "member"),
                     j_node = testing::add_node(*joiner_key_, "joiner");
    m_node.node.ipv4 = *IpAddr::parse("10.212.0.1");
    j_node.node.ipv4 = *IpAddr::parse("10.212.0.2");
    // Every default but these (and no DNS servers to hand the host: none are needed here).
    write({control::SetPool{*IpPrefix::parse("10.212.0.0/24")}, m_node, j_node},
          "[endpoint]\nmdns = true\n[dns]\nservers = []\n");
    NetnsDaemon m(lan.a, member_->err, member_->args(), how());
    ASSERT_TRUE(m.wait_log("overlay up")) << m.log();
    NetnsDaemon j(lan.b, joiner_->err, joiner_->args(), how());
    ASSERT_TRUE(j.wait_log("local API listening")) << j.log();

    const std::string answer = join();
    auto read = ipc::api_answer_read_json(answer);
    ASSERT_TRUE(read && read->index() == 0) << answer << "\n" << j.log() << "\n----\n" << m.log();
    EXPECT_EQ(std::get<ipc::JoinInfo>(std::get<ipc::Reply>(*read)).name, "joiner");
    ASSERT_TRUE(j.wait_log("overlay up")) << j.log();
    EXPECT_NE(j.log().find("address record found on the local network node=" +
                           short_id(member_key_->public_key())),
              std::string::npos)
        << j.log();

    const std::string pong = testing::api_ask(joiner_->socket, ipc::req::Ping{"member", 10000});
    auto got = ipc::api_answer_read_json(pong);
    ASSERT_TRUE(got && got->index() == 0) << pong << "\n" << j.log() << "\n----\n" << m.log();
    const auto& info = std::get<ipc::PingInfo>(std::get<ipc::Reply>(*got));
    EXPECT_EQ(info.ipv4, IpAddr::parse("10.212.0.1"));
    EXPECT_TRUE(info.rtt_us.has_value());
    // And the kernel's ping crosses the overlay interface.
    int status = -1;
    const std::string out =
        testing::command_output(fmt::format("ip netns exec {} ping -c 1 -W 5 10.212.0.1", lan.b), &status);
    EXPECT_EQ(status, 0) << out;
    for (const auto& log : {m.log(), j.log()})
        EXPECT_EQ(log.find("ThreadSanitizer"), std::string::npos) << log;
}

}  // namespace
}  // namespace qv::daemon
