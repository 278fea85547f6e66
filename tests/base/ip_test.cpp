/*
 * Checks parsing, printing, ordering and containment of addresses and prefixes. Tables fix the
 * exact text for chosen cases, and refused inputs cover the edges of the grammar. Random addresses
 * are then compared with an independent judge: the C library's inet_pton and inet_ntop for text,
 * and a plain byte loop for order. The generators have fixed seeds, so a failure repeats on the
 * next run.
 */
#include "base/ip.hpp"

#include <arpa/inet.h>
#include <random>

#include <gtest/gtest.h>

namespace qv {
namespace {

TEST(IpAddr, PrintsRfc5952) {
    const std::pair<const char*, const char*> cases[] = {
        {"::102:304", "::102:304"},  // not dotted: only mapped addresses are
        {"::1.2.3.4", "::102:304"},
        {"::ffff:1.2.3.4", "::ffff:1.2.3.4"},
        {"::FFFF:102:304", "::ffff:1.2.3.4"},
        {"2001:db8::1", "2001:db8::1"},
        {"2001:DB8:0:0:0:0:0:1", "2001:db8::1"},
        {"2001:db8:0:0:1:0:0:1", "2001:db8::1:0:0:1"},  // first of equal runs
        {"2001:0:0:1:0:0:0:1", "2001:0:0:1::1"},        // longest run
        {"1::", "1::"},
        {"::", "::"},
        {"::1", "::1"},
        {"2001:db8:0:1:1:1:1:1", "2001:db8:0:1:1:1:1:1"},  // a lone zero group stays
        {"2001:db8:1:1:1:1:1:0", "2001:db8:1:1:1:1:1:0"},
        {"0:1:2:3:4:5:6:7", "0:1:2:3:4:5:6:7"},
        {"0:0:1:2:3:4:5:6", "::1:2:3:4:5:6"},
        {"1:2:3:4:5:6:0:0", "1:2:3:4:5:6::"},
        {"fe80:0000:0000:0000:0204:61ff:fe9d:f156", "fe80::204:61ff:fe9d:f156"},
        {"1:2:3:4:5:6:1.2.3.4", "1:2:3:4:5:6:102:304"},
        {"::ffff:0:0", "::ffff:0.0.0.0"},
        {"0.0.0.0", "0.0.0.0"},
        {"255.255.255.255", "255.255.255.255"},
        {"10.0.100.7", "10.0.100.7"},
    };
    for (auto [in, out] : cases) {
        auto a = IpAddr::parse(in);
        ASSERT_TRUE(a) << in;
        EXPECT_EQ(a->to_string(), out) << in;
        // The buffer is exactly text_max long, so the longest form has to fit without room to
        // spare.
        std::array<char, IpAddr::text_max> buf;
        EXPECT_EQ(a->write_text(buf), out) << in;
        // The printed text must lead back to an equal address, so nothing is lost by shortening.
        EXPECT_EQ(IpAddr::parse(out), a) << out;
    }
}

TEST(IpAddr, RefusesMalformedText) {
    for (const char* bad : {
             "",
             "1.2.3",
             "1.2.3.4.5",
             "01.2.3.4",
             "1.2.3.256",
             "1.2.3.-1",
             "1..2.3",
             " 1.2.3.4",
             "1.2.3.4 ",
             "1.2.3.4/8",
             "0x1.2.3.4",
             "1.2.3.4.",
             ":",
             ":::",
             "1:::2",
             "1::2::3",
             ":1::2",
             "1::2:",
             "1:2:3:4:5:6:7",
             "1:2:3:4:5:6:7:8:9",
             "1:2:3:4:5:6:7::8",
             "1:2:3:4:5:6:7:8::",
             "12345::",
             "g::",
             "1:2:3:4:5:6:7:1.2.3.4",
             "::1.2.3",
             "::1.2.3.4:5",
             "::01.2.3.4",
             "fe80::1%eth0",
             "[::1]",
             "::1.2.3.4.5",
         })
        EXPECT_FALSE(IpAddr::parse(bad)) << bad;
    // The other side of that edge: seven groups are written in each, the dotted tail counting as
    // two, and "::" stands for the single one left.
    EXPECT_TRUE(IpAddr::parse("1:2:3:4:5:6::8"));
    EXPECT_TRUE(IpAddr::parse("::2:3:4:5:6:7:8"));
    EXPECT_TRUE(IpAddr::parse("1:2:3:4:5::1.2.3.4"));
}

TEST(IpAddr, AgreesWithInetPtonOnRandomAddresses) {
    std::mt19937 rng(3);
    for (int i = 0; i < 20000; ++i) {
        std::array<std::uint8_t, 16> b{};
        // Each byte is zero at least two times in three, so about four groups in nine are zero.
        // Evenly random bytes would hardly ever give a run to shorten.
        for (auto& x : b) x = (rng() % 3 == 0) ? static_cast<std::uint8_t>(rng()) : 0;  // many zero groups
        IpAddr a = IpAddr::v6(b);
        std::string text = a.to_string();
        std::array<std::uint8_t, 16> parsed{};
        // The C library must read our text as the same 16 bytes; this catches a mistake that our
        // printer and parser share.
        ASSERT_EQ(inet_pton(AF_INET6, text.c_str(), parsed.data()), 1) << text;
        EXPECT_EQ(parsed, b) << text;
        EXPECT_EQ(IpAddr::parse(text), a) << text;
        char glibc[INET6_ADDRSTRLEN];
        inet_ntop(AF_INET6, b.data(), glibc, sizeof glibc);
        // Compares addresses and not texts, since the two printers may differ: glibc writes
        // ::102:304 as ::1.2.3.4.
        EXPECT_EQ(IpAddr::parse(glibc), a) << glibc;
    }
}

TEST(IpAddr, OrdersIpv4First) {
    // The highest IPv4 address against the lowest IPv6 one: the family decides before any byte
    // does.
    auto v4 = *IpAddr::parse("255.255.255.255");
    auto v6 = *IpAddr::parse("::");
    EXPECT_LT(v4, v6);
    EXPECT_LT(*IpAddr::parse("1.2.3.4"), *IpAddr::parse("1.2.3.5"));
    // The first octet is the most significant byte of the number, whatever the machine's own byte
    // order.
    EXPECT_EQ(IpAddr::v4(0x01020304u), *IpAddr::parse("1.2.3.4"));
    EXPECT_EQ(IpAddr::parse("1.2.3.4")->v4_u32(), 0x01020304u);
}

// The order is the bytes' own: two addresses that differ in a few bytes compare by the first
// of them, whatever the later ones hold.
TEST(IpAddr, OrdersByFamilyThenEachByte) {
    std::mt19937 rng(11);
    // The slow but plain order to compare against: family first, then the first differing byte as
    // an unsigned value, and equal when none differs.
    auto reference = [](const IpAddr& a, const IpAddr& b) {
        if (a.family() != b.family()) return a.family() <=> b.family();
        const auto& x = a.v6_bytes();
        const auto& y = b.v6_bytes();
        for (std::size_t i = 0; i < x.size(); ++i)
            if (x[i] != y[i]) return x[i] <=> y[i];
        return std::strong_ordering::equal;
    };
    for (int i = 0; i < 20000; ++i) {
        std::array<std::uint8_t, 16> b{};
        // Three bytes in four are 0x80, whose top bit exposes a signed comparison: against 0x01 it
        // is greater as unsigned, but smaller as the signed value -128.
        for (auto& x : b) x = static_cast<std::uint8_t>(rng() % 4 == 0 ? rng() : 0x80);
        // The second address is a copy with one to three bytes rewritten, so the pair often agrees
        // over a long stretch and the deciding byte may sit anywhere. A rewrite can also hit the
        // same value, which gives equal pairs.
        std::array<std::uint8_t, 16> c = b;
        for (int k = 1 + static_cast<int>(rng() % 3); k > 0; --k)
            c[rng() % 16] = static_cast<std::uint8_t>(rng());
        // The two families are drawn separately, so mixed pairs occur as well. An IPv4 address
        // takes the first four bytes.
        const bool v4 = rng() % 3 == 0;
        const IpAddr a = v4 ? IpAddr::v4(std::array<std::uint8_t, 4>{b[0], b[1], b[2], b[3]}) : IpAddr::v6(b);
        const IpAddr d =
            rng() % 3 == 0 ? IpAddr::v4(std::array<std::uint8_t, 4>{c[0], c[1], c[2], c[3]}) : IpAddr::v6(c);
        ASSERT_EQ(a <=> d, reference(a, d)) << a.to_string() << " " << d.to_string();
        // Both directions are checked, as an order must reverse when its sides are swapped.
        ASSERT_EQ(d <=> a, reference(d, a)) << d.to_string() << " " << a.to_string();
        // With equal lengths the addresses decide, bits beyond the eighth included: comparing
        // prefixes does not mask them.
        ASSERT_EQ(IpPrefix(a, 8) < IpPrefix(d, 8), reference(a, d) < 0);
    }
}

TEST(IpPrefix, ParseAndPrint) {
    auto p = IpPrefix::parse("10.1.2.3/8");
    ASSERT_TRUE(p);
    EXPECT_EQ(p->len(), 8);
    EXPECT_TRUE(p->has_host_bits());
    EXPECT_EQ(p->masked().to_string(), "10.0.0.0/8");
    EXPECT_FALSE(p->masked().has_host_bits());
    EXPECT_EQ(IpPrefix::parse("2001:DB8::/32")->to_string(), "2001:db8::/32");
    EXPECT_EQ(IpPrefix::parse("::/0")->len(), 0);
    EXPECT_EQ(IpPrefix::parse("::1/128")->len(), 128);
    // The text writer gives to_string()'s text, up to the longest form.
    for (auto [in, out] : std::initializer_list<std::pair<const char*, const char*>>{
             {"10.1.2.3/8", "10.1.2.3/8"},
             {"255.255.255.255/32", "255.255.255.255/32"},
             {"0.0.0.0/0", "0.0.0.0/0"},
             {"::/0", "::/0"},
             {"2001:DB8::/32", "2001:db8::/32"},
             {"::ffff:255.255.255.255/128", "::ffff:255.255.255.255/128"},
             {"ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff/128", "ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff/128"},
         }) {
        auto q = IpPrefix::parse(in);
        ASSERT_TRUE(q) << in;
        std::array<char, IpPrefix::text_max> buf;
        EXPECT_EQ(q->write_text(buf), out) << in;
        EXPECT_EQ(q->to_string(), out) << in;
    }
    // The length is required, must be plain digits to the end of the text, and may reach 32 for
    // IPv4 and 128 for IPv6; 33 and 129 are the first values over.
    for (const char* bad : {"10.0.0.0", "10.0.0.0/", "10.0.0.0/33", "::/129", "10.0.0.0/-1", "10.0.0.0/1a",
                            "10.0.0.0/ 8", "/8", "10.0.0.0/8/8", "10.0.0.0/1000"})
        EXPECT_FALSE(IpPrefix::parse(bad)) << bad;
}

TEST(IpPrefix, Containment) {
    auto net = *IpPrefix::parse("10.0.0.0/8");
    EXPECT_TRUE(net.contains(*IpAddr::parse("10.255.0.1")));
    EXPECT_FALSE(net.contains(*IpAddr::parse("11.0.0.1")));
    EXPECT_FALSE(net.contains(*IpAddr::parse("::ffff:10.0.0.1")));  // other family
    EXPECT_TRUE(net.contains(*IpPrefix::parse("10.1.0.0/16")));
    // Containment goes one way, from the shorter prefix to the longer, whereas overlap holds in
    // both directions.
    EXPECT_FALSE(IpPrefix::parse("10.1.0.0/16")->contains(net));
    EXPECT_TRUE(net.overlaps(*IpPrefix::parse("10.1.0.0/16")));
    EXPECT_TRUE(IpPrefix::parse("10.1.0.0/16")->overlaps(net));
    EXPECT_FALSE(net.overlaps(*IpPrefix::parse("11.0.0.0/8")));
    // A length that ends inside a byte: bit 33 is the top bit of the third group, clear in 7fff
    // and set in 8000, so only the first address is within.
    auto odd = *IpPrefix::parse("2001:db8::/33");
    EXPECT_TRUE(odd.contains(*IpAddr::parse("2001:db8:7fff::1")));
    EXPECT_FALSE(odd.contains(*IpAddr::parse("2001:db8:8000::1")));
    EXPECT_TRUE(IpPrefix::parse("0.0.0.0/0")->contains(*IpAddr::parse("1.2.3.4")));
    // For the same address the shorter prefix comes first.
    EXPECT_LT(*IpPrefix::parse("10.0.0.0/8"), *IpPrefix::parse("10.0.0.0/9"));
    // The family outranks the bytes here too, though 255 is greater than 0.
    EXPECT_LT(*IpPrefix::parse("255.0.0.0/8"), *IpPrefix::parse("::/8"));
}

}  // namespace
}  // namespace qv
