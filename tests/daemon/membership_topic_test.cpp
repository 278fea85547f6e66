// The gossip service's subscription as the membership's topic, between two services on loopback
// endpoints: its neighbours follow the events the reader is handed.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <gtest/gtest.h>

#include "daemon/membership/service_topic.hpp"
#include "gossip/gossip.hpp"
#include "p2p/support/harness.hpp"

namespace qv::daemon {
namespace {

using namespace std::chrono_literals;
using p2p::testing::run_async;

const gossip::TopicId kTopic = [] {
    gossip::TopicId t{};
    t.fill(0x42);
    return t;
}();

gossip::Settings quick_settings() {
    gossip::Settings s;
    s.dial_retry = 20ms;
    s.dial_retry_max = 200ms;
    s.dial_timeout = 3s;
    return s;
}

// An endpoint whose gossip service takes what it accepts.
struct Node {
    std::shared_ptr<p2p::Endpoint> ep;
    std::shared_ptr<gossip::Gossip> g;
};

std::optional<Node> node(asio::io_context& io, std::uint8_t key) {
    Node n;
    n.ep = p2p::testing::loopback_endpoint(io, key, {std::string(gossip::kAlpn)});
    if (!n.ep) return std::nullopt;
    auto g = gossip::Gossip::create(n.ep, quick_settings());
    EXPECT_TRUE(g) << (g ? "" : g.error().joined());
    if (!g) return std::nullopt;
    n.g = *g;
    asio::co_spawn(
        io,
        [ep = n.ep, weak = std::weak_ptr(n.g)]() -> asio::awaitable<void> {
            for (;;) {
                auto in = co_await ep->accept();
                if (!in) co_return;
                auto g = weak.lock();
                if (!g) co_return;
                (void)co_await g->handle_connection(in->connection);
            }
        },
        asio::detached);
    return n;
}

// Events up to the first of kind E.
template <class E>
asio::awaitable<bool> read_until(ServiceTopic& topic) {
    for (;;) {
        TopicEvent e = co_await topic.next_event();
        if (std::holds_alternative<E>(e)) co_return true;
        if (std::holds_alternative<topic::End>(e)) co_return false;
    }
}

TEST(MembershipTopic, NeighboursFollowTheEventsRead) {
    run_async([](asio::io_context& io) -> asio::awaitable<void> {
        auto a = node(io, 1), b = node(io, 2);
        CO_REQUIRE(a && b);
        a->ep->address_book().set(p2p::testing::addr_of(*b->ep));
        b->ep->address_book().set(p2p::testing::addr_of(*a->ep));
        auto sub_a = a->g->subscribe(kTopic, {});
        CO_REQUIRE_OK(sub_a);
        ServiceTopic topic(a->g, kTopic, std::move(*sub_a), io.get_executor(),
                           a->g->settings().max_message_size);
        EXPECT_TRUE(topic.neighbors().empty());

        auto sub_b = b->g->subscribe(kTopic, {a->ep->id()});
        CO_REQUIRE_OK(sub_b);
        CO_REQUIRE(co_await read_until<topic::NeighborUp>(topic));
        EXPECT_EQ(topic.neighbors(), std::vector{b->ep->id()});

        b->g->quit(kTopic);
        CO_REQUIRE(co_await read_until<topic::NeighborDown>(topic));
        EXPECT_TRUE(topic.neighbors().empty());

        a->g->quit(kTopic);
        CO_REQUIRE(!co_await read_until<topic::NeighborUp>(topic));
        EXPECT_TRUE(topic.neighbors().empty());
        a->g->shutdown();
        b->g->shutdown();
        a->ep->close();
        b->ep->close();
    });
}

}  // namespace
}  // namespace qv::daemon
