// A peer that speaks the gossip label but not the protocol: each bad stream is closed, and the
// node's real neighbours keep getting its messages.

#include <algorithm>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>

#include <gtest/gtest.h>

#include "gossip/gossip.hpp"
#include "gossip/support/mesh.hpp"
#include "p2p/support/harness.hpp"

namespace qv::gossip {
namespace {

using namespace std::chrono_literals;
using namespace testing;
using p2p::testing::run_async;

// What the stream shows until it ends: the bytes read, then "end" or the error.
struct Outcome {
    Bytes got;
    std::string end;
};

asio::awaitable<Outcome> drain(p2p::Stream& s) {
    Outcome o;
    std::array<std::uint8_t, 4096> buf{};
    for (;;) {
        auto n = co_await s.read(buf);
        if (!n) {
            o.end = n.error().joined();
            co_return o;
        }
        if (*n == 0) {
            o.end = "end";
            co_return o;
        }
        o.got.insert(o.got.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*n));
    }
}

Bytes u32(std::uint32_t v) {
    return Bytes{std::uint8_t(v >> 24), std::uint8_t(v >> 16), std::uint8_t(v >> 8), std::uint8_t(v)};
}

Bytes join_of(const TopicId& t) { return encode_frame(JoinFrame{t}); }

// Broadcasts numbered messages from `from` until one reaches `to`.
asio::awaitable<bool> get_through(Node& from, Node& to, std::string what) {
    for (int i = 0; i < 100 * p2p::testing::time_scale(); ++i) {
        const Bytes m = text(fmt::format("{} #{}", what, i));
        if (!from.sub->sender.broadcast(m)) co_return false;
        if (co_await eventually([&] { return to.count(m) == 1; }, 200ms)) co_return true;
    }
    co_return false;
}

struct Case {
    const char* name;
    // What the hostile peer writes; `then` after the answer to a join arrived.
    Bytes first;
    Bytes then;
    std::size_t then_repeats;  // `then` with a counter appended, this many times (0: as it is)
    const char* end;           // what the stream shows at its end
};

TEST(GossipHostile, BadStreamsAreClosedAndTheRestKeepsWorking) {
    TopicId other{};
    other.fill(7);
    Bytes oversized = u32(0xffffffff);
    Bytes unknown_type = u32(1);
    unknown_type.push_back(0x77);
    Bytes data_first = encode_data_frame(as_bytes("hello"));
    Bytes half_header{0, 0};
    Bytes big_data = u32(70000);
    big_data.push_back(4);
    Bytes mid_data = u32(10000);
    mid_data.push_back(1);
    const Case cases[] = {
        {"a length of 4 GiB", oversized, {}, 0, "the peer reset the stream (code 1)"},
        {"a message-sized frame before the join", mid_data, {}, 0, "the peer reset the stream (code 1)"},
        {"a flood of neighbour lists", join_of(kTopic), encode_frame(NeighborsFrame{}), 200,
         "the peer reset the stream (code 2)"},
        {"an unknown frame type", unknown_type, {}, 0, "the peer reset the stream (code 1)"},
        {"data before a join", data_first, {}, 0, "the peer reset the stream (code 1)"},
        {"half a header, then silence", half_header, {}, 0, "the peer reset the stream (code 1)"},
        {"a join of a topic not held", join_of(other), {}, 0, "end"},
        {"a message over the limit after the join", join_of(kTopic), big_data, 0,
         "the peer reset the stream (code 1)"},
        {"a second join on the link", join_of(kTopic), join_of(kTopic), 0,
         "the peer reset the stream (code 1)"},
        {"a flood of messages", join_of(kTopic), encode_data_frame(as_bytes("flood")), 200,
         "the peer reset the stream (code 2)"},
    };
    run_async([&](asio::io_context& io) -> asio::awaitable<void> {
        Settings s;
        s.neighbor_request_timeout = 500ms;
        s.dial_retry = 20ms;
        s.dial_retry_max = 200ms;
        s.peer_message_rate = 10;
        s.peer_message_burst = 20;
        Mesh mesh{io, s, {}};
        auto friend_ = mesh.add(1), node = mesh.add(2);
        CO_REQUIRE(friend_ && node);
        mesh.subscribe(friend_, {});
        mesh.subscribe(node, {friend_->id()});
        CO_REQUIRE(co_await eventually([&] { return node->sub->receiver.neighbors().size() == 1; }));
        auto hostile = p2p::testing::loopback_endpoint(io, 9, {std::string(kAlpn)});
        CO_REQUIRE(hostile);
        const auto hid = hostile->id();
        p2p::NodeAddr to = p2p::testing::addr_of(*node->ep);

        int round = 0;
        for (const auto& c : cases) {
            SCOPED_TRACE(c.name);
            ++round;
            auto conn = co_await hostile->connect(to, alpn());
            CO_REQUIRE_OK(conn);
            auto stream = co_await (*conn)->open_stream();
            CO_REQUIRE_OK(stream);
            auto& st = **stream;
            CO_REQUIRE(co_await st.write(c.first));
            if (!c.then.empty()) {
                // The answer to the join comes first: an accept.
                std::array<std::uint8_t, 5> accept{};
                std::size_t got = 0;
                while (got < accept.size()) {
                    auto n = co_await st.read(std::span(accept).subspan(got));
                    CO_REQUIRE(n && *n > 0);
                    got += *n;
                }
                EXPECT_EQ(accept[4], static_cast<std::uint8_t>(FrameType::accept));
                const std::size_t times = c.then_repeats == 0 ? 1 : c.then_repeats;
                for (std::size_t i = 0; i < times; ++i) {
                    Bytes frame = c.then;
                    if (c.then_repeats > 0 && frame[4] == static_cast<std::uint8_t>(FrameType::data)) {
                        // Each message new, so none is dropped as a copy.
                        frame.push_back(static_cast<std::uint8_t>(i));
                        frame.push_back(static_cast<std::uint8_t>(round));
                        frame[3] = static_cast<std::uint8_t>(frame[3] + 2);
                    }
                    if (!co_await st.write(frame)) break;
                }
            }
            auto out = co_await drain(st);
            EXPECT_EQ(out.end, c.end);
            if (std::string_view(c.end) == "end") {
                auto refusal = decode_frame(ByteView(out.got).subspan(4));
                CO_REQUIRE_OK(refusal);
                auto* r = std::get_if<RefuseFrame>(&*refusal);
                CO_REQUIRE(r);
                EXPECT_EQ(r->reason, RefuseReason::not_subscribed);
            }
            // A link that came up went down again, and took at most its burst of messages.
            CO_REQUIRE(co_await eventually(
                [&] { return node->count_of<NeighborUp>(hid) == node->count_of<NeighborDown>(hid); }));
            EXPECT_LE(node->received_from(hid), 20u);
            // The friend still gets through, both ways. Right after a flood the node has passed
            // on all it may send the friend for a moment, so it says it again until it arrives.
            CO_REQUIRE(co_await get_through(*friend_, *node, fmt::format("after {}", c.name)));
            CO_REQUIRE(co_await get_through(*node, *friend_, fmt::format("back after {}", c.name)));
            EXPECT_EQ(node->sub->receiver.neighbors(), std::vector<p2p::NodeId>{friend_->ep->id()});
        }
        // Of the flood, only what came within the neighbour's burst was passed on.
        const auto flood = std::ranges::count_if(friend_->log, [](const Event& e) {
            auto* r = std::get_if<Received>(&e);
            return r && as_chars(r->content).starts_with("flood");
        });
        EXPECT_LE(flood, 20);
        hostile->close();
        mesh.close();
    });
}

}  // namespace
}  // namespace qv::gossip
