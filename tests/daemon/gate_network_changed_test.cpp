// The gate's reaction to a new network state, and the digest that decides whether the table is
// computed again.

#include <gtest/gtest.h>

#include "daemon/gate/network_changed.hpp"
#include "daemon/support/gate.hpp"

namespace qv::daemon::gate {
namespace {

using test::CapturedLog;
using test::Id;
using test::P;
using test::state_of;

control::Definition members() {
    return state_of({{"me", 1, "10.4.0.1"}, {"a", 2, "10.4.0.2", {"10.1.0.0/16"}}});
}

struct GateChanged : test::GateFixture {
    GateFacts facts;
    void SetUp() override {
        make(members(), 1, {}, Side::member(), P("10.4.0.1/16"));
        facts = GateFacts{test::kNetwork, Id(1), Side::member(), P("10.4.0.1/16"), choice};
    }
    // Empty until a state of this network has been handled, so nullopt shows that no digest was
    // kept.
    std::optional<std::uint64_t> digest() { return choice->computed.digest; }
    std::string changed(const control::Definition& state) {
        CapturedLog log("warn");
        on_network_changed(facts, state);
        // The capture starts before the handler and is read after this, so lines logged in either
        // step are in the result.
        settle();
        return log.text();
    }
};

TEST_F(GateChanged, AStateOfAnotherNetworkChangesNothing) {
    auto other = members();
    // Flipping one bit gives an id that differs from the gate's network whatever its bytes are.
    other.network[0] ^= 1;
    // A height other than the initial 0 would show up in the applied state if this state were let
    // through.
    other.height = 7;
    const auto version = choice->states.version();
    EXPECT_EQ(changed(other), "");
    EXPECT_EQ(choice->states.version(), version);
    EXPECT_EQ(digest(), std::nullopt);
    EXPECT_EQ(choice->applied.state.height, 0u);
}

TEST_F(GateChanged, TheStateIsAppliedAndItsDigestKept) {
    auto state = members();
    state.height = 3;
    EXPECT_EQ(changed(state), "");
    EXPECT_EQ(digest(), state_digest(state)) << "with none kept, any state is computed for";
    EXPECT_EQ(choice->states.version(), 1u);
    // Neither the height nor an address enters the digest, yet the version must still go from 1 to
    // 2: an equal digest does not hold back the new state.
    state.height = 4;
    state.nodes[1].ipv4 = test::A("10.4.0.9");
    changed(state);
    EXPECT_EQ(choice->states.version(), 2u) << "applied all the same";
    EXPECT_EQ(member_names(*choice), (std::vector<std::string>{"me", "a"}));
    EXPECT_TRUE(choice->trackers->set.each.empty()) << "refreshed: no member to follow";
}

TEST_F(GateChanged, TheIpv4AddressCheck) {
    const std::string warn =
        "WARN quorvanetd::tun_gate: this node's IPv4 address changed; restart the daemon to "
        "apply it";
    struct Case {
        const char* what;
        std::function<void(control::Definition&)> edit;
        std::string log;
    } cases[] = {
        {"unchanged", [](control::Definition&) {}, ""},
        {"changed by the owner", [](control::Definition& d) { d.nodes[0].ipv4 = test::A("10.4.0.7"); },
         warn + " state=10.4.0.7/16 interface=10.4.0.1/16\n"},
        {"the pool's length changed", [](control::Definition& d) { d.pool = P("10.4.0.0/20"); },
         warn + " state=10.4.0.1/20 interface=10.4.0.1/16\n"},
        {"listed, no pool", [](control::Definition& d) { d.pool.reset(); },
         warn + " state=none interface=10.4.0.1/16\n"},
        {"no longer listed", [](control::Definition& d) { d.nodes.erase(d.nodes.begin()); }, ""},
    };
    for (const auto& c : cases) {
        auto state = members();
        c.edit(state);
        auto text = changed(state);
        const auto level = text.find("WARN");
        // Text ahead of WARN is cut off before comparing. Without a WARN the whole text is
        // compared, so any other output fails a case that expects silence.
        EXPECT_EQ(level == std::string::npos ? text : text.substr(level), c.log) << c.what;
    }
}

TEST_F(GateChanged, ACustomerDeviceComparesWithItsSide) {
    facts.side = Side::customer(P("10.200.3.17/24"));
    facts.ipv4 = P("10.200.3.17/24");
    EXPECT_EQ(state_ipv4(facts.side, Id(1), members()), P("10.200.3.17/24"));
    EXPECT_EQ(state_ipv4(Side::customer(std::nullopt), Id(1), members()), std::nullopt);
    auto routers = state_of({{"r1", 2}}, false);
    EXPECT_EQ(changed(routers), "");
    // Now the interface's .18 differs from the side's .17, a mismatch that would warn on a member.
    facts.ipv4 = P("10.200.3.18/24");
    EXPECT_EQ(changed(routers), "") << "a customer device is no member: no warning";
}

TEST(GateDigest, WhatTheTableDependsOn) {
    // The base gets a set, a set let out and a destination left out, so that each edit below has
    // something to change.
    const auto base = [] {
        auto d = members();
        d.sets["web"] = control::SetHash{};
        d.nodes[1].sets = {"web"};
        d.nodes[1].leaves_out = {control::Destination::prefix(P("10.1.2.0/24"))};
        return d;
    }();
    const auto h = state_digest(base);
    struct Case {
        const char* what;
        std::function<void(control::Definition&)> edit;
        bool same;
    } cases[] = {
        {"the height", [](control::Definition& d) { d.height = 9; }, true},
        {"an address", [](control::Definition& d) { d.nodes[1].ipv4 = test::A("10.4.0.9"); }, true},
        {"tags", [](control::Definition& d) { d.nodes[1].tags = {"x"}; }, true},
        {"the pool", [](control::Definition& d) { d.pool = P("10.5.0.0/16"); }, true},
        {"a name", [](control::Definition& d) { d.nodes[1].name = "b"; }, false},
        {"an id", [](control::Definition& d) { d.nodes[1].id = Id(7); }, false},
        {"a route", [](control::Definition& d) { d.nodes[1].routes[0] = P("10.1.0.0/17"); }, false},
        {"a route moves to another member",
         [](control::Definition& d) {
             // The routes as a whole stay the same and only their holder changes, so the digest
             // has to tie each route to its member.
             d.nodes[0].routes = d.nodes[1].routes;
             d.nodes[1].routes.clear();
         },
         false},
        {"a set let out", [](control::Definition& d) { d.nodes[1].sets.push_back("mail"); }, false},
        {"a set name split",
         [](control::Definition& d) {
             // Run together, w and eb read the same as web; the digest must keep the boundary
             // between names.
             d.nodes[1].sets = {"w", "eb"};
         },
         false},
        {"left out by set instead",
         [](control::Definition& d) { d.nodes[1].leaves_out = {control::Destination::set("10.1.2.0/24")}; },
         false},
        {"a set's hash", [](control::Definition& d) { d.sets["web"][0] = 1; }, false},
        {"another set", [](control::Definition& d) { d.sets["mail"] = {}; }, false},
        {"the order of members", [](control::Definition& d) { std::swap(d.nodes[0], d.nodes[1]); }, false},
    };
    for (const auto& c : cases) {
        auto d = base;
        c.edit(d);
        // Equal digests mean the table is not computed again, so an input missing from the digest
        // would leave an outdated table in use.
        EXPECT_EQ(state_digest(d) == h, c.same) << c.what;
    }
}

}  // namespace
}  // namespace qv::daemon::gate
