// The status report's `net`: what it takes of the endpoint's network report.

#include <gtest/gtest.h>

#include "daemon/core/status.hpp"

namespace qv::daemon::core {
namespace {

using std::chrono::microseconds;

// Network reports are built by hand and passed through net_info, and the resulting fields are
// compared with literals. The first test is a table of flag pairs and their merged value. The
// second fills one report with latencies in mixed order and checks the sorted list, then the
// fields carried over and those left unset.
TEST(StatusNet, TheFamiliesMappingFlagsMergeAsTheReportSays) {
    struct Case {
        std::optional<bool> v4, v6, merged;
    };
    // The merged flag is unknown only when both families are unknown. A missing side otherwise
    // counts as false, so one true is enough: false with true gives true, and false with nothing
    // gives false.
    const Case cases[] = {
        {std::nullopt, std::nullopt, std::nullopt},
        {std::nullopt, false, false},
        {false, std::nullopt, false},
        {true, std::nullopt, true},
        {true, false, true},
        {false, true, true},
        {false, false, false},
    };
    for (const auto& c : cases) {
        p2p::NetReport r;
        r.mapping_varies_v4 = c.v4;
        r.mapping_varies_v6 = c.v6;
        EXPECT_EQ(net_info(r).mapping_varies, c.merged)
            << "v4 " << c.v4.value_or(2) << " v6 " << c.v6.value_or(2);
    }
}

TEST(StatusNet, LatenciesGoByProbeInTheReportsOrderAndTheRestIsCopied) {
    p2p::NetReport r;
    r.udp_v4 = true;
    r.preferred_relay = "http://b/";
    r.relay_latency = {
        {"http://a/", p2p::LatencyProbe::qad_ipv6, microseconds(30)},
        {"http://a/", p2p::LatencyProbe::qad_ipv4, microseconds(20)},
        {"http://b/", p2p::LatencyProbe::https, microseconds(1500)},
        {"http://b/", p2p::LatencyProbe::qad_ipv4, microseconds(21)},
        {"http://a/", p2p::LatencyProbe::https, microseconds(-5)},
    };
    r.global_v4 = p2p::SocketAddr(asio::ip::make_address("192.0.2.7"), 4100);
    const auto info = net_info(r);
    using L = std::tuple<std::string, std::string, std::uint64_t>;
    // Probes come out as Https, QadIpv4, QadIpv6, and entries of one probe keep the report's
    // order, so under Https b stands before a. The negative latency of -5 becomes 0, since the
    // result is unsigned.
    EXPECT_EQ(info.relay_latency, (std::vector<L>{{"http://b/", "Https", 1500},
                                                  {"http://a/", "Https", 0},
                                                  {"http://a/", "QadIpv4", 20},
                                                  {"http://b/", "QadIpv4", 21},
                                                  {"http://a/", "QadIpv6", 30}}));
    EXPECT_TRUE(info.udp_v4);
    EXPECT_FALSE(info.udp_v6);
    EXPECT_EQ(info.preferred_relay, "http://b/");
    EXPECT_FALSE(info.captive_portal);
    ASSERT_TRUE(info.global_v4);
    EXPECT_EQ(info.global_v4->ip.to_string(), "192.0.2.7");
    EXPECT_EQ(info.global_v4->port, 4100);
    EXPECT_FALSE(info.global_v6);
}

}  // namespace
}  // namespace qv::daemon::core
