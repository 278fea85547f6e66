// The DHCPv4 codec on the datagrams anyone on the LAN may send, and the uplink's lease read from
// a server's reply.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "router/dhcp_message.hpp"
#include "router/lease.hpp"

namespace qv::router {
namespace {

// Exercises the codec and the lease reading purely in memory, with no sockets or clock. `discover`
// and `reply` supply fresh, valid messages that the tests then alter, so a refusal can be put down
// to the alteration. The codec tests go through encoded bytes, while the lease tests hand a
// message straight to `dhcp_lease_from_options` and so do not depend on the codec. This helper
// dereferences the parse result unchecked, so it takes only valid literals.
IpAddr ip(const char* t) { return *IpAddr::parse(t); }

DhcpMessage discover() {
    DhcpMessage m;
    m.xid = 0x01020304;
    m.set_mac({2, 0, 0x5e, 0x10, 0, 1});
    m.put_type(MessageType::discover);
    return m;
}

// Only for messages that must encode, as the result is dereferenced unchecked; the refusal tests
// call `dhcp_encode` themselves.
std::vector<std::uint8_t> encoded(const DhcpMessage& m) { return *dhcp_encode(m); }

TEST(DhcpCodec, ReadsBackWhatItWrites) {
    auto m = discover();
    m.ciaddr = ip("10.74.1.7");
    m.flags = kBroadcastFlag;
    m.put_addresses(option::kDns, {ip("192.0.2.53"), ip("198.51.100.53")});
    auto bytes = encoded(m);
    // The content is shorter: 236 fixed bytes, 4 of cookie, 3 for the type, 10 for two DNS
    // addresses and 1 end option make 254, and padding fills the rest.
    EXPECT_EQ(bytes.size(), 300u);
    auto back = dhcp_decode(bytes);
    ASSERT_TRUE(back) << back.error().joined();
    EXPECT_EQ(*back, m);
    EXPECT_EQ(back->addresses(option::kDns), (std::vector<IpAddr>{ip("192.0.2.53"), ip("198.51.100.53")}));
}

TEST(DhcpCodec, RefusesMalformedDatagrams) {
    const auto good = encoded(discover());
    // Where the options start: after the fixed part and the cookie.
    const std::size_t opts = kHeaderSize;
    struct Case {
        const char* name;
        std::vector<std::uint8_t> bytes;
        const char* error;
    };
    // `n` must not exceed the size of `good`, or the range runs past its end.
    auto cut = [&](std::size_t n) { return std::vector<std::uint8_t>(good.begin(), good.begin() + n); };
    // Drops everything the encoder wrote after the cookie, its end option included, so a case that
    // wants an end option must list 255 itself.
    auto with_options = [&](std::vector<std::uint8_t> o) {
        auto b = cut(opts);
        b.insert(b.end(), o.begin(), o.end());
        return b;
    };
    auto no_cookie = good;
    no_cookie[kFixedSize] = 0;
    // 1,600 bytes whose end option lies after 1,500: the cut leaves none.
    auto long_one = with_options({53, 1, 1});
    // Zeros are pad options, so a decoder that read all 1,600 bytes would reach the 255 and accept
    // the message, failing the case.
    long_one.resize(1599, 0);
    long_one.push_back(255);
    // The option cases begin with a valid type (53, 1, 1), so that a missing type cannot be what
    // is refused. In "option past the end", option 6 claims 200 bytes and 3 follow.
    const std::vector<Case> cases = {
        {"empty", {}, "shorter than its fixed part"},
        {"fixed part cut", cut(100), "shorter than its fixed part"},
        {"no cookie", no_cookie, "magic cookie"},
        {"option past the end", with_options({53, 1, 1, 6, 200, 1, 2, 3}), "runs past the end"},
        {"option without length", with_options({53, 1, 1, 6}), "has no length"},
        {"no end option", with_options({53, 1, 1, 0, 0}), "without an end option"},
        {"overload", with_options({53, 1, 1, 52, 1, 3, 255}), "overload"},
        {"longer than 1500", long_one, "without an end option"},
    };
    for (const auto& c : cases) {
        auto r = dhcp_decode(c.bytes);
        // Must be an ASSERT: the next check reads `error()`, which needs a failed result.
        ASSERT_FALSE(r) << c.name;
        EXPECT_NE(r.error().joined().find(c.error), std::string::npos)
            << c.name << ": " << r.error().joined();
    }
}

TEST(DhcpCodec, RefusesWhatCannotBeEncoded) {
    auto m = discover();
    // An option's length is a single byte, so 255 is the most it can state and 256 is the first
    // size to refuse.
    m.put(option::kDns, std::vector<std::uint8_t>(256, 1));
    EXPECT_FALSE(dhcp_encode(m));
    auto v6 = discover();
    v6.ciaddr = ip("2001:db8::1");
    EXPECT_FALSE(dhcp_encode(v6));
}

DhcpMessage reply() {
    DhcpMessage m;
    m.op = kBootReply;
    m.yiaddr = ip("192.0.2.100");
    m.put_type(MessageType::ack);
    return m;
}

TEST(DhcpLease, FromTheOptionsOfAReply) {
    using std::chrono::seconds;
    struct Case {
        const char* name;
        std::vector<DhcpOption> options;
        Nanos lease, renewal, rebinding;
        unsigned prefix;
    };
    auto u32 = [](std::uint8_t code, std::uint32_t v) {
        return DhcpOption{code,
                          {std::uint8_t(v >> 24), std::uint8_t(v >> 16), std::uint8_t(v >> 8),
                           std::uint8_t(v)}};
    };
    auto mask = [](std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d) {
        return DhcpOption{option::kSubnetMask, {a, b, c, d}};
    };
    // Without usable times the lease is 3600 s, T1 half of it and T2 seven eighths: 1800 and 3150.
    // A lease of 7 s gives 3.5 and 6.125 s, hence the nanosecond fields. T2 is capped at the lease
    // and T1 at T2, so 90 over 80 becomes 80. A mask with a gap falls back to /24, but all zeros
    // counts as /0. In the longest lease, dividing by 8 before multiplying by 7 keeps the 64-bit
    // count from overflowing.
    const std::vector<Case> cases = {
        {"defaults", {}, seconds(3600), seconds(1800), seconds(3150), 24},
        {"odd lease",
         {u32(51, 7)},
         seconds(7),
         std::chrono::milliseconds(3500),
         std::chrono::milliseconds(6125),
         24},
        {"mask /16", {mask(255, 255, 0, 0)}, seconds(3600), seconds(1800), seconds(3150), 16},
        {"mask not contiguous", {mask(255, 255, 0, 255)}, seconds(3600), seconds(1800), seconds(3150), 24},
        {"mask all zero", {mask(0, 0, 0, 0)}, seconds(3600), seconds(1800), seconds(3150), 0},
        {"mask /32", {mask(255, 255, 255, 255)}, seconds(3600), seconds(1800), seconds(3150), 32},
        {"T1 above T2", {u32(51, 100), u32(58, 90), u32(59, 80)}, seconds(100), seconds(80), seconds(80), 24},
        {"T2 above lease", {u32(51, 100), u32(59, 200)}, seconds(100), seconds(50), seconds(100), 24},
        {"longest lease",
         {u32(51, 4294967295u)},
         seconds(4294967295u),
         Nanos(seconds(4294967295u)) / 2,
         Nanos(seconds(4294967295u)) / 8 * 7,
         24},
        {"lease time of 3 bytes is none", {{51, {1, 2, 3}}}, seconds(3600), seconds(1800), seconds(3150), 24},
    };
    for (const auto& c : cases) {
        auto m = reply();
        for (const auto& o : c.options) m.options.push_back(o);
        auto l = dhcp_lease_from_options(m);
        ASSERT_TRUE(l) << c.name;
        EXPECT_EQ(l->lease_time, c.lease) << c.name;
        EXPECT_EQ(l->renewal, c.renewal) << c.name;
        EXPECT_EQ(l->rebinding, c.rebinding) << c.name;
        EXPECT_EQ(l->prefix, c.prefix) << c.name;
    }
}

TEST(DhcpLease, ServerRouterAndNoAddress) {
    auto m = reply();
    // With no server identifier option, the server is taken from `siaddr`; once the option is
    // added below, it wins.
    m.siaddr = ip("192.0.2.9");
    auto l = dhcp_lease_from_options(m);
    ASSERT_TRUE(l);
    EXPECT_EQ(l->server, ip("192.0.2.9"));
    EXPECT_FALSE(l->router);
    m.put_address(option::kServerId, ip("192.0.2.1"));
    m.put_addresses(option::kRouter, {ip("192.0.2.254"), ip("192.0.2.253")});
    m.put_addresses(option::kNtp, {ip("192.0.2.10")});
    l = dhcp_lease_from_options(m);
    EXPECT_EQ(l->server, ip("192.0.2.1"));
    // Of several routers, the first listed is used.
    EXPECT_EQ(l->router, ip("192.0.2.254"));
    EXPECT_EQ(l->ntp, std::vector<IpAddr>{ip("192.0.2.10")});
    m.yiaddr = IpAddr();
    EXPECT_FALSE(dhcp_lease_from_options(m));
}

}  // namespace
}  // namespace qv::router
