/*
 * Pins the error texts of signed records, the message that gets signed, and the order in which
 * read_signed_record makes its checks. A small Toy record supplies the bounds, early check,
 * decoder, encoder and rule that the reader calls, and sign_record makes the inputs. Several
 * inputs are wrong in two ways at once, so the error that comes back tells which check ran first.
 */
#include "control/record.hpp"

#include <gtest/gtest.h>

namespace qv::control {
namespace {

TEST(RecordError, DisplayTextsInDeclarationOrder) {
    const std::pair<RecordError, const char*> cases[] = {
        {RecordError::length(), "not a signed record (bad length)"},
        {RecordError::malformed(DecodeError(DecodeError::Kind::end)),
         "malformed record: Hit the end of buffer, expected more data"},
        {RecordError::not_canonical(), "record is not canonically encoded"},
        {RecordError::bad_signature(), "bad signature"},
        {RecordError::not_an_owner(), "the network id is not an owner key"},
        {RecordError::wrong_signer(), "the record must be signed by its own signer"},
        {RecordError::invalid("a block changes something"), "invalid record: a block changes something"},
        {RecordError::encoding(), "not base32"},
    };
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        // The position in the table must equal the numeric value of the kind, so a new kind has to
        // go into the table at its place in the enum.
        EXPECT_EQ(static_cast<std::size_t>(cases[i].first.kind()), i);
        EXPECT_EQ(cases[i].first.to_string(), cases[i].second);
        EXPECT_EQ(fmt::format("{}", cases[i].first), cases[i].second);
    }
    EXPECT_EQ(RecordError::malformed(DecodeError(DecodeError::Kind::utf8)).decode_error(),
              DecodeError(DecodeError::Kind::utf8));
    // Kinds other than malformed have no decode error to give, and this one stands for them.
    EXPECT_EQ(RecordError::bad_signature().decode_error(), std::nullopt);
}

TEST(SignedRecord, ContextLabelsCarryTheirZeroByte) {
    // The zero byte is part of the size: "quorvanet block v1" is 18 characters, and 19 with it.
    EXPECT_EQ(block_context.size(), 19u);
    EXPECT_EQ(gossip_context.size(), 20u);
    EXPECT_EQ(ticket_request_context.size(), 27u);
    const Bytes body = {1, 2, 3};
    Bytes m = signing_message(block_context, body);
    std::string expect("quorvanet block v1");
    // Added by itself, since building a std::string from a literal stops at the first zero byte.
    expect.push_back('\0');
    expect += "\x01\x02\x03";
    EXPECT_EQ(as_chars(m), expect);
}

// A toy record kind to pin the order of the common steps: body = n (varint), s (string).
// Rule: n must not be 7. The key that must sign is `owner`.
struct Toy {
    std::uint64_t n;
    std::string s;
};
const crypto::SecretKey owner = crypto::SecretKey::from_seed(crypto::Seed{9});
const crypto::SecretKey stranger = crypto::SecretKey::from_seed(crypto::Seed{10});

RecordResult<Toy> read_toy(ByteView record) {
    // The bounds are for the whole record, signature included. A signature takes 64 bytes, so a
    // body may have 0 to 16: the 17 bytes of "too long" make 81.
    return read_signed_record<Toy>(
        record, RecordBounds{64, 80}, gossip_context,
        [](ByteView body) -> std::optional<RecordError> {
            // This check sees the raw body before it is decoded, and the body may be empty here,
            // so the size is tested before the first byte is read.
            if (!body.empty() && body[0] == 0x7E) return RecordError::invalid("early");
            return std::nullopt;
        },
        [](Decoder& d) -> Decoded<Toy> {
            QV_TRY(auto n, d.u64());
            QV_TRY(auto s, d.string());
            return Toy{n, std::move(s)};
        },
        [](const Toy& t, Bytes& out) { Encoder(out).varint(t.n).string(t.s); },
        [](const Toy& t) -> RecordResult<crypto::PublicKey> {
            // The rule runs on the decoded value and, if it holds, names the key that the
            // signature is then checked against. A broken rule therefore wins over a wrong key.
            if (t.n == 7) return std::unexpected(RecordError::invalid("seven"));
            return owner.public_key();
        });
}

TEST(SignedRecord, StepsRunInTheirOrder) {
    struct Case {
        const char* what;
        Bytes body;
        const crypto::SecretKey* signer;
        std::string expect;  // empty: accepted
    };
    // The pairs of faults fix the order. 0x7E 0xFF would also fail to decode, since 0xFF starts a
    // length that never ends, yet the early refusal is reported. 0x85 0x00 decodes to 5, but 5
    // encodes as the single byte 0x05, so the record is not canonical, and this is reported even
    // when a stranger signed it. The wrong key shows up when nothing else is amiss.
    const Case cases[] = {
        {"good", {5, 1, 'a'}, &owner, ""},
        {"too long", Bytes(17, 0), &owner, "not a signed record (bad length)"},
        {"empty body", {}, &owner, "malformed record: Hit the end of buffer, expected more data"},
        {"early refusal before decoding", {0x7E, 0xFF}, &owner, "invalid record: early"},
        {"cut string", {5, 3, 'a'}, &owner, "malformed record: Hit the end of buffer, expected more data"},
        {"over-long varint", {0x85, 0x00, 1, 'a'}, &owner, "record is not canonically encoded"},
        {"trailing byte", {5, 1, 'a', 0}, &owner, "record is not canonically encoded"},
        {"over-long and wrong key", {0x85, 0x00, 1, 'a'}, &stranger, "record is not canonically encoded"},
        {"rule broken and wrong key", {7, 1, 'a'}, &stranger, "invalid record: seven"},
        {"wrong key", {5, 1, 'a'}, &stranger, "bad signature"},
    };
    for (const auto& c : cases) {
        Bytes record = sign_record(*c.signer, gossip_context, c.body);
        auto r = read_toy(record);
        if (c.expect.empty()) {
            ASSERT_TRUE(r) << c.what << ": " << r.error().to_string();
            EXPECT_EQ(r->n, 5u);
            EXPECT_EQ(r->s, "a");
        } else {
            ASSERT_FALSE(r) << c.what;
            EXPECT_EQ(r.error().to_string(), c.expect) << c.what;
        }
    }
    // One byte below the lower bound, so the length check refuses it before anything is decoded.
    EXPECT_EQ(read_toy(Bytes(63, 0)).error().kind(), RecordError::Kind::Length);
}

TEST(SignedRecord, SignatureCoversTheContext) {
    const Bytes body = {5, 1, 'a'};
    Bytes record = sign_record(owner, block_context, body);  // right key, other context
    // The reader expects gossip_context, so a signature by the right key over the same body under
    // another context must not pass.
    EXPECT_EQ(read_toy(record).error().kind(), RecordError::Kind::BadSignature);
    EXPECT_TRUE(verify_record(owner.public_key(), block_context, record));
    // The record is 3 bytes of body and 64 of signature, 67 in all, so index 66 is its last byte.
    // One flipped bit is enough to make the check fail.
    record[70 - 4] ^= 1;
    EXPECT_FALSE(verify_record(owner.public_key(), block_context, record));
}

}  // namespace
}  // namespace qv::control
