// Ping over the local API between members whose TUN gates run: `quorvanetd run` in namespaces
// of the test's own. An answer comes with the round trip; a name no one has is unknown; with the
// peer's side dark, the held connection gives no answer in the limit.

#include <gtest/gtest.h>

#include "daemon/support/gate_net.hpp"
#include "ipc/codec.hpp"
#include "ipc/records.hpp"

namespace qv::daemon {
namespace {

using testing::GateMember;
using testing::GateNet;

TEST(CorePingDaemon, APeerAnswersAnUnknownNameIsSaidAndADarkLinkGivesNoAnswer) {
    constexpr const char* kNoDns = "[dns]\nservers = []\n";
    QV_GATE_NET(net,
                {GateMember{"a", *IpAddr::parse("10.211.0.1"), {}, kNoDns},
                 GateMember{"b", *IpAddr::parse("10.211.0.2"), {}, kNoDns},
                 GateMember{"c", *IpAddr::parse("10.211.0.3"), {}, kNoDns}},
                *IpPrefix::parse("10.211.0.0/24"));
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(net.start(i).wait_log("overlay up")) << net.logs();
    const auto socket = net.socket(0);

    const std::string answer = testing::api_ask(socket, ipc::req::Ping{"b", 10000});
    auto read = ipc::api_answer_read_json(answer);
    ASSERT_TRUE(read && read->index() == 0) << answer << net.logs();
    const auto& pong = std::get<ipc::PingInfo>(std::get<ipc::Reply>(*read));
    EXPECT_EQ(pong.peer, "b");
    EXPECT_EQ(pong.ipv4, IpAddr::parse("10.211.0.2"));
    EXPECT_TRUE(pong.rtt_us.has_value());
    EXPECT_TRUE(pong.path.has_value());
    // By its overlay address too, on the connection now held.
    const std::string again = testing::api_ask(socket, ipc::req::Ping{"10.211.0.2", 10000});
    EXPECT_NE(again.find("\"connected_now\":false"), std::string::npos) << again;

    EXPECT_EQ(testing::api_ask(socket, ipc::req::Ping{"nosuch", 1000}),
              "{\"error\":\"unknown peer nosuch\"}\n");

    // A reload of the unchanged file keeps both peers of the engine and names nothing.
    EXPECT_EQ(
        testing::api_ask(socket, ipc::req::Reload{}),
        "{\"ok\":{\"reply\":\"reloaded\",\"added\":[],\"removed\":[],\"kept\":2,\"needs_restart\":[]}}\n");

    // b's side goes dark: its link holds, but nothing it would acknowledge reaches it.
    int dark = -1;
    net.in(1,
           "nft 'add table inet qvdark; add chain inet qvdark in { type filter hook input priority 0; policy "
           "accept; }; add rule inet qvdark in meta l4proto udp drop'",
           &dark);
    ASSERT_EQ(dark, 0);
    EXPECT_EQ(testing::api_ask(socket, ipc::req::Ping{"b", 2000}),
              "{\"error\":\"b: the connection is held, but no answer in 2s\"}\n");
}

}  // namespace
}  // namespace qv::daemon
