/*
 * Checks how blocks are encoded, signed, read back and identified. A block is put together by hand
 * or through block_new, becomes a record of a 64-byte signature followed by the body, and goes to
 * read_signed_block, whose exact error text is compared. Cases change either the block or its
 * encoded bytes before signing, so that they reach the rule they aim at instead of stopping at the
 * signature. The other tests cover the size limit, the minimum format of each transaction kind,
 * the id and the format peek.
 */
#include "control/block.hpp"

#include <functional>

#include <gtest/gtest.h>

#include "control/support/fixtures.hpp"
#include "crypto/blake3.hpp"

namespace qv::control {
namespace {

using namespace testing;

const crypto::SecretKey owner = key(1);
const crypto::SecretKey stranger = key(2);

// Gives a starting point that the reader accepts once owner has signed it, so a case can break
// just the rule it needs. Network and signer are the same key. A genesis must have an all-zero
// prev, so the marker byte is set for later heights only.
Block base_block(std::uint64_t height, std::vector<Transaction> txs) {
    Block b;
    // Must run before txs is moved below, or the format would be worked out from a moved-from
    // list.
    b.format = lowest_block_format(txs);
    b.network = owner.public_key();
    b.signer = b.network;
    b.height = height;
    if (height > 0) b.prev[0] = 1;
    // Needs 41 bits, which is six bytes as a varint; the byte offsets in the encoding cases count
    // on that width.
    b.time = 1'700'000'000'000;
    b.txs = std::move(txs);
    return b;
}

// Signs the bytes as they are, whether or not they form a block, so a broken body can still carry
// a matching signature.
Bytes signed_body(const Bytes& body, const crypto::SecretKey& k = owner) {
    return sign_record(k, block_context, body);
}

// The rule order of the block reader: each case breaks one or more rules and expects the
// first in the reader's order.
TEST(BlockReader, RulesInTheirOrder) {
    struct Case {
        const char* what;
        std::function<Bytes()> record;
        std::string expect;  // empty: accepted
    };
    // The edit runs after base_block has picked the format, so the format stays 1 unless the edit
    // sets it. The returned function holds k by reference: pass a key that outlives the table, as
    // the two constants above do, and not a temporary.
    auto with = [](std::function<void(Block&)> edit, const crypto::SecretKey& k = owner) {
        return [edit, &k] {
            Block b = base_block(3, {add_node(30, "relay")});
            edit(b);
            return sign_block(b, k).record;
        };
    };
    // For encodings the writer would not produce. Edits find fields by offset: format at 0,
    // network from 1, height at 33, two 32-byte fields, six bytes of time, the count at 104 and
    // the first transaction at 105. A failed ASSERT leaves only the edit; the body is still signed
    // and read.
    auto body_then = [](std::function<void(Bytes&)> edit) {
        return [edit] {
            Bytes body = write_block_body(base_block(5, {add_node(30, "relay")}));
            edit(body);
            return signed_body(body);
        };
    };
    const std::string end_text = "malformed record: Hit the end of buffer, expected more data";
    // An unsupported format is reported before the rest is decoded. The network is checked as a
    // key before it is compared with the signer: in "network is not a point" the two differ as
    // well, yet the owner rule is not what comes back. To reach the signer's own decoding error,
    // the next case has to spoil both fields.
    const Case cases[] = {
        {"good", with([](Block&) {}), ""},
        {"63 bytes", [] { return Bytes(63, 0); }, "not a signed record (bad length)"},
        {"61505 bytes", [] { return Bytes(61505, 0); }, "not a signed record (bad length)"},
        {"64 bytes", [] { return Bytes(64, 0); }, end_text},
        {"format 5, rest garbage",
         [] {
             return signed_body({5, 0xFF});
         },
         "invalid record: block format 5 (this node reads 1 to 4): upgrade it"},
        {"format 0, rest garbage", [] { return signed_body({0}); },
         "invalid record: block format 0 (this node reads 1 to 4): upgrade it"},
        {"format 300 written long",
         [] {
             // 0xAC gives 44 in its low seven bits and 0x02 adds 2 * 128, which makes 300.
             return signed_body({0xAC, 0x02});
         },
         "invalid record: block format 300 (this node reads 1 to 4): upgrade it"},
        {"format varint too long falls through",
         [] {
             // The third byte adds 4 * 16384 = 65536, more than 16 bits hold, so there is no
             // format number to judge and the ordinary decoder reports the failure.
             return signed_body({0xFF, 0xFF, 0x04});
         },
         "malformed record: A varint did not terminate within its width"},
        {"format 1 then cut",
         [] {
             // Format 1 is supported, so decoding goes on and runs out of bytes inside the network
             // id.
             return signed_body({1, 0});
         },
         end_text},
        {"format 1 with SetRoutes", with([](Block& b) {
             b.format = 1;
             b.txs = {SetRoutes{node_id(3), {}}};
         }),
         "invalid record: a format 1 block cannot carry a transaction of format 2"},
        {"format 3 with SetPrefixSet", with([](Block& b) {
             b.format = 3;
             b.txs = {add_node(4, "a"), SetPrefixSet{"web", std::nullopt}};
         }),
         "invalid record: a format 3 block cannot carry a transaction of format 4"},
        {"genesis with a previous", with([](Block& b) {
             b.height = 0;
             b.prev = {};
             // One non-zero byte anywhere in prev is enough, not just in the first bytes.
             b.prev[17] = 1;
         }),
         "invalid record: a genesis block has no previous"},
        {"genesis without transactions", with([](Block& b) {
             b.height = 0;
             b.prev = {};
             b.txs.clear();
         }),
         ""},
        {"height 7 without transactions", with([](Block& b) {
             b.height = 7;
             b.txs.clear();
         }),
         "invalid record: a block changes something"},
        {"signer is not the network", with([](Block& b) { b.signer = node_id(3); }),
         "invalid record: only the owner signs blocks"},
        {"network is not a point", with([](Block& b) { b.network = not_a_point(); }),
         "the network id is not an owner key"},
        {"signer is not a point", with([](Block& b) { b.network = b.signer = not_a_point(); }),
         "malformed record: A value was refused by its type's rules"},
        {"format rule before owner rule", with([](Block& b) {
             b.format = 1;
             b.signer = node_id(3);
             b.txs = {SetRoutes{node_id(3), {}}};
         }),
         "invalid record: a format 1 block cannot carry a transaction of format 2"},
        {"owner rule before signature", with([](Block& b) { b.signer = node_id(3); }, stranger),
         "invalid record: only the owner signs blocks"},
        {"signed by another key", with([](Block&) {}, stranger), "bad signature"},
        {"height 5 written 85 00", body_then([](Bytes& body) {
             // 85 00 still decodes to 5, because the second byte adds nothing. Were it accepted,
             // one block could be written in several ways, each with its own id.
             ASSERT_EQ(body[33], 5);
             body[33] = 0x85;
             body.insert(body.begin() + 34, 0x00);
         }),
         "record is not canonically encoded"},
        {"format 1 written 81 00", body_then([](Bytes& body) {
             ASSERT_EQ(body[0], 1);
             body[0] = 0x81;
             body.insert(body.begin() + 1, 0x00);
         }),
         "record is not canonically encoded"},
        {"transaction count written 81 00", body_then([](Bytes& body) {
             std::size_t at = 1 + 32 + 1 + 32 + 32 + 6;
             ASSERT_EQ(body[at], 1);
             body[at] = 0x81;
             body.insert(body.begin() + at + 1, 0x00);
         }),
         "record is not canonically encoded"},
        {"transaction index written 80 80 00", body_then([](Bytes& body) {
             std::size_t at = 1 + 32 + 1 + 32 + 32 + 6 + 1;
             ASSERT_EQ(body[at], 0);
             body[at] = 0x80;
             body.insert(body.begin() + at + 1, {0x80, 0x00});
         }),
         "record is not canonically encoded"},
        {"one byte after the last field", body_then([](Bytes& body) { body.push_back(0); }),
         "record is not canonically encoded"},
        {"transaction index 12", body_then([](Bytes& body) {
             // the only transaction starts right after the count; its index byte becomes 12
             std::size_t at = 1 + 32 + 1 + 32 + 32 + 6 + 1;
             // Known indexes run from 0 to 11, one for each entry of min_format below, so 12 is
             // the first unknown one.
             ASSERT_EQ(body[at], 0);
             body[at] = 12;
         }),
         "malformed record: A value was refused by its type's rules"},
        {"transaction id not a point", with([](Block& b) { b.txs = {RemoveNode{not_a_point()}}; }),
         "malformed record: A value was refused by its type's rules"},
    };
    for (const auto& c : cases) {
        Bytes record = c.record();
        auto r = read_signed_block(record);
        if (c.expect.empty()) {
            ASSERT_TRUE(r) << c.what << ": " << r.error().to_string();
            // An accepted record is kept byte for byte.
            EXPECT_EQ(r->record, record) << c.what;
        } else {
            ASSERT_FALSE(r) << c.what;
            EXPECT_EQ(r.error().to_string(), c.expect) << c.what;
        }
    }
}

TEST(BlockReader, LargestRecordIsReadOnItsMerits) {
    Block b = base_block(0, {add_node(30, "relay")});
    auto& tags = std::get<AddNode>(b.txs[0]).node.tags;
    // Starts close to the limit, so that the length fields keep their width while the tag grows
    // and each added character adds one byte to the record.
    tags = {std::string(61000, 'a')};
    Bytes record = sign_block(b, owner).record;
    // The first signing only measures the record; this adds the shortfall. resize pads with zero
    // bytes, which the reader accepts in a tag.
    tags[0].resize(tags[0].size() + (block_max_size - record.size()));
    record = sign_block(b, owner).record;
    ASSERT_EQ(record.size(), block_max_size);
    EXPECT_TRUE(read_signed_block(record));
    tags[0].push_back('a');
    EXPECT_EQ(read_signed_block(sign_block(b, owner).record).error().kind(), RecordError::Kind::Length);
}

TEST(Block, EveryKindRoundTripsWithItsMinimumFormat) {
    // Indexed by transaction kind. A new kind needs an entry here, because the loop below reads
    // one for each item of one_of_each_kind.
    const std::uint16_t min_format[] = {1, 1, 1, 1, 1, 1, 2, 3, 3, 3, 4, 4};
    auto txs = one_of_each_kind();
    ASSERT_EQ(txs.size(), transaction_kinds);
    for (std::size_t i = 0; i < txs.size(); ++i) {
        EXPECT_EQ(txs[i].index(), i);
        EXPECT_EQ(transaction_min_format(txs[i]), min_format[i]) << i;
        SignedBlock s = block_new(owner, 1, BlockId{7}, 5, {txs[i]});
        EXPECT_EQ(s.block.format, min_format[i]);
        auto r = read_signed_block(s.record);
        ASSERT_TRUE(r) << i << ": " << r.error().to_string();
        EXPECT_EQ(*r, s) << i;
        // the index is one byte, right after the count
        Block empty = s.block;
        // Without transactions the body ends at its count, which takes one byte for 0 just as for
        // 1. Its size is therefore where the first transaction starts in the body, and 64 skips
        // the signature.
        empty.txs.clear();
        EXPECT_EQ(s.record[64 + write_block_body(empty).size()], i);
    }
    SignedBlock all = block_new(owner, 1, BlockId{7}, 5, txs);
    // A mixed block takes the highest minimum among its transactions.
    EXPECT_EQ(all.block.format, 4);
    auto r = read_signed_block(all.record);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->block.txs, txs);
    EXPECT_EQ(write_block_body(r->block), Bytes(all.record.begin() + 64, all.record.end()));
}

// These three lists are members of Node but are not written with AddNode, so the bodies with and
// without them are identical and the reader returns them empty.
TEST(Block, AddNodeCarriesNoAnnouncement) {
    AddNode add = add_node(30, "relay");
    add.node.routes = {*IpPrefix::parse("192.168.1.0/24")};
    add.node.sets = {"web"};
    add.node.leaves_out = {Destination::set("web")};
    AddNode bare = add_node(30, "relay");
    EXPECT_EQ(write_block_body(base_block(1, {add})), write_block_body(base_block(1, {bare})));
    SignedBlock s = block_new(owner, 1, BlockId{7}, 5, {add});
    auto r = read_signed_block(s.record);
    ASSERT_TRUE(r);
    const Node& n = std::get<AddNode>(r->block.txs[0]).node;
    EXPECT_TRUE(n.routes.empty() && n.sets.empty() && n.leaves_out.empty());
    EXPECT_EQ(*r, s);
}

// Because the signature is hashed too, the same body under a different signature has a different
// id.
TEST(Block, IdIsTheHashOfSignatureAndBody) {
    SignedBlock s = block_new(owner, 0, BlockId{}, 5, {add_node(30, "relay")});
    EXPECT_EQ(s.id(), crypto::blake3(s.record));
    Bytes body_only(s.record.begin() + 64, s.record.end());
    EXPECT_NE(s.id(), crypto::blake3(body_only));
}

TEST(Block, FormatPeek) {
    struct Case {
        Bytes body;
        std::optional<std::uint16_t> format;
    };
    // FF FF 03 is 127 + 127 * 128 + 3 * 16384 = 65535, the largest format; a last byte of 04
    // overflows and gives none. 85 00 gives 5, since the peek does not insist on the shortest
    // encoding, and a format of 0 is a value, not an absence.
    const Case cases[] = {
        {{}, std::nullopt},
        {{0x80}, std::nullopt},
        {{0xFF, 0xFF, 0x04}, std::nullopt},
        {{0xFF, 0xFF, 0x03}, 0xFFFF},
        {{5, 0xEE}, 5},
        {{0x85, 0x00}, 5},
        {{0}, 0},
    };
    for (const auto& c : cases) {
        // A zero signature will do, as the peek does not verify it.
        Bytes record(64, 0);
        append(record, c.body);
        EXPECT_EQ(block_format_peek(record), c.format);
    }
    // Shorter than a signature, so there is no body to look at.
    EXPECT_EQ(block_format_peek(Bytes(10, 0)), std::nullopt);
}

}  // namespace
}  // namespace qv::control
