/*
 * Pins the address, prefix and naming rules with tables of literal cases. The usual path takes a
 * row's text through A or P, hands the parsed value to the rule and compares the result with the
 * row's expectation. A and P throw on text that does not parse, so a mistyped row fails its test
 * and is not taken for a false result. Many rows sit right beside a boundary, so moving a limit by
 * one address breaks a row. No state passes between tests.
 */
#include "control/rules.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "control/support/control_values.hpp"

namespace qv::control {
namespace {

using test::A;
using test::P;

// A label has 1 to 63 bytes of lower-case letters, digits and hyphens, with no hyphen at either
// end. Lengths 63 and 64 fix the upper limit, and the accented letter shows that bytes above ASCII
// are refused.
TEST(Rules, DnsLabels) {
    struct Case {
        std::string text;
        bool label;
    };
    const Case cases[] = {
        {"router-1", true},
        {"0", true},
        {"a", true},
        {std::string(63, 'x'), true},
        {"a-b-c", true},
        {"Router", false},
        {"-a", false},
        {"a-", false},
        {"", false},
        {std::string(64, 'x'), false},
        {"a_b", false},
        {"a.b", false},
        {"caf\xc3\xa9", false},
        {"a b", false},
    };
    for (const auto& c : cases) EXPECT_EQ(is_dns_label(c.text), c.label) << c.text;
    // A set name is stricter than a label: "uplink" passes as a label but not as a set name. The
    // match is on the whole word, since "uplinks" is accepted.
    EXPECT_FALSE(is_set_name("uplink"));
    EXPECT_TRUE(is_set_name("uplinks"));
    EXPECT_TRUE(is_dns_label("uplink"));
}

TEST(Rules, PublicAddresses) {
    struct Case {
        const char* addr;
        bool public_;
    };
    const Case cases[] = {
        {"100.63.255.255", true},
        {"100.128.0.0", true},
        {"100.64.0.1", false},
        {"192.0.0.255", false},
        {"192.0.1.1", true},
        {"198.19.255.255", false},
        {"198.20.0.0", true},
        {"223.255.255.255", true},
        {"224.0.0.1", false},
        {"255.255.255.255", false},
        {"0.1.2.3", false},
        {"10.9.9.9", false},
        {"127.0.0.1", false},
        {"169.254.1.1", false},
        {"172.16.0.1", false},
        {"172.32.0.1", true},
        {"192.168.1.1", false},
        {"8.8.8.8", true},
        {"::1", false},
        {"::", false},
        {"::2", true},
        {"fd12::1", false},
        {"fe80::1", false},
        {"ff02::1", false},
        {"64:ff9b:1::1", false},
        {"2001:db8::1", true},
        {"64:ff9b::1.2.3.4", true},
        {"::ffff:8.8.8.8", false},
        {"100::1", false},
        {"100:0:0:1::1", true},
    };
    for (const auto& c : cases) EXPECT_EQ(ip_is_public(A(c.addr)), c.public_) << c.addr;
}

TEST(Rules, PrefixCovers) {
    struct Case {
        const char* a;
        const char* b;
        bool covers;
    };
    const Case cases[] = {
        {"0.0.0.0/0", "0.0.0.0/0", true},
        {"0.0.0.0/0", "10.0.0.0/8", false},
        {"10.0.0.0/8", "10.1.0.0/16", true},
        {"0.0.0.0/0", "96.0.0.0/4", true},   // only its two ends are tested
        {"0.0.0.0/0", "64.0.0.0/2", false},  // its last address lies in 127/8
        {"0.0.0.0/0", "8.8.8.0/24", true},
        {"::/0", "2001:db8::/32", true},
        {"::/0", "::/0", true},
        {"::/0", "fd00::/8", false},
        {"10.1.0.0/16", "10.0.0.0/8", false},
        {"10.0.0.0/8", "10.0.0.0/8", true},
        {"0.0.0.0/0", "::/0", false},
        {"::/0", "0.0.0.0/0", false},
        {"10.0.0.0/8", "::ffff:10.0.0.0/104", false},
    };
    for (const auto& c : cases) EXPECT_EQ(prefix_covers(P(c.a), P(c.b)), c.covers) << c.a << " " << c.b;
}

TEST(Rules, PrefixCoversAddress) {
    struct Case {
        const char* p;
        const char* x;
        bool covers;
    };
    // The public-only reading of /0 holds for single addresses too: ::/0 leaves out fd00::1, while
    // the explicit fd00::/8 takes it in.
    const Case cases[] = {
        {"0.0.0.0/0", "10.1.2.3", false},       {"0.0.0.0/0", "8.8.8.8", true},
        {"10.0.0.0/8", "10.1.2.3", true},       {"::/0", "fd00::1", false},
        {"0.0.0.0/0", "::ffff:8.8.8.8", false}, {"10.0.0.0/8", "11.0.0.0", false},
        {"fd00::/8", "fd00::1", true},          {"::/0", "2001:db8::1", true},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(prefix_covers_address(P(c.p), A(c.x)), c.covers) << c.p << " " << c.x;
    }
}

TEST(Rules, NetsOverlap) {
    struct Case {
        const char* a;
        const char* b;
        bool overlap;
    };
    const Case cases[] = {
        {"10.0.0.0/8", "10.1.0.0/16", true},         {"10.1.0.0/16", "10.0.0.0/8", true},
        {"10.1.0.0/16", "10.2.0.0/16", false},       {"100.64.0.0/24", "100.64.0.128/25", true},
        {"100.64.0.0/25", "100.64.0.128/25", false},
    };
    for (const auto& c : cases) EXPECT_EQ(ipv4_nets_overlap(P(c.a), P(c.b)), c.overlap) << c.a << " " << c.b;
}

TEST(Rules, OverlayRanges) {
    // The customers' range starts absent and r is changed further down, so these checks depend on
    // their order.
    OverlayRanges r{P("10.1.0.0/16"), std::nullopt, P("fd11:2233:4455::/48")};
    struct AddrCase {
        const char* x;
        bool inside;
    };
    const AddrCase addrs[] = {
        {"10.1.2.3", true},           {"::ffff:10.1.2.3", true},
        {"10.2.0.1", false},          {"fd11:2233:4455:0:1::1", true},
        {"fd11:2233:4456::1", false}, {"8.8.8.8", false},
    };
    for (const auto& c : addrs) EXPECT_EQ(overlay_ranges_contain_address(r, A(c.x)), c.inside) << c.x;

    EXPECT_TRUE(overlay_ranges_contain_prefix(r, P("10.1.2.0/24")));
    EXPECT_FALSE(overlay_ranges_contain_prefix(r, P("10.0.0.0/8")));
    EXPECT_TRUE(overlay_ranges_overlap(r, P("10.0.0.0/8")));
    EXPECT_TRUE(overlay_ranges_contain_prefix(r, P("fd11:2233:4455:1::/64")));
    EXPECT_FALSE(overlay_ranges_contain_prefix(r, P("fd00::/8")));
    EXPECT_TRUE(overlay_ranges_overlap(r, P("fd00::/8")));
    EXPECT_TRUE(overlay_ranges_overlap(r, P("fd11:2233:4455:8000::/49")));
    EXPECT_FALSE(overlay_ranges_overlap(r, P("fd11:2233:4456::/48")));
    EXPECT_FALSE(overlay_ranges_overlap(r, P("10.2.0.0/16")));

    // 10.2.0.1 is inside once the customers' range holds it.
    r.customers = P("10.2.0.0/24");
    EXPECT_TRUE(overlay_ranges_contain_address(r, A("10.2.0.1")));
    EXPECT_TRUE(overlay_ranges_contain_address(r, A("::ffff:10.2.0.1")));
    EXPECT_TRUE(overlay_ranges_contain_prefix(r, P("10.2.0.128/25")));
    EXPECT_TRUE(overlay_ranges_overlap(r, P("10.2.0.0/16")));
    // An absent range contains and overlaps nothing.
    r.ipv4.reset();
    EXPECT_FALSE(overlay_ranges_contain_address(r, A("10.1.2.3")));
    EXPECT_FALSE(overlay_ranges_overlap(r, P("10.1.0.0/16")));
}

TEST(Rules, PoolCheck) {
    using E = DefinitionError;
    struct Case {
        const char* addr;
        std::uint8_t len;
        std::optional<DefinitionError> error;
    };
    const std::vector<Case> cases = {
        {"100.64.0.1", 24, E::RoutersAddress{A("100.64.0.1")}},
        {"100.64.0.2", 24, std::nullopt},
        {"100.64.0.254", 24, std::nullopt},
        {"100.64.0.255", 24, E::NotInPool{A("100.64.0.255"), P("100.64.0.0/24")}},
        {"100.64.0.0", 24, E::NotInPool{A("100.64.0.0"), P("100.64.0.0/24")}},
        {"8.8.8.8", 24, E::PublicPool{P("8.8.8.0/24")}},
        {"10.0.0.1", 31, E::RoutersAddress{A("10.0.0.1")}},
        {"10.0.0.0", 31, E::NotInPool{A("10.0.0.0"), P("10.0.0.0/31")}},
        {"10.0.0.5", 32, E::NotInPool{A("10.0.0.5"), P("10.0.0.5/32")}},
        {"10.0.0.6", 30, std::nullopt},
        {"10.0.0.7", 30, E::NotInPool{A("10.0.0.7"), P("10.0.0.4/30")}},
        {"10.0.0.5", 30, E::RoutersAddress{A("10.0.0.5")}},
        {"172.31.255.254", 12, std::nullopt},
        {"172.32.0.2", 24, E::PublicPool{P("172.32.0.0/24")}},
        {"10.1.2.3", 7, E::PublicPool{P("10.0.0.0/7")}},
    };
    for (const auto& c : cases) {
        auto r = ipv4_pool_check(A(c.addr), c.len);
        if (!c.error) {
            // The streamed message is evaluated on failure alone, so r.error() is read just when r
            // holds an error.
            EXPECT_TRUE(r) << c.addr << "/" << int(c.len) << ": " << r.error().to_string();
        } else {
            // ASSERT, not EXPECT: if r held a value, reading r.error() below would be undefined. A
            // failure here leaves the test, so later rows do not run.
            ASSERT_FALSE(r) << c.addr << "/" << int(c.len);
            EXPECT_EQ(r.error(), *c.error) << c.addr << "/" << int(c.len) << ": " << r.error().to_string();
        }
    }
}

TEST(Rules, CustomerRangeOfSmallPools) {
    // /30 holds one customer address; /31 and /32 hold none.
    EXPECT_TRUE(ipv4_is_customer_host(P("10.0.0.4/30"), A("10.0.0.6")));
    EXPECT_FALSE(ipv4_is_customer_host(P("10.0.0.4/30"), A("10.0.0.5")));
    EXPECT_FALSE(ipv4_is_customer_host(P("10.0.0.4/30"), A("10.0.0.7")));
    // Network plus two already lies past the last address of a /31, so the customer range is
    // empty.
    for (const char* a : {"10.0.0.0", "10.0.0.1"})
        EXPECT_FALSE(ipv4_is_customer_host(P("10.0.0.0/31"), A(a)));
    // The clamped bounds at the ends of the address space.
    EXPECT_FALSE(ipv4_is_customer_host(P("255.255.255.255/32"), A("255.255.255.255")));
    // Last minus one would fall below zero here, just as network plus two would pass 2^32 - 1 for
    // the /32 above.
    EXPECT_FALSE(ipv4_is_customer_host(P("0.0.0.0/32"), A("0.0.0.0")));
    EXPECT_TRUE(ipv4_is_customer_host(P("0.0.0.0/0"), A("0.0.0.2")));
    EXPECT_TRUE(ipv4_is_customer_host(P("0.0.0.0/0"), A("255.255.255.254")));
    EXPECT_FALSE(ipv4_is_customer_host(P("0.0.0.0/0"), A("255.255.255.255")));
    EXPECT_EQ(ipv4_routers_address(P("100.64.0.0/24")), A("100.64.0.1"));
}

TEST(Rules, MemberHostAddresses) {
    struct Case {
        const char* pool;
        const char* addr;
        bool host;
    };
    // Members may use network plus one, which customers may not. The network and last addresses
    // are refused, except in a /31 or /32, which have no others.
    const Case cases[] = {
        {"10.1.0.0/16", "10.1.0.0", false}, {"10.1.0.0/16", "10.1.255.255", false},
        {"10.1.0.0/16", "10.1.0.1", true},  {"10.1.0.0/16", "10.1.255.254", true},
        {"10.1.0.0/31", "10.1.0.0", true},  {"10.1.0.0/31", "10.1.0.1", true},
        {"10.1.0.7/32", "10.1.0.7", true},  {"10.1.0.7/32", "10.1.0.6", false},
        {"10.1.0.0/30", "10.1.0.3", false}, {"10.1.0.0/16", "10.2.0.1", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(ipv4_is_member_host(P(c.pool), A(c.addr)), c.host) << c.pool << " " << c.addr;
}

TEST(Rules, PrivateUsePools) {
    struct Case {
        const char* pool;
        bool private_;
    };
    const Case cases[] = {
        {"10.0.0.0/8", true},    {"10.73.0.0/16", true},    {"172.16.0.0/12", true},
        {"172.31.0.0/16", true}, {"172.32.0.0/16", false},  {"192.168.0.0/16", true},
        {"100.64.0.0/10", true}, {"100.128.0.0/16", false}, {"8.0.0.0/8", false},
        {"10.0.0.0/7", false},   {"0.0.0.0/0", false},
    };
    for (const auto& c : cases) EXPECT_EQ(ipv4_is_private_use(P(c.pool)), c.private_) << c.pool;
}

TEST(Rules, NetworkAndLastAddresses) {
    EXPECT_EQ(prefix_network_address(P("10.1.2.3/16")), A("10.1.0.0"));
    EXPECT_EQ(prefix_last_address(P("10.1.2.3/16")), A("10.1.255.255"));
    EXPECT_EQ(prefix_last_address(P("0.0.0.0/0")), A("255.255.255.255"));
    // A /61 leaves the low three bits of the fourth group free, so 1 is cleared to 0 here and the
    // last address has 7 there.
    EXPECT_EQ(prefix_network_address(P("fd12:3456:789a:1::5/61")), A("fd12:3456:789a::"));
    EXPECT_EQ(prefix_last_address(P("fd12:3456:789a::/61")), A("fd12:3456:789a:7:ffff:ffff:ffff:ffff"));
    EXPECT_EQ(prefix_last_address(P("::/0")), A("ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff"));
    EXPECT_EQ(prefix_last_address(P("10.0.0.1/32")), A("10.0.0.1"));
}

}  // namespace
}  // namespace qv::control
