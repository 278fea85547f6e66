// The trackers' refresh and the member-events tasks over a real engine with in-memory
// connections and a dialler the test answers. The gate's sleeps move the engine's clock and
// return at once, so pacing is counted, not waited for.

#include <chrono>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/thread_pool.hpp>
#include <gtest/gtest.h>

#include "daemon/gate/apply.hpp"
#include "daemon/gate/member_events.hpp"
#include "daemon/gate/reachability.hpp"
#include "daemon/gate/refresh.hpp"
#include "daemon/support/gate.hpp"

namespace qv::daemon::gate {
namespace {

using namespace std::chrono_literals;
using test::CapturedLog;
using test::count_of;
using test::Id;
using test::P;
using test::state_of;

using Names = std::vector<std::string>;
using Durations = std::vector<std::chrono::nanoseconds>;

// This node 1, a (2) and b (3) announcing 10.1.0.0/16, routed via a then b; c (4) and d (5)
// route nothing.
control::Definition members() {
    return state_of({{"me", 1, "10.4.0.1"},
                     {"a", 2, "10.4.0.2", {"10.1.0.0/16"}},
                     {"b", 3, "10.4.0.3", {"10.1.0.0/16"}},
                     {"c", 4, "10.4.0.4"},
                     {"d", 5, "10.4.0.5"}});
}

struct GateEvents : test::GateFixture {
    std::shared_ptr<Links> links = std::make_shared<Links>();
    void SetUp() override {
        Routing r;
        r.routes.push_back(RouteChoice{P("10.1.0.0/16"), {"a", "b"}});
        make(members(), 1, r, Side::member(), P("10.4.0.1/16"));
        choice->links = links;
        apply_network_state(*choice, nullptr);
    }
    std::set<p2p::NodeId> tracked() {
        std::set<p2p::NodeId> out;
        for (const auto& [id, t] : choice->trackers->set.each) out.insert(id);
        return out;
    }
    GateTask task_of(std::uint8_t id) { return choice->trackers->set.each.at(Id(id)); }
    bool is_up(std::uint8_t id) { return choice->applied.up.contains(Id(id)); }
    std::optional<std::string> via() { return choice->applied.in_effect.routes.front().via; }
    // Runs the context until `done` holds; real time passes only where the engine gives a fresh
    // connection its settling time.
    template <class F>
    bool run_until(F done) {
        const auto give_up = std::chrono::steady_clock::now() + 10s;
        while (!done() && std::chrono::steady_clock::now() < give_up) {
            io.restart();
            io.run_one_for(20ms);
        }
        return done();
    }
    std::size_t dials_of(const std::string& name) {
        return static_cast<std::size_t>(std::count(dialer->dials.begin(), dialer->dials.end(), name));
    }
};

TEST_F(GateEvents, TheRefreshFollowsTheFollowedMembersAndTheRouters) {
    links->routers.set({Id(4), Id(1), Id(9), Id(2)});  // this node and a non-member get no task
    refresh(choice);
    EXPECT_EQ(tracked(), (std::set{Id(2), Id(3), Id(4)})) << "a, listed twice, once";
    const GateTask a = task_of(2);
    { EXPECT_TRUE(choice->trackers->set.follower); }
    refresh(choice);  // nothing changed: nothing starts or stops
    EXPECT_EQ(tracked(), (std::set{Id(2), Id(3), Id(4)}));
    settle();
    EXPECT_FALSE(task_of(2).done());

    // c leaves the routers: its task ends and it is marked unreachable.
    auto c = connect(4);  // while c's task dials: a fresh connection, given its settling time
    EXPECT_TRUE(run_until([&] { return is_up(4); }));
    const GateTask c_task = task_of(4);
    links->routers.set({Id(2)});  // the recomputation task refreshes
    settle();
    EXPECT_EQ(tracked(), (std::set{Id(2), Id(3)}));
    EXPECT_TRUE(c_task.done());
    EXPECT_FALSE(is_up(4));
    EXPECT_FALSE(links->wires.get().value.contains(Id(4)));
    EXPECT_FALSE(a.done()) << "a member that stays keeps its task";

    // Once stopped, a refresh changes nothing.
    { choice->trackers->set.stopped = true; }
    links->routers.set({Id(2), Id(5)});
    settle();
    EXPECT_EQ(tracked(), (std::set{Id(2), Id(3)}));
}

TEST_F(GateEvents, ACustomerDeviceStartsNoRecomputation) {
    choice->links.reset();
    refresh(choice);
    EXPECT_EQ(tracked(), (std::set{Id(2), Id(3)}));
    EXPECT_FALSE(choice->trackers->set.follower);
}

TEST_F(GateEvents, AFollowedMemberComesAndGoes) {
    CapturedLog log;
    auto a = connect(2);
    refresh(choice);
    settle();
    EXPECT_TRUE(is_up(2));
    EXPECT_EQ(links->wires.get().value, std::set{Id(2)});
    EXPECT_EQ(via(), "a");

    a->peer_closes();
    settle();
    EXPECT_FALSE(is_up(2));
    EXPECT_EQ(via(), std::nullopt) << "b never answered";
    ASSERT_EQ(dials_of("a"), 1u) << "asked again at once";
    auto again = std::make_shared<test::FakeLink>(Id(2));
    dialer->answer("a", again);
    ASSERT_TRUE(run_until([&] { return is_up(2); }));
    EXPECT_EQ(via(), "a");
    const auto text = log.text();
    EXPECT_EQ(
        count_of(text,
                 "INFO quorvanetd::tun_gate: reachable: the routes it comes first in go via it via=a\n"),
        1u)
        << text;
    EXPECT_EQ(count_of(text,
                       "WARN quorvanetd::tun_gate: its connection closed: its routes go by their next way "
                       "meanwhile via=a\n"),
              1u)
        << text;
    EXPECT_EQ(count_of(text,
                       "INFO quorvanetd::tun_gate: reachable again: the routes it comes first in go via it "
                       "via=a\n"),
              1u)
        << text;
}

TEST_F(GateEvents, AFollowedMemberWhoseAttemptsFailAtOnceIsAskedAtMostOnceASecond) {
    auto a = connect(2);
    for (int i = 0; i < 3; ++i) dialer->fail("b", "no address");
    CapturedLog log;
    refresh(choice);
    settle();
    // Three failures at once and the fourth dial waiting: each attempt a second after the last.
    EXPECT_EQ(dials_of("b"), 4u);
    EXPECT_EQ(sleeps, (Durations{1s, 1s, 1s}));
    const auto text = log.text();
    EXPECT_EQ(count_of(text,
                       "WARN quorvanetd::tun_gate: unreachable (unreachable: dial failed: no address): its "
                       "routes go by their next way meanwhile via=b\n"),
              1u)
        << "one outage, logged once\n"
        << text;
    EXPECT_FALSE(is_up(3));
}

TEST_F(GateEvents, AWiredRouterIsTriedAgainLessAndLessOften) {
    links->routers.set({Id(4)});
    for (int i = 0; i < 8; ++i) dialer->fail("c", "no address");
    choice->tracked.clear();  // only the router is followed, and only by its wire
    CapturedLog log;
    refresh(choice);
    settle();
    EXPECT_EQ(dials_of("c"), 9u);
    EXPECT_EQ(sleeps, (Durations{2s, 4s, 8s, 16s, 32s, 64s, 64s, 64s}));
    const auto text = log.text();
    EXPECT_EQ(count_of(text,
                       "DEBUG quorvanetd::tun_gate: no wire (unreachable: dial failed: no address): no link "
                       "to it meanwhile router=c\n"),
              1u)
        << text;
    // It comes up: a wire, and the count starts over.
    CapturedLog later;
    auto c = connect(4);  // c dials in while our ninth dial waits
    ASSERT_TRUE(run_until([&] { return is_up(4); }));
    c->peer_closes();
    settle();
    dialer->fail("c", "no address");  // that dial ends
    settle();
    EXPECT_FALSE(is_up(4));
    EXPECT_EQ(sleeps.back(), 2s);
    const auto after = later.text();
    EXPECT_NE(after.find("INFO quorvanetd::tun_gate: a wire to it: a link router=c\n"), std::string::npos)
        << after;
    EXPECT_NE(after.find("INFO quorvanetd::tun_gate: its wire closed: no link to it meanwhile router=c\n"),
              std::string::npos)
        << after;
}

TEST_F(GateEvents, AMemberTheEngineDoesNotKnowWaitsForTheNextState) {
    // e is in the applied state but not yet among the engine's peers.
    auto with_e = members();
    with_e.nodes.push_back(state_of({{"e", 6, "10.4.0.6"}}).nodes[0]);
    { choice->applied.state = with_e; }
    links->routers.set({Id(6)});
    CapturedLog log;
    refresh(choice);
    settle();
    EXPECT_EQ(dials_of("e"), 0u);
    apply_network_state(*choice, &with_e);
    settle();
    EXPECT_EQ(dials_of("e"), 1u) << "asked again with the new state";
    EXPECT_EQ(log.text().find("router=e"), std::string::npos) << "nothing logged for the unknown peer";
}

TEST_F(GateEvents, TheEnginesStopEndsTheTaskWithoutAMark) {
    auto a = connect(2);
    refresh(choice);
    settle();
    ASSERT_TRUE(is_up(2));
    CapturedLog log;
    choice->engine->stop();
    settle();
    EXPECT_TRUE(task_of(2).done());
    EXPECT_TRUE(is_up(2)) << "not marked unreachable";
    EXPECT_EQ(log.text().find("connection closed"), std::string::npos);
}

TEST_F(GateEvents, AMemberRemovedFromTheStateIsLookedUpAgain) {
    auto a = connect(2);
    refresh(choice);
    settle();
    auto without = members();
    without.nodes.erase(without.nodes.begin() + 1);
    apply_network_state(*choice, &without);  // a's connection is closed as removed
    settle();
    EXPECT_FALSE(task_of(2).done()) << "waits for the next state; the refresh ends it";
    refresh(choice);
    settle();
    EXPECT_FALSE(tracked().contains(Id(2)));
}

TEST_F(GateEvents, ATaskWaitingForAStateEndsWhenTheChannelCloses) {
    links->routers.set({Id(9)});
    {
        choice->trackers->set.each.emplace(Id(9),
                                           GateTask::spawn(choice->ex, member_events_task(Id(9), choice)));
    }
    settle();
    EXPECT_FALSE(task_of(9).done()) << "no node has its id: it waits for the next state";
    choice->states.close();
    settle();
    EXPECT_TRUE(task_of(9).done());
}

TEST_F(GateEvents, AnAbortedTaskEndsBeforeItStartsOrWhileItWaits) {
    auto never = GateTask::spawn(choice->ex, member_events_task(Id(9), choice));
    never.abort();
    settle();
    EXPECT_TRUE(never.done());
    auto waiting = GateTask::spawn(choice->ex, member_events_task(Id(9), choice));
    settle();
    EXPECT_FALSE(waiting.done());
    waiting.abort();
    settle();
    EXPECT_TRUE(waiting.done());
}

TEST_F(GateEvents, ATableIsComputedOnlyByARouter) {
    compute_table(*choice);
    asio::thread_pool pool(1);
    choice->blocking = pool.get_executor();
    bool done = false;
    asio::co_spawn(io, compute_table_blocking(choice), [&](std::exception_ptr) { done = true; });
    EXPECT_TRUE(run_until([&] { return done; })) << "on the blocking pool, and back";
    choice->blocking = {};
    pool.join();
    EXPECT_FALSE(choice->computed.now);
}

}  // namespace
}  // namespace qv::daemon::gate
