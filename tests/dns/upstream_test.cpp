// The server thread's sockets to its upstreams, against a scripted upstream on loopback: which
// replies a question takes, how questions share a socket, and when a socket is replaced.

#include <gtest/gtest.h>

#include <asio/experimental/awaitable_operators.hpp>
#include <asio/ip/udp.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>

#include "base/endian.hpp"
#include "dns/support/messages.hpp"
#include "dns/support/run.hpp"
#include "dns/upstream.hpp"

namespace qv::dns {
namespace {

using namespace std::chrono_literals;
using namespace asio::experimental::awaitable_operators;
using asio::ip::udp;
using testing::query;

// Drives Upstreams over real UDP sockets on loopback, with the test playing the upstream: Scripted
// receives a question, and the test's coroutine decides what to send back and when. Asker and
// upstream run on one io_context, joined by the awaitable operators, so they take turns on a
// single thread. The counters shared with Upstreams show what became of the datagrams, and the
// source endpoints of the questions show whether they used the same socket.
Bytes wire(const Message& m) { return *m.encode(); }

// Builds the question from its arguments instead of from a received one, so that a reply can be
// wrong in just its name, type or id.
Bytes answer_to(const std::string& name, ldns_rr_type type, std::uint16_t id, const std::string& record) {
    return wire(testing::answer(query(name, type, id), {record}));
}

// Takes id and question from the message received, so the reply matches it whatever id was used on
// the wire.
Bytes reply(const Message& q, const std::string& record) { return wire(testing::answer(q, {record})); }

// Unlike the names and lifetimes, the line end is ldns's own: each text keeps its trailing
// newline, and the expected strings must have it too. An undecodable reply gives an empty list.
std::vector<std::string> answer_texts(const Bytes& reply) {
    auto m = Message::decode(reply);
    std::vector<std::string> out;
    if (!m) return out;
    const ldns_rr_list* l = ldns_pkt_answer(m->get());
    for (std::size_t i = 0; i < ldns_rr_list_rr_count(l); ++i) {
        char* t = ldns_rr2str(ldns_rr_list_rr(l, i));
        out.emplace_back(t);
        std::free(t);
    }
    return out;
}

struct Scripted {
    // Port 0 lets the system choose a free port, which target() then reads back. The socket is
    // bound from here on, so a question sent before next() runs waits in its buffer.
    explicit Scripted(asio::io_context& io)
        : socket(io, udp::endpoint(asio::ip::make_address_v4("127.0.0.1"), 0)) {}
    Target target() const {
        return Target{{IpAddr::v4({127, 0, 0, 1}), socket.local_endpoint().port(), 0}, std::nullopt};
    }
    // The next question, and where it came from.
    asio::awaitable<std::pair<Message, udp::endpoint>> next() {
        Bytes buf(65535);
        udp::endpoint from;
        const std::size_t n =
            co_await socket.async_receive_from(asio::buffer(buf), from, asio::use_awaitable);
        // The decode result is dereferenced unchecked, so whatever reaches this socket must be a
        // DNS message.
        co_return std::pair{*Message::decode(ByteView(buf.data(), n)), from};
    }
    // Both parameters are references, so await the call in the same expression; a temporary reply
    // then lives until the send is done.
    asio::awaitable<void> send(const Bytes& b, const udp::endpoint& to) {
        co_await socket.async_send_to(asio::buffer(b), to, asio::use_awaitable);
    }
    udp::socket socket;
};

TEST(DnsUpstreams, AQuestionTakesOnlyItsOwnReplyFromItsUpstream) {
    asio::io_context io;
    auto counts = std::make_shared<UpstreamCounts>();
    auto upstreams = std::make_shared<Upstreams>(io.get_executor(), counts);
    Scripted up(io);
    udp::socket elsewhere(io, udp::endpoint(asio::ip::make_address_v4("127.0.0.1"), 0));
    const Bytes request = wire(query("a.test.", LDNS_RR_TYPE_A, 0x1234, 1232));
    auto serve = [&]() -> asio::awaitable<void> {
        auto got = co_await up.next();
        const udp::endpoint from = got.second;
        // The id is read from the datagram because it need not be the asker's 0x1234; the reply
        // has to carry this one.
        const std::uint16_t id = got.first.id();
        // Flipping the lowest bit of each byte gives an id that is certain to differ from the real
        // one in both bytes.
        const std::uint16_t other_id = static_cast<std::uint16_t>(id ^ 0x0101);
        // From another port of the upstream's host: the connected socket never sees it.
        const Bytes spoofed = answer_to("a.test.", LDNS_RR_TYPE_A, id, "a.test. 300 IN A 198.51.100.66");
        co_await elsewhere.async_send_to(asio::buffer(spoofed), from, asio::use_awaitable);
        const std::vector<Bytes> dropped_ones = {
            Bytes{0x01},                                                                      // 1 byte
            answer_to("a.test.", LDNS_RR_TYPE_A, other_id, "a.test. 300 IN A 198.51.100.1"),  // another id
            answer_to("b.test.", LDNS_RR_TYPE_A, id, "b.test. 300 IN A 198.51.100.2"),        // another name
            answer_to("a.test.", LDNS_RR_TYPE_AAAA, id, "a.test. 300 IN AAAA 2001:db8::3"),   // another type
        };
        // These go out before the valid reply, so the question must go on waiting after each
        // mismatch instead of failing on the first.
        for (const Bytes& dropped : dropped_ones) co_await up.send(dropped, from);
        // The name's letters in another case are the same question.
        co_await up.send(answer_to("A.Test.", LDNS_RR_TYPE_A, id, "a.test. 300 IN A 192.0.2.1"), from);
    };
    // The lambda's coroutine uses its captures through the temporary closure, which lasts only to
    // the end of this full expression. That is enough because run_on returns only when the
    // coroutine has finished.
    auto got = testing::run_on(io, [&]() -> asio::awaitable<Result<Bytes>> {
        co_return co_await (upstreams->query(request, up.target()) && serve());
    }());
    ASSERT_TRUE(got) << got.error().joined();
    // Whatever id was used towards the upstream, the asker must get its own back.
    EXPECT_EQ(load_be16(got->data()), 0x1234) << "the asker's id";
    // The record's owner points at the reply's question, whose letters the upstream chose.
    EXPECT_EQ(answer_texts(*got), std::vector<std::string>{"A.Test.\t300\tIN\tA\t192.0.2.1\n"});
    EXPECT_EQ(counts->replies.load(), 1u);
    // Four and not five: the datagram from the other port is filtered by the connected socket and
    // never reaches the counter.
    EXPECT_EQ(counts->dropped.load(), 4u);
}

TEST(DnsUpstreams, QuestionsShareASocketForItsLifeAndLateRepliesAreDropped) {
    asio::io_context io;
    auto counts = std::make_shared<UpstreamCounts>();
    // The 3 is how many questions one socket takes: a, b and c use it up, and d needs a new one.
    auto upstreams = std::make_shared<Upstreams>(io.get_executor(), counts, UpstreamLife{3, 30s});
    Scripted up(io);
    // Every question here carries the helper's default id 0x1234, so the asker's id cannot tell
    // two waiting questions apart.
    auto ask = [&](const std::string& name) {
        return upstreams->query(wire(query(name, LDNS_RR_TYPE_A)), up.target());
    };
    std::vector<udp::endpoint> sources;

    // Two at once, answered in the other order: each gets its own.
    auto serve_two = [&]() -> asio::awaitable<void> {
        // The first datagram is taken to be a.test's, which relies on ask("a.test.") standing
        // before ask("b.test.") in the && below.
        auto a = co_await up.next();
        auto b = co_await up.next();
        sources = {a.second, b.second};
        co_await up.send(reply(b.first, "b.test. 300 IN A 192.0.2.2"), b.second);
        co_await up.send(reply(a.first, "a.test. 300 IN A 192.0.2.1"), a.second);
    };
    auto [ra, rb] = testing::run_on(io, [&]() -> asio::awaitable<std::pair<Result<Bytes>, Result<Bytes>>> {
        // serve_two returns void and adds nothing to the combined result, so index 0 is a.test's
        // reply and index 1 is b.test's.
        auto both = co_await (serve_two() && ask("a.test.") && ask("b.test."));
        co_return std::pair{std::move(std::get<0>(both)), std::move(std::get<1>(both))};
    }());
    ASSERT_TRUE(ra && rb);
    EXPECT_EQ(answer_texts(*ra), std::vector<std::string>{"a.test.\t300\tIN\tA\t192.0.2.1\n"});
    EXPECT_EQ(answer_texts(*rb), std::vector<std::string>{"b.test.\t300\tIN\tA\t192.0.2.2\n"});
    EXPECT_EQ(sources[0], sources[1]) << "one socket";

    // A third, given up before its reply comes: the reply is dropped.
    std::optional<std::pair<Message, udp::endpoint>> third;
    testing::run_on(io, [&]() -> asio::awaitable<void> {
        asio::steady_timer limit(io, 100ms);
        auto given_up = [&]() -> asio::awaitable<void> {
            // When the timer wins, || cancels the query, which is how the asker gives up.
            co_await (ask("c.test.") || limit.async_wait(asio::use_awaitable));
        };
        auto receive = [&]() -> asio::awaitable<void> { third = co_await up.next(); };
        // Waits for both the question's arrival and the giving up, so the reply below is certain
        // to come too late.
        co_await (given_up() && receive());
        // run_on ends once this send is done, possibly before the reply has been read, so the loop
        // below keeps running the context until the drop is counted.
        co_await up.send(reply(third->first, "c.test. 300 IN A 192.0.2.3"), third->second);
    }());
    EXPECT_EQ(third->second, sources[0]);
    while (counts->dropped.load() == 0) io.run_one_for(1s);
    EXPECT_EQ(counts->dropped.load(), 1u);

    // The fourth question is past the socket's life: a new socket, another source port.
    auto fourth = testing::run_on(io, [&]() -> asio::awaitable<Result<Bytes>> {
        auto serve = [&]() -> asio::awaitable<void> {
            auto d = co_await up.next();
            sources.push_back(d.second);
            co_await up.send(reply(d.first, "d.test. 300 IN A 192.0.2.4"), d.second);
        };
        co_return co_await (ask("d.test.") && serve());
    }());
    ASSERT_TRUE(fourth);
    EXPECT_NE(sources.back(), sources[0]);
    // One socket carried a, b and c, the other d.
    EXPECT_EQ(counts->sockets.load(), 2u);
    // The replies are those to a, b and d; the late one to c is counted as dropped only.
    EXPECT_EQ(counts->replies.load(), 3u);
}

TEST(DnsUpstreams, AClosedPortFailsTheQuestionAtOnce) {
    asio::io_context io;
    auto upstreams = std::make_shared<Upstreams>(io.get_executor(), std::make_shared<UpstreamCounts>());
    std::uint16_t port = 0;
    {
        // Binding and then closing the socket at the end of the block yields a port number on
        // which nothing listens any more.
        udp::socket gone(io, udp::endpoint(asio::ip::make_address_v4("127.0.0.1"), 0));
        port = gone.local_endpoint().port();
    }
    auto got = testing::run_on(io, [&]() -> asio::awaitable<std::optional<Result<Bytes>>> {
        // Only a guard against hanging: the refusal should arrive long before it.
        asio::steady_timer limit(io, 5s);
        auto raced =
            co_await (upstreams->query(wire(query("a.test.", LDNS_RR_TYPE_A)),
                                       Target{{IpAddr::v4({127, 0, 0, 1}), port, 0}, std::nullopt}) ||
                      limit.async_wait(asio::use_awaitable));
        // Index 1 means the timer finished first. The empty optional keeps that apart from a query
        // that ended with an error, which is the outcome wanted here.
        if (raced.index() == 1) co_return std::nullopt;
        co_return std::move(std::get<0>(raced));
    }());
    ASSERT_TRUE(got.has_value()) << "no answer within the limit";
    ASSERT_FALSE(*got);
    EXPECT_NE(got->error().joined().find("refused"), std::string::npos) << got->error().joined();
}

}  // namespace
}  // namespace qv::dns
