// The reports of members with TUN gates, through the command-line program: three daemons in
// namespaces joined by veth pairs; `peers` lists the others with the path of the connection a
// ping made, `links` a router's own record, `route` that a member computes no table.

#include <gtest/gtest.h>

#include "daemon/support/gate_net.hpp"
#include "ipc/json.hpp"
#include "ipc/records.hpp"

namespace qv::daemon {
namespace {

using testing::GateMember;
using testing::GateNet;

// Dereferences the parse result unchecked, so it is for valid literals only.
IpAddr addr(std::string_view t) { return *IpAddr::parse(t); }
IpPrefix pfx(std::string_view t) { return *IpPrefix::parse(t); }

// Runs a subcommand on member i with --json and reads the output back into a typed reply. Failures
// are recorded with EXPECT and come back as nullopt, so a caller must ASSERT the result before
// dereferencing it.
std::optional<ipc::Reply> cli_json(const GateNet& net, int i, const std::string& args) {
    int status = -1;
    const auto out = net.cli(i, "--json " + args, &status);
    auto value = ipc::json::parse(out);
    EXPECT_EQ(status, 0) << out;
    EXPECT_TRUE(value) << out;
    // EXPECT does not leave the function, so this return is what prevents the read of an empty
    // value below.
    if (!value) return std::nullopt;
    auto reply = ipc::reply_read(*value);
    EXPECT_TRUE(reply) << reply.error().joined() << "\n" << out;
    if (!reply) return std::nullopt;
    return std::move(*reply);
}

constexpr const char* kNoDns = GateNet::kNoDns;
// Turning forwarding on is what gives member a a link store; b and c run without it, and the links
// and status checks below depend on that difference.
constexpr const char* kRouter = "[dns]\nservers = []\n[forwarding]\nenabled = true\n";

TEST(ReportsGateNetns, PeersWithTheirPathsLinksAndRoute) {
    QV_GATE_NET(net,
                {GateMember{"a", addr("10.89.0.1"), {}, kRouter},
                 GateMember{"b", addr("10.89.0.2"), {}, kNoDns},
                 GateMember{"c", addr("10.89.0.3"), {}, kNoDns}},
                pfx("10.89.0.0/24"));
    // Waiting for the overlay of all three comes first, since the ping and the peer list need the
    // members to be running.
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(net.start(i).wait_log("overlay up")) << net.logs();
    std::string out;
    // Must precede the peers request: it makes the connection to b and the traffic that the packet
    // counters are checked for.
    ASSERT_TRUE(net.pings(0, "10.89.0.2", &out)) << out << net.logs();

    // The engine's peers: the two others, b with the connection the ping made.
    const auto peers = cli_json(net, 0, "peers");
    ASSERT_TRUE(peers);
    // Refers into peers, which has to stay alive while list and b are used.
    const auto& list = std::get<ipc::PeersReply>(*peers).peers;
    // Three members less the one that is asked leaves two; a node does not list itself.
    ASSERT_EQ(list.size(), 2u) << ipc::api_answer_line(*peers);
    const auto b = std::find_if(list.begin(), list.end(), [](const auto& p) { return p.name == "b"; });
    ASSERT_NE(b, list.end());
    EXPECT_EQ(b->ipv4, addr("10.89.0.2"));
    // The index 1 is b's place in the member list given to the net.
    EXPECT_EQ(b->ipv6, net.overlay_v6(1));
    EXPECT_GT(b->tx_packets, 0u);
    EXPECT_GT(b->rx_packets, 0u);
    ASSERT_TRUE(b->last_activity_ms);
    // Gives null when the connection is in another state, hence the ASSERT before the path is
    // read.
    const auto* connected = std::get_if<ipc::conn::Connected>(&b->connection);
    ASSERT_NE(connected, nullptr) << ipc::api_answer_line(*peers);
    ASSERT_TRUE(connected->path);
    EXPECT_EQ(connected->path->kind, ipc::PathKind::direct);
    EXPECT_EQ(connected->path->addr, fmt::format("{}:{}", net.link_addr(1, 0), GateNet::kPort));
    EXPECT_TRUE(connected->path->rtt_us);
    ASSERT_TRUE(connected->path->stats);
    EXPECT_GT(connected->path->stats->mtu, 0u);

    int status = -1;
    const auto shown = net.cli(0, "peers", &status);
    EXPECT_EQ(status, 0) << shown;
    EXPECT_NE(shown.find(net.link_addr(1, 0)), std::string::npos) << shown;
    // c was not pinged from here, yet the text view must list it too, by its overlay address.
    EXPECT_NE(shown.find("10.89.0.3"), std::string::npos) << shown;

    // A router's links hold at least its own record; a member that forwards for no one has none.
    const auto links = cli_json(net, 0, "links");
    ASSERT_TRUE(links);
    const auto& info = std::get<ipc::LinksInfo>(*links);
    // The network id is printed as lowercase hex, two digits a byte with no separator.
    EXPECT_EQ(info.network, fmt::format("{:02x}", fmt::join(net.network(), "")));
    const auto own =
        std::find_if(info.records.begin(), info.records.end(), [](const auto& r) { return r.this_node; });
    ASSERT_NE(own, info.records.end()) << ipc::api_answer_line(*links);
    EXPECT_EQ(own->name, "a");
    // The own record did not arrive from another router, so its age is exactly 0 and not merely
    // small.
    EXPECT_EQ(own->age_ms, 0u);
    // The status report sums the same store up; a member without one reports no `links`.
    const auto status_a = cli_json(net, 0, "status");
    ASSERT_TRUE(status_a);
    EXPECT_TRUE(std::get<ipc::Boxed<ipc::NodeInfo>>(*status_a)->links) << ipc::api_answer_line(*status_a);
    const auto status_b = cli_json(net, 1, "status");
    ASSERT_TRUE(status_b);
    EXPECT_FALSE(std::get<ipc::Boxed<ipc::NodeInfo>>(*status_b)->links) << ipc::api_answer_line(*status_b);
    // Member b runs without forwarding, so the request must end with exit status 1 and the reason,
    // rather than with an empty list.
    const auto not_router = net.cli(1, "links", &status);
    EXPECT_EQ(status, 1) << not_router;
    EXPECT_NE(not_router.find(
                  "this node forwards for no one ([forwarding] enabled is a router's): it has no links"),
              std::string::npos)
        << not_router;

    // No member here is an access router with a table of its own.
    const auto route = net.cli(1, "route 10.89.0.1", &status);
    EXPECT_EQ(status, 1) << route;
    EXPECT_NE(route.find("this node computes no table"), std::string::npos) << route;

    const auto members = net.cli(2, "members", &status);
    EXPECT_EQ(status, 0) << members;
    for (const char* name : {"a", "b", "c"}) EXPECT_NE(members.find(name), std::string::npos) << members;
}

TEST(ReportsGateNetns, PingAnswersFromThePeerAndTheConnectionItMadeIsListed) {
    QV_GATE_NET(net,
                {GateMember{"a", addr("10.89.1.1"), {}, kNoDns},
                 GateMember{"b", addr("10.89.1.2"), {}, kNoDns},
                 GateMember{"c", addr("10.89.1.3"), {}, kNoDns}},
                pfx("10.89.1.0/24"));
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(net.start(i).wait_log("overlay up")) << net.logs();

    int status = -1;
    const auto two = net.cli(0, "ping b -c 2", &status);
    EXPECT_EQ(status, 0) << two << net.logs();
    // The expected text stops just before the round-trip figure, because that number differs from
    // run to run.
    const std::string pong = fmt::format("pong from b (10.89.1.2) via direct {}:{}, QUIC's rtt ",
                                         net.link_addr(1, 0), GateNet::kPort);
    const auto first = two.find(pong);
    ASSERT_NE(first, std::string::npos) << two;
    // Searching from first + 1 skips the first match, so this holds only if a second pong line was
    // printed, as -c 2 asks.
    EXPECT_NE(two.find(pong, first + 1), std::string::npos) << two;

    // c had no connection yet: the ping makes it, and `peers` lists it with its path.
    const auto pinged = cli_json(net, 0, "ping c -c 1");
    ASSERT_TRUE(pinged);
    const auto& info = std::get<ipc::PingInfo>(*pinged);
    EXPECT_EQ(info.peer, "c");
    EXPECT_EQ(info.ipv4, addr("10.89.1.3"));
    EXPECT_TRUE(info.rtt_us);
    // True only because nothing before this contacted c: the earlier ping went to b. A ping to c
    // added above would break this check.
    EXPECT_TRUE(info.connected_now);
    ASSERT_TRUE(info.path);
    // Index 2 is c, so this is the link address by which a reaches c.
    EXPECT_EQ(info.path->addr, fmt::format("{}:{}", net.link_addr(2, 0), GateNet::kPort));

    const auto peers = cli_json(net, 0, "peers");
    ASSERT_TRUE(peers);
    const auto& list = std::get<ipc::PeersReply>(*peers).peers;
    const auto c = std::find_if(list.begin(), list.end(), [](const auto& p) { return p.name == "c"; });
    ASSERT_NE(c, list.end());
    const auto* connected = std::get_if<ipc::conn::Connected>(&c->connection);
    ASSERT_NE(connected, nullptr) << ipc::api_answer_line(*peers);
    ASSERT_TRUE(connected->path);
    // Ties the two reports together: the connection listed by peers runs over the same address
    // that the ping answered from.
    EXPECT_EQ(connected->path->addr, info.path->addr);

    const auto unknown = net.cli(0, "ping nobody -c 1", &status);
    // A name that matches no member is an error with exit status 1, not a ping that times out.
    EXPECT_EQ(status, 1) << unknown;
    EXPECT_NE(unknown.find("unknown peer nobody"), std::string::npos) << unknown;
}

}  // namespace
}  // namespace qv::daemon
