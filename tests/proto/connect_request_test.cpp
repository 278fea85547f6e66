/*
 * Checks the byte form of a request to connect to a host and port: requests are written, compared
 * byte by byte and read back, and malformed ones are fed to the reader. Reading takes two calls:
 * the header reader gets the first three bytes and gives the number of body bytes to fetch, then
 * the body reader gets both parts. The malformed cases pin the kind of error and its text.
 */
#include "proto/connect_request.hpp"

#include <string>

#include <gtest/gtest.h>

namespace qv::proto {
namespace {

using K = ConnectRequestError::Kind;

// Reads a request as the stream exit does: the header, then exactly what it announces.
std::expected<ConnectRequest, ConnectRequestError> read_all(ByteView in) {
    // An input under three bytes goes in short, and the header reader has to refuse it: the body
    // call below takes first(3) and size() - 3, which need three bytes.
    auto want = read_connect_request_header(in.first(std::min<std::size_t>(in.size(), 3)));
    if (!want) return std::unexpected(want.error());
    return read_connect_request_body(in.first(3), in.subspan(3, std::min(*want, in.size() - 3)));
}

TEST(ConnectRequest, WritesAndReadsBack) {
    auto r = write_connect_request("example.org", 443);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->size(), 16u);
    EXPECT_EQ((*r)[0], 1);
    EXPECT_EQ((*r)[1], 1);
    EXPECT_EQ((*r)[2], 11);
    EXPECT_EQ((*r)[14], 0x01);
    // 443 is 0x01bb, high byte first, behind 3 header bytes and 11 of host: 3 + 11 + 2 = 16.
    EXPECT_EQ((*r)[15], 0xbb);
    EXPECT_EQ(read_all(*r), (ConnectRequest{"example.org", 443}));

    auto longest = write_connect_request(std::string(255, 'h'), 1);
    ASSERT_TRUE(longest);
    EXPECT_EQ(longest->size(), 260u);
    EXPECT_EQ(read_all(*longest)->host.size(), 255u);
}

TEST(ConnectRequest, Refusals) {
    for (const std::string& host : {std::string(), std::string(256, 'h')}) {
        auto r = write_connect_request(host, 80);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().text(), "the host is empty or longer than 255 bytes");
    }
    struct Case {
        Bytes in;
        K kind;
        std::string text;
    };
    // The "abc" case announces 3 + 2 body bytes and has 4. c3 opens a two-byte sequence that 28
    // cannot continue, and c0 80 is an overlong NUL.
    const Case cases[] = {
        {{2, 9, 0}, K::version, "unknown request version 2"},
        {{1, 7, 0}, K::kind, "unknown request kind 7"},
        {{1, 1, 0}, K::host_length, "the host is empty or longer than 255 bytes"},
        {{1, 1, 3, 'a', 'b', 'c', 0}, K::body_length, "the request's body has the wrong length"},
        {{1, 1}, K::body_length, "the request's body has the wrong length"},
        {{1, 1, 2, 0xc3, 0x28, 0, 80}, K::host_encoding, "the host is not UTF-8"},
        {{1, 1, 2, 0xc0, 0x80, 0, 80}, K::host_encoding, "the host is not UTF-8"},
    };
    for (const auto& c : cases) {
        auto r = read_all(c.in);
        ASSERT_FALSE(r) << ::testing::PrintToString(c.in);
        EXPECT_EQ(r.error().kind, c.kind);
        EXPECT_EQ(r.error().text(), c.text);
        EXPECT_EQ(r.error().to_error().joined(), c.text);
    }
    // A body longer than announced is a length error too.
    const Bytes header{1, 1, 1};
    const Bytes body{'a', 0, 80, 0};
    EXPECT_EQ(read_connect_request_body(header, body).error().kind, K::body_length);
    EXPECT_EQ(read_connect_request_body(header, ByteView(body).first(3)), (ConnectRequest{"a", 80}));
}

}  // namespace
}  // namespace qv::proto
