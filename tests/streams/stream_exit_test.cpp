// The stream exit between two endpoints on loopback, connecting out to TCP servers on loopback.

#include "streams/stream_exit.hpp"

#include <map>

#include <gtest/gtest.h>

#include "streams/support/streams.hpp"

namespace qv::streams::testing {
namespace {

using p2p::testing::addr_of;
using p2p::testing::loopback_endpoint;
using p2p::testing::run_async;

// Checks the exit from the asking side over loopback connections: a test writes a connect request
// on a fresh stream, then judges the status byte, the relayed bytes and how long the answer took.
// Pair starts its accept loop with an empty slot, so a test calls serve() before dial() to have
// the connection served. status_of() carries one request through to its status and can hand the
// stream back for relaying. The request reader and the SOCKS reply mapping are called directly,
// without a Pair.
const Bytes kLabel(kProxyLabel.begin(), kProxyLabel.end());

// The asking endpoint (1) and the exit's (2), the exit serving from `slot`.
struct Pair {
    std::shared_ptr<p2p::Endpoint> asker, exit;
    std::shared_ptr<Slot> slot = std::make_shared<Slot>();
    std::shared_ptr<int> accepted = std::make_shared<int>(0);
    std::shared_ptr<TableResolver> resolver = std::make_shared<TableResolver>();

    explicit Pair(asio::io_context& io) {
        asker = loopback_endpoint(io, 1, {std::string(kProxyLabel)});
        exit = loopback_endpoint(io, 2, {std::string(kProxyLabel)});
        asio::co_spawn(io, exit_accept_loop(exit, slot, accepted), asio::detached);
    }
    // The accept loop holds its own reference to the exit and returns only when accept() fails, so
    // dropping the pointers would not end it.
    ~Pair() {
        asker->close();
        exit->close();
    }
    // The definition's single node takes the id of the current `exit`, so a test that swaps the
    // endpoint must do so before this call.
    void serve(std::vector<IpPrefix> routes, ExitLimits limits = {}) {
        auto d = definition_with(exit->id(), "b", std::move(routes));
        slot->set(StreamExit{exit->id(), [d] { return d; }, resolver, limits});
    }
    asio::awaitable<Result<std::shared_ptr<p2p::Connection>>> dial() {
        auto to = addr_of(*exit);
        co_return co_await asker->connect(to, kLabel);
    }
};

// Writes `request` on a new stream and reads the status byte; -1 when none came.
asio::awaitable<int> status_of(p2p::Connection& c, ByteView request,
                               std::shared_ptr<p2p::Stream>* kept = nullptr) {
    auto s = co_await c.open_stream();
    if (!s) co_return -1;
    if (!co_await (*s)->write(request)) co_return -1;
    std::array<std::uint8_t, 1> b{};
    // Reads exactly one byte, so relayed bytes that follow the status stay in the stream for the
    // caller.
    if (!co_await stream_read_exact(**s, b)) co_return -1;
    if (kept) *kept = *s;
    co_return b[0];
}

Bytes request_for(std::string_view host, std::uint16_t port) {
    return *proto::write_connect_request(host, port);
}

// A port on loopback where nothing listens.
std::uint16_t closed_port(asio::io_context& io) {
    // Port 0 lets the system pick a free port. The acceptor closes on return, so the number is
    // left without a listener and a connect to it is refused.
    tcp::acceptor a(io, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    return a.local_endpoint().port();
}

TEST(StreamExit, AnEmptySlotClosesEveryConnectionAsNotServing) {
    run_async([](asio::io_context& io) -> asio::awaitable<void> {
        Pair p(io);
        // The close can come before the dial has handed the connection out.
        auto c = co_await p.dial();
        if (!c) {
            EXPECT_EQ(c.error().joined(), "dial failed: closed by the peer: not serving (code 2)");
            co_return;
        }
        const auto why = co_await (*c)->closed();
        EXPECT_EQ(why.code, kCloseNotServing);
        EXPECT_EQ(why.reason, "not serving");
        EXPECT_TRUE(why.by_peer);
    });
}

TEST(StreamExit, RequestReaderRefusals) {
    struct Case {
        Bytes in;
        // Whether the stream is ended after `in`. That separates a request cut off by its sender
        // from one that just stops coming.
        bool finish;
        std::string why;
    };
    // A full request is version, kind, host length, host and a two-byte port. In the fourth row
    // 0xc3 opens a two-byte UTF-8 sequence that 0x28 cannot continue. The fifth promises 4 host
    // bytes, sends 2 and ends.
    const std::vector<Case> cases = {
        {{2, 1, 1, 'a', 0, 80}, false, "unknown request version 2"},
        {{1, 2, 1, 'a', 0, 80}, false, "unknown request kind 2"},
        {{1, 1, 0}, false, "the host is empty or longer than 255 bytes"},
        {{1, 1, 2, 0xc3, 0x28, 0, 80}, false, "the host is not UTF-8"},
        {{1, 1, 4, 'a', 'b'}, true, "the stream ended early"},
        {{1, 1}, false, "no request in time"},
    };
    run_async([&](asio::io_context& io) -> asio::awaitable<void> {
        auto asker = loopback_endpoint(io, 1, {"t/1"});
        auto reader = loopback_endpoint(io, 2, {"t/1"});
        auto to = addr_of(*reader);
        const Bytes label{'t', '/', '1'};
        auto c = co_await asker->connect(to, label);
        CO_REQUIRE_OK(c);
        auto in = co_await reader->accept();
        CO_REQUIRE_OK(in);
        for (const auto& k : cases) {
            auto s = co_await (*c)->open_stream();
            CO_REQUIRE_OK(s);
            CO_REQUIRE(co_await (*s)->write(k.in));
            if (k.finish) (void)(*s)->finish();
            // Each round opens one stream and accepts one, so this is the stream the case wrote
            // to.
            auto got = co_await in->connection->accept_stream();
            CO_REQUIRE_OK(got);
            auto r = co_await exit_request_read(**got, std::chrono::milliseconds(300));
            EXPECT_FALSE(r) << k.why;
            if (!r) {
                EXPECT_EQ(r.error(), k.why);
            }
        }
        asker->close();
        reader->close();
    });
}

TEST(StreamExit, RoutesLookupsAndConnectionAttempts) {
    run_async([](asio::io_context& io) -> asio::awaitable<void> {
        Pair p(io);
        TcpServer web(io, [](tcp::socket) -> asio::awaitable<void> { co_return; });
        const auto shut = closed_port(io);
        p.resolver->names = {{"web.test", {*IpAddr::parse("127.0.0.1")}},
                             {"v6only.test", {*IpAddr::parse("2001:db8::1")}},
                             {"private.test", {*IpAddr::parse("10.99.0.5")}}};
        struct Case {
            std::vector<IpPrefix> routes;
            std::string host;
            std::uint16_t port;
            ExitStatus status;
            // Whether the resolver must have been asked. Literal addresses need no lookup, and an
            // exit without routes refuses a name before asking.
            bool looked_up;
        };
        const std::vector<Case> cases = {
            {{}, "web.test", web.port(), ExitStatus::NotAllowed, false},
            {{prefix("0.0.0.0/0")}, "192.168.1.10", 80, ExitStatus::NotAllowed, false},
            {{prefix("0.0.0.0/0")}, "127.0.0.1", web.port(), ExitStatus::NotAllowed, false},
            {{prefix("0.0.0.0/0")}, "v6only.test", 80, ExitStatus::NotAllowed, true},
            {{prefix("0.0.0.0/0")}, "private.test", 80, ExitStatus::NotAllowed, true},
            {{prefix("127.0.0.0/8")}, "nosuch.test", 80, ExitStatus::NoSuchName, true},
            {{prefix("127.0.0.0/8")}, "hang.", 80, ExitStatus::NoSuchName, true},
            {{prefix("127.0.0.0/8")}, "127.0.0.1", shut, ExitStatus::Refused, false},
            {{prefix("127.0.0.0/8")}, "web.test", web.port(), ExitStatus::Connected, true},
            {{prefix("127.0.0.1/32")}, "127.0.0.1", web.port(), ExitStatus::Connected, false},
        };
        for (const auto& k : cases) {
            // The lookup limit is short because the "hang." row waits it out in full.
            p.serve(k.routes, ExitLimits{.request = std::chrono::seconds(5),
                                         .lookup = std::chrono::milliseconds(300),
                                         .connect = std::chrono::seconds(5)});
            // The slot is read once per connection.
            auto c = co_await p.dial();
            CO_REQUIRE_OK(c);
            // The resolver keeps counting across cases, so compare with the count before this
            // request. Only a change matters, since one name can cost two questions, one for each
            // address family.
            const int asked = p.resolver->asked;
            const auto req = request_for(k.host, k.port);
            const int got = co_await status_of(**c, req);
            EXPECT_EQ(got, static_cast<int>(k.status)) << k.host;
            EXPECT_EQ(p.resolver->asked != asked, k.looked_up) << k.host;
            (*c)->close(0, "next");
        }
    });
}

// After the status, bytes go both ways; the TCP side's end of writing finishes the stream
// while the stream's bytes still reach the TCP side.
TEST(StreamExit, RelaysBothWaysAcrossAHalfClose) {
    run_async([](asio::io_context& io) -> asio::awaitable<void> {
        Pair p(io);
        const Bytes down = pattern(2000, 3), up = pattern(100, 9);
        auto got_up = std::make_shared<Bytes>();
        TcpServer web(io, [&down, got_up](tcp::socket s) -> asio::awaitable<void> {
            co_await asio::async_write(s, asio::buffer(down), kTuple);
            // Ends only the server's sending. The socket stays open for reading, which is the
            // half-close under test.
            s.shutdown(tcp::socket::shutdown_send);
            auto r = co_await read_until_close(s, std::chrono::seconds(10));
            *got_up = r.bytes;
        });
        p.serve({prefix("127.0.0.0/8")});
        auto c = co_await p.dial();
        CO_REQUIRE_OK(c);
        std::shared_ptr<p2p::Stream> s;
        const auto req = request_for("127.0.0.1", web.port());
        CO_REQUIRE(co_await status_of(**c, req, &s) == 0);
        auto from_web = co_await s->read_to_end(1 << 20);
        CO_REQUIRE_OK(from_web);
        EXPECT_EQ(*from_web, down);
        // Written only after the other direction has ended, so these bytes arrive only if the exit
        // kept this direction open.
        CO_REQUIRE(co_await s->write(up));
        CO_REQUIRE(s->finish());
        // The handler stores its bytes only when read_until_close() returns. This loop gives up
        // after about 200 * 10 ms = 2 s, well before the handler's own 10 s limit, so finish() has
        // to reach the TCP side as a close.
        for (int i = 0; i < 200 && got_up->size() < up.size(); ++i)
            co_await sleep_for(std::chrono::milliseconds(10));
        EXPECT_EQ(*got_up, up);
    });
}

// A hostile member: a thousand streams that send two bytes of a request and wait, then a hundred
// asking names that never resolve. Each gets its status once its limit passes, and a member's
// ordinary stream is served in the meantime, not after them.
TEST(StreamExit, AHostileMembersStreamsEachEndAtTheirLimitWhileOthersAreServed) {
    constexpr int kIdle = 1000, kEndless = 100;
    // Long enough that opening them all (slower under a sanitizer) ends well before the first limit.
    const auto limit = std::chrono::milliseconds(700) * p2p::testing::time_scale();
    const ExitLimits limits{.request = limit, .lookup = limit, .connect = std::chrono::seconds(5)};
    run_async([&](asio::io_context& io) -> asio::awaitable<void> {
        Pair p(io);
        // As the daemon's endpoint: a stream for each client a gate may hold.
        p2p::EndpointConfig cfg{p2p::testing::key_from(3), {}, 0, std::nullopt, {}, {}, {}};
        cfg.bind.push_back(p2p::SocketAddr(asio::ip::address_v4::loopback(), 0));
        cfg.alpns.push_back(kLabel);
        // Must exceed the 1000 waiting streams, or the ordinary one could not open beside them.
        cfg.transport.max_bidi_streams = 1024;
        auto exit = p2p::Endpoint::bind(io.get_executor(), std::move(cfg));
        CO_REQUIRE_OK(exit);
        // The old endpoint's accept loop ends with it, so the larger one needs its own. The swap
        // must precede serve() and dial(), which read the id and address from `exit`.
        p.exit->close();
        p.exit = *exit;
        asio::co_spawn(io, exit_accept_loop(p.exit, p.slot, p.accepted), asio::detached);
        TcpServer web(io, [](tcp::socket) -> asio::awaitable<void> { co_return; });
        p.resolver->names = {{"web.test", {*IpAddr::parse("127.0.0.1")}}};
        p.serve({prefix("127.0.0.0/8")}, limits);
        auto c = co_await p.dial();
        CO_REQUIRE_OK(c);

        struct Answers {
            std::map<int, int> by_status;
            std::chrono::steady_clock::duration first{std::chrono::hours(1)};
        };
        auto answers = std::make_shared<Answers>();
        // Takes its state as parameters, which are kept in the coroutine frame, because it runs
        // detached. A stream that ends without a status counts under -1.
        auto waiting = [](std::shared_ptr<p2p::Stream> s, std::shared_ptr<Answers> a,
                          std::chrono::steady_clock::time_point sent) -> asio::awaitable<void> {
            std::array<std::uint8_t, 1> b{};
            const bool got = static_cast<bool>(co_await stream_read_exact(*s, b));
            ++a->by_status[got ? b[0] : -1];
            a->first = std::min(a->first, std::chrono::steady_clock::now() - sent);
        };
        auto hold = [&](ByteView request, int n) -> asio::awaitable<void> {
            const auto sent = std::chrono::steady_clock::now();
            for (int i = 0; i < n; ++i) {
                auto s = co_await (*c)->open_stream();
                CO_REQUIRE_OK(s);
                CO_REQUIRE(co_await (*s)->write(request));
                asio::co_spawn(io, waiting(*s, answers, sent), asio::detached);
            }
        };
        auto served_now = [&]() -> asio::awaitable<void> {
            const auto start = std::chrono::steady_clock::now();
            const auto req = request_for("web.test", web.port());
            EXPECT_EQ(co_await status_of(**c, req), static_cast<int>(ExitStatus::Connected));
            // Half the limit, 350 ms at a time scale of 1, is too short for the request to have
            // queued behind the waiting streams.
            EXPECT_LT(std::chrono::steady_clock::now() - start, limits.request / 2);
        };
        auto until_answered = [&](int n) -> asio::awaitable<void> {
            // Polls for about 1000 * 10 ms = 10 s, times the time scale. Each batch is expected to
            // yield just one of the two statuses; any other status is left out and shows up in the
            // caller's check.
            for (int i = 0; i < 1000 * p2p::testing::time_scale() &&
                            answers->by_status[static_cast<int>(ExitStatus::BadRequest)] +
                                    answers->by_status[static_cast<int>(ExitStatus::NoSuchName)] <
                                n;
                 ++i)
                co_await sleep_for(std::chrono::milliseconds(10));
        };

        const Bytes cut{1, 1};  // version and kind, then nothing
        co_await hold(cut, kIdle);
        co_await served_now();
        co_await until_answered(kIdle);
        EXPECT_EQ(answers->by_status[static_cast<int>(ExitStatus::BadRequest)], kIdle);
        // No stream may be answered early: at a limit of 700 ms the quickest answer must take at
        // least 600 ms, the 100 ms being slack.
        EXPECT_GE(answers->first, limits.request - std::chrono::milliseconds(100));

        *answers = {};
        // The tally is cleared only after waiting for the first batch, so that its answers do not
        // count here.
        co_await hold(request_for("hang.", 80), kEndless);
        co_await served_now();
        co_await until_answered(kEndless);
        EXPECT_EQ(answers->by_status[static_cast<int>(ExitStatus::NoSuchName)], kEndless);
        EXPECT_GE(answers->first, limits.lookup - std::chrono::milliseconds(100));
    });
}

// Statuses 2 and 3 share reply 4. The bytes tried from 6 up get 1, SOCKS5's general failure, so
// even 255 yields a valid reply.
TEST(ExitStatus, SocksReplyForEachStatusByte) {
    const std::pair<int, int> table[] = {{0, 0x00}, {1, 0x02}, {2, 0x04}, {3, 0x04}, {4, 0x05},
                                         {5, 0x06}, {6, 0x01}, {7, 0x01}, {9, 0x01}, {255, 0x01}};
    for (auto [status, reply] : table)
        EXPECT_EQ(socks_reply_for_status(static_cast<std::uint8_t>(status)), reply) << status;
    EXPECT_EQ(exit_status_name(ExitStatus::NotAllowed), "NotAllowed");
    EXPECT_EQ(exit_status_name(ExitStatus::BadRequest), "BadRequest");
}

}  // namespace
}  // namespace qv::streams::testing
