/*
 * Tests signed gossip messages: a body of network, sender, time and one payload (Announce, Blocks
 * or Wires), signed by the sender. The normal path goes through sign_gossip_message, which applies
 * the payload rules and checks the signer, and back through read_gossip_message. To reach the
 * reader's own refusals, helpers sign a message or a hand-made body directly and skip those
 * checks. The tests tell apart errors of length, decoding, payload rules, canonical form and
 * signature. The last test covers how a network id becomes a gossip topic.
 */
#include "control/gossip.hpp"

#include <algorithm>

#include <gtest/gtest.h>

#include "control/support/fixtures.hpp"

namespace qv::control {
namespace {

using testing::fixture_chain;
using testing::key;
using testing::node_id;
using testing::not_a_point;

// Both names the sender in message() and signs by default, so the two match unless a test passes
// another seed.
constexpr std::uint8_t sender_seed = 7;

GossipMessage message(GossipPayload payload) {
    GossipMessage m;
    m.network = node_id(1);
    m.sender = node_id(sender_seed);
    m.time = 1'700'000'000'000;
    m.payload = std::move(payload);
    return m;
}

// Signs without the payload rules, so the reader's own checks can be reached.
Bytes sign_raw(const GossipMessage& m, std::uint8_t seed = sender_seed) {
    Bytes body;
    write_gossip_body(m, body);
    return sign_record(key(seed), gossip_context, body);
}

// Signs any bytes at all, so a refusal can be put down to the body and not to a wrong signature.
Bytes sign_body(const Bytes& body, std::uint8_t seed = sender_seed) {
    return sign_record(key(seed), gossip_context, body);
}

std::vector<NodeId> sorted_ids(std::size_t n) {
    std::vector<NodeId> ids;
    // The counter goes into the first two bytes, high byte first, so the ids come out strictly
    // increasing. Values that are not curve points are skipped, because the reader refuses such
    // wires; the counter therefore runs past n.
    for (std::size_t i = 0; ids.size() < n; ++i) {
        NodeId id{};
        id[0] = static_cast<std::uint8_t>(i >> 8);
        id[1] = static_cast<std::uint8_t>(i);
        id[31] = 0x10;
        if (crypto::is_point(id)) ids.push_back(id);
    }
    return ids;
}

std::vector<HeadRef> locator(std::size_t n) {
    std::vector<HeadRef> out;
    // Heights fall from n to 1: locator(3) gives heights 3, 2, 1 with ids starting 0, 1, 2.
    for (std::size_t i = 0; i < n; ++i) out.push_back(HeadRef{n - i, BlockId{static_cast<std::uint8_t>(i)}});
    return out;
}

RecordError read_error(const Bytes& record) {
    auto r = read_gossip_message(record);
    EXPECT_FALSE(r);
    // A record that reads without error has already failed the test above; the length error only
    // gives the caller something to hold, since error() must not be called then.
    return r ? RecordError::length() : r.error();
}

TEST(GossipReader, EachKindRoundTrips) {
    auto chain = fixture_chain();
    const GossipPayload payloads[] = {
        Announce{locator(3), "quorvanetd 0.1.0", 42},
        Blocks{HeadRef{4, chain.back().id()}, chain},
        Blocks{HeadRef{0, BlockId{}}, {}},
        Wires{sorted_ids(5), true},
        Wires{{}, false},
    };
    for (const auto& p : payloads) {
        auto m = message(p);
        auto record = sign_gossip_message(m, key(sender_seed));
        ASSERT_TRUE(record);
        auto read = read_gossip_message(*record);
        ASSERT_TRUE(read) << read.error().to_string();
        EXPECT_EQ(read->message, m);
        // The reader hands back the signed bytes unchanged along with the decoded message.
        EXPECT_EQ(read->record, *record);
    }
}

TEST(GossipReader, Lengths) {
    EXPECT_EQ(read_error(Bytes(63, 0)).to_string(), "not a signed record (bad length)");
    EXPECT_EQ(read_error(Bytes(63553, 0)).to_string(), "not a signed record (bad length)");
    // 64 bytes pass the length check but leave an empty body, so decoding meets the end at once.
    auto at64 = read_error(Bytes(64, 0));
    EXPECT_EQ(at64.kind(), RecordError::Kind::Malformed);
    EXPECT_EQ(at64.decode_error(), DecodeError(DecodeError::Kind::end));
}

TEST(GossipReader, LargestBlockFitsInABlocksMessage) {
    // A block padded to the largest record size with one long tag.
    auto owner = key(1);
    std::vector<Transaction> txs{SetTags{node_id(1), {std::string(61000, 'a')}}};
    auto big = testing::next_block(owner, nullptr, txs);
    // The first draft measures everything around the tag, and the tag then grows by the missing
    // bytes. This comes out exact because lengths from 16384 to 2097151 take the same three varint
    // bytes.
    std::get<SetTags>(txs[0]).tags[0].resize(61000 + block_max_size - big.record.size(), 'a');
    big = testing::next_block(owner, nullptr, txs);
    ASSERT_EQ(big.record.size(), block_max_size);
    ASSERT_TRUE(read_signed_block(big.record));
    auto m = message(Blocks{HeadRef{~std::uint64_t{0}, big.id()}, {big}});
    // The largest time takes ten varint bytes, so the block has to fit with the most overhead the
    // time can add.
    m.time = ~std::uint64_t{0};
    auto record = sign_gossip_message(m, key(sender_seed));
    ASSERT_TRUE(record) << record.error().to_string();
    EXPECT_TRUE(read_gossip_message(*record));
}

TEST(GossipReader, PayloadRules) {
    auto ids = sorted_ids(1001);
    auto sender = node_id(sender_seed);
    std::vector<NodeId> with_sender = sorted_ids(3);
    with_sender.push_back(sender);
    // Sorted again, so that only the rule about the sender is broken.
    std::sort(with_sender.begin(), with_sender.end());
    std::vector<NodeId> decreasing = sorted_ids(3);
    std::reverse(decreasing.begin(), decreasing.end());
    std::vector<NodeId> twice = sorted_ids(3);
    // Puts a copy next to its original: the list is still in order, and only a strict comparison
    // finds it.
    twice.insert(twice.begin() + 1, twice[1]);
    struct Case {
        const char* what;
        GossipPayload payload;
        std::optional<std::string> broken;
    };
    // The row with two faults fixes which is reported: the software string is checked before the
    // locator.
    const Case cases[] = {
        {"64-byte software, 128 entries", Announce{locator(128), std::string(64, 's'), 0}, {}},
        {"65-byte software", Announce{locator(1), std::string(65, 's'), 0}, "software string too long"},
        {"129 entries", Announce{locator(129), "x", 0}, "locator too long"},
        {"both too long", Announce{locator(129), std::string(65, 's'), 0}, "software string too long"},
        {"1000 wires", Wires{std::vector<NodeId>(ids.begin(), ids.begin() + 1000), false}, {}},
        {"1001 wires", Wires{ids, false}, "too many wires"},
        {"decreasing", Wires{decreasing, false}, "wires not sorted, or listed twice"},
        {"twice", Wires{twice, false}, "wires not sorted, or listed twice"},
        {"to the sender", Wires{with_sender, false}, "a wire to the sender itself"},
        {"empty", Wires{{}, true}, {}},
    };
    for (const auto& c : cases) {
        // Each payload meets the rule three ways: in the check itself, when read from a signed
        // record, and, if it breaks a rule, when signing. All must give the same reason.
        EXPECT_EQ(gossip_payload_check(c.payload, sender), c.broken) << c.what;
        auto m = message(c.payload);
        auto read = read_gossip_message(sign_raw(m));
        if (c.broken) {
            ASSERT_FALSE(read) << c.what;
            EXPECT_EQ(read.error(), RecordError::invalid(*c.broken)) << c.what;
            EXPECT_EQ(read.error().to_string(), "invalid record: " + *c.broken);
            auto signed_ = sign_gossip_message(m, key(sender_seed));
            ASSERT_FALSE(signed_) << c.what;
            EXPECT_EQ(signed_.error(), RecordError::invalid(*c.broken));
        } else {
            EXPECT_TRUE(read) << c.what << ": " << read.error().to_string();
        }
    }
}

TEST(GossipReader, DecodingRefusals) {
    Bytes base;
    write_gossip_body(message(Wires{{}, false}), base);
    // Payload index 3 after network, sender and time.
    Bytes index3 = base;
    // Network and sender take 32 bytes each. The time 1700000000000 needs 41 bits, which is six
    // groups of 7, so the payload index is byte 70.
    std::size_t index_at = 64 + 6;  // time takes 6 bytes
    // Wires has index 2; this stops the test if the layout moves and the wrong byte would be
    // changed.
    ASSERT_EQ(index3[index_at], 2);
    index3[index_at] = 3;
    auto e = read_error(sign_body(index3));
    EXPECT_EQ(e.kind(), RecordError::Kind::Malformed);
    EXPECT_EQ(e.decode_error(), DecodeError(DecodeError::Kind::refused));

    Bytes asks2 = base;
    // The body ends with the Wires flag, and 2 is not a valid boolean.
    asks2.back() = 2;
    e = read_error(sign_body(asks2));
    EXPECT_EQ(e.decode_error(), DecodeError(DecodeError::Kind::boolean));

    Bytes bad_sender = base;
    auto np = not_a_point();
    // The sender follows the 32-byte network id, so it starts at byte 32.
    std::copy(np.begin(), np.end(), bad_sender.begin() + 32);
    e = read_error(sign_body(bad_sender));
    EXPECT_EQ(e.kind(), RecordError::Kind::Malformed);
    EXPECT_EQ(e.decode_error(), DecodeError(DecodeError::Kind::refused));

    Bytes bad_wire;
    Encoder(bad_wire)
        .array32(node_id(1))
        .array32(node_id(sender_seed))
        .varint(0)
        .index(2)
        .count(1)
        .array32(np)
        .boolean(false);
    e = read_error(sign_body(bad_wire));
    EXPECT_EQ(e.decode_error(), DecodeError(DecodeError::Kind::refused));

    Bytes trailing = base;
    trailing.push_back(0);
    EXPECT_EQ(read_error(sign_body(trailing)), RecordError::not_canonical());

    // An over-long time varint reads but is not the canonical form.
    Bytes overlong;
    // The bytes 0x80 0x00 decode to time 0, whose shortest form is the single byte 0x00.
    Encoder(overlong)
        .array32(node_id(1))
        .array32(node_id(sender_seed))
        .u8(0x80)
        .u8(0x00)
        .index(2)
        .count(0)
        .boolean(false);
    EXPECT_EQ(read_error(sign_body(overlong)), RecordError::not_canonical());
}

TEST(GossipReader, ABadEmbeddedBlockRefusesTheWholeMessage) {
    auto chain = fixture_chain();
    auto bad = chain[1];
    bad.record[5] ^= 1;  // its signature
    ASSERT_FALSE(read_signed_block(bad.record));
    Bytes body;
    Encoder e(body);
    e.array32(node_id(1)).array32(node_id(sender_seed)).varint(1).index(1);
    write_head_ref(e, HeadRef{1, chain[1].id()});
    // The first block is intact and the second damaged, so one bad block is enough. Its signature
    // failure comes out as a decoding refusal of the outer message, not as "bad signature".
    e.count(2).bytes(chain[0].record).bytes(bad.record);
    auto err = read_error(sign_body(body));
    EXPECT_EQ(err.kind(), RecordError::Kind::Malformed);
    EXPECT_EQ(err.decode_error(), DecodeError(DecodeError::Kind::refused));
}

TEST(GossipReader, SignatureByAnotherKey) {
    auto m = message(Announce{locator(1), "x", 1});
    // The reader checks the signature against the sender named in the message, while the signing
    // function notices the mismatch earlier and reports the wrong signer.
    EXPECT_EQ(read_error(sign_raw(m, sender_seed + 1)).to_string(), "bad signature");
    EXPECT_EQ(sign_gossip_message(m, key(sender_seed + 1)).error(), RecordError::wrong_signer());
}

TEST(GossipReader, AnotherNetworkIsTheCallersBusiness) {
    auto m = message(Wires{{}, false});
    m.network = not_a_point();  // not even a key: the reader does not look at it
    auto read = read_gossip_message(sign_raw(m));
    ASSERT_TRUE(read);
    EXPECT_EQ(read->message.network, not_a_point());
}

TEST(GossipTopic, SameIdSameTopicOneBitChangesIt) {
    NetworkId a = node_id(1);
    EXPECT_EQ(gossip_topic(a), gossip_topic(NetworkId(a)));
    // Fixes the derivation: with another context string the same network would get a different
    // topic.
    EXPECT_EQ(gossip_topic(a), crypto::blake3_derive_key("quorvanet gossip topic v3", a));
    for (int bit : {0, 7, 100, 255}) {
        NetworkId b = a;
        // Bit 100 is bit 4 of byte 12; 0 and 255 lie in the first and last bytes, so both ends of
        // the id are covered.
        b[bit / 8] ^= static_cast<std::uint8_t>(1 << (bit % 8));
        EXPECT_NE(gossip_topic(a), gossip_topic(b)) << bit;
    }
}

}  // namespace
}  // namespace qv::control
