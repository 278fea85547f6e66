/*
 * Checks the exact wording of durations and ping errors, and how a path's details become a report
 * with either a direct or a relay address.
 */
#include "dataplane/report.hpp"

#include <gtest/gtest.h>

namespace qv::dataplane {
namespace {

using namespace std::chrono_literals;

TEST(DurationText, Units) {
    struct Case {
        std::chrono::nanoseconds d;
        const char* text;
    };
    // The largest unit that leaves at least 1 before the point is used, and trailing zeros go:
    // 1250us gives 1.25ms. Seconds are the top unit, so 61s stays 61s. The micro sign is U+00B5,
    // not the Greek letter mu, which would compare unequal.
    const Case cases[] = {
        {5s, "5s"},
        {1500ms, "1.5s"},
        {250ms, "250ms"},
        {1250us, "1.25ms"},
        {40ns, "40ns"},
        {0ns, "0ns"},
        {1001ns, "1.001\u00b5s"},
        {61s, "61s"},
        {1000000001ns, "1.000000001s"},
    };
    for (const auto& c : cases) EXPECT_EQ(duration_text(c.d), c.text);
}

TEST(PingError, Texts) {
    EXPECT_EQ(PingError::unknown_peer().text(), "unknown peer");
    EXPECT_EQ(PingError::unreachable("dial timed out").text(), "unreachable: dial timed out");
    EXPECT_EQ(PingError::timeout().text(), "timed out");
    EXPECT_EQ(PingError::no_answer(5s).text(), "the connection is held, but no answer in 5s");
    // Converting to an error keeps the text as it is, with no prefix added.
    EXPECT_EQ(PingError::no_answer(5s).to_error().joined(), "the connection is held, but no answer in 5s");
}

TEST(PathReport, FromThePathInfo) {
    p2p::PathInfo info;
    info.remote = p2p::SocketAddr(asio::ip::make_address("192.0.2.1"), 7842);
    info.stats.mtu = 1452;
    info.rtt = 1500us;
    auto r = path_report_from(info);
    EXPECT_EQ(r.address.kind, PathAddress::Kind::direct);
    EXPECT_EQ(r.address.socket, info.remote);
    EXPECT_EQ(r.stats.mtu, 1452);
    EXPECT_EQ(r.rtt, 1500us);
    // The remote socket address is still set here, so a relay URL takes precedence over it.
    info.relay_url = "https://relay.example/";
    r = path_report_from(info);
    EXPECT_EQ(r.address.kind, PathAddress::Kind::relay);
    EXPECT_EQ(r.address.text, "https://relay.example/");
}

}  // namespace
}  // namespace qv::dataplane
