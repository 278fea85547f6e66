// Joining by ticket between daemons on one namespace's loopback: a member with the stored chain,
// a node that the chain lists and joins, and one that knows no address of the member and is told
// so after the wait's 30 s.

#include <future>

#include "control/chain_text.hpp"
#include "control/network_id.hpp"
#include "control/ticket.hpp"
#include "daemon/membership/support.hpp"
#include "daemon/state/state_dir.hpp"
#include "daemon/support/netns_daemon.hpp"
#include "ipc/codec.hpp"
#include "ipc/records.hpp"

namespace qv::daemon {
namespace {

namespace fs = std::filesystem;
using testing::NetnsDaemon;
using testing::NodeDirs;

class CoreJoin : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/qvd-corejoin-XXXXXX";
        ASSERT_TRUE(mkdtemp(tmpl));
        dir_ = tmpl;
    }
    void TearDown() override { fs::remove_all(dir_); }
    fs::path dir_;
};

std::optional<crypto::SecretKey> identity(const NodeDirs& n) {
    auto key = identity_load_or_create(StateDir(n.state).node_key());
    EXPECT_TRUE(key) << key.error().joined();
    if (!key) return std::nullopt;
    return *key;
}

TEST_F(CoreJoin, AListedNodeJoinsByTicketAndAnUnlistedOneIsToldAfterTheWait) {
    QV_OWN_NETNS(ns);
    NodeDirs member(dir_ / "member"), joiner(dir_ / "joiner"), stranger(dir_ / "stranger");
    auto member_key = identity(member), joiner_key = identity(joiner), stranger_key = identity(stranger);
    ASSERT_TRUE(member_key && joiner_key && stranger_key);

    // The member holds the chain that lists it and the joiner (n1), and reaches n1 by a hint: a
    // node that has not joined knows no member's address but the relay's, and relays are not
    // dialled in this build, so the contact's dial is the one that meets.
    const std::vector<control::SignedBlock> blocks{testing::genesis({*member_key, *joiner_key})};
    std::ofstream(StateDir(member.state).chain()) << control::chain_to_text(blocks);
    std::ofstream(member.config) << "announce_interval = 1\n[interface]\nenabled = false\n[endpoint]\nport = "
                                    "7411\n[[hint]]\nname = \"n1\"\ndirect = [\"127.0.0.1:7412\"]\n";
    std::ofstream(joiner.config) << "[interface]\nenabled = false\n[endpoint]\nport = 7412\n";
    std::ofstream(stranger.config) << "[interface]\nenabled = false\n";

    NetnsDaemon j(ns.name, joiner.err, joiner.args(), testing::kDebugMembership);
    ASSERT_TRUE(j.wait_log("local API listening")) << j.log();
    NetnsDaemon s(ns.name, stranger.err, stranger.args(), testing::kDebugMembership);
    ASSERT_TRUE(s.wait_log("local API listening")) << s.log();

    // The ticket as the owner's tools print it.
    const control::NetworkId network = blocks[0].block.network;
    const std::string ticket =
        control::join_ticket_to_text(control::JoinTicket{network, member_key->public_key()});
    const auto started = std::chrono::steady_clock::now();
    auto joining = std::async(std::launch::async,
                              [&] { return testing::api_ask(joiner.socket, ipc::req::Join{ticket}); });
    auto refused = std::async(std::launch::async,
                              [&] { return testing::api_ask(stranger.socket, ipc::req::Join{ticket}); });
    // Waiting is no membership: the reports answer as outside any network.
    EXPECT_EQ(testing::api_ask(joiner.socket, ipc::req::Chain{}),
              "{\"error\":\"not in a network yet (join one with `quorvanet join <ticket>`)\"}\n");
    NetnsDaemon m(ns.name, member.err, member.args(), testing::kDebugMembership);
    ASSERT_TRUE(m.wait_log("local API listening")) << m.log();

    const std::string answer = joining.get();
    auto read = ipc::api_answer_read_json(answer);
    ASSERT_TRUE(read && read->index() == 0) << answer << "\n" << j.log() << "\n----\n" << m.log();
    const auto& info = std::get<ipc::JoinInfo>(std::get<ipc::Reply>(*read));
    EXPECT_EQ(info.network, control::network_id_to_text(network));
    EXPECT_EQ(info.name, "n1");
    EXPECT_EQ(info.members, 2u);
    EXPECT_EQ(info.height, 0u);
    EXPECT_TRUE(j.wait_log("joined")) << j.log();
    // The joiner keeps the chain, and a second join of the same network only answers.
    EXPECT_EQ(testing::file_text(StateDir(joiner.state).chain()), control::chain_to_text(blocks));
    const std::string again = testing::api_ask(joiner.socket, ipc::req::Join{ticket});
    EXPECT_EQ(again.rfind("{\"ok\":{\"reply\":\"joined\"", 0), 0u) << again;

    // Leaving quits the topic; joining again subscribes anew and gets the chain again.
    const std::string left = testing::api_ask(joiner.socket, ipc::req::Leave{});
    EXPECT_EQ(left.rfind("{\"ok\":{\"reply\":\"left\"", 0), 0u) << left;
    const std::string rejoined = testing::api_ask(joiner.socket, ipc::req::Join{ticket});
    EXPECT_EQ(rejoined.rfind("{\"ok\":{\"reply\":\"joined\"", 0), 0u) << rejoined << "\n" << j.log();

    // The stranger knows no address of the member: it is told so, not that the owner must add it.
    const std::string told = refused.get();
    const std::string member_short = control::network_id_to_text(member_key->public_key()).substr(0, 10);
    EXPECT_EQ(
        told,
        fmt::format("{{\"error\":\"could not reach member {0} in time to ask it for the chain: no address "
                    "known for node {0}; this node finds the member through a relay and lookup service "
                    "that both use ([endpoint] relays and lookup), through `mdns = true` on one local "
                    "network, or through a [[hint]] with the member's address\"}}\n",
                    member_short))
        << s.log();
    // And it said why at info level while it waited.
    EXPECT_NE(s.log().find(fmt::format("cannot reach the member named by the join ticket yet member={} "
                                       "reason=no address known for node {}",
                                       member_short, member_short)),
              std::string::npos)
        << s.log();
    // The wait is not cut short: the answer comes once its limit has passed.
    EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::seconds(30));
    EXPECT_EQ(testing::api_ask(stranger.socket, ipc::req::Chain{}),
              "{\"error\":\"not in a network yet (join one with `quorvanet join <ticket>`)\"}\n");
    EXPECT_FALSE(fs::exists(StateDir(stranger.state).chain()));

    // A ticket that does not read changes nothing.
    EXPECT_EQ(testing::api_ask(stranger.socket, ipc::req::Join{"qvjoinnonsense"}),
              "{\"error\":\"not a quorvanet join ticket\"}\n");
}

// A reload over the API names the sections that only a restart applies, at every reload, and
// applies the hints without naming them.
TEST_F(CoreJoin, AReloadRequestNamesTheSectionsThatWaitForARestart) {
    QV_OWN_NETNS(ns);
    NodeDirs node(dir_ / "node");
    std::ofstream(node.config) << "[interface]\nenabled = false\n";
    NetnsDaemon p(ns.name, node.err, node.args(), testing::kDebugMembership);
    ASSERT_TRUE(p.wait_log("local API listening")) << p.log();

    EXPECT_EQ(
        testing::api_ask(node.socket, ipc::req::Reload{}),
        "{\"ok\":{\"reply\":\"reloaded\",\"added\":[],\"removed\":[],\"kept\":0,\"needs_restart\":[]}}\n");
    std::ofstream(node.config)
        << "[interface]\nenabled = false\nmtu = 1400\n[dns]\nservers = [\"192.0.2.53\"]\n[[hint]]\n"
           "name = \"n1\"\ndirect = [\"127.0.0.1:7001\"]\n";
    for (int i = 0; i < 2; ++i) {
        const std::string answer = testing::api_ask(node.socket, ipc::req::Reload{});
        auto read = ipc::api_answer_read_json(answer);
        ASSERT_TRUE(read && read->index() == 0) << answer;
        EXPECT_EQ(std::get<ipc::ReloadInfo>(std::get<ipc::Reply>(*read)).needs_restart,
                  (std::vector<std::string>{"[interface]", "[dns]"}))
            << answer;
    }
    EXPECT_NE(p.log().find("changed settings take effect after a restart"), std::string::npos) << p.log();
}

}  // namespace
}  // namespace qv::daemon
