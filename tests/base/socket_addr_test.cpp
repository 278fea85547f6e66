/*
 * Checks the text form of a socket address, an IP with a port and for IPv6 an optional numeric
 * zone. Accepted texts are parsed, printed in one normal form and parsed again, and near misses
 * are refused.
 */
#include "base/socket_addr.hpp"

#include <gtest/gtest.h>

namespace qv {
namespace {

TEST(SocketAddr, ParseAndPrint) {
    // Zone 0 means no zone, so it is not printed, and leading zeros go: %007 comes back as %7.
    const std::pair<const char*, const char*> good[] = {
        {"1.2.3.4:80", "1.2.3.4:80"},
        {"[2001:DB8::1]:443", "[2001:db8::1]:443"},
        {"[::]:0", "[::]:0"},
        {"0.0.0.0:65535", "0.0.0.0:65535"},
        {"[fe80::1%3]:7", "[fe80::1%3]:7"},
        {"[fe80::1%4294967295]:7", "[fe80::1%4294967295]:7"},
        {"[fe80::1%0]:7", "[fe80::1]:7"},
        {"[fe80::1%007]:7", "[fe80::1%7]:7"},
    };
    for (auto [in, out] : good) {
        auto a = SocketAddr::parse(in);
        ASSERT_TRUE(a) << in;
        EXPECT_EQ(a->to_string(), out);
        EXPECT_EQ(SocketAddr::parse(a->to_string()), a) << in;
    }
    // Ports end at 65535 and zones at 4294967295, so one more is refused, as is an interface name
    // for a zone.
    for (const char* bad : {"1.2.3.4", "1.2.3.4:", "1.2.3.4:65536", "2001:db8::1:80", "[1.2.3.4]:80",
                            "[::1]80", "[::1]:", ":80", "1.2.3.4:8a", "1.2.3.4:-1", "[::1]:123456",
                            "[fe80::1%]:7", "[fe80::1%4294967296]:7", "[fe80::1%eth0]:7", "[fe80::1%-1]:7",
                            "[fe80::1%12345678901]:7", "1.2.3.4%3:7", "[1.2.3.4%3]:7", "[fe80::1%3%4]:7"})
        EXPECT_FALSE(SocketAddr::parse(bad)) << bad;
}

TEST(SocketAddr, TheZoneIsPartOfTheAddress) {
    auto a = SocketAddr::parse("[fe80::1%3]:7"), b = SocketAddr::parse("[fe80::1%4]:7"),
         c = SocketAddr::parse("[fe80::1]:7");
    ASSERT_TRUE(a && b && c);
    EXPECT_EQ(a->scope, 3u);
    EXPECT_EQ(c->scope, 0u);
    // Equality covers the zone too, though the `ip` parts are equal.
    EXPECT_NE(*a, *b);
    EXPECT_NE(*a, *c);
    EXPECT_EQ(a->ip, c->ip);
}

}  // namespace
}  // namespace qv
