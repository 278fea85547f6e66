// The daemon's endpoint admits the members of its chain only: a peer the chain does not list is
// refused after the handshake, and a member that a published block removes is closed with
// "removed" (the daemon in a namespace of the test's own, the peers dialling from inside it).

#include <gmock/gmock.h>

#include "control/chain_text.hpp"
#include "daemon/membership/support.hpp"
#include "daemon/state/state_dir.hpp"
#include "daemon/support/netns_daemon.hpp"
#include "gossip/gossip.hpp"
#include "p2p/support/harness.hpp"
#include "p2p/support/netns.hpp"

namespace qv::daemon {
namespace {

using testing::NetnsDaemon;
using testing::NodeDirs;

TEST(CoreAdmission, AStrangerIsRefusedAndAMemberThatABlockRemovesIsClosed) {
    QV_OWN_NETNS(ns);
    // Made before the daemon, so removed after it has been stopped, on a failure too.
    testing::TempDir dir;
    NodeDirs node(dir.path() / "node");
    auto me = identity_load_or_create(StateDir(node.state).node_key());
    ASSERT_TRUE(me) << me.error().joined();
    const auto member = p2p::testing::key_from(3);
    std::vector<control::SignedBlock> blocks{testing::genesis({*me, member})};
    std::ofstream(StateDir(node.state).chain()) << control::chain_to_text(blocks);
    std::ofstream(node.config) << "[interface]\nenabled = false\n[endpoint]\nport = 7431\n";
    NetnsDaemon d(ns.name, node.err, node.args(), testing::kDebugMembership);
    ASSERT_TRUE(d.wait_log("local API listening")) << d.log();

    blocks.push_back(control::block_new(testing::owner(), 1, blocks.back().id(), 2,
                                        {control::RemoveNode{member.public_key()}}));
    const std::string removing = control::chain_to_text(blocks);
    const p2p::NodeAddr to{me->public_key(), {p2p::SocketAddr(asio::ip::address_v4::loopback(), 7431)}, {}};
    const std::vector<std::string> labels{std::string(gossip::kAlpn)};

    p2p::testing::run_async([&](asio::io_context& io) -> asio::awaitable<void> {
        std::shared_ptr<p2p::Endpoint> stranger, peer;
        {
            p2p::testing::NetnsPair::Inside inside(ns.name);
            stranger = p2p::testing::loopback_endpoint(io, 2, labels);
            peer = p2p::testing::loopback_endpoint(io, 3, labels);
        }
        CO_REQUIRE(stranger && peer);
        auto refused = co_await stranger->connect(to, p2p::testing::label(gossip::kAlpn));
        CO_REQUIRE(!refused.has_value());
        EXPECT_THAT(refused.error().joined(), ::testing::HasSubstr("not a member (code 1)"));

        auto admitted = co_await peer->connect(to, p2p::testing::label(gossip::kAlpn));
        CO_REQUIRE_OK(admitted);
        // The owner's tools hand the daemon the block that removes the peer.
        const std::string published = testing::api_ask(node.socket, ipc::req::Publish{removing});
        EXPECT_EQ(published.rfind("{\"ok\":{\"reply\":\"published\"", 0), 0u) << published;
        const p2p::CloseReason why = co_await (*admitted)->closed();
        EXPECT_TRUE(why.by_peer);
        EXPECT_EQ(why.code, 1u);
        EXPECT_EQ(why.reason, "removed");

        // And it cannot come back.
        auto again = co_await peer->connect(to, p2p::testing::label(gossip::kAlpn));
        EXPECT_FALSE(again.has_value());
        stranger->close();
        peer->close();
    });
}

}  // namespace
}  // namespace qv::daemon
