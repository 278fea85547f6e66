// The set server between endpoints on loopback: the four permits, what it refuses, an empty
// slot, a store replaced under running streams, and a router that stalls its streams.

#include "daemon/sets/server.hpp"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <gtest/gtest.h>

#include "blobs/blobs.hpp"
#include "daemon/support/sets.hpp"
#include "daemon/support/stderr_capture.hpp"

namespace qv::daemon::sets {
namespace {

using namespace test;
using namespace std::chrono_literals;

const access::Set kOffice = RealSet("office", {"10.1.0.0/16", "10.2.0.0/16"});
const access::Set kLab = RealSet("lab", {"2001:db8:5::/48"});

// Builds the two halves of a Served: the hashes that may be asked for and the store with the
// texts. A set passed in hashes_only adds its hash without its text. The whole is put into the
// cell as one const object, so a reader sees either the old pair or the new one.
std::shared_ptr<ServedCell> serving(std::vector<access::Set> sets,
                                    std::vector<access::Set> hashes_only = {}) {
    auto served = std::make_shared<ServedCell>();
    std::set<SetHash> hashes;
    std::vector<std::string> texts;
    for (const auto& s : sets) {
        hashes.insert(s.hash);
        texts.push_back(text_of(s));
    }
    for (const auto& s : hashes_only) hashes.insert(s.hash);
    served->set(std::make_shared<const Served>(
        Served{std::move(hashes), std::make_shared<const blobs::Store>(texts)}));
    return served;
}

// A router serving sets, and two that dial it.
struct Net {
    SetsEndpoint server;
    std::shared_ptr<p2p::Endpoint> a, b;
    // The three endpoints get different numbers, 2 for the server and 1 and 3 for the dialers, to
    // keep them apart.
    explicit Net(asio::io_context& io) : server(io, 2), a(blobs_endpoint(io, 1)), b(blobs_endpoint(io, 3)) {}
    ~Net() {
        a->close();
        b->close();
        server.ep->close();
    }
    // Puts a set server that serves office into the slot.
    std::shared_ptr<SetServer> serve_office() {
        auto set_server = std::make_shared<SetServer>();
        set_server->served = serving({kOffice});
        server.slot->set(set_server);
        return set_server;
    }
    asio::awaitable<Result<std::shared_ptr<p2p::Connection>>> dial(p2p::Endpoint& from) {
        co_return co_await blobs_dial(from, *server.ep);
    }
};

// Gives the raw bytes, so a test can send a request in pieces or with a kind the server does not
// know. Kind 1 is a Get and 2 an Observe, as the refusal records below show.
Bytes request_bytes(std::uint8_t kind, const SetHash& hash, bool children = false) {
    const auto r = blobs::request_encode(blobs::Request{kind, hash, children});
    return Bytes(r.begin(), r.end());
}

// The answer's size, or none when the stream ended before it or nothing came within `limit`.
asio::awaitable<std::optional<std::uint64_t>> size_within(p2p::Stream& s, std::chrono::milliseconds limit) {
    using namespace asio::experimental::awaitable_operators;
    asio::steady_timer t(co_await asio::this_coro::executor, limit);
    // The two waits race and the one that loses is cancelled, so a silent stream cannot hang the
    // test.
    auto got = co_await (blobs::read_size(s) || t.async_wait(asio::use_awaitable));
    // The index is checked first because std::get<0> throws when the timer won. A read that failed
    // and a time that ran out both come back as none.
    if (got.index() == 1 || !std::get<0>(got)) co_return std::nullopt;
    co_return *std::get<0>(got);
}

// Four streams take the permits by leaving their requests unfinished, and two complete requests
// queue behind them. Finishing the first request frees one permit, which then serves both waiting
// streams in turn.
TEST(SetServer, FourStreamsRunAtOnceAndTheFifthStartsWhenOneEnds) {
    run_async([](asio::io_context& io) -> asio::awaitable<void> {
        Net n(io);
        auto server = n.serve_office();
        auto c = co_await n.dial(*n.a);
        CO_REQUIRE_OK(c);
        const Bytes req = request_bytes(1, kOffice.hash);
        std::vector<std::shared_ptr<p2p::Stream>> s;
        // Shared because the detached coroutines write to it on their own and may outlive this
        // frame; each keeps a copy of the pointer.
        auto answered = std::make_shared<std::vector<bool>>(6, false);
        for (int i = 0; i < 6; ++i) {
            auto opened = co_await (*c)->open_stream();
            CO_REQUIRE_OK(opened);
            s.push_back(*opened);
            // The first four send one byte of their request and hold the rest back.
            const ByteView part = i < 4 ? ByteView(req.data(), 1) : ByteView(req);
            CO_REQUIRE(co_await s.back()->write(part));
            // The last two requests are complete, so a missing permit is all that can hold back
            // their answers.
            if (i >= 4) CO_REQUIRE(s.back()->finish());
            asio::co_spawn(
                io,
                [stream = s.back(), answered, i]() -> asio::awaitable<void> {
                    auto size = co_await blobs::read_size(*stream);
                    if (size) (*answered)[i] = true;
                },
                asio::detached);
        }
        // Time for the server to take up the streams. Without it the check for no answers would
        // pass before anything had run.
        co_await sleep_for(300ms);
        EXPECT_EQ(*answered, std::vector<bool>(6, false));
        EXPECT_EQ(server->permits->available(), 0u);
        CO_REQUIRE(co_await s[0]->write(ByteView(req.data() + 1, req.size() - 1)));
        CO_REQUIRE(s[0]->finish());
        // The first ends, the fifth takes its permit, ends in turn, and the sixth follows.
        for (int i = 0; i < 500 && !((*answered)[4] && (*answered)[5]); ++i) co_await sleep_for(10ms);
        // Streams 0, 4 and 5 are answered and 1 to 3 still wait for the rest of their requests,
        // which leaves 4 - 3 = 1 permit free below.
        EXPECT_EQ(*answered, (std::vector<bool>{true, false, false, false, true, true}));
        EXPECT_EQ(server->permits->available(), 1u);  // the three held back still hold theirs
    });
}

TEST(SetServer, RefusedRequestsEndBeforeTheSize) {
    struct Case {
        std::string name;
        Bytes request;
        std::string record;
    };
    const std::string office = control::hash_to_hex(kOffice.hash);
    const std::string lab = control::hash_to_hex(kLab.hash);
    // The second row asks for a hash that is served, but with child blobs, and gets the same
    // refusal as an unknown hash. Kind 7 is none the server knows.
    const std::vector<Case> cases = {
        {"not served", request_bytes(1, kLab.hash), "refused a Get: no set served by that hash hash=" + lab},
        {"child blobs", request_bytes(1, kOffice.hash, true),
         "refused a Get: no set served by that hash hash=" + office},
        {"an Observe", request_bytes(2, kOffice.hash), "refused an Observe"},
        {"another kind", request_bytes(7, kOffice.hash), "a blobs event"},
    };
    run_async([&](asio::io_context& io) -> asio::awaitable<void> {
        Net n(io);
        auto server = n.serve_office();
        auto c = co_await n.dial(*n.a);
        CO_REQUIRE_OK(c);
        // The rows share one connection, so this also shows that a refusal ends its stream and
        // leaves the connection usable for the next.
        for (const auto& k : cases) {
            // A new capture for each row, so that a record left by the row before cannot satisfy
            // the search.
            testing::CapturedLog log("quorvanetd::blobs=debug");
            auto s = co_await (*c)->open_stream();
            CO_REQUIRE_OK(s);
            // ask() takes a Request, so the row's bytes are decoded again. They came from
            // request_encode and fit the fixed array that the decoder wants.
            CO_REQUIRE(co_await blobs::ask(**s, blobs::request_decode([&] {
                std::array<std::uint8_t, blobs::kRequestSize> a{};
                std::copy(k.request.begin(), k.request.end(), a.begin());
                return a;
            }())));
            auto size = co_await blobs::read_size(**s);
            EXPECT_FALSE(size) << k.name;
            if (!size) {
                // The asker sees the same error for the four refusals; the reason stands in the
                // server's log alone.
                EXPECT_EQ(size.error().joined(), "the answer ended before the size: no blob by that hash");
            }
            // The asker can see the stream end before the server's own task has logged, so the
            // test waits a little before it reads the log.
            co_await sleep_for(20ms);
            EXPECT_NE(log.text().find(k.record), std::string::npos) << k.name << "\n" << log.text();
        }
    });
}

TEST(SetServer, AnEmptySlotClosesAsNotServing) {
    run_async([](asio::io_context& io) -> asio::awaitable<void> {
        Net n(io);
        auto c = co_await n.dial(*n.a);
        // The close races with the dial. It can arrive while the dial still runs and fail it, or
        // after it has succeeded, and then closed() reports it; both outcomes are right.
        if (!c) {
            EXPECT_EQ(c.error().joined(), "dial failed: closed by the peer: not serving (code 2)");
            co_return;
        }
        const auto why = co_await (*c)->closed();
        EXPECT_EQ(why.code, kCloseNotServing);
        EXPECT_EQ(why.reason, "not serving");
    });
}

TEST(SetServer, ANewStreamReadsTheNewStoreWhileARunningOneKeepsTheOld) {
    run_async([](asio::io_context& io) -> asio::awaitable<void> {
        Net n(io);
        auto server = n.serve_office();
        auto c = co_await n.dial(*n.a);
        CO_REQUIRE_OK(c);
        const Bytes lab = request_bytes(1, kLab.hash);
        auto early = co_await (*c)->open_stream();
        CO_REQUIRE_OK(early);
        // The first byte starts the stream's task, which takes hold of the store as it is now,
        // with office alone. The rest is held back until the store has been replaced.
        CO_REQUIRE(co_await (*early)->write(ByteView(lab.data(), 1)));
        co_await sleep_for(100ms);  // its task has started, with the store of then
        auto now = serving({kOffice, kLab});
        // serving() makes a cell of its own, but only its content is moved over. The server keeps
        // its cell, and the next stream reads the new content from it.
        server->served->set(now->get());
        CO_REQUIRE(co_await (*early)->write(ByteView(lab.data() + 1, lab.size() - 1)));
        CO_REQUIRE((*early)->finish());
        // Lab is served now, but not in the store the early stream holds.
        EXPECT_EQ(co_await size_within(**early, 5s), std::nullopt);
        // The same request on the same connection now succeeds, so what a stream can read depends
        // on when it started. Size, content and end are read in the order they are sent.
        auto late = co_await (*c)->open_stream();
        CO_REQUIRE_OK(late);
        CO_REQUIRE(co_await blobs::ask(**late, blobs::Request{1, kLab.hash, false}));
        auto size = co_await blobs::read_size(**late);
        CO_REQUIRE_OK(size);
        auto content = co_await blobs::read_content(**late, *size, kLab.hash);
        CO_REQUIRE_OK(content);
        EXPECT_EQ(*content, text_of(kLab));
        EXPECT_TRUE(co_await blobs::read_end(**late));
    });
}

TEST(SetServer, AStalledRouterLosesItsStreamsAndOthersAreServed) {
    run_async([](asio::io_context& io) -> asio::awaitable<void> {
        Net n(io);
        auto server = n.serve_office();
        // Set before the streams are opened so that it applies to them. It is well above the 100
        // ms sleep below, so the permits are still held when they are counted.
        server->stream_limit = 500ms;
        auto stalled = co_await n.dial(*n.a);
        CO_REQUIRE_OK(stalled);
        std::vector<std::shared_ptr<p2p::Stream>> held;
        for (int i = 0; i < 4; ++i) {
            auto s = co_await (*stalled)->open_stream();
            CO_REQUIRE_OK(s);
            // The temporary bytes live until the end of the full expression, so they are still
            // there while the write is awaited.
            CO_REQUIRE(co_await (*s)->write(ByteView(request_bytes(1, kOffice.hash).data(), 1)));
            held.push_back(*s);
        }
        co_await sleep_for(100ms);
        // With no permit left, the other router's request has to wait until the limit ends a
        // stalled stream.
        EXPECT_EQ(server->permits->available(), 0u);
        auto other = co_await n.dial(*n.b);
        CO_REQUIRE_OK(other);
        auto s = co_await (*other)->open_stream();
        CO_REQUIRE_OK(s);
        CO_REQUIRE(co_await blobs::ask(**s, blobs::Request{1, kOffice.hash, false}));
        // The 24 bytes of office's text are expected within 5 s. The permits come back after about
        // 500 ms, so this leaves ample room on a slow machine.
        EXPECT_EQ(co_await size_within(**s, 5s), text_of(kOffice).size());
        // The stalled streams were reset.
        std::array<std::uint8_t, 8> buf{};
        auto read = co_await held[0]->read(buf);
        // A failed read and a read of no bytes both count as ended; what must not arrive is data.
        EXPECT_FALSE(read && *read > 0);
    });
}

}  // namespace
}  // namespace qv::daemon::sets
