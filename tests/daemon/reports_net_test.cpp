// The status report's `net` record as built from the endpoint's network check.

#include <gtest/gtest.h>

#include "daemon/core/status.hpp"

namespace qv::daemon::core {
namespace {

using namespace std::chrono_literals;

// Feeds hand-built p2p::NetReport values to net_info and compares the fields of the record that
// comes back. The tests share no state: one walks through the ways two optional per-family answers
// merge, one fills a report to pin the order and unit of the latencies, and one passes a default
// report to show how absence looks. This helper makes the endpoint form a report holds; the
// expected side is parsed from text instead.
p2p::SocketAddr udp(const char* ip, std::uint16_t port) { return {asio::ip::make_address(ip), port}; }

TEST(ReportsNet, TheMappingOfBothFamiliesMergesAndUnknownStaysAbsent) {
    struct Case {
        std::optional<bool> v4, v6, want;
    };
    // A true from either family wins. False needs a family that said false and none that said
    // true; two unknowns stay unknown rather than turning into false.
    const Case cases[] = {
        {std::nullopt, std::nullopt, std::nullopt},
        {true, std::nullopt, true},
        {std::nullopt, false, false},
        {std::nullopt, true, true},
        {false, false, false},
        {true, false, true},
        {false, true, true},
    };
    for (const auto& c : cases) {
        p2p::NetReport r;
        r.mapping_varies_v4 = c.v4;
        r.mapping_varies_v6 = c.v6;
        EXPECT_EQ(net_info(r).mapping_varies, c.want)
            << "v4 " << c.v4.value_or(2) << " v6 " << c.v6.value_or(2);
    }
}

TEST(ReportsNet, LatenciesComeSessionFirstThenDiscoveryByFamilyInMicroseconds) {
    p2p::NetReport r;
    r.udp_v4 = true;
    r.preferred_relay = "http://a/";
    r.session = {{"http://a/", 2'500'999ns}, {"http://b/", 0ns}};
    r.discovery_v6 = {{"http://a/", 1s + 7'999ns}};
    r.discovery_v4 = {{"http://b/", 999ns}, {"http://a/", -5ns}};
    r.global_v4 = udp("192.0.2.7", 40001);
    r.global_v6 = udp("2001:db8::7", 7000);
    const auto info = net_info(r);
    EXPECT_TRUE(info.udp_v4);
    EXPECT_FALSE(info.udp_v6);
    EXPECT_EQ(info.captive_portal, std::nullopt);  // never probed
    EXPECT_EQ(info.preferred_relay, "http://a/");
    using Entry = std::tuple<std::string, std::string, std::uint64_t>;
    // Order goes by source, although the test fills IPv6 before IPv4, and each list keeps its own
    // order (b before a). Fractions are cut, not rounded: 2'500'999 ns gives 2500 and 999 ns gives
    // 0. The negative -5 ns gives 0 as well.
    const std::vector<Entry> want = {
        {"http://a/", "Https", 2500}, {"http://b/", "Https", 0},           {"http://b/", "QadIpv4", 0},
        {"http://a/", "QadIpv4", 0},  {"http://a/", "QadIpv6", 1'000'007},
    };
    EXPECT_EQ(info.relay_latency, want);
    EXPECT_EQ(info.global_v4, SocketAddr::parse("192.0.2.7:40001"));
    EXPECT_EQ(info.global_v6, SocketAddr::parse("[2001:db8::7]:7000"));
}

TEST(ReportsNet, AnEmptyCheckSaysNoUdpAndNothingElse) {
    const auto info = net_info(p2p::NetReport{});
    EXPECT_FALSE(info.udp_v4);
    EXPECT_FALSE(info.udp_v6);
    EXPECT_EQ(info.mapping_varies, std::nullopt);
    EXPECT_EQ(info.preferred_relay, std::nullopt);
    EXPECT_TRUE(info.relay_latency.empty());
    EXPECT_EQ(info.global_v4, std::nullopt);
    EXPECT_EQ(info.global_v6, std::nullopt);
}

}  // namespace
}  // namespace qv::daemon::core
