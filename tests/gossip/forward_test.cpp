// Where a node passes a message on: to each of its other neighbours once, never back to the one
// it came from. The neighbours that count are probes, plain endpoints that join a node's topic
// and count the messages each of their links brings: a copy sent back to its sender shows on the
// sender's own link (a real node would drop it unseen, as a copy of what it sent).

#include <algorithm>
#include <array>
#include <map>
#include <optional>
#include <string>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <gtest/gtest.h>

#include "gossip/gossip.hpp"
#include "gossip/support/mesh.hpp"
#include "p2p/support/harness.hpp"

namespace qv::gossip {
namespace {

using namespace testing;
using p2p::testing::run_async;

// A neighbour link held by hand: what it sent, and the messages that came on it.
struct Probe {
    std::shared_ptr<p2p::Endpoint> ep;
    std::shared_ptr<p2p::Connection> conn;
    std::shared_ptr<p2p::Stream> stream;
    std::map<std::string, std::size_t> got;  // message content -> copies that came on the link
    std::size_t count(const Bytes& m) const {
        auto it = got.find(std::string(m.begin(), m.end()));
        return it == got.end() ? 0 : it->second;
    }
};

asio::awaitable<bool> read_exact(p2p::Stream& s, std::span<std::uint8_t> buf) {
    for (std::size_t at = 0; at < buf.size();) {
        auto n = co_await s.read(buf.subspan(at));
        if (!n || *n == 0) co_return false;
        at += *n;
    }
    co_return true;
}

// The next frame on the probe's link; nothing at its end.
asio::awaitable<std::optional<Frame>> next_frame(p2p::Stream& s) {
    std::array<std::uint8_t, 4> header{};
    if (!co_await read_exact(s, header)) co_return std::nullopt;
    auto n = frame_length(header, frame_limit(Settings{}.max_message_size));
    EXPECT_TRUE(n) << (n ? "" : n.error().joined());
    if (!n) co_return std::nullopt;
    Bytes body(*n);
    if (!co_await read_exact(s, body)) co_return std::nullopt;
    auto f = decode_frame(body);
    EXPECT_TRUE(f) << (f ? "" : f.error().joined());
    if (!f) co_return std::nullopt;
    co_return std::move(*f);
}

// A probe of key `key` that joined `to`'s topic and counts, until its link ends, the messages
// that come on it; nothing when the join was not accepted.
asio::awaitable<std::shared_ptr<Probe>> join_probe(asio::io_context& io, std::uint8_t key, const Node& to) {
    auto p = std::make_shared<Probe>();
    p->ep = p2p::testing::loopback_endpoint(io, key, {std::string(kAlpn)});
    if (!p->ep) co_return nullptr;
    auto c = co_await p->ep->connect(p2p::testing::addr_of(*to.ep), alpn());
    EXPECT_TRUE(c) << (c ? "" : c.error().joined());
    if (!c) co_return nullptr;
    p->conn = *c;
    auto s = co_await p->conn->open_stream();
    if (!s) co_return nullptr;
    p->stream = *s;
    const Bytes join = encode_frame(JoinFrame{kTopic});
    if (!co_await p->stream->write(join)) co_return nullptr;
    auto answer = co_await next_frame(*p->stream);
    if (!answer || !std::holds_alternative<AcceptFrame>(*answer)) co_return nullptr;
    asio::co_spawn(
        io,
        [p]() -> asio::awaitable<void> {
            while (auto f = co_await next_frame(*p->stream))
                if (auto* d = std::get_if<DataFrame>(&*f))
                    ++p->got[std::string(d->content.begin(), d->content.end())];
        },
        asio::detached);
    co_return p;
}

TEST(GossipForward, AMessageGoesToEveryOtherNeighbourOnceAndNeverBackToItsSender) {
    run_async([](asio::io_context& io) -> asio::awaitable<void> {
        // p1, p2 - x - y - p3: x and y are gossip nodes, the p's probes.
        Mesh mesh{io, test_settings(), {}};
        auto x = mesh.add(1), y = mesh.add(2);
        CO_REQUIRE(x && y);
        mesh.subscribe(y, {});
        mesh.subscribe(x, {y->id()});
        CO_REQUIRE(
            co_await eventually([&] { return x->neighbors().size() == 1 && y->neighbors().size() == 1; }));
        auto p1 = co_await join_probe(io, 11, *x);
        auto p2 = co_await join_probe(io, 12, *x);
        auto p3 = co_await join_probe(io, 13, *y);
        CO_REQUIRE(p1 && p2 && p3);
        CO_REQUIRE(
            co_await eventually([&] { return x->neighbors().size() == 3 && y->neighbors().size() == 2; }));
        const std::vector<std::shared_ptr<Probe>> probes{p1, p2, p3};
        const std::vector<std::shared_ptr<Node>> nodes{x, y};

        struct Case {
            const char* what;
            std::shared_ptr<Probe> probe;  // the sender when a probe
            std::shared_ptr<Node> node;    // the sender when a node
        };
        const Case cases[] = {
            {"from a probe to its node's other probe and on", p1, nullptr},
            {"from the far probe across both nodes", p3, nullptr},
            {"broadcast by a node with probes", nullptr, x},
            {"broadcast by the node with one probe", nullptr, y},
        };
        std::vector<Bytes> sent;
        for (const auto& c : cases) {
            SCOPED_TRACE(c.what);
            const Bytes m = text(c.what);
            sent.push_back(m);
            if (c.probe) {
                const Bytes frame = encode_data_frame(m);
                CO_REQUIRE(co_await c.probe->stream->write(frame));
            } else {
                CO_REQUIRE(c.node->sub->sender.broadcast(m));
            }
            CO_REQUIRE(co_await eventually([&] {
                for (auto& p : probes)
                    if (p != c.probe && p->count(m) == 0) return false;
                for (auto& n : nodes)
                    if (n != c.node && n->count(m) == 0) return false;
                return true;
            }));
        }
        // Each link delivers in order: once a last message from y came on every probe's link,
        // whatever was sent on it before did too.
        const Bytes last = text("last");
        CO_REQUIRE(y->sub->sender.broadcast(last));
        CO_REQUIRE(co_await eventually(
            [&] { return std::ranges::all_of(probes, [&](auto& p) { return p->count(last) == 1; }); }));
        for (std::size_t i = 0; i < std::size(cases); ++i) {
            SCOPED_TRACE(cases[i].what);
            for (std::size_t k = 0; k < probes.size(); ++k)
                EXPECT_EQ(probes[k]->count(sent[i]), probes[k] == cases[i].probe ? 0u : 1u)
                    << "probe p" << k + 1;
            for (auto& n : nodes) EXPECT_EQ(n->count(sent[i]), n == cases[i].node ? 0u : 1u);
        }
        for (auto& p : probes) p->ep->close();
        mesh.close();
    });
}

}  // namespace
}  // namespace qv::gossip
