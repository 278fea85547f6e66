#include "dataplane/reassembly.hpp"

#include <numeric>

#include <gtest/gtest.h>

#include "dataplane/support/values.hpp"

namespace qv::dataplane {
namespace {

using test::T;

Bytes fill(std::size_t n, std::uint8_t v) { return Bytes(n, v); }

proto::Fragment F(std::uint32_t id, std::uint8_t index, std::uint8_t count, const Bytes& piece) {
    return {id, index, count, piece};
}

Bytes bytes_of(const proto::PacketBuffer& b) { return Bytes(b.view().begin(), b.view().end()); }

TEST(Reassembly, JoinsInIndexOrderWhateverTheArrival) {
    Stats s;
    Reassembly r(1280);
    const Bytes a = fill(3, 0xa), b = fill(2, 0xb), c = fill(1, 0xc);
    EXPECT_FALSE(r.add(F(7, 1, 2, b), T(0), s));
    auto two = r.add(F(7, 0, 2, a), T(1), s);
    ASSERT_TRUE(two);
    EXPECT_EQ(bytes_of(*two), (Bytes{0xa, 0xa, 0xa, 0xb, 0xb}));
    EXPECT_EQ(two->capacity(), 5u);

    EXPECT_FALSE(r.add(F(8, 2, 3, c), T(2), s));
    EXPECT_FALSE(r.add(F(8, 0, 3, a), T(2), s));
    auto three = r.add(F(8, 1, 3, b), T(2), s);
    ASSERT_TRUE(three);
    EXPECT_EQ(bytes_of(*three), (Bytes{0xa, 0xa, 0xa, 0xb, 0xb, 0xc}));
    EXPECT_EQ(r.size(), 0u);
    EXPECT_EQ(s.dropped_malformed.get() + s.dropped_fragments.get(), 0u);
}

TEST(Reassembly, ConflictsDestroyThePacket) {
    struct Case {
        const char* what;
        proto::Fragment second;
    };
    const Bytes piece = fill(600, 1), big = fill(700, 2);
    const Case cases[] = {
        {"the same index again", F(1, 0, 2, piece)},
        {"another count", F(1, 1, 3, piece)},
        {"more bytes than the limit", F(1, 1, 2, big)},
    };
    for (const auto& c : cases) {
        Stats s;
        Reassembly r(1280);
        EXPECT_FALSE(r.add(F(1, 0, 2, big), T(0), s));
        EXPECT_FALSE(r.add(c.second, T(1), s)) << c.what;
        EXPECT_EQ(s.dropped_malformed.get(), 1u) << c.what;
        EXPECT_EQ(r.size(), 0u) << c.what;
        // A later piece of that id starts afresh rather than completing anything.
        EXPECT_FALSE(r.add(F(1, 1, 2, piece), T(2), s)) << c.what;
        EXPECT_EQ(r.size(), 1u) << c.what;
    }
}

TEST(Reassembly, RefusesBadFragmentsAtOnce) {
    const Bytes piece = fill(10, 1);
    const Bytes too_long = fill(1281, 1);
    const proto::Fragment bad[] = {F(1, 0, 1, piece), F(1, 0, 5, piece), F(1, 2, 2, piece),
                                   F(1, 0, 2, too_long)};
    for (const auto& f : bad) {
        Stats s;
        Reassembly r(1280);
        EXPECT_FALSE(r.add(f, T(0), s));
        EXPECT_EQ(s.dropped_malformed.get(), 1u);
        EXPECT_EQ(r.size(), 0u);
    }
    Stats s;
    Reassembly r(1280);
    EXPECT_FALSE(r.add(F(1, 0, 2, fill(1280, 1)), T(0), s));
    EXPECT_EQ(r.size(), 1u);
}

TEST(Reassembly, EvictsTheOldestOfThirtyThree) {
    Stats s;
    Reassembly r(1280);
    const Bytes piece = fill(10, 1);
    for (std::uint32_t id = 0; id < 33; ++id) EXPECT_FALSE(r.add(F(id, 0, 2, piece), T(id), s));
    EXPECT_EQ(r.size(), 32u);
    EXPECT_EQ(s.dropped_fragments.get(), 1u);
    // Packet 0 was the one evicted: its last piece starts a new entry (and evicts packet 1).
    EXPECT_FALSE(r.add(F(0, 1, 2, piece), T(40), s));
    EXPECT_EQ(s.dropped_fragments.get(), 2u);
    EXPECT_TRUE(r.add(F(2, 1, 2, piece), T(41), s));
}

TEST(Reassembly, ExpiresAfterOneSecondOnTheNextFragment) {
    Stats s;
    Reassembly r(1280);
    const Bytes piece = fill(10, 1);
    EXPECT_FALSE(r.add(F(1, 0, 2, piece), T(0), s));
    EXPECT_FALSE(r.add(F(2, 0, 3, piece), T(10), s));
    EXPECT_FALSE(r.add(F(3, 0, 2, piece), T(999), s));
    EXPECT_EQ(r.size(), 3u);
    // A fragment of another packet at 1 s after the first removes only the ones that old.
    EXPECT_FALSE(r.add(F(4, 0, 2, piece), T(1010), s));
    EXPECT_EQ(s.dropped_fragments.get(), 2u);
    EXPECT_EQ(r.size(), 2u);
    // Packet 1 expired: its second piece starts a new entry.
    EXPECT_FALSE(r.add(F(1, 1, 2, piece), T(1011), s));
    EXPECT_EQ(r.size(), 3u);
    // Quiet connections keep stale entries until the next fragment or the end.
    r.abandon(s);
    EXPECT_EQ(s.dropped_fragments.get(), 5u);
    EXPECT_EQ(r.size(), 0u);
    EXPECT_EQ(s.dropped_malformed.get(), 0u);
}

TEST(Reassembly, AClockThatGoesBackKeepsEntries) {
    Stats s;
    Reassembly r(1280);
    const Bytes piece = fill(10, 1);
    EXPECT_FALSE(r.add(F(1, 0, 2, piece), T(5000), s));
    EXPECT_FALSE(r.add(F(2, 0, 2, piece), T(0), s));
    EXPECT_EQ(r.size(), 2u);
    EXPECT_TRUE(r.add(F(1, 1, 2, piece), T(100), s));
    EXPECT_EQ(s.dropped_fragments.get(), 0u);
}

TEST(Reassembly, KeepsADatagramOfThePiecesOwnSizeAndCopiesOthers) {
    Stats s;
    Reassembly r(1280);
    const Bytes d1{0x01, 0, 0, 0, 9, 0, 2, 0xa, 0xa};
    const Bytes d2{0x01, 0, 0, 0, 9, 1, 2, 0xb};
    auto b1 = proto::PacketBuffer::copy_of(d1);
    auto f1 = std::get<proto::Fragment>(*proto::datagram_read(b1.view()));
    EXPECT_FALSE(r.add(f1, T(0), s, b1));
    EXPECT_EQ(b1.use_count(), 2u);  // kept, not copied

    // A datagram in a buffer much larger than itself is copied out, so it can be released.
    auto loose = proto::PacketBuffer::allocate(2048);
    std::copy(d2.begin(), d2.end(), loose.data());
    loose.resize(d2.size());
    auto f2 = std::get<proto::Fragment>(*proto::datagram_read(loose.view()));
    auto joined = r.add(f2, T(0), s, loose);
    EXPECT_EQ(loose.use_count(), 1u);
    ASSERT_TRUE(joined);
    EXPECT_EQ(bytes_of(*joined), (Bytes{0xa, 0xa, 0xb}));
    EXPECT_EQ(b1.use_count(), 1u);  // released with its entry

    // A piece that does not lie in the buffer given is copied.
    auto other = proto::PacketBuffer::copy_of(d1);
    EXPECT_FALSE(r.add(f1, T(0), s, other));
    EXPECT_EQ(other.use_count(), 1u);
}

// A hostile peer at full rate: random ids, indices, counts and sizes, duplicates and
// overlaps. Nothing crashes, the table keeps its bounds, and every abandoned packet counts.
TEST(Reassembly, HostileStreamStaysBounded) {
    Stats s;
    const std::uint16_t mtu = 1280;
    Reassembly r(mtu);
    std::uint64_t state = 42;
    const auto next = [&] {
        state = state * 6364136223846793005ULL + 1442695040888963407ULL;
        return static_cast<std::uint32_t>(state >> 33);
    };
    Bytes piece(mtu + 10, 0x5a);
    std::uint64_t returned = 0;
    for (int i = 0; i < 200000; ++i) {
        const std::uint32_t id = next() % 64;
        const auto count = static_cast<std::uint8_t>(next() % 6);
        const auto index = static_cast<std::uint8_t>(next() % 5);
        const std::size_t len = next() % (mtu + 10);
        // Half the pieces come in datagrams of their own size, which the table keeps.
        auto datagram = proto::fragment_next(ByteView(piece).first(len), id, index, count);
        const proto::Fragment f{id, index, count, datagram.view().subspan(proto::fragment_header_size)};
        auto out = r.add(f, T(i / 50), s, i % 2 ? datagram : proto::PacketBuffer());
        if (out) {
            ++returned;
            ASSERT_LE(out->size(), mtu);
        }
        ASSERT_LE(r.size(), reassembly_entries);
        ASSERT_LE(r.held_bytes(), reassembly_entries * mtu);
        ASSERT_LE(r.held_capacity(),
                  reassembly_entries * (mtu + proto::max_fragments * proto::fragment_header_size));
    }
    EXPECT_GT(returned, 0u);
    EXPECT_GT(s.dropped_malformed.get(), 0u);
    EXPECT_GT(s.dropped_fragments.get(), 0u);
    r.abandon(s);
    EXPECT_EQ(r.size(), 0u);
}

}  // namespace
}  // namespace qv::dataplane
