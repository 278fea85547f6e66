// The blob transfer's request and its answers between two endpoints on loopback.

#include "blobs/blobs.hpp"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <gtest/gtest.h>

#include "base/hex.hpp"
#include "p2p/support/harness.hpp"

namespace qv::blobs {
namespace {

using p2p::testing::addr_of;
using p2p::testing::loopback_endpoint;
using p2p::testing::run_async;

Hash hash_of(const std::string& s) {
    return crypto::blake3(ByteView(reinterpret_cast<const std::uint8_t*>(s.data()), s.size()));
}

// One byte of kind, 32 of hash and one of flags make the 34, so index 33 is the last byte.
TEST(Blobs, RequestsAreThirtyFourBytes) {
    Request r{static_cast<std::uint8_t>(Kind::get), hash_of("x"), true};
    const auto bytes = request_encode(r);
    EXPECT_EQ(bytes[0], 1);
    EXPECT_EQ(bytes[33], 1);
    EXPECT_EQ(request_decode(bytes), r);
    auto other = bytes;
    other[33] = 0xfe;  // bits it does not know are ignored
    // 0xfe has every bit but the lowest set, so children reads false though the byte is not zero.
    EXPECT_FALSE(request_decode(other).children);
}

TEST(Blobs, AGetIsAnsweredWithTheBlobAndARefusalEndsBeforeTheSize) {
    const std::string blob(200'000, 'q');  // more than one chunk and one flow-control window
    const Store store({blob, "small"});
    EXPECT_EQ(store.size(), 2u);
    EXPECT_EQ(store.get(hash_of("nothing")), nullptr);
    struct Case {
        Request request;
        bool permitted;
        // nullopt: the stream ends with no size, so read_size must fail.
        std::optional<std::string> answer;
    };
    // The last three cases are permitted by Decide and still get no blob: a hash the store lacks,
    // and kinds other than 1. Permission alone is not enough.
    const std::vector<Case> cases = {
        {{1, hash_of(blob), false}, true, blob},
        {{1, hash_of(blob), false}, false, std::nullopt},
        {{1, hash_of("nothing"), false}, true, std::nullopt},
        {{2, hash_of(blob), false}, true, std::nullopt},  // an Observe never gets a blob
        {{9, hash_of(blob), false}, true, std::nullopt},
    };
    run_async([&](asio::io_context& io) -> asio::awaitable<void> {
        auto a = loopback_endpoint(io, 1, {std::string(kLabel)});
        auto b = loopback_endpoint(io, 2, {std::string(kLabel)});
        auto to = addr_of(*b);
        auto c = co_await a->connect(to, p2p::testing::label(kLabel));
        CO_REQUIRE_OK(c);
        auto in = co_await b->accept();
        CO_REQUIRE_OK(in);
        // Each case opens its own stream on the one connection, so a refusal must end its stream
        // only and leave the connection fit for the next case.
        for (const auto& k : cases) {
            auto s = co_await (*c)->open_stream();
            CO_REQUIRE_OK(s);
            CO_REQUIRE(co_await ask(**s, k.request));
            auto served = co_await in->connection->accept_stream();
            CO_REQUIRE_OK(served);
            // Shared, because the detached coroutine holds a copy of decide that may outlive this
            // turn of the loop.
            auto asked = std::make_shared<int>(0);
            const Decide decide = [asked, want = k.request, permitted = k.permitted](const Request& r) {
                ++*asked;
                EXPECT_EQ(r, want);
                return permitted;
            };
            // Served beside the reading, as a large blob waits on the asker's flow control.
            auto stream = *served;
            // Nothing waits for this coroutine, so it captures the stream and decide by value;
            // store can be a reference, as it is declared outside the loop and the coroutine.
            asio::co_spawn(
                io,
                [stream, &store, decide]() -> asio::awaitable<void> {
                    auto answered = co_await serve_stream(*stream, store, decide);
                    EXPECT_TRUE(answered) << (answered ? "" : answered.error().joined());
                },
                asio::detached);
            auto size = co_await read_size(**s);
            // Decide has run once by the time the size or the end arrives, also for a missing hash
            // and for kinds 2 and 9.
            EXPECT_EQ(*asked, 1);
            if (!k.answer) {
                EXPECT_FALSE(size);
                continue;
            }
            CO_REQUIRE_OK(size);
            EXPECT_EQ(*size, k.answer->size());
            // The answer is read in the order it is sent: size, content, then the end of the
            // stream.
            auto content = co_await read_content(**s, *size, k.request.hash);
            CO_REQUIRE_OK(content);
            EXPECT_EQ(*content, *k.answer);
            EXPECT_TRUE(co_await read_end(**s));
        }
        a->close();
        b->close();
    });
}

}  // namespace
}  // namespace qv::blobs
