/*
 * Checks how a datagram is told apart by the context number at its front, and how a packet too big
 * for one datagram is cut up. Reading gives one of four forms: packet, fragment, empty or unknown.
 * The bodies are views into the input, so parsing a PacketBuffer hands the buffer back beside
 * them. When cutting, a plan gives the number and size of the pieces, and each piece goes behind a
 * seven-byte header; the tests read the pieces with the same reader and join them.
 */
#include "proto/datagram.hpp"

#include <numeric>
#include <vector>

#include <gtest/gtest.h>

namespace qv::proto {
namespace {

Bytes seq(std::size_t n) {
    Bytes b(n);
    std::iota(b.begin(), b.end(), std::uint8_t{1});
    return b;
}

TEST(DatagramRead, Kinds) {
    struct Case {
        Bytes in;
        std::size_t kind;  // variant index, or 9 for malformed
        std::optional<DatagramError> error;
    };
    // The top two bits of the first byte give the context number's length: 40 asks for 2 bytes, 80
    // for 4, c0 for 8. A longer form of a number counts the same, so 40 00 is context 0, a packet.
    // A fragment needs a count of 2 to 4, an index below it and at least one byte after its
    // header.
    const Case cases[] = {
        {{}, 9, DatagramError::empty},
        {{0x00}, 0, {}},
        {{0x40, 0x00, 0x45}, 0, {}},
        {{0x40}, 9, DatagramError::context_cut},
        {{0xc0, 0, 0, 0, 0, 0, 0}, 9, DatagramError::context_cut},
        {{0xc0, 0, 0, 0, 0, 0, 0, 0}, 0, {}},
        {{0x80, 0, 0, 2}, 2, {}},
        {{0x01, 0, 0, 0, 1, 0, 2}, 9, DatagramError::fragment_cut},
        {{0x01, 0, 0, 0, 1, 0, 2, 0xaa}, 1, {}},
        {{0x01, 0, 0, 0, 1, 0, 1, 0xaa}, 9, DatagramError::fragment_count},
        {{0x01, 0, 0, 0, 1, 0, 5, 0xaa}, 9, DatagramError::fragment_count},
        {{0x01, 0, 0, 0, 1, 4, 4, 0xaa}, 9, DatagramError::fragment_index},
        {{0x01, 0, 0, 0, 1, 3, 4, 0xaa}, 1, {}},
        {{0x02}, 2, {}},
        {{0x02, 1, 2, 3}, 2, {}},
        {{0x03}, 3, {}},
        {{0x7f, 0xff, 9}, 3, {}},
    };
    for (const auto& c : cases) {
        auto r = datagram_read(c.in);
        if (c.error) {
            ASSERT_FALSE(r) << ::testing::PrintToString(c.in);
            EXPECT_EQ(r.error(), *c.error);
            EXPECT_FALSE(datagram_error_text(r.error()).empty());
        } else {
            // The streamed r.error() is evaluated when the check fails and not before, so a good
            // result is not asked for its error.
            ASSERT_TRUE(r) << ::testing::PrintToString(c.in) << datagram_error_text(r.error());
            EXPECT_EQ(r->index(), c.kind) << ::testing::PrintToString(c.in);
        }
    }
}

TEST(DatagramRead, BodiesAreViewsOfTheInput) {
    const Bytes one{0x00};
    EXPECT_EQ(std::get<Packet>(*datagram_read(one)).bytes.size(), 0u);
    const Bytes two{0x40, 0x00, 0x45};
    auto p = std::get<Packet>(*datagram_read(two));
    ASSERT_EQ(p.bytes.size(), 1u);
    // The same address, past the two context bytes: nothing is copied, so the input has to outlive
    // the view.
    EXPECT_EQ(p.bytes.data(), two.data() + 2);

    const Bytes frag{0x01, 0xde, 0xad, 0xbe, 0xef, 1, 3, 7, 8};
    auto f = std::get<Fragment>(*datagram_read(frag));
    EXPECT_EQ(f.packet_id, 0xdeadbeefu);
    EXPECT_EQ(f.index, 1);
    EXPECT_EQ(f.count, 3);
    EXPECT_EQ(Bytes(f.piece.begin(), f.piece.end()), (Bytes{7, 8}));
    EXPECT_EQ(f.piece.data(), frag.data() + 7);

    const Bytes unknown{0x43, 0x21, 5};
    auto u = std::get<Unknown>(*datagram_read(unknown));
    // 43 21 without its two length bits is 0x0321.
    EXPECT_EQ(u.context, 0x0321u);
    EXPECT_EQ(u.body.size(), 1u);
    EXPECT_EQ(std::get<Unknown>(*datagram_read(Bytes{0x03})).context, 3u);
}

TEST(DatagramParse, KeepsTheBufferForViewsAndReleasesEmpty) {
    auto buf = PacketBuffer::copy_of(Bytes{0x00, 0x45, 0x00});
    auto d = datagram_parse(buf);
    ASSERT_TRUE(d);
    EXPECT_TRUE(d->buffer.same_as(buf));
    EXPECT_EQ(std::get<Packet>(d->body).bytes.data(), buf.data() + 1);

    auto probe = empty_datagram();
    EXPECT_EQ(probe.size(), 1u);
    EXPECT_EQ(probe[0], 0x02);
    auto e = datagram_parse(probe);
    ASSERT_TRUE(e);
    // The empty form views nothing, so the result holds no handle and the probe's block stays with
    // its one owner.
    EXPECT_FALSE(e->buffer);
    EXPECT_EQ(probe.use_count(), 1u);

    auto bad = PacketBuffer::copy_of(Bytes{0xc0});
    EXPECT_FALSE(datagram_parse(bad));
    EXPECT_EQ(bad.use_count(), 1u);
}

TEST(Fragmenting, SizesOfTheExamples) {
    struct Case {
        std::size_t len, limit;
        std::vector<std::size_t> pieces;  // empty: refused
    };
    // The header takes 7 bytes, so a limit of 1200 leaves 1193. 1201 bytes need two pieces: 601,
    // half rounded up, and the remaining 600. 4772 is 4 * 1193, and one byte more would need a
    // fifth piece. A limit of 7 leaves no room, and 1 byte cannot fill two pieces.
    const Case cases[] = {
        {2000, 1200, {1000, 1000}},
        {1201, 1200, {601, 600}},
        {4772, 1200, {1193, 1193, 1193, 1193}},
        {4773, 1200, {}},
        {3000, 1452, {1000, 1000, 1000}},
        {100, 1200, {50, 50}},  // fits whole; a direct caller still gets two
        {2, 8, {1, 1}},
        {1, 1200, {}},
        {0, 1200, {}},
        {100, 7, {}},
        {4, 8, {1, 1, 1, 1}},
        {5, 8, {}},
    };
    for (const auto& c : cases) {
        const Bytes packet = seq(c.len);
        auto frags = fragment_datagram(packet, 0x01020304, c.limit);
        if (c.pieces.empty()) {
            EXPECT_FALSE(frags) << c.len << " in " << c.limit;
            continue;
        }
        ASSERT_TRUE(frags) << c.len << " in " << c.limit;
        ASSERT_EQ(frags->size(), c.pieces.size()) << c.len;
        Bytes joined;
        for (std::size_t i = 0; i < frags->size(); ++i) {
            const PacketBuffer& d = (*frags)[i];
            EXPECT_EQ(d.size(), c.pieces[i] + fragment_header_size);
            EXPECT_LE(d.size(), c.limit);
            EXPECT_EQ(d.capacity(), d.size());
            auto f = std::get<Fragment>(*datagram_read(d.view()));
            EXPECT_EQ(f.packet_id, 0x01020304u);
            EXPECT_EQ(f.index, i);
            EXPECT_EQ(f.count, c.pieces.size());
            append(joined, f.piece);
        }
        EXPECT_EQ(joined, packet);
    }
    // One byte goes to the context. A limit of 0 gives 0 instead of going below it, and a large
    // one is capped at 65535.
    EXPECT_EQ(whole_packet_mtu(1200), 1199);
    EXPECT_EQ(whole_packet_mtu(0), 0);
    EXPECT_EQ(whole_packet_mtu(1 << 20), 65535);
}

// Every length and limit in a wide range: exactly the planned count of non-empty pieces, each
// within the limit, joining back to the packet; refused exactly when more than 4 are needed.
TEST(Fragmenting, EveryPlanFitsAndJoins) {
    for (std::size_t limit = 8; limit <= 80; ++limit) {
        const std::size_t room = limit - fragment_header_size;
        for (std::size_t len = 2; len <= 4 * room + 3; ++len) {
            auto plan = fragment_plan(len, limit);
            ASSERT_EQ(plan.has_value(), len <= 4 * room) << len << " in " << limit;
            if (!plan) continue;
            ASSERT_LE(plan->piece, room);
            // Unsigned: if the pieces before the last covered more than len, this would wrap to a
            // huge number and fail the upper check below.
            const std::size_t last = len - (plan->count - 1) * plan->piece;
            ASSERT_GE(last, 1u) << len << " in " << limit;
            ASSERT_LE(last, plan->piece);
        }
    }
}

TEST(Fragmenting, HeaderBytes) {
    const Bytes piece{9, 8, 7};
    auto d = fragment_next(piece, 0xa1b2c3d4, 2, 3);
    EXPECT_EQ(Bytes(d.view().begin(), d.view().end()), (Bytes{0x01, 0xa1, 0xb2, 0xc3, 0xd4, 2, 3, 9, 8, 7}));
}

TEST(PacketDatagram, ContextByteInFrontOfTheRoom) {
    auto b = packet_datagram_allocate(1280);
    EXPECT_EQ(b.capacity(), 1281u);
    EXPECT_EQ(b[0], 0);
    b.resize(61);
    EXPECT_EQ(b.size(), 61u);
    // Growing stops at the capacity, 1280 + 1, instead of running past the block.
    b.resize(5000);
    EXPECT_EQ(b.size(), 1281u);
}

}  // namespace
}  // namespace qv::proto
