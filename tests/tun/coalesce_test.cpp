/*
 * Checks how outgoing TCP packets are joined into larger writes, for IPv4 and IPv6 alike. The
 * tests build segments with correct checksums, pass views of them to coalesce_writes and compare
 * how many packets each write took. A second test goes full circle: it lays the pieces of a joined
 * write end to end, cuts them with offload_split and expects the original segments back. The views
 * and pieces point into the packets, so the packets must stay alive and unmoved until the
 * comparison is done.
 */
#include "tun/coalesce.hpp"

#include <cstring>
#include <vector>

#include <gtest/gtest.h>

#include "proto/checksum.hpp"

namespace qv::tun {
namespace {

std::uint16_t be16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] << 8 | p[1]); }
void put16(std::uint8_t* p, std::uint16_t v) {
    p[0] = static_cast<std::uint8_t>(v >> 8);
    p[1] = static_cast<std::uint8_t>(v);
}

// A valid TCP segment of `payload` bytes at `seq` (payload bytes derived from their position).
Bytes segment(bool v6, std::uint32_t seq, std::size_t payload, std::uint8_t flags = 0x10,
              std::uint16_t port = 5201) {
    // The 32 bytes of TCP header are 20 fixed and 12 of options, so the payload starts at byte 52
    // for IPv4 and 72 for IPv6.
    const std::size_t l3 = v6 ? 40 : 20, l4 = 32, head = l3 + l4;
    Bytes p(head + payload, 0);
    if (v6) {
        p[0] = 0x60;
        put16(&p[4], static_cast<std::uint16_t>(l4 + payload));
        p[6] = 6;
        p[7] = 64;
        p[8] = 0xfd, p[23] = 7, p[24] = 0xfd, p[39] = 8;
    } else {
        p[0] = 0x45;
        put16(&p[2], static_cast<std::uint16_t>(p.size()));
        // The IPv4 id follows the sequence number, so ids of consecutive segments are not
        // consecutive. The cut-back test has to allow for that.
        put16(&p[4], static_cast<std::uint16_t>(seq));
        p[6] = 0x40;
        p[8] = 64;
        p[9] = 6;
        p[12] = 10, p[13] = 73, p[14] = 4, p[15] = 7, p[16] = 10, p[17] = 73, p[18] = 4, p[19] = 8;
        // Summed while the checksum field is still zero, and after every other header field is
        // set.
        put16(&p[10], proto::fold(proto::ones_sum({p.data(), 20})));
    }
    std::uint8_t* t = &p[l3];
    put16(t, port);
    put16(t + 2, 40000);
    t[4] = static_cast<std::uint8_t>(seq >> 24), t[5] = static_cast<std::uint8_t>(seq >> 16);
    t[6] = static_cast<std::uint8_t>(seq >> 8), t[7] = static_cast<std::uint8_t>(seq);
    t[11] = 9;  // ack
    // The header length is counted in 32-bit words in the high four bits: 32 / 4 = 8 gives 0x80.
    t[12] = static_cast<std::uint8_t>((l4 / 4) << 4);
    t[13] = flags;
    put16(t + 14, 512);
    // Two NOPs and a 10-byte timestamp option fill the 12 option bytes; the timestamps stay zero,
    // so they are equal in all segments.
    t[20] = 1, t[21] = 1, t[22] = 8, t[23] = 10;  // NOP NOP timestamps
    // Each byte depends on its absolute sequence number, so a piece that is moved, lost or
    // repeated shows up in a comparison.
    for (std::size_t i = 0; i < payload; ++i) p[head + i] = static_cast<std::uint8_t>((seq + i) * 13);
    const std::size_t tcp_len = p.size() - l3;
    // The TCP checksum also covers a pseudo-header: both addresses (32 bytes from offset 8, or 8
    // bytes from offset 12), the TCP length and protocol 6.
    std::uint64_t pseudo = (v6 ? proto::ones_sum({&p[8], 32}) : proto::ones_sum({&p[12], 8})) + tcp_len + 6;
    put16(t + 16, proto::fold(proto::ones_sum({t, tcp_len}, pseudo)));
    return p;
}

// How many packets each resulting write covers, in order: {2, 1} is a joined pair followed by one
// alone.
std::vector<std::size_t> runs(const std::vector<Bytes>& packets) {
    std::vector<ByteView> views(packets.begin(), packets.end());
    std::vector<CoalescedWrite> out;
    coalesce_writes(views, out);
    std::vector<std::size_t> counts;
    for (const auto& w : out) counts.push_back(w.count);
    return counts;
}

TEST(CoalesceWrites, WhatJoins) {
    using V = std::vector<std::size_t>;
    for (bool v6 : {false, true}) {
        struct Case {
            const char* what;
            std::vector<Bytes> packets;
            V runs;
        };
        Bytes bad_sum = segment(v6, 2000, 1000);
        // Flips a payload bit after the checksum was computed, so only the checksum is wrong.
        bad_sum.back() ^= 1;
        Bytes other_ttl = segment(v6, 2000, 1000);
        other_ttl[v6 ? 7 : 8] = 63;
        // The IPv4 header checksum covers the TTL and is computed again, so that the hop limit is
        // the only difference. IPv6 has no header checksum.
        if (!v6) {
            put16(&other_ttl[10], 0);
            put16(&other_ttl[10], proto::fold(proto::ones_sum({other_ttl.data(), 20})));
        }
        // Flags are 0x10 for ACK, 0x18 with PSH and 0x11 with FIN. A shorter or PSH segment may
        // close a run but not be followed in it; a FIN does not join at all.
        const Case cases[] = {
            {"a run and a shorter last",
             {segment(v6, 0, 1000), segment(v6, 1000, 1000), segment(v6, 2000, 300)},
             V{3}},
            {"a short one ends the run",
             {segment(v6, 0, 1000), segment(v6, 1000, 300), segment(v6, 1300, 1000)},
             V{2, 1}},
            {"a PSH ends the run",
             {segment(v6, 0, 1000), segment(v6, 1000, 1000, 0x18), segment(v6, 2000, 1000)},
             V{2, 1}},
            {"a PSH first stays alone", {segment(v6, 0, 1000, 0x18), segment(v6, 1000, 1000)}, V{1, 1}},
            {"a gap in the sequence", {segment(v6, 0, 1000), segment(v6, 1500, 1000)}, V{1, 1}},
            {"another flow", {segment(v6, 0, 1000), segment(v6, 1000, 1000, 0x10, 5202)}, V{1, 1}},
            {"a FIN", {segment(v6, 0, 1000), segment(v6, 1000, 1000, 0x11)}, V{1, 1}},
            {"a bad checksum", {segment(v6, 0, 1000), segment(v6, 1000, 1000), bad_sum}, V{2, 1}},
            {"another hop limit", {segment(v6, 0, 1000), segment(v6, 1000, 1000), other_ttl}, V{2, 1}},
            {"a larger one", {segment(v6, 0, 1000), segment(v6, 1000, 1200)}, V{1, 1}},
            {"no payload", {segment(v6, 0, 0), segment(v6, 0, 0)}, V{1, 1}},
            {"not TCP", {Bytes(60, 0x45)}, V{1}},
        };
        for (const auto& c : cases) EXPECT_EQ(runs(c.packets), c.runs) << c.what << (v6 ? " (IPv6)" : "");

        std::vector<Bytes> many;
        for (std::uint32_t i = 0; i < 100; ++i) many.push_back(segment(v6, i * 1000, 1000));
        EXPECT_EQ(runs(many), (V{64, 36})) << "at most 64 a run";
        // 60 * 1400 = 84000 bytes cannot fit one IP packet. At most 46 segments do: with the IPv6
        // headers 46 * 1400 + 72 = 64472, while 47 would need 65872.
        std::vector<Bytes> big;
        for (std::uint32_t i = 0; i < 60; ++i) big.push_back(segment(v6, i * 1400, 1400));
        const auto sizes = runs(big);
        ASSERT_EQ(sizes.size(), 2u);
        EXPECT_LE(sizes[0] * 1400 + (v6 ? 72 : 52), 65535u) << "within 64 KiB";
    }
}

// The joined write, cut again as the kernel would, gives back the segments it joined.
TEST(CoalesceWrites, TheJoinedWriteCutsBackIntoItsSegments) {
    for (bool v6 : {false, true}) {
        std::vector<Bytes> packets;
        // Four full segments from 7000 and a short one at 11000, which ends at 11250. The PSH
        // segment continues exactly there, so only the short one before it forces a second write.
        for (std::uint32_t i = 0; i < 5; ++i)
            packets.push_back(segment(v6, 7000 + i * 1000, i == 4 ? 250 : 1000));
        packets.push_back(segment(v6, 11250, 1000, 0x18));
        std::vector<ByteView> views(packets.begin(), packets.end());
        std::vector<CoalescedWrite> out;
        coalesce_writes(views, out);
        ASSERT_EQ(out.size(), 2u);
        ASSERT_EQ(out[0].count, 5u);
        std::vector<WritePiece> pieces;
        write_pieces(out[0], views, pieces);
        Bytes joined;
        // Gathers the pieces as one vectored write would, vnet header first.
        for (const auto& p : pieces) joined.insert(joined.end(), p.data, p.data + p.size);
        // The first two bytes of the vnet header are its flags and its segmentation type; the type
        // differs between IPv4 and IPv6.
        EXPECT_EQ(joined[0], 1);
        EXPECT_EQ(joined[1], v6 ? 4 : 1);
        if (!v6) {
            // The total length must be that of the joined packet, not of its first segment.
            // Summing a header with its checksum in place folds to 0 when it is valid.
            EXPECT_EQ(be16(&joined[vnet_header_size + 2]), joined.size() - vnet_header_size);
            EXPECT_EQ(proto::fold(proto::ones_sum({&joined[vnet_header_size], 20})), 0);
        }
        // Gives every cut segment a buffer of its own, so that all of them remain for the
        // comparison.
        struct Collect : PacketSink {
            std::vector<Bytes> packets;
            std::span<std::uint8_t> packet(std::size_t len) override {
                packets.emplace_back(len);
                return packets.back();
            }
        } cut;
        ASSERT_EQ(offload_split(joined, cut), 5u);
        for (std::size_t i = 0; i < 5; ++i) {
            Bytes want = packets[i];
            Bytes got = cut.packets[i];
            // The originals carry ids 7000, 8000 and so on, the cut ones 7000, 7001 and so on. The
            // id is taken over and the header checksum, which covers it, blanked on both sides;
            // the TCP checksum is still compared.
            if (!v6) {  // the cut numbers the IPv4 ids on from the first
                got[4] = want[4], got[5] = want[5];
                put16(&got[10], 0);
                put16(&want[10], 0);
            }
            EXPECT_EQ(got, want) << i << (v6 ? " (IPv6)" : "");
        }
        EXPECT_EQ(out[1].count, 1u);
        EXPECT_EQ(out[1].head_len, 0u);
    }
}

}  // namespace
}  // namespace qv::tun
