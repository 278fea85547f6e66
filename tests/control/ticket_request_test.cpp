/*
 * Signs ticket requests with fixed keys and opens the resulting text again to check what it holds.
 * open_request undoes the layers in order, base32, then signature, then body, and the tests
 * compare the fields, the URL length limits, the handling of early times and the repeatability of
 * the text.
 */
#include "control/ticket_request.hpp"

#include <gtest/gtest.h>

#include "base/base32.hpp"
#include "control/support/fixtures.hpp"

namespace qv::control {
namespace {

using testing::key;
using testing::node_id;

// Reads a request as a registrar would: base32, signature, body.
TicketRequestBody open_request(const std::string& text, const crypto::PublicKey& signer) {
    auto record = base32_decode(text);
    EXPECT_TRUE(record);
    // The signature sits at the front of the record, so the body is read from signature_size
    // onward.
    EXPECT_TRUE(verify_record(signer, ticket_request_context, *record));
    Decoder d(ByteView(*record).subspan(signature_size));
    auto body = read_ticket_request_body(d);
    EXPECT_TRUE(body);
    // Nothing may follow the body.
    EXPECT_EQ(d.remaining(), 0u);
    return *body;
}

TEST(TicketRequest, SignsTheBody) {
    auto device = key(9);
    auto text = sign_ticket_request(device, node_id(1), "https://registrar.example.net/", 1'750'000'000);
    ASSERT_TRUE(text);
    // Lower-case base32 without "=" padding.
    EXPECT_EQ(text->find_first_not_of("abcdefghijklmnopqrstuvwxyz234567"), std::string::npos);
    auto body = open_request(*text, device.public_key());
    EXPECT_EQ(body.network, node_id(1));
    EXPECT_EQ(body.node, device.public_key());
    EXPECT_EQ(body.registrar, "https://registrar.example.net/");  // trailing "/" kept
    EXPECT_EQ(body.time, 1'750'000'000u);
    Bytes expected;
    // Encoding the decoded body again must give the very bytes after the 64-byte signature.
    write_ticket_request_body(body, expected);
    auto record = base32_decode(*text);
    EXPECT_EQ(Bytes(record->begin() + 64, record->end()), expected);
}

TEST(TicketRequest, UrlLengthAndTime) {
    auto device = key(9);
    auto at_limit = sign_ticket_request(device, node_id(1), std::string(256, 'u'), 5);
    ASSERT_TRUE(at_limit);
    // Signature, two 32-byte keys, two bytes for the length 256, the URL and one byte for the time
    // 5: 387 bytes.
    EXPECT_EQ(base32_decode(*at_limit)->size(), 64u + 32 + 32 + 2 + 256 + 1);
    // The lengths just outside the limits, 0 and 257.
    for (std::string url : {std::string(), std::string(257, 'u')}) {
        auto r = sign_ticket_request(device, node_id(1), url, 5);
        ASSERT_FALSE(r) << url.size();
        EXPECT_EQ(r.error().to_string(), "invalid record: a registrar's URL of 1 to 256 bytes");
    }
    // A time before 1970 is written as 0 instead of wrapping to a huge unsigned number.
    auto before_1970 = sign_ticket_request(device, node_id(1), "https://r/", -86400);
    ASSERT_TRUE(before_1970);
    EXPECT_EQ(open_request(*before_1970, device.public_key()).time, 0u);
}

TEST(TicketRequest, SameSecondSameText) {
    // Equal inputs must give equal text, so signing may add no randomness; one second more changes
    // it.
    auto a = sign_ticket_request(key(9), node_id(1), "https://r/", 77);
    auto b = sign_ticket_request(key(9), node_id(1), "https://r/", 77);
    auto c = sign_ticket_request(key(9), node_id(1), "https://r/", 78);
    EXPECT_EQ(a, b);
    EXPECT_NE(a, c);
}

}  // namespace
}  // namespace qv::control
