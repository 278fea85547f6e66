// The gossip service's subscription as the membership's topic, between two services on loopback
// endpoints: its neighbours follow the events the reader is handed.

#include <memory>
#include <vector>

#include <gtest/gtest.h>

#include "daemon/membership/service_topic.hpp"
#include "gossip/gossip.hpp"
#include "gossip/support/mesh.hpp"
#include "p2p/support/harness.hpp"

namespace qv::daemon {
namespace {

using gossip::testing::kTopic;
using gossip::testing::Mesh;
using p2p::testing::run_async;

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
        Mesh mesh{io, gossip::testing::test_settings(), {}};
        auto a = mesh.add(1), b = mesh.add(2);
        CO_REQUIRE(a && b);
        auto sub_a = a->g->subscribe(kTopic, {});
        CO_REQUIRE_OK(sub_a);
        ServiceTopic topic(a->g, kTopic, std::move(*sub_a), io.get_executor(),
                           a->g->settings().max_message_size);
        EXPECT_TRUE(topic.neighbors().empty());

        auto sub_b = b->g->subscribe(kTopic, {a->id()});
        CO_REQUIRE_OK(sub_b);
        CO_REQUIRE(co_await read_until<topic::NeighborUp>(topic));
        EXPECT_EQ(topic.neighbors(), std::vector{b->id()});

        b->g->quit(kTopic);
        CO_REQUIRE(co_await read_until<topic::NeighborDown>(topic));
        EXPECT_TRUE(topic.neighbors().empty());

        a->g->quit(kTopic);
        CO_REQUIRE(!co_await read_until<topic::NeighborUp>(topic));
        EXPECT_TRUE(topic.neighbors().empty());
        mesh.close();
    });
}

}  // namespace
}  // namespace qv::daemon
