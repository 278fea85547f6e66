// Applying a network state and the reachability marks, over a real engine whose connections and
// dials are in memory.

#include <gtest/gtest.h>

#include "daemon/gate/apply.hpp"
#include "daemon/gate/reachability.hpp"
#include "daemon/support/gate.hpp"

namespace qv::daemon::gate {
namespace {

using test::CapturedLog;
using test::count_of;
using test::Id;
using test::P;
using test::state_of;

using Names = std::vector<std::string>;

// This node 1 (10.4.0.1), a (2) and b (3) both announcing 10.1.0.0/16, which goes via a, then b.
control::Definition three() {
    // Positions matter to the tests below: nodes[1] is a and nodes[2] is b, while among the
    // engine's peers a is 0 and b is 1, because this node is not its own peer.
    return state_of({{"me", 1, "10.4.0.1"},
                     {"a", 2, "10.4.0.2", {"10.1.0.0/16"}},
                     {"b", 3, "10.4.0.3", {"10.1.0.0/16"}}});
}

// The order of the names is the preference: b is used only while a is not up.
Routing via_a_then_b() {
    Routing r;
    r.routes.push_back(RouteChoice{P("10.1.0.0/16"), {"a", "b"}});
    return r;
}

// Runs as node 1, a plain member, over the three-node state. Tests set who is up, call
// apply_network_state and read the result from choice->applied, the engine's view or the log.
struct GateApply : test::GateFixture {
    void SetUp() override { make(three(), 1, via_a_then_b(), Side::member(), P("10.4.0.1/16")); }
    // An empty optional means the route exists but goes via nobody. A table without routes gives
    // the text "(no route)" instead, so a test that expects no member cannot pass because the
    // route was lost.
    std::optional<std::string> via() {
        if (choice->applied.in_effect.routes.empty()) return "(no route)";
        return choice->applied.in_effect.routes.front().via;
    }
    // Replaces the whole set of reachable members and applies nothing. The routes follow only at
    // the next apply_network_state.
    void up(std::initializer_list<std::uint8_t> ids) {
        choice->applied.up.clear();
        for (auto i : ids) choice->applied.up.insert(Id(i));
    }
    // An entry for the id is what counts as being tracked; the task in it can be empty.
    void track(std::uint8_t id) { choice->trackers->set.each.emplace(Id(id), GateTask{}); }
};

TEST_F(GateApply, OnlyANewStateMovesTheStatesChannel) {
    const auto v0 = choice->states.version();
    // A null state means applying the current one again, for instance after the marks changed.
    // Watchers of the states channel have nothing new to read then, so its version stays.
    apply_network_state(*choice, nullptr);
    EXPECT_EQ(choice->states.version(), v0);
    const auto same = three();
    apply_network_state(*choice, &same);
    EXPECT_EQ(choice->states.version(), v0 + 1) << "a new state moves it, even when it equals the old";
    apply_network_state(*choice, &same);
    EXPECT_EQ(choice->states.version(), v0 + 2);
}

TEST_F(GateApply, RoutesGoByTheirNextWayAsMembersComeAndGo) {
    struct Step {
        const char* what;
        std::vector<std::uint8_t> up;
        std::optional<std::string> via;
        std::set<std::string> unreachable;
    } steps[] = {
        {"nothing up", {}, std::nullopt, {"a", "b"}},       {"b up", {3}, "b", {"a"}},
        {"both up: the first way", {2, 3}, "a", {}},        {"a up", {2}, "a", {"b"}},
        {"nothing up again", {}, std::nullopt, {"a", "b"}},
    };
    // The steps share one choice, so each also tests the move from the step before: with b in use,
    // a coming up takes the route back, because a is the earlier name.
    for (const auto& s : steps) {
        {
            choice->applied.up.clear();
            for (auto i : s.up) choice->applied.up.insert(Id(i));
        }
        apply_network_state(*choice, nullptr);
        EXPECT_EQ(via(), s.via) << s.what;
        EXPECT_EQ(choice->applied.unreachable, s.unreachable) << s.what;
    }
}

TEST_F(GateApply, TheEnginesPeersFollowTheState) {
    // The engine's peers: a's route to 10.1.0.0/16 once it goes via a.
    up({2});
    apply_network_state(*choice, nullptr);
    auto view = choice->engine->view();
    ASSERT_EQ(view->size(), 2u);
    EXPECT_EQ(view->peer(0).name, "a");
    EXPECT_EQ(view->peer(0).routes, std::vector<IpPrefix>{P("10.1.0.0/16")});
    // b announces the same prefix, but a prefix belongs to the one member it currently goes via,
    // so b's entry carries none.
    EXPECT_TRUE(view->peer(1).routes.empty());

    CapturedLog log;
    auto more = three();
    // Builds a one-node state only to take its node, which makes the order me, a, b, c.
    more.nodes.push_back(state_of({{"c", 4, "10.4.0.4"}}).nodes[0]);
    apply_network_state(*choice, &more);
    apply_network_state(*choice, &more);  // nothing changes: nothing is logged
    // Index 2 is b, so this update removes one member and adds none.
    more.nodes.erase(more.nodes.begin() + 2);
    apply_network_state(*choice, &more);
    const auto text = log.text();
    EXPECT_EQ(count_of(text, "INFO quorvanetd::tun_gate: members changed added=[\"c\"] removed=[]\n"), 1u)
        << text;
    EXPECT_EQ(count_of(text, "INFO quorvanetd::tun_gate: members changed added=[] removed=[\"b\"]\n"), 1u)
        << text;
    // Three updates but two messages: the repeated state was compared with the one before and
    // found equal.
    EXPECT_EQ(count_of(text, "members changed"), 2u) << text;
}

TEST_F(GateApply, APeerTableErrorKeepsWhatIsInEffect) {
    up({2});
    apply_network_state(*choice, nullptr);
    const auto before = choice->applied.in_effect;
    auto bad = three();
    // Gives b the address a already has, which the peer table refuses. Taking a's route away as
    // well would show in what is in effect if any part of the state got through.
    bad.nodes[2].ipv4 = test::A("10.4.0.2");
    bad.nodes[1].routes.clear();
    CapturedLog log;
    apply_network_state(*choice, &bad);
    EXPECT_NE(log.text().find("WARN quorvanetd::tun_gate: cannot apply the network's state: overlay address "
                              "10.4.0.2 is assigned twice\n"),
              std::string::npos)
        << log.text();
    EXPECT_EQ(choice->applied.state, bad) << "the state is taken all the same";
    EXPECT_EQ(choice->applied.in_effect, before);
    // Peer 1 is b, still under its old address and not the duplicate 10.4.0.2.
    EXPECT_EQ(choice->engine->view()->peer(1).ipv4, test::A("10.4.0.3")) << "the engine keeps its settings";
}

TEST_F(GateApply, ARefusedSwapKeepsWhatIsInEffect) {
    up({2});
    apply_network_state(*choice, nullptr);
    const auto before = choice->applied.in_effect;
    auto other = three();
    // The peers are valid here, so the table can be built; it is the engine that refuses to swap
    // to settings of another network.
    other.network[0] ^= 1;
    // Without this change the routes in effect would be equal before and after, and the comparison
    // at the end would prove nothing.
    other.nodes[1].routes.clear();
    CapturedLog log;
    apply_network_state(*choice, &other);
    EXPECT_NE(log.text().find(
                  "WARN quorvanetd::tun_gate: cannot apply the network's state: changing the network "
                  "requires a restart\n"),
              std::string::npos)
        << log.text();
    EXPECT_EQ(log.text().find("route"), std::string::npos) << "no forwarding report";
    EXPECT_EQ(choice->applied.in_effect, before);
}

TEST_F(GateApply, UnreachableNames) {
    // Two nodes share the name a. A name is looked up as the first node bearing it, id 2, so a
    // counts as unreachable when only id 3 is up.
    auto twice = state_of({{"me", 1}, {"a", 2}, {"a", 3}, {"b", 4}});
    struct Case {
        const char* what;
        std::set<std::string> followed;
        std::set<p2p::NodeId> up;
        std::set<std::string> unreachable;
    } cases[] = {
        {"a name no node bears", {"zz"}, {}, {"zz"}},
        {"a member not up", {"b"}, {Id(2)}, {"b"}},
        {"a member up", {"b"}, {Id(4)}, {}},
        {"of two nodes of a name the first decides", {"a"}, {Id(3)}, {"a"}},
        {"the first up", {"a"}, {Id(2)}, {}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(unreachable_names(c.followed, twice, c.up), c.unreachable) << c.what;
}

TEST(GateFollowedNames, AMeasuringDeviceFollowsEveryRouterOfARoute) {
    Choice choice;
    // The names fixed at the start are returned as they are while nothing is measured, whatever
    // nodes are passed.
    choice.tracked = {"kept"};
    EXPECT_EQ(followed_names(choice, {}), (std::set<std::string>{"kept"}))
        << "without measuring: those of the start";
    // Having a chooser is what makes this a measuring device. From here on the names come from the
    // nodes and "kept" no longer appears.
    choice.routing.choose.emplace(Settings{}, std::nullopt);
    const auto one = state_of({{"r1", 2}});
    const auto two = state_of({{"r1", 2}, {"r2", 3}});
    EXPECT_TRUE(followed_names(choice, two.nodes).empty()) << "no configured route";
    // The route names no member of its own, and still both routers are followed. With a single
    // router there is no choice to make, so nothing needs following.
    choice.routing.routes.push_back(RouteChoice{P("0.0.0.0/0"), {}});
    EXPECT_TRUE(followed_names(choice, one.nodes).empty()) << "a single router";
    EXPECT_EQ(followed_names(choice, two.nodes), (std::set<std::string>{"r1", "r2"}));
}

TEST_F(GateApply, AConnectionAheadForEachMemberNewlyGoneVia) {
    // a is connected beforehand, so the attempt made ahead of traffic succeeds at once and a never
    // shows among the dials checked below.
    auto a = connect(2);
    CapturedLog log;
    up({2});
    apply_network_state(*choice, nullptr);
    // The attempt runs as a task of its own; its log line is there only once the pending work has
    // been run.
    settle();
    apply_network_state(*choice, nullptr);  // a stays: no second attempt
    settle();
    EXPECT_EQ(
        count_of(log.text(),
                 "DEBUG quorvanetd::tun_gate: connected to the route's member ahead of its traffic via=a\n"),
        1u)
        << log.text();
    CapturedLog log_b;
    // Takes a down and b up in one step, so the route moves to b, which is newly in use and has no
    // connection yet.
    up({3});
    apply_network_state(*choice, nullptr);
    settle();
    EXPECT_EQ(dialer->dials, Names{"b"}) << "b is dialled ahead of its traffic";
    // A failed attempt ahead of traffic is logged at debug level and nothing more.
    dialer->fail("b", "boom");
    settle();
    EXPECT_NE(log_b.text().find(
                  "DEBUG quorvanetd::tun_gate: no connection ahead of traffic: unreachable: dial "
                  "failed: boom via=b\n"),
              std::string::npos)
        << log_b.text();
}

// ---- reachability marks ----

struct GateMarks : GateApply {
    std::shared_ptr<Links> links = std::make_shared<Links>();
    // The base comes first because it makes the choice that the links are attached to. Applying
    // with nobody up then gives the starting point, a route that goes via no member.
    void SetUp() override {
        GateApply::SetUp();
        choice->links = links;
        apply_network_state(*choice, nullptr);
    }
    std::set<p2p::NodeId> up_now() { return choice->applied.up; }
};

TEST_F(GateMarks, OnlyATrackedMemberIsMarkedReachable) {
    // The member has no tracker yet, so the mark is dropped: nothing is marked, published or
    // applied.
    set_member_reachable(*choice, Id(2), true);
    EXPECT_TRUE(up_now().empty());
    EXPECT_EQ(links->wires.version(), 0u);
    EXPECT_EQ(via(), std::nullopt);
    track(2);
    set_member_reachable(*choice, Id(2), true);
    EXPECT_EQ(up_now(), std::set{Id(2)});
    EXPECT_EQ(links->wires.get().value, std::set{Id(2)});
    EXPECT_EQ(via(), "a") << "a followed member: applied again";
    const auto version = links->wires.version();
    set_member_reachable(*choice, Id(2), true);
    EXPECT_EQ(links->wires.version(), version) << "the second mark changes nothing";
    // Unreachable works for any member, tracked or not.
    set_member_reachable(*choice, Id(2), false);
    EXPECT_TRUE(up_now().empty());
    EXPECT_TRUE(links->wires.get().value.empty());
    EXPECT_EQ(via(), std::nullopt);
}

TEST_F(GateMarks, AMemberThatIsNotFollowedCausesNoReapply) {
    // Being followed by name and having a tracker are separate. Node 2 has a tracker, so its mark
    // is taken, but its name a is not among those followed, so the routes are left as they are.
    choice->tracked = {"b"};
    track(2);
    CapturedLog log;
    set_member_reachable(*choice, Id(2), true);
    EXPECT_EQ(up_now(), std::set{Id(2)});
    EXPECT_EQ(links->wires.get().value, std::set{Id(2)});
    EXPECT_EQ(via(), std::nullopt) << "not applied again";
    EXPECT_EQ(log.text(), "");
    // An id that is in no state still updates both.
    track(9);
    // No node of the state has id 9; the tracker alone decides whether the mark is accepted.
    set_member_reachable(*choice, Id(9), true);
    EXPECT_TRUE(up_now().contains(Id(9)));
}

TEST_F(GateMarks, WithoutLinksOnlyTheAppliedMarksChange) {
    // Drops only the choice's pointer. The fixture keeps its own, so it can still see that nothing
    // was published.
    choice->links.reset();
    track(2);
    set_member_reachable(*choice, Id(2), true);
    EXPECT_EQ(up_now(), std::set{Id(2)});
    EXPECT_EQ(links->wires.version(), 0u);
}

TEST_F(GateMarks, TheRefreshsUnmarkLeavesAMemberFollowedAgain) {
    track(2);
    set_member_reachable(*choice, Id(2), true);
    // Still tracked (a later refresh follows it again): its mark stays.
    set_member_unreachable_unless_tracked(*choice, Id(2));
    EXPECT_EQ(up_now(), std::set{Id(2)});
    EXPECT_EQ(via(), "a");
    { choice->trackers->set.each.clear(); }
    // The same call as before, but now without a tracker for the id: the mark goes and the route
    // loses its member.
    set_member_unreachable_unless_tracked(*choice, Id(2));
    EXPECT_TRUE(up_now().empty());
    EXPECT_EQ(via(), std::nullopt);
}

TEST(GateRouterName, TheFirstDefaultRouteInUse) {
    // Builds routes in effect from pairs of prefix and member; an empty member stands for a route
    // nobody can serve at present.
    auto in_effect = [](std::vector<std::pair<std::string, std::optional<std::string>>> rs) {
        InEffect e;
        for (auto& [p, via] : rs) e.routes.push_back(RouteInEffect{RouteChoice{P(p), {}}, via});
        return e;
    };
    struct Case {
        const char* what;
        InEffect in_effect;
        std::optional<std::string> name;
    } cases[] = {
        {"no default route", in_effect({{"10.0.0.0/8", "a"}}), std::nullopt},
        {"a default route via no member", in_effect({{"0.0.0.0/0", {}}, {"10.0.0.0/8", "a"}}), std::nullopt},
        {"IPv6 first", in_effect({{"::/0", "r2"}, {"0.0.0.0/0", "r1"}}), "r2"},
        {"the first that goes via a member", in_effect({{"0.0.0.0/0", {}}, {"::/0", "r2"}}), "r2"},
    };
    for (const auto& c : cases) {
        Choice choice;
        choice.applied.in_effect = c.in_effect;
        EXPECT_EQ(current_router_name(choice), c.name) << c.what;
    }
}

}  // namespace
}  // namespace qv::daemon::gate
