/*
 * Checks ICMP error replies byte by byte, the packets that must get none, and the token bucket
 * that limits how often replies go out. Support helpers build a packet of a given total length,
 * icmp_error_reply turns it into a reply or nothing, and the tests read fields at fixed offsets.
 * Reply checksums are verified as a receiver would, by summing over the data with the checksum in
 * place and expecting 0. The limiter is handed its times by the caller, so these tests never
 * sleep.
 */
#include "dataplane/icmp.hpp"

#include <cstring>

#include <gtest/gtest.h>

#include "dataplane/support/packets.hpp"

namespace qv::dataplane {
namespace {

using test::A;
using test::T;
using test::v4;
using test::v6;

// Network order, high byte first: 0x02 0x40 reads as 576.
std::uint16_t be16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] << 8 | p[1]); }

// The ICMPv6 checksum as a receiver checks it: the sum over pseudo-header and message is 0.
bool v6_checksum_ok(ByteView r) {
    // Bytes 8 to 39 of the IPv6 header are the source and destination addresses, which open the
    // pseudo-header. The message is taken to start at byte 40, so this holds for replies without
    // extension headers.
    Bytes pseudo(r.begin() + 8, r.begin() + 40);
    const std::size_t upper = r.size() - 40;
    // The message length as four bytes, high one first: a reply of 108 bytes has 68, which gives
    // 00 00 00 44.
    for (int shift : {24, 16, 8, 0}) pseudo.push_back(static_cast<std::uint8_t>(upper >> shift));
    // Three zero bytes, then next header 58 for ICMPv6.
    pseudo.insert(pseudo.end(), {0, 0, 0, 58});
    pseudo.insert(pseudo.end(), r.begin() + 40, r.end());
    return internet_checksum(pseudo) == 0;
}

TEST(InternetChecksum, KnownValues) {
    // RFC 1071's example words, and an odd length whose last byte is a high byte.
    const Bytes words{0x00, 0x01, 0xf2, 0x03, 0xf4, 0xf5, 0xf6, 0xf7};
    // The words add up to 0x2ddf0; folding the carry 2 back in gives 0xddf2, and the checksum is
    // its complement.
    EXPECT_EQ(internet_checksum(words), static_cast<std::uint16_t>(~0xddf2));
    EXPECT_EQ(internet_checksum(Bytes{0x01}), static_cast<std::uint16_t>(~0x0100));
    EXPECT_EQ(internet_checksum(Bytes{}), 0xffff);
    // A real IPv4 header (checksum 0xb861 at bytes 10-11) sums to zero.
    const Bytes header{0x45, 0x00, 0x00, 0x73, 0x00, 0x00, 0x40, 0x00, 0x40, 0x11,
                       0xb8, 0x61, 0xc0, 0xa8, 0x00, 0x01, 0xc0, 0xa8, 0x00, 0xc7};
    EXPECT_EQ(internet_checksum(header), 0);
}

TEST(IcmpReply, IPv4Layout) {
    const Bytes packet = v4(1500, "10.73.0.5", "10.73.9.9");
    auto r = icmp_error_reply(packet, IcmpError::host_unreachable());
    ASSERT_TRUE(r);
    const std::uint8_t* b = r->data();
    // An IPv4 reply is capped at 576 bytes: 20 of IP header, 8 of ICMP header and the first 548 of
    // the 1500-byte packet.
    ASSERT_EQ(r->size(), 576u);
    EXPECT_EQ(r->capacity(), 576u);
    EXPECT_EQ(b[0], 0x45);
    EXPECT_EQ(be16(b + 2), 576);
    EXPECT_EQ(be16(b + 6), 0);  // no don't-fragment bit
    EXPECT_EQ(b[8], 64);
    EXPECT_EQ(b[9], 1);
    EXPECT_EQ(internet_checksum({b, 20}), 0);
    // The addresses are swapped: the reply comes from the address the packet was meant for and
    // goes to its sender.
    EXPECT_EQ(IpAddr::v4({b[12], b[13], b[14], b[15]}), A("10.73.9.9"));
    EXPECT_EQ(IpAddr::v4({b[16], b[17], b[18], b[19]}), A("10.73.0.5"));
    // Type 3, code 1: destination unreachable, host unreachable.
    EXPECT_EQ(b[20], 3);
    EXPECT_EQ(b[21], 1);
    EXPECT_EQ(be16(b + 26), 0);
    EXPECT_EQ(internet_checksum({b + 20, 556}), 0);
    EXPECT_EQ(std::memcmp(b + 28, packet.data(), 548), 0);

    auto big = icmp_error_reply(v4(60, "10.73.0.5", "10.73.9.9"), IcmpError::too_big(1150));
    ASSERT_TRUE(big);
    // A short packet is quoted whole: 20 + 8 + 60 = 88.
    EXPECT_EQ(big->size(), 88u);
    // Code 4 means fragmentation needed. The next-hop MTU sits in bytes 26 and 27, and 1150 is
    // 0x047e; for host unreachable the same field is 0.
    EXPECT_EQ((*big)[21], 4);
    EXPECT_EQ((*big)[26], 0x04);
    EXPECT_EQ((*big)[27], 0x7e);
    EXPECT_EQ(internet_checksum({big->data(), 20}), 0);
    EXPECT_EQ(internet_checksum({big->data() + 20, 68}), 0);
}

TEST(IcmpReply, IPv6Layout) {
    const Bytes packet = v6(1500, "fd00::5", "fd00::9");
    auto r = icmp_error_reply(packet, IcmpError::host_unreachable());
    ASSERT_TRUE(r);
    const std::uint8_t* b = r->data();
    // The IPv6 cap is 1280, the smallest MTU a link may have: 40 + 8 + 1232 quoted bytes.
    ASSERT_EQ(r->size(), 1280u);
    EXPECT_EQ(b[0], 0x60);
    // Unlike IPv4's total length, this field leaves out the 40-byte header.
    EXPECT_EQ(be16(b + 4), 1240);
    EXPECT_EQ(b[6], 58);
    EXPECT_EQ(b[7], 64);
    EXPECT_EQ(std::memcmp(b + 8, A("fd00::9").data(), 16), 0);
    EXPECT_EQ(std::memcmp(b + 24, A("fd00::5").data(), 16), 0);
    // Type 1, code 3: destination unreachable, address unreachable.
    EXPECT_EQ(b[40], 1);
    EXPECT_EQ(b[41], 3);
    EXPECT_TRUE(v6_checksum_ok(r->view()));
    EXPECT_EQ(std::memcmp(b + 48, packet.data(), 1232), 0);

    auto small = icmp_error_reply(v6(60, "fd00::5", "fd00::9"), IcmpError::host_unreachable());
    ASSERT_TRUE(small);
    EXPECT_EQ(small->size(), 108u);
    EXPECT_TRUE(v6_checksum_ok(small->view()));

    auto big = icmp_error_reply(v6(1300, "fd00::5", "fd00::9"), IcmpError::too_big(1150));
    ASSERT_TRUE(big);
    // Packet too big is a type of its own in ICMPv6, with code 0 and a 32-bit MTU in bytes 44 to
    // 47.
    EXPECT_EQ((*big)[40], 2);
    EXPECT_EQ((*big)[41], 0);
    EXPECT_EQ(Bytes(big->data() + 44, big->data() + 48), (Bytes{0x00, 0x00, 0x04, 0x7e}));
    EXPECT_TRUE(v6_checksum_ok(big->view()));
}

TEST(IcmpReply, WhenNotToAnswer) {
    const auto hu = IcmpError::host_unreachable();
    const auto tb = IcmpError::too_big(1280);
    struct Case {
        const char* what;
        Bytes packet;
        IcmpError error;
        bool answered;
    };
    Bytes short_header = v4(40, "10.0.0.1", "10.0.0.2");
    // Version 4 with a header length of 4 words, 16 bytes, below the minimum of 20.
    short_header[0] = 0x44;
    Bytes long_header = v4(20, "10.0.0.1", "10.0.0.2");
    // Six words claim a 24-byte header in a packet of 20 bytes.
    long_header[0] = 0x46;
    // ICMP errors are not answered with errors, which could go back and forth without end, but an
    // echo request is. A packet cut off before its ICMP type can't be recognised as an error and
    // is answered. Too big is reported only with don't-fragment set, as other packets may be
    // split, and later fragments get no reply for either error. Senders and targets that are not a
    // single routable host get none either.
    const Case cases[] = {
        {"an ICMP echo request", v4(60, "10.0.0.1", "10.0.0.2", 1, 8), hu, true},
        {"an ICMP unreachable", v4(60, "10.0.0.1", "10.0.0.2", 1, 3), hu, false},
        {"an ICMP time exceeded", v4(60, "10.0.0.1", "10.0.0.2", 1, 11), hu, false},
        {"an ICMP header cut off", v4(20, "10.0.0.1", "10.0.0.2", 1, 3), hu, true},
        {"an ICMPv6 echo request", v6(60, "fd00::1", "fd00::2", 58, 128), hu, true},
        {"an ICMPv6 unreachable", v6(60, "fd00::1", "fd00::2", 58, 1), hu, false},
        {"don't-fragment clear, too big", v4(60, "10.0.0.1", "10.0.0.2", 17, 0, false), tb, false},
        {"don't-fragment clear, unreachable", v4(60, "10.0.0.1", "10.0.0.2", 17, 0, false), hu, true},
        {"a later fragment", v4(60, "10.0.0.1", "10.0.0.2", 17, 0, true, 185), hu, false},
        {"a later fragment, too big", v4(60, "10.0.0.1", "10.0.0.2", 17, 0, true, 1), tb, false},
        {"from 0.0.0.0", v4(60, "0.0.0.0", "10.0.0.2"), hu, false},
        {"to 255.255.255.255", v4(60, "10.0.0.1", "255.255.255.255"), hu, false},
        {"to 224.0.0.251", v4(60, "10.0.0.1", "224.0.0.251"), hu, false},
        {"from 127.0.0.1", v4(60, "127.0.0.1", "10.0.0.2"), hu, false},
        {"from ::", v6(60, "::", "fd00::2"), hu, false},
        {"from ff02::1", v6(60, "ff02::1", "fd00::2"), hu, false},
        {"to ff02::1", v6(60, "fd00::1", "ff02::1"), hu, false},
        {"IPv6 of 39 bytes", Bytes(39, 0x60), hu, false},
        {"IPv4 header length 4", short_header, hu, false},
        {"IPv4 header longer than the packet", long_header, hu, false},
        {"version 5", Bytes(60, 0x50), hu, false},
        {"empty", Bytes{}, hu, false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(icmp_error_reply(c.packet, c.error).has_value(), c.answered) << c.what;
}

TEST(IcmpError, DebugText) {
    EXPECT_EQ(IcmpError::host_unreachable().debug_text(), "HostUnreachable");
    EXPECT_EQ(IcmpError::too_big(1150).debug_text(), "TooBig { mtu: 1150 }");
}

TEST(IcmpLimiter, TwentyThenOnePerFiftyMilliseconds) {
    IcmpLimiter l(T(0));
    int sent = 0;
    for (int i = 0; i < 30; ++i) sent += l.take(T(0));
    EXPECT_EQ(sent, 20);
    // No whole token is due yet. This refused call must not move the refill time, or 50 would
    // count as just 1 ms later.
    EXPECT_FALSE(l.take(T(49)));
    EXPECT_TRUE(l.take(T(50)));
    EXPECT_FALSE(l.take(T(50)));
    // 149 ms later: two whole tokens; the rest of the time is lost with the refill.
    EXPECT_TRUE(l.take(T(199)));
    EXPECT_TRUE(l.take(T(199)));
    // The refill at 199 set the clock there, so 240 is 41 ms on. Had the spare 49 ms been kept, a
    // token would have been due at 200.
    EXPECT_FALSE(l.take(T(240)));
    EXPECT_TRUE(l.take(T(249)));
    // A long quiet time refills to 20, never more.
    for (int i = 0; i < 20; ++i) EXPECT_TRUE(l.take(T(100000)));
    EXPECT_FALSE(l.take(T(100000)));
    // A clock read earlier than the last refill adds nothing.
    EXPECT_FALSE(l.take(T(0)));
}

TEST(IcmpLimiter, GivingBackStopsAtTwenty) {
    IcmpLimiter l(T(0));
    EXPECT_TRUE(l.take(T(0)));
    l.give_back();
    // One token was taken, so the first give-back already fills the bucket; the second would make
    // 21 and is dropped.
    l.give_back();
    EXPECT_EQ(l.tokens(), 20u);
}

}  // namespace
}  // namespace qv::dataplane
