/*
 * Takes address texts through parsing, conversion to an Asio UDP endpoint and back, then checks
 * that nothing is lost and that the endpoint prints as the text it came from.
 */
#include "p2p/socket_addr.hpp"

#include <gtest/gtest.h>

namespace qv::p2p {
namespace {

TEST(SocketAddrEdge, BothWaysKeepAddressPortAndZoneAndPrintAlike) {
    const struct {
        const char* text;
        const char* ip;  // the same address as Asio reads it
        std::uint16_t port;
        unsigned long zone;
    } cases[] = {
        {"192.0.2.1:7000", "192.0.2.1", 7000, 0},           {"0.0.0.0:0", "0.0.0.0", 0, 0},
        {"[2001:db8::1]:65535", "2001:db8::1", 65535, 0},   {"[fe80::1%3]:7", "fe80::1", 7, 3},
        {"[::ffff:192.0.2.1]:1", "::ffff:192.0.2.1", 1, 0},
    };
    for (const auto& c : cases) {
        const auto a = qv::SocketAddr::parse(c.text);
        ASSERT_TRUE(a) << c.text;
        const auto e = to_udp_endpoint(*a);
        auto want = asio::ip::make_address(c.ip);
        // Asio's equality covers the IPv6 scope id, so "[fe80::1%3]:7" matches only once fe80::1
        // is given zone 3. IPv4 has no zone, and to_v6() would throw on it.
        if (want.is_v6()) {
            auto v6 = want.to_v6();
            v6.scope_id(c.zone);
            want = v6;
        }
        EXPECT_EQ(e.address(), want) << c.text;
        EXPECT_EQ(e.port(), c.port) << c.text;
        EXPECT_EQ(to_socket_addr(e), *a) << c.text;
        EXPECT_EQ(socket_addr_text(e), c.text);
    }
}

TEST(SocketAddrEdge, AZoneFromTheSocketSurvives) {
    const asio::ip::udp::endpoint e(asio::ip::make_address_v6("fe80::2"), 9);
    // address() yields a copy, so the zone set on it needs a new endpoint to carry it.
    asio::ip::address_v6 zoned = e.address().to_v6();
    zoned.scope_id(4);
    const auto a = to_socket_addr({zoned, 9});
    EXPECT_EQ(a.scope, 4u);
    EXPECT_EQ(a.to_string(), "[fe80::2%4]:9");
}

}  // namespace
}  // namespace qv::p2p
