// DNS over TCP's framing on a real stream pair: where the stream ends decides between the end
// of the messages and "early eof".

#include <gtest/gtest.h>

#include <asio/local/connect_pair.hpp>
#include <asio/local/stream_protocol.hpp>
#include <asio/write.hpp>

#include "dns/framing.hpp"
#include "dns/support/run.hpp"

namespace qv::dns {
namespace {

using Socket = asio::local::stream_protocol::socket;

struct Read {
    std::vector<std::optional<Bytes>> messages;  // none: the end of the messages
    std::optional<std::string> error;
};

// Everything `sent` reads as, the peer closing after it.
Read read_all(const Bytes& sent) {
    asio::io_context io;
    Socket a(io), b(io);
    asio::local::connect_pair(a, b);
    // The bytes wait in the socket's buffer, so the writer can close before anything is read; b
    // still gets them and then sees the end.
    asio::write(a, asio::buffer(sent));
    a.close();
    Read out;
    // The loop normally leaves at the end of the messages or at an error. The bound stops the test
    // from hanging should neither be reported.
    for (int i = 0; i < 4; ++i) {
        auto r = testing::run_on(io, dns_tcp_read_message(b));
        if (!r) {
            out.error = r.error().joined();
            break;
        }
        out.messages.push_back(*r);
        if (!*r) break;
    }
    return out;
}

TEST(DnsFraming, WhereTheStreamEndsDecides) {
    const std::optional<Bytes> end;
    struct Case {
        const char* what;
        Bytes sent;
        std::vector<std::optional<Bytes>> messages;
        std::optional<std::string> error;
    };
    // A stream that ends within the two-byte prefix counts as a normal end, even after one of its
    // bytes. Once a length has been read, its bytes must follow: a prefix of 3 with one byte
    // behind it is an error. Length 0 is an empty message, not the end.
    const std::vector<Case> cases = {
        {"nothing", {}, {end}, {}},
        {"one prefix byte", {0x00}, {end}, {}},
        {"a message, then the end", {0x00, 0x02, 'a', 'b'}, {Bytes{'a', 'b'}, end}, {}},
        {"a message, then half a prefix", {0x00, 0x01, 'a', 0x00}, {Bytes{'a'}, end}, {}},
        {"length 0", {0x00, 0x00}, {Bytes{}, end}, {}},
        {"inside a message", {0x00, 0x03, 'a'}, {}, "early eof"},
    };
    for (const auto& c : cases) {
        const Read r = read_all(c.sent);
        EXPECT_EQ(r.messages, c.messages) << c.what;
        EXPECT_EQ(r.error, c.error) << c.what;
    }
}

TEST(DnsFraming, WritesUpToTheLongestLength) {
    asio::io_context io;
    Socket a(io), b(io);
    asio::local::connect_pair(a, b);
    const Bytes longest(65535, 0x5a);
    ASSERT_TRUE(testing::run_on(io, dns_tcp_write_message(a, longest)));
    // Two bytes of prefix and 65535 of message. The write is run to its end before anything reads,
    // so the socket pair has to buffer all 65537 bytes.
    Bytes got(65537);
    asio::read(b, asio::buffer(got));
    EXPECT_EQ(got[0], 0xFF);
    EXPECT_EQ(got[1], 0xFF);
    EXPECT_EQ(Bytes(got.begin() + 2, got.end()), longest);

    const auto refused = testing::run_on(io, dns_tcp_write_message(a, Bytes(65536, 0)));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().joined(), "a message longer than TCP's DNS takes");
    // Nothing of the refused message was written.
    a.close();
    // Had the refused message's prefix gone out, this read would give a message or an error
    // instead of a plain end.
    const auto after = testing::run_on(io, dns_tcp_read_message(b));
    ASSERT_TRUE(after);
    EXPECT_FALSE(after->has_value());
}

}  // namespace
}  // namespace qv::dns
