// Link frames: what encodes reads back, and every malformed frame is refused with a reason.

#include <gtest/gtest.h>

#include "crypto/ed25519.hpp"
#include "gossip/frame.hpp"

namespace qv::gossip {
namespace {

// Tests a frame in its two halves: a 4-byte big-endian length that frame_length checks against a
// limit, and the body behind it, a type byte and its fields, that decode_frame reads. The round
// trip runs both halves through read_back, the bounds test calls only the first, and the two tests
// after it call only the second with bytes built by hand. Node ids are public keys derived from
// seeds filled with one number, so they are real keys and the same on each run.
p2p::NodeId id_of(std::uint8_t n) {
    crypto::Seed seed{};
    seed.fill(n);
    return crypto::SecretKey::from_seed(seed).public_key();
}

// Decodes a whole encoded frame through the header check, as a link reads it.
Result<Frame> read_back(const Bytes& wire, std::uint32_t limit = 70000) {
    // The fixed-size span below needs four bytes to be there; forming it over fewer would be
    // undefined behaviour.
    if (wire.size() < 4) return fail("short");
    std::span<const std::uint8_t, 4> header(wire.data(), 4);
    QV_TRY(auto n, frame_length(header, limit));
    // The length covers the type byte and the content but not the header: a message of 3 bytes is
    // 8 on the wire with a length of 4.
    if (n != wire.size() - 4) return fail("length {} for {} bytes", n, wire.size() - 4);
    return decode_frame(ByteView(wire).subspan(4));
}

TEST(GossipFrame, RoundTrips) {
    TopicId topic{};
    topic.fill(7);
    const std::vector<p2p::NodeId> peers{id_of(1), id_of(2), id_of(3)};
    // The largest message makes a length of 65537, its 65536 bytes and the type, which fits the
    // default limit of read_back.
    const std::vector<Frame> frames{
        JoinFrame{topic},
        AcceptFrame{},
        RefuseFrame{RefuseReason::full, peers},
        RefuseFrame{RefuseReason::duplicate, {}},
        DataFrame{Bytes{1, 2, 3}},
        DataFrame{Bytes{}},
        DataFrame{Bytes(65536, 0xab)},
        NeighborsFrame{peers},
    };
    for (std::size_t i = 0; i < frames.size(); ++i) {
        auto back = read_back(encode_frame(frames[i]));
        ASSERT_TRUE(back) << i << ": " << back.error().joined();
        // An accept has no fields, so this is its whole check; for the others, a matching index
        // lets std::get on the original below succeed.
        EXPECT_EQ(back->index(), frames[i].index()) << i;
        if (auto* r = std::get_if<RefuseFrame>(&*back)) {
            auto& want = std::get<RefuseFrame>(frames[i]);
            EXPECT_EQ(r->reason, want.reason);
            EXPECT_EQ(r->peers, want.peers);
        }
        if (auto* d = std::get_if<DataFrame>(&*back)) {
            EXPECT_EQ(d->content, std::get<DataFrame>(frames[i]).content);
        }
        if (auto* n = std::get_if<NeighborsFrame>(&*back)) {
            EXPECT_EQ(n->peers, peers);
        }
        if (auto* j = std::get_if<JoinFrame>(&*back)) {
            EXPECT_EQ(j->topic, topic);
        }
    }
}

TEST(GossipFrame, LengthBounds) {
    const std::uint32_t limit = frame_limit(65536);
    EXPECT_EQ(limit, 65537u);
    struct Case {
        std::array<std::uint8_t, 4> header;
        bool ok;
    };
    const Case cases[] = {
        {{0, 0, 0, 0}, false},              // no type byte
        {{0, 0, 0, 1}, true},               // a type alone
        {{0, 1, 0, 1}, true},               // a full message and its type
        {{0, 1, 0, 2}, false},              // one byte more
        {{0xff, 0xff, 0xff, 0xff}, false},  // 4 GiB: refused before anything is read
    };
    for (auto& c : cases) {
        auto n = frame_length(c.header, limit);
        EXPECT_EQ(n.has_value(), c.ok) << int(c.header[1]) << " " << int(c.header[3]);
    }
}

TEST(GossipFrame, MalformedBodiesAreRefused) {
    auto bytes = [](std::initializer_list<int> v) {
        Bytes b;
        for (int x : v) b.push_back(static_cast<std::uint8_t>(x));
        return b;
    };
    Bytes long_list{5, 65};  // a neighbour list claiming 65 ids
    Bytes short_list{5, 2};  // claiming 2 ids, holding one
    // Keeps the type and count and appends 32 ones, so the second id is missing entirely.
    short_list.resize(2 + 32, 1);
    Bytes trailing = bytes({5, 0, 9});
    Bytes join_short = bytes({1, 1, 2, 3});
    // Reason 4 comes with a complete, empty list, so the reason alone spoils that refusal.
    const std::pair<const char*, Bytes> cases[] = {
        {"empty", {}},
        {"unknown type", bytes({9})},
        {"type 0", bytes({0})},
        {"join of 3 bytes", join_short},
        {"accept with a body", bytes({2, 0})},
        {"refusal without a reason", bytes({3})},
        {"refusal of reason 4", bytes({3, 4, 0})},
        {"list count that does not end", bytes({5, 0x80})},
        {"list longer than allowed", long_list},
        {"list that ends early", short_list},
        {"bytes after a list", trailing},
    };
    for (auto& [name, body] : cases) EXPECT_FALSE(decode_frame(body).has_value()) << name;
}

TEST(GossipFrame, IdsThatAreNoKeysAreLeftOut) {
    Bytes body{5, 2};
    // The count stays 2 and both ids are present, so the list is well formed and only its first
    // entry is dropped.
    body.resize(2 + 32, 0);  // all zero: a small-order point
    auto good = id_of(4);
    body.insert(body.end(), good.begin(), good.end());
    auto f = decode_frame(body);
    ASSERT_TRUE(f);
    EXPECT_EQ(std::get<NeighborsFrame>(*f).peers, std::vector<p2p::NodeId>{good});
}

}  // namespace
}  // namespace qv::gossip
