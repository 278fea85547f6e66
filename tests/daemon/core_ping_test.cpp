// Which peer a ping's text names, and how long a ping waits at most.

#include <gtest/gtest.h>

#include <limits>

#include "daemon/core/ping.hpp"

namespace qv::daemon::core {
namespace {

dataplane::PeerSnapshot peer(std::string name, std::uint8_t first, std::uint8_t second, const char* v4,
                             const char* v6) {
    dataplane::PeerSnapshot p;
    p.name = std::move(name);
    p.id.fill(0x11);
    p.id[0] = first;
    p.id[1] = second;
    if (v4) p.ipv4 = IpAddr::parse(v4);
    if (v6) p.ipv6 = IpAddr::parse(v6);
    return p;
}

TEST(PingPeerFind, NamesFirstThenAddressesThenEndpointIdPrefixes) {
    // "beef" is a name and also the start of the third peer's id: the name wins.
    const std::vector<dataplane::PeerSnapshot> peers{
        peer("beef", 0xab, 0xcd, "10.0.0.1", "fd00::1"),
        peer("nas", 0xab, 0xce, "10.0.0.2", nullptr),
        peer("cafe", 0xbe, 0xef, nullptr, "fd00::3"),
    };
    struct Row {
        const char* text;
        std::optional<std::size_t> index;
        const char* error;
    };
    const std::vector<Row> rows{
        {"beef", 0, nullptr},
        {"nas", 1, nullptr},
        {"10.0.0.2", 1, nullptr},
        {"fd00::3", 2, nullptr},
        {"FD00::1", 0, nullptr},
        {"10.0.0.9", std::nullopt, "no peer has address 10.0.0.9"},
        {"fd00::9", std::nullopt, "no peer has address fd00::9"},
        {"abcd", 0, nullptr},
        {"ABCE", 1, nullptr},
        {"beEF11", 2, nullptr},
        {"abc", std::nullopt, "unknown peer abc"},
        {"ABCX", std::nullopt, "unknown peer abcx"},
        {"abcc", std::nullopt, "unknown peer abcc"},
        {"ABC", std::nullopt, "unknown peer abc"},
        {"", std::nullopt, "unknown peer "},
    };
    for (const auto& row : rows) {
        auto got = ping_peer_find(peers, row.text);
        if (row.index) {
            ASSERT_TRUE(got) << row.text << ": " << got.error().joined();
            EXPECT_EQ(*got, *row.index) << row.text;
        } else {
            ASSERT_FALSE(got) << row.text;
            EXPECT_EQ(got.error().joined(), row.error) << row.text;
        }
    }
    // Two ids that start alike make their common start ambiguous.
    auto two =
        ping_peer_find(std::vector{peers[0], peers[1], peer("x", 0xab, 0xcd, nullptr, nullptr)}, "ABCD");
    ASSERT_FALSE(two);
    EXPECT_EQ(two.error().joined(), "endpoint id prefix abcd is ambiguous");
    // With no peer at all, an address is still answered as one.
    auto none = ping_peer_find({}, "10.0.0.1");
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error().joined(), "no peer has address 10.0.0.1");
}

TEST(PingLimit, AHugeLimitIsCappedAndTheRestKept) {
    EXPECT_EQ(ping_limit(2000), std::chrono::milliseconds(2000));
    EXPECT_EQ(ping_limit(0), std::chrono::milliseconds(0));
    EXPECT_EQ(ping_limit(std::numeric_limits<std::uint64_t>::max()), kPingLimitMost);
    EXPECT_EQ(ping_limit(static_cast<std::uint64_t>(kPingLimitMost.count()) + 1), kPingLimitMost);
}

}  // namespace
}  // namespace qv::daemon::core
