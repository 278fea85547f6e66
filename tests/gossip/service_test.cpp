// Whole gossip services on loopback endpoints in one process: flooding over line, ring and star
// overlays, late joiners, neighbours going away, limits, the end of the service, and peers that
// send what they must not.

#include <algorithm>
#include <set>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/awaitable_operators.hpp>

#include <gtest/gtest.h>

#include "base/hex.hpp"
#include "base/log.hpp"
#include "gossip/gossip.hpp"
#include "gossip/support/mesh.hpp"
#include "p2p/support/harness.hpp"

namespace qv::gossip {
namespace {

using namespace std::chrono_literals;
using namespace testing;
using p2p::testing::key_from;
using p2p::testing::run_async;
using p2p::testing::sleep_for;

// QUORVANET_LOG=quorvanetd::gossip=debug shows what the services do.
const bool kLogs = (log::init(), true);

std::string views(const std::vector<std::shared_ptr<Node>>& nodes) {
    std::string out;
    for (auto& n : nodes) {
        out += short_id(n->id()) + ":";
        for (auto& m : n->neighbors()) out += " " + short_id(m);
        out += "\n";
    }
    return out;
}

// Whether the nodes' neighbour links join them all into one overlay. A link counts once both
// ends list it: the side that answered a join has it up before the dialler read the answer, and
// a message broadcast by a node before that goes nowhere.
bool connected(const std::vector<std::shared_ptr<Node>>& nodes) {
    if (nodes.empty()) return true;
    std::map<p2p::NodeId, std::set<p2p::NodeId>> listed, edges;
    std::set<p2p::NodeId> ids;
    for (auto& n : nodes) {
        ids.insert(n->id());
        for (auto& m : n->neighbors()) listed[n->id()].insert(m);
    }
    for (auto& [a, ms] : listed)
        for (auto& b : ms)
            if (ids.contains(b) && listed[b].contains(a)) edges[a].insert(b);
    std::set<p2p::NodeId> seen{nodes[0]->id()};
    std::vector<p2p::NodeId> todo{nodes[0]->id()};
    while (!todo.empty()) {
        auto at = todo.back();
        todo.pop_back();
        for (auto& m : edges[at])
            if (seen.insert(m).second) todo.push_back(m);
    }
    return seen.size() == ids.size();
}

// Broadcasts `content` from `from` and waits until every other node of `group` received it.
asio::awaitable<bool> spread(const std::vector<std::shared_ptr<Node>>& group, Node& from,
                             const Bytes& content) {
    auto sent = from.sub->sender.broadcast(content);
    EXPECT_TRUE(sent) << sent.error().joined();
    const bool all = co_await eventually([&] {
        return std::all_of(group.begin(), group.end(),
                           [&](auto& n) { return n.get() == &from || n->count(content) > 0; });
    });
    if (!all) {
        std::string missing;
        for (auto& n : group)
            if (n.get() != &from && n->count(content) == 0) missing += " " + short_id(n->id());
        ADD_FAILURE() << "from " << short_id(from.id()) << ", missing at" << missing << "; views:\n"
                      << views(group);
    }
    co_return all;
}

void expect_once_each(const std::vector<std::shared_ptr<Node>>& group, const Node& from,
                      const Bytes& content) {
    for (std::size_t i = 0; i < group.size(); ++i)
        EXPECT_EQ(group[i]->count(content), group[i].get() == &from ? 0u : 1u) << "node " << i;
}

struct Shape {
    const char* name;
    std::size_t nodes;
    std::size_t view;
    // The bootstrap peers of node i, as node numbers.
    std::vector<std::size_t> (*bootstrap)(std::size_t i, std::size_t n);
};

const Shape kShapes[] = {
    {"line", 5, 2,
     [](std::size_t i, std::size_t) {
         return i == 0 ? std::vector<std::size_t>{} : std::vector<std::size_t>{i - 1};
     }},
    {"ring", 6, 2,
     [](std::size_t i, std::size_t n) {
         return std::vector<std::size_t>{(i + n - 1) % n, (i + 1) % n};
     }},
    // Eight leaves on a hub whose view takes six: two are refused and find places among the leaves.
    {"star", 8, 3,
     [](std::size_t i, std::size_t) {
         return i == 0 ? std::vector<std::size_t>{} : std::vector<std::size_t>{0};
     }},
};

TEST(Gossip, BroadcastReachesEveryNodeOnceAndNeverItsSender) {
    for (const auto& shape : kShapes) {
        SCOPED_TRACE(shape.name);
        run_async([&](asio::io_context& io) -> asio::awaitable<void> {
            Mesh mesh{io, test_settings(shape.view), {}};
            for (std::size_t i = 0; i < shape.nodes; ++i)
                CO_REQUIRE(mesh.add(static_cast<std::uint8_t>(i + 1)));
            for (std::size_t i = 0; i < shape.nodes; ++i) {
                std::vector<p2p::NodeId> boot;
                for (auto b : shape.bootstrap(i, shape.nodes)) boot.push_back(mesh.nodes[b]->id());
                mesh.subscribe(mesh.nodes[i], boot);
            }
            const bool joined = co_await eventually([&] { return connected(mesh.nodes); });
            CO_REQUIRE(joined || (ADD_FAILURE() << views(mesh.nodes), false));
            auto& first = *mesh.nodes.back();
            auto& second = *mesh.nodes[1];
            const Bytes m1 = text("from the last"), m2 = text("from the second");
            CO_REQUIRE(co_await spread(mesh.nodes, first, m1));
            CO_REQUIRE(co_await spread(mesh.nodes, second, m2));
            // However many dial it at once, no node takes more than twice its view.
            for (auto& n : mesh.nodes) EXPECT_LE(n->neighbors().size(), 2 * shape.view);
            // A copy still on its way would have come by the time the second message went round.
            expect_once_each(mesh.nodes, first, m1);
            expect_once_each(mesh.nodes, second, m2);
            mesh.close();
        });
    }
}

TEST(Gossip, ANodeThatJoinsLaterGetsTheLaterMessages) {
    run_async([](asio::io_context& io) -> asio::awaitable<void> {
        Mesh mesh{io, test_settings(), {}};
        for (std::uint8_t i = 1; i <= 4; ++i) CO_REQUIRE(mesh.add(i));
        for (std::size_t i = 0; i < 4; ++i) mesh.subscribe(mesh.nodes[i], {mesh.nodes[(i + 1) % 4]->id()});
        CO_REQUIRE(co_await eventually([&] { return connected(mesh.nodes); }));
        const Bytes before = text("before"), after = text("after");
        CO_REQUIRE(co_await spread(mesh.nodes, *mesh.nodes[0], before));
        auto late = mesh.add(9);
        CO_REQUIRE(late);
        mesh.subscribe(late, {mesh.nodes[2]->id()});
        CO_REQUIRE(co_await eventually([&] { return connected(mesh.nodes); }));
        CO_REQUIRE(co_await spread(mesh.nodes, *mesh.nodes[0], after));
        EXPECT_EQ(late->count(before), 0u);
        EXPECT_EQ(late->count(after), 1u);
        EXPECT_GE(late->count_of<NeighborUp>(mesh.nodes[2]->id()), 1u);
        mesh.close();
    });
}

TEST(Gossip, ANeighbourGoingDownIsReportedAndTheRestStayConnected) {
    run_async([](asio::io_context& io) -> asio::awaitable<void> {
        Mesh mesh{io, test_settings(2), {}};
        for (std::uint8_t i = 1; i <= 5; ++i) CO_REQUIRE(mesh.add(i));
        for (std::size_t i = 0; i < 5; ++i)
            mesh.subscribe(mesh.nodes[i], {mesh.nodes[(i + 4) % 5]->id(), mesh.nodes[(i + 1) % 5]->id()});
        CO_REQUIRE(co_await eventually([&] { return connected(mesh.nodes); }));
        auto gone = mesh.nodes[2];
        std::vector<std::shared_ptr<Node>> rest;
        for (auto& n : mesh.nodes)
            if (n != gone) rest.push_back(n);
        std::vector<std::shared_ptr<Node>> its_neighbours;
        for (auto& n : rest)
            if (std::ranges::count(n->neighbors(), gone->id()) > 0) its_neighbours.push_back(n);
        CO_REQUIRE(!its_neighbours.empty());
        gone->g->shutdown();
        gone->ep->close();
        CO_REQUIRE(co_await eventually([&] {
            return std::all_of(its_neighbours.begin(), its_neighbours.end(),
                               [&](auto& n) { return n->template count_of<NeighborDown>(gone->id()) == 1; });
        }));
        for (auto& n : rest) EXPECT_EQ(std::ranges::count(n->neighbors(), gone->id()), 0);
        CO_REQUIRE(co_await eventually([&] { return connected(rest); }));
        const Bytes m = text("still here");
        CO_REQUIRE(co_await spread(rest, *rest[0], m));
        expect_once_each(rest, *rest[0], m);
        EXPECT_EQ(gone->count(m), 0u);
        EXPECT_TRUE(gone->ended);
        mesh.close();
    });
}

TEST(Gossip, TwoNodesDiallingEachOtherAtOnceKeepOneLink) {
    run_async([](asio::io_context& io) -> asio::awaitable<void> {
        Mesh mesh{io, test_settings(), {}};
        auto a = mesh.add(1), b = mesh.add(2);
        CO_REQUIRE(a && b);
        mesh.subscribe(a, {b->id()});
        mesh.subscribe(b, {a->id()});
        CO_REQUIRE(
            co_await eventually([&] { return a->neighbors().size() == 1 && b->neighbors().size() == 1; }));
        // Long enough for a second link or a replacement to show.
        co_await sleep_for(500ms);
        EXPECT_EQ(a->count_of<NeighborUp>(b->id()), 1u);
        EXPECT_EQ(b->count_of<NeighborUp>(a->id()), 1u);
        EXPECT_EQ(a->count_of<NeighborDown>(b->id()), 0u);
        EXPECT_EQ(b->count_of<NeighborDown>(a->id()), 0u);
        const Bytes m = text("one link");
        CO_REQUIRE(co_await spread(mesh.nodes, *a, m));
        expect_once_each(mesh.nodes, *a, m);
        mesh.close();
    });
}

TEST(Gossip, GroupsThatFilledTheirViewsMeetThroughJoinPeers) {
    run_async([](asio::io_context& io) -> asio::awaitable<void> {
        auto settings = test_settings(2);
        settings.shuffle_interval = 60s;  // no dial beyond the view on the way
        Mesh mesh{io, settings, {}};
        for (std::uint8_t i = 1; i <= 6; ++i) CO_REQUIRE(mesh.add(i));
        std::vector<std::shared_ptr<Node>> left(mesh.nodes.begin(), mesh.nodes.begin() + 3);
        std::vector<std::shared_ptr<Node>> right(mesh.nodes.begin() + 3, mesh.nodes.end());
        for (auto* group : {&left, &right})
            for (auto& n : *group) {
                std::vector<p2p::NodeId> boot;
                for (auto& m : *group)
                    if (m != n) boot.push_back(m->id());
                mesh.subscribe(n, boot);
            }
        CO_REQUIRE(co_await eventually([&] { return connected(left) && connected(right); }));
        EXPECT_FALSE(connected(mesh.nodes));
        std::vector<p2p::NodeId> other{right[0]->id()};
        auto joined = left[0]->sub->sender.join_peers(other);
        CO_REQUIRE(joined);
        CO_REQUIRE(co_await eventually([&] { return connected(mesh.nodes); }));
        const Bytes m = text("across");
        CO_REQUIRE(co_await spread(mesh.nodes, *left[1], m));
        expect_once_each(mesh.nodes, *left[1], m);
        mesh.close();
    });
}

// A broadcast made while alone goes nowhere and is not taken for a copy later.
TEST(Gossip, ABroadcastMadeAloneCanBeMadeAgain) {
    run_async([](asio::io_context& io) -> asio::awaitable<void> {
        Mesh mesh{io, test_settings(), {}};
        auto a = mesh.add(1), b = mesh.add(2);
        CO_REQUIRE(a && b);
        mesh.subscribe(a, {});
        const Bytes m = text("said alone");
        CO_REQUIRE(a->sub->sender.broadcast(m));
        mesh.subscribe(b, {a->id()});
        CO_REQUIRE(co_await eventually([&] { return connected(mesh.nodes); }));
        CO_REQUIRE(co_await spread(mesh.nodes, *a, m));
        mesh.close();
    });
}

// What a node broadcast alone goes to its first neighbour as soon as the link is up, without
// being broadcast again: once each, in order, a repeat sent once.
TEST(Gossip, BroadcastsMadeAloneGoToTheFirstNeighbour) {
    run_async([](asio::io_context& io) -> asio::awaitable<void> {
        Mesh mesh{io, test_settings(), {}};
        auto a = mesh.add(1), b = mesh.add(2);
        CO_REQUIRE(a && b);
        mesh.subscribe(a, {});
        const Bytes m1 = text("first, alone"), m2 = text("second, alone");
        CO_REQUIRE(a->sub->sender.broadcast(m1));
        CO_REQUIRE(a->sub->sender.broadcast(m2));
        CO_REQUIRE(a->sub->sender.broadcast(m1));
        mesh.subscribe(b, {a->id()});
        CO_REQUIRE(co_await eventually([&] { return b->count(m2) > 0; }));
        EXPECT_EQ(b->count(m1), 1u);
        EXPECT_EQ(b->count(m2), 1u);
        std::vector<Bytes> got;
        for (const auto& e : b->log)
            if (const auto* r = std::get_if<Received>(&e)) got.push_back(r->content);
        EXPECT_EQ(got, (std::vector{m1, m2}));
        // Seen now: the same content broadcast again does not go out twice.
        CO_REQUIRE(a->sub->sender.broadcast(m1));
        const Bytes m3 = text("third, with a neighbour");
        CO_REQUIRE(co_await spread(mesh.nodes, *a, m3));
        EXPECT_EQ(b->count(m1), 1u);
        mesh.close();
    });
}

// What waits for a first neighbour is bounded by one neighbour's queue; the oldest goes first.
TEST(Gossip, BroadcastsHeldAloneKeepTheNewestWithinTheQueueBound) {
    run_async([](asio::io_context& io) -> asio::awaitable<void> {
        auto settings = test_settings();
        settings.max_message_size = 1200;
        settings.max_queued_bytes = 3000;
        Mesh mesh{io, settings, {}};
        auto a = mesh.add(1), b = mesh.add(2);
        CO_REQUIRE(a && b);
        mesh.subscribe(a, {});
        std::vector<Bytes> ms;
        for (std::uint8_t i = 0; i < 3; ++i) ms.push_back(Bytes(1200, i));
        for (const auto& m : ms) CO_REQUIRE(a->sub->sender.broadcast(m));
        mesh.subscribe(b, {a->id()});
        // In order on one link: had the oldest been kept, it would have come first.
        CO_REQUIRE(co_await eventually([&] { return b->count(ms[2]) > 0; }));
        EXPECT_EQ(b->count(ms[0]), 0u);
        EXPECT_EQ(b->count(ms[1]), 1u);
        mesh.close();
    });
}

TEST(Gossip, LimitsOfABroadcast) {
    run_async([](asio::io_context& io) -> asio::awaitable<void> {
        auto settings = test_settings();
        settings.max_message_size = 70000;
        settings.max_queued_bytes = 1u << 20;
        Mesh mesh{io, settings, {}};
        auto a = mesh.add(1), b = mesh.add(2);
        CO_REQUIRE(a && b);
        mesh.subscribe(a, {b->id()});
        mesh.subscribe(b, {});
        CO_REQUIRE(co_await eventually([&] { return connected(mesh.nodes); }));
        auto big = a->sub->sender.broadcast(Bytes(70001, 1));
        CO_REQUIRE(!big);
        EXPECT_EQ(big.error().joined(),
                  "a gossip message of 70001 bytes is larger than the limit of 70000 bytes");
        const Bytes largest(70000, 2), empty;
        CO_REQUIRE(co_await spread(mesh.nodes, *a, largest));
        CO_REQUIRE(co_await spread(mesh.nodes, *a, empty));
        // The same content again is a copy: nobody gets it twice.
        auto again = a->sub->sender.broadcast(largest);
        EXPECT_TRUE(again);
        const Bytes marker = text("marker");
        CO_REQUIRE(co_await spread(mesh.nodes, *a, marker));
        EXPECT_EQ(b->count(largest), 1u);
        mesh.close();
    });
}

TEST(Gossip, AServiceGoneOrATopicQuitFailsItsSendersAndEndsItsReceivers) {
    run_async([](asio::io_context& io) -> asio::awaitable<void> {
        Mesh mesh{io, test_settings(), {}};
        auto a = mesh.add(1), b = mesh.add(2);
        CO_REQUIRE(a && b);
        mesh.subscribe(a, {b->id()});
        mesh.subscribe(b, {});
        CO_REQUIRE(co_await eventually([&] { return connected(mesh.nodes); }));
        auto twice = a->g->subscribe(kTopic, {});
        CO_REQUIRE(!twice);
        EXPECT_EQ(twice.error().joined(), "already subscribed to this gossip topic");

        // Quit: the sender fails, the receiver ends, the neighbour hears it; the topic can be taken again.
        a->g->quit(kTopic);
        auto after_quit = a->sub->sender.broadcast(text("x"));
        CO_REQUIRE(!after_quit);
        EXPECT_EQ(after_quit.error().joined(), "the gossip topic was quit");
        CO_REQUIRE(co_await eventually([&] { return a->ended && b->count_of<NeighborDown>(a->id()) == 1; }));
        mesh.subscribe(a, {b->id()});
        CO_REQUIRE(co_await eventually([&] { return connected(mesh.nodes); }));

        // Shut down: senders fail, receivers end, a connection handed over is refused.
        Sender kept = a->sub->sender;
        a->g->shutdown();
        auto after_shutdown = kept.broadcast(text("y"));
        CO_REQUIRE(!after_shutdown);
        EXPECT_EQ(after_shutdown.error().joined(), "the gossip service has shut down");
        auto joined = kept.join_peers({});
        EXPECT_FALSE(joined);
        CO_REQUIRE(co_await eventually([&] { return a->ended && b->count_of<NeighborDown>(a->id()) == 2; }));
        EXPECT_FALSE(a->g->subscribe(topic_of(1), {}));
        // A connection handed to it is closed with the reason; the peer sees it.
        p2p::NodeAddr to = p2p::testing::addr_of(*a->ep);
        auto c = co_await b->ep->connect(to, alpn());
        if (c) {
            auto why = co_await (*c)->closed();
            EXPECT_EQ(why.reason, "gossip shut down");
        } else {
            EXPECT_NE(c.error().joined().find("gossip shut down"), std::string::npos) << c.error().joined();
        }

        // The service dropped: its senders fail the same way.
        Sender of_b = b->sub->sender;
        mesh.nodes[1]->g.reset();
        auto gone = of_b.broadcast(text("z"));
        CO_REQUIRE(!gone);
        EXPECT_EQ(gone.error().joined(), "the gossip service has shut down");
        CO_REQUIRE(co_await eventually([&] { return b->ended; }));
        a->ep->close();
        b->ep->close();
    });
}

// A node restarted on its address with its key: its neighbour drops the old link and takes the
// new one, whichever of the two dialled first.
TEST(Gossip, ARestartedNodeIsANeighbourAgain) {
    for (bool restarted_dials_first : {true, false}) {
        SCOPED_TRACE(restarted_dials_first ? "the restarted node dialled first"
                                           : "its neighbour dialled first");
        run_async([&](asio::io_context& io) -> asio::awaitable<void> {
            Mesh mesh{io, test_settings(), {}};
            auto a = mesh.add(1), b = mesh.add(2);
            CO_REQUIRE(a && b);
            if (restarted_dials_first) {
                mesh.subscribe(a, {b->id()});
                mesh.subscribe(b, {});
            } else {
                mesh.subscribe(a, {});
                mesh.subscribe(b, {a->id()});
            }
            CO_REQUIRE(co_await eventually([&] { return connected(mesh.nodes); }));
            const auto port = a->ep->bound_sockets().at(0).port();
            a->g->shutdown();
            a->ep->close();
            co_await sleep_for(50ms);  // the old sockets are gone
            auto again = std::make_shared<Node>();
            p2p::EndpointConfig cfg{key_from(1), {}, 0, std::nullopt, {alpn()}, {}, nullptr};
            cfg.bind.push_back(p2p::SocketAddr(asio::ip::address_v4::loopback(), port));
            auto ep = p2p::Endpoint::bind(io.get_executor(), std::move(cfg));
            CO_REQUIRE_OK(ep);
            again->ep = *ep;
            again->g = *Gossip::create(again->ep, mesh.settings);
            again->ep->address_book().set(p2p::testing::addr_of(*b->ep));
            serve(io, again->ep, again->g);
            mesh.nodes[0] = again;
            mesh.subscribe(again, {b->id()});
            // Until the neighbour takes the new link it still lists the old one, which alone
            // already reads as connected.
            CO_REQUIRE(co_await eventually(
                [&] { return connected(mesh.nodes) && b->count_of<NeighborUp>(again->id()) >= 2; }));
            EXPECT_EQ(b->count_of<NeighborUp>(again->id()), 2u);
            const Bytes m1 = text("to the new one"), m2 = text("from the new one");
            CO_REQUIRE(co_await spread(mesh.nodes, *b, m1));
            CO_REQUIRE(co_await spread(mesh.nodes, *again, m2));
            mesh.close();
        });
    }
}

// Links whose connections close after 400 ms of silence stay up through a quiet second.
TEST(Gossip, QuietLinksStayUp) {
    run_async([](asio::io_context& io) -> asio::awaitable<void> {
        auto settings = test_settings();
        settings.keep_alive = 100ms;
        settings.shuffle_interval = 60s;  // no lists on the way
        Mesh mesh{io, settings, {}};
        p2p::TransportSettings quick;
        quick.idle_timeout = 400ms;
        auto a = mesh.add(1, quick), b = mesh.add(2, quick);
        CO_REQUIRE(a && b);
        mesh.subscribe(a, {b->id()});
        mesh.subscribe(b, {});
        CO_REQUIRE(co_await eventually([&] { return connected(mesh.nodes); }));
        co_await sleep_for(1500ms);
        EXPECT_EQ(a->count_of<NeighborDown>(b->id()), 0u);
        EXPECT_EQ(b->count_of<NeighborDown>(a->id()), 0u);
        const Bytes m = text("after the quiet");
        CO_REQUIRE(co_await spread(mesh.nodes, *b, m));
        mesh.close();
    });
}

// The wait for the next event raced against a timer, as a loop waits for the first of several
// things: the timer winning takes no event away.
TEST(Gossip, ACancelledWaitTakesNoEvent) {
    using namespace asio::experimental::awaitable_operators;
    run_async([](asio::io_context& io) -> asio::awaitable<void> {
        Mesh mesh{io, test_settings(), {}};
        auto a = mesh.add(1), b = mesh.add(2);
        CO_REQUIRE(a && b);
        mesh.subscribe(a, {b->id()});
        auto s = b->g->subscribe(kTopic, {});
        CO_REQUIRE_OK(s);
        auto& rx = s->receiver;
        CO_REQUIRE(co_await eventually([&] { return a->neighbors().size() == 1; }));
        int timeouts = 0;
        std::vector<std::string> seen;
        auto take = [&](std::size_t want) -> asio::awaitable<bool> {
            while (seen.size() < want) {
                auto r = co_await (rx.next() || sleep_for(1ms));
                if (r.index() == 1) {
                    ++timeouts;
                    continue;
                }
                auto& e = std::get<0>(r);
                if (!e || !*e) co_return false;
                seen.push_back(event_text(**e));
            }
            co_return true;
        };
        CO_REQUIRE(co_await take(1));
        for (int i = 0; i < 5; ++i) {  // nothing comes: each wait is cancelled
            auto r = co_await (rx.next() || sleep_for(1ms));
            EXPECT_EQ(r.index(), 1u);
        }
        const Bytes m1 = text("one"), m2 = text("two");
        CO_REQUIRE(a->sub->sender.broadcast(m1));
        CO_REQUIRE(a->sub->sender.broadcast(m2));
        CO_REQUIRE(co_await take(3));
        EXPECT_EQ(seen[0], "NeighborUp(" + short_id(a->id()) + ")");
        EXPECT_EQ(seen[1], "Received(3 bytes from " + short_id(a->id()) + ")");
        EXPECT_EQ(seen[2], seen[1]);
        mesh.close();
    });
}

}  // namespace
}  // namespace qv::gossip
