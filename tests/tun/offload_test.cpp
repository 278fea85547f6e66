/*
 * Feeds hand-built reads, a ten-byte offload header followed by an IP packet, to the splitter and
 * inspects what comes out. vnet makes the header, tcp_packet the packet behind it, and Collect
 * keeps what offload_split writes. Results are judged by recomputing lengths, sequence numbers and
 * checksums from the bytes. OffloadCut is then held to offload_split's output: start takes a read,
 * then next_size and cut are called until left reaches zero.
 */
#include "tun/offload.hpp"

#include <cstring>
#include <vector>

#include <gtest/gtest.h>

#include "proto/checksum.hpp"

namespace qv::tun {
namespace {

// Keeps one buffer per packet asked for. The 0xee filler makes a byte the splitter leaves
// unwritten differ from the zeros in the input.
struct Collect : PacketSink {
    std::vector<Bytes> packets;
    std::span<std::uint8_t> packet(std::size_t len) override {
        packets.emplace_back(len, 0xee);
        return packets.back();
    }
};

std::uint16_t be16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] << 8 | p[1]); }
std::uint32_t be32(const std::uint8_t* p) {
    return std::uint32_t{p[0]} << 24 | std::uint32_t{p[1]} << 16 | std::uint32_t{p[2]} << 8 | p[3];
}

// The 16-bit fields go low byte first, unlike the packet's own: a gso_size of 1000 (0x03e8) is
// written e8 03. The two zero bytes are the header length, which these tests leave unset.
Bytes vnet(std::uint8_t flags, std::uint8_t type, std::uint16_t gso_size, std::uint16_t start = 0,
           std::uint16_t offset = 0) {
    return {flags,
            type,
            0,
            0,
            static_cast<std::uint8_t>(gso_size),
            static_cast<std::uint8_t>(gso_size >> 8),
            static_cast<std::uint8_t>(start),
            static_cast<std::uint8_t>(start >> 8),
            static_cast<std::uint8_t>(offset),
            static_cast<std::uint8_t>(offset >> 8)};
}

// A TCP packet with a 20-byte TCP header (or 32 with options) and `payload` counting bytes.
Bytes tcp_packet(bool v6, std::size_t payload, std::uint8_t flags, bool options = false) {
    const std::size_t l3 = v6 ? 40 : 20, l4 = options ? 32 : 20;
    // Length and checksum fields stay zero, so right values in a segment can only come from the
    // splitter.
    Bytes p(l3 + l4 + payload, 0);
    if (v6) {
        p[0] = 0x60;
        p[6] = 6;
        p[7] = 64;
        p[8] = 0xfd;
        p[23] = 7;
        p[24] = 0xfd;
        p[39] = 8;
    } else {
        p[0] = 0x45;
        p[4] = 0x12;
        p[5] = 0x34;
        p[6] = 0x40;
        p[8] = 64;
        p[9] = 6;
        p[12] = 10, p[13] = 73, p[14] = 4, p[15] = 7;
        p[16] = 10, p[17] = 73, p[18] = 4, p[19] = 8;
    }
    std::uint8_t* t = &p[l3];
    t[0] = 0x9c, t[1] = 0x40, t[2] = 0x14, t[3] = 0x51;
    // Sequence 0xfffffc00 lies 1024 below the wrap: with 1000-byte segments the second starts at
    // 0xffffffe8 and the third at 0x3d0.
    t[4] = 0xff, t[5] = 0xff, t[6] = 0xfc, t[7] = 0x00;  // wraps within the run
    // The header length counts 32-bit words in the upper four bits: 20 bytes give 0x50, 32 give
    // 0x80.
    t[12] = static_cast<std::uint8_t>((l4 / 4) << 4);
    t[13] = flags;
    // The pattern repeats every 256 bytes, which does not divide 1000, so swapped or shifted
    // segments show.
    for (std::size_t i = 0; i < payload; ++i) p[l3 + l4 + i] = static_cast<std::uint8_t>(i * 7);
    return p;
}

// Sums the addresses, the TCP length, protocol 6 and the whole segment with its checksum field in
// place; a correct checksum makes the folded result 0. Expects an IP header without options or
// extension headers.
bool tcp_checksum_ok(const Bytes& p, bool v6) {
    const std::size_t l3 = v6 ? 40 : 20;
    const std::size_t len = p.size() - l3;
    std::uint64_t sum = v6 ? proto::ones_sum({&p[8], 32}) : proto::ones_sum({&p[12], 8});
    sum += len + 6;
    return proto::fold(proto::ones_sum({&p[l3], len}, sum)) == 0;
}

TEST(OffloadSplit, TcpSuperPacketsBecomeSegments) {
    for (bool v6 : {false, true}) {
        for (bool options : {false, true}) {
            const std::size_t l3 = v6 ? 40 : 20, l4 = options ? 32 : 20, head = l3 + l4;
            const Bytes super = tcp_packet(v6, 2500, 0x80 | 0x08 | 0x01 | 0x10, options);  // CWR PSH FIN ACK
            Bytes read = vnet(1, v6 ? 4 : 1, 1000);
            append(read, super);
            Collect c;
            auto n = offload_split(read, c);
            ASSERT_TRUE(n) << offload_error_text(n.error());
            ASSERT_EQ(*n, 3u);
            ASSERT_EQ(c.packets.size(), 3u);
            Bytes joined;
            const std::size_t sizes[] = {1000, 1000, 500};
            for (std::size_t i = 0; i < 3; ++i) {
                const Bytes& s = c.packets[i];
                ASSERT_EQ(s.size(), head + sizes[i]);
                if (v6) {
                    // The IPv6 length leaves out the 40-byte IP header (1020 for a full segment
                    // without options); the IPv4 one below counts the whole packet.
                    EXPECT_EQ(be16(&s[4]), l4 + sizes[i]);
                } else {
                    EXPECT_EQ(be16(&s[2]), s.size());
                    EXPECT_EQ(be16(&s[4]), 0x1234 + i);
                    EXPECT_EQ(proto::fold(proto::ones_sum({s.data(), 20})), 0);
                }
                EXPECT_EQ(be32(&s[l3 + 4]), static_cast<std::uint32_t>(0xfffffc00u + 1000 * i));  // wrapping
                const std::uint8_t flags = s[l3 + 13];
                // CWR belongs to the first segment alone, PSH and FIN to the last, since the data
                // ends there; ACK stays on every one.
                EXPECT_EQ((flags & 0x80) != 0, i == 0);
                EXPECT_EQ((flags & 0x09) != 0, i == 2);
                EXPECT_EQ(flags & 0x10, 0x10);
                EXPECT_TRUE(tcp_checksum_ok(s, v6)) << i;
                EXPECT_TRUE(!options || std::memcmp(&s[l3 + 20], &super[l3 + 20], 12) == 0);
                joined.insert(joined.end(), s.begin() + static_cast<std::ptrdiff_t>(head), s.end());
            }
            EXPECT_EQ(joined, Bytes(super.begin() + static_cast<std::ptrdiff_t>(head), super.end()));
        }
    }
}

TEST(OffloadSplit, PlainPacketsPassAndPartialChecksumsComplete) {
    // A UDP packet whose checksum the kernel left to the device: the field holds the
    // pseudo-header's sum.
    Bytes udp(20 + 8 + 31, 0x5a);
    udp[0] = 0x45;
    udp[9] = 17;
    udp[12] = 10, udp[13] = 1, udp[14] = 2, udp[15] = 3;
    udp[16] = 10, udp[17] = 3, udp[18] = 2, udp[19] = 1;
    udp[24] = 0;
    udp[25] = 39;  // UDP length
    // The unfolded sum of addresses, protocol 17 and the UDP length 39 (8 of header, 31 of
    // payload). It is stored without being complemented, as a partial checksum is.
    std::uint64_t pseudo = proto::ones_sum({&udp[12], 8}) + 17 + 39;
    while (pseudo >> 16) pseudo = (pseudo & 0xffff) + (pseudo >> 16);
    udp[26] = static_cast<std::uint8_t>(pseudo >> 8);
    udp[27] = static_cast<std::uint8_t>(pseudo);
    // Summing starts at byte 20, the UDP header, and the result goes 6 bytes further, into bytes
    // 26 and 27.
    Bytes read = vnet(1, 0, 0, 20, 6);
    append(read, udp);
    Collect c;
    ASSERT_EQ(offload_split(read, c), 1u);
    const Bytes& out = c.packets.at(0);
    std::uint64_t check = proto::ones_sum({&out[12], 8}) + 17 + 39;
    EXPECT_EQ(proto::fold(proto::ones_sum({&out[20], 39}, check)), 0);

    // With no flag set the same bytes must come through untouched, the partial checksum included.
    Collect plain;
    Bytes as_is = vnet(0, 0, 0);
    append(as_is, udp);
    ASSERT_EQ(offload_split(as_is, plain), 1u);
    EXPECT_EQ(plain.packets.at(0), udp);
}

TEST(OffloadSplit, Refusals) {
    struct Case {
        const char* what;
        Bytes read;
        OffloadError error;
    };
    Bytes v4_as_v6 = vnet(1, 4, 1000);
    append(v4_as_v6, tcp_packet(false, 3000, 0x10));
    Bytes no_size = vnet(1, 1, 0);
    append(no_size, tcp_packet(false, 3000, 0x10));
    Bytes udp_gso = vnet(1, 1, 1000);
    Bytes udp = tcp_packet(false, 3000, 0x10);
    udp[9] = 17;
    append(udp_gso, udp);
    Bytes cut = vnet(1, 1, 1000);
    // Thirty bytes hold the IP header and only half of the TCP header.
    append(cut, ByteView(tcp_packet(false, 0, 0x10)).first(30));
    // The packet has 45 bytes, so a checksum start of 50 is already beyond it.
    Bytes bad_offset = vnet(1, 0, 0, 50, 8);
    append(bad_offset, tcp_packet(false, 5, 0x10));
    Bytes ufo = vnet(0, 3, 1000);
    append(ufo, udp);
    const Case cases[] = {
        {"nine bytes", Bytes(9, 0), OffloadError::short_read},
        {"IPv4 named IPv6", v4_as_v6, OffloadError::bad_segment},
        {"no segment size", no_size, OffloadError::bad_segment},
        {"UDP as TCP", udp_gso, OffloadError::bad_segment},
        {"TCP header cut", cut, OffloadError::bad_segment},
        {"checksum past the end", bad_offset, OffloadError::bad_checksum},
        {"UDP fragmentation offload", ufo, OffloadError::unknown_type},
    };
    for (const auto& c : cases) {
        Collect sink;
        auto r = offload_split(c.read, sink);
        ASSERT_FALSE(r) << c.what;
        EXPECT_EQ(r.error(), c.error) << c.what;
        // A refusal must come before the first packet is requested from the sink.
        EXPECT_TRUE(sink.packets.empty()) << c.what;
    }
}

// The device cuts one packet at a time into the engine's buffers: the same packets as the
// whole split, whatever was cut before, and nothing left after a read it refuses.
TEST(OffloadCut, OneAtATimeGivesTheSplitsPackets) {
    Bytes v4 = vnet(1, 1, 1000);
    append(v4, tcp_packet(false, 2500, 0x18));
    Bytes v6 = vnet(1, 4, 700);
    // 1400 bytes at 700 divide evenly, the case where an empty third segment could slip in.
    append(v6, tcp_packet(true, 1400, 0x19, true));
    Bytes pure_ack = vnet(1, 1, 1000);
    append(pure_ack, tcp_packet(false, 0, 0x10));
    Bytes plain = vnet(0, 0, 0);
    append(plain, tcp_packet(false, 30, 0x10));
    Bytes refused = vnet(1, 1, 0);
    append(refused, tcp_packet(false, 3000, 0x10));
    OffloadCut cut;  // one cut for every read, as the device keeps it
    // The first read comes again right after the refused one, so state left over from either would
    // show.
    for (const Bytes* read : {&v4, &v6, &pure_ack, &plain, &refused, &v4}) {
        Collect whole;
        const auto split = offload_split(*read, whole);
        const auto n = cut.start(*read);
        ASSERT_EQ(n.has_value(), split.has_value());
        if (!n) {
            EXPECT_EQ(cut.left(), 0u);
            continue;
        }
        ASSERT_EQ(*n, *split);
        for (std::size_t i = 0; i < *n; ++i) {
            // left counts the packets still to cut, so it drops by one with each call of cut.
            ASSERT_EQ(cut.left(), *n - i);
            Bytes out(cut.next_size() + 7, 0xee);  // room to spare: only the packet is written
            const std::size_t len = cut.cut(out);
            ASSERT_EQ(len, whole.packets[i].size());
            EXPECT_EQ(Bytes(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(len)), whole.packets[i]);
            EXPECT_EQ(out.back(), 0xee);
        }
        EXPECT_EQ(cut.left(), 0u);
    }
}

}  // namespace
}  // namespace qv::tun
