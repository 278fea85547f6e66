// The configuration's route and access-router entries under the one equality of the reload's
// and the ticket renewal's decisions: order matters, and a relay URL compares by its text.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "daemon/access/router.hpp"
#include "daemon/config/config.hpp"
#include "daemon/core/equality.hpp"
#include "daemon/customer/targets.hpp"

namespace qv::daemon {
namespace {

using config::AccessRouter;
using config::RouterRoute;

// The list rule over the daemon's own equality of one entry.
bool routers_equal(const std::vector<AccessRouter>& a, const std::vector<AccessRouter>& b) {
    // The element type picks the entry equality and the template adds the list rule. The swapped
    // and one-router-fewer cases below hold it to position and length.
    return ipc::equal(a, b);
}

// Each call parses afresh and allocates a new object, so two calls with the same text give equal
// URLs behind different pointers. The parse result is dereferenced unchecked: pass only valid
// URLs.
config::RelayUrl url(const char* text) { return std::make_shared<const Url>(*Url::parse(text)); }

// The id is one byte repeated over its whole length, and the direct list holds exactly one
// address. Passing nullopt for the relay makes a router with no relay at all, which is distinct
// from one with another URL.
AccessRouter router(const char* name, std::uint8_t id, std::optional<config::RelayUrl> relay,
                    const char* direct) {
    AccessRouter r;
    r.name = name;
    r.id.fill(id);
    r.relay = std::move(relay);
    r.direct = {*SocketAddr::parse(direct)};
    return r;
}

TEST(ReportsEquality, AccessRouters) {
    const auto relay = url("https://relay.example/");
    // One entry has a relay and the other has none, so comparing this list with a copy of itself
    // covers both states of the optional.
    const std::vector<AccessRouter> held{router("r1", 1, relay, "192.0.2.1:7000"),
                                         router("r2", 2, std::nullopt, "192.0.2.2:7000")};
    auto copy_other_url_object = held;
    // A comparison of the shared pointers would call this entry changed; only a comparison of the
    // URL text keeps it equal.
    copy_other_url_object[0].relay = url("https://relay.example/");
    auto relay_changed = held;
    relay_changed[0].relay = url("https://relay2.example/");
    auto relay_dropped = held;
    relay_dropped[0].relay.reset();
    auto direct_changed = held;
    // Just the port moves, from 7000 to 7001, so the address must be compared together with its
    // port.
    direct_changed[1].direct = {*SocketAddr::parse("192.0.2.2:7001")};
    auto swapped = std::vector<AccessRouter>{held[1], held[0]};
    auto id_changed = held;
    // The id goes from all 2s to all 2s with a final 9. An equality that looked at a prefix or
    // short form of the id would miss it.
    id_changed[1].id.back() = 9;
    struct Case {
        const char* what;
        std::vector<AccessRouter> b;
        bool equal;
    };
    const Case cases[] = {
        {"the same entries", held, true},
        {"the same relay URL in another object", copy_other_url_object, true},
        {"a relay URL changed", relay_changed, false},
        {"a relay URL dropped", relay_dropped, false},
        {"a direct address changed", direct_changed, false},
        {"the order swapped", swapped, false},
        {"an id changed in its last byte", id_changed, false},
        {"one router fewer", {held[0]}, false},
    };
    for (const auto& c : cases) {
        // The case's name is printed on failure, and EXPECT rather than ASSERT lets the remaining
        // cases run.
        EXPECT_EQ(routers_equal(held, c.b), c.equal) << c.what;
        // The ticket renewal decides by the same rule.
        EXPECT_EQ(customer::access_router_list_eq(held, c.b), c.equal) << c.what;
    }
}

TEST(ReportsEquality, WrittenRoutesInAnotherOrderDiffer) {
    // The first list holds destinations and the second the ways to them in order of preference as
    // written; the entry with nullopt names no router and stands for the uplink.
    const RouterRoute to_prefix{{*IpPrefix::parse("10.0.0.0/8")}, {{"r1"}, {std::nullopt}}};
    const RouterRoute to_set{{std::string("web")}, {{"r2"}}};
    // Same characters as the prefix in to_prefix, but held as a string, the alternative that names
    // a set. Equality must look at which alternative is held and not at the printed form.
    const RouterRoute set_named_like_prefix{{std::string("10.0.0.0/8")}, {{"r1"}, {std::nullopt}}};
    // Holds the same two ways as to_prefix in reverse, so only the order of the inner list tells
    // them apart.
    const RouterRoute uplink_first{{*IpPrefix::parse("10.0.0.0/8")}, {{std::nullopt}, {"r1"}}};
    using Routes = std::vector<RouterRoute>;
    EXPECT_TRUE(ipc::equal(Routes{to_prefix, to_set}, Routes{to_prefix, to_set}));
    EXPECT_FALSE(ipc::equal(Routes{to_prefix, to_set}, Routes{to_set, to_prefix}));
    EXPECT_FALSE(ipc::equal(Routes{to_prefix}, Routes{set_named_like_prefix}));
    EXPECT_FALSE(ipc::equal(Routes{to_prefix}, Routes{uplink_first}));
    EXPECT_TRUE(ipc::equal(Routes{}, Routes{}));
    // An empty list on the left must not pass merely because there is no entry to compare.
    EXPECT_FALSE(ipc::equal(Routes{}, Routes{to_set}));
}

TEST(ReportsEquality, PlannedRoutesFieldByField) {
    control::NodeId r1{};
    r1.fill(1);
    const control::Candidate via_r1{1, control::Via::router(r1)}, via_uplink{0, control::Via::uplink()};
    const auto way_r1 = control::Way::router(r1, r1, 1), way_up = control::Way::uplink();
    // Builds a route afresh with the prefix, table 102, next hop "r1" and the uplink flag fixed,
    // so that only candidates and ways vary. The other fields are varied on copies of held, one
    // field per copy.
    auto planned = [&](std::vector<control::Candidate> candidates, std::vector<control::Way> ways) {
        return core::Planned{control::Route{{*IpPrefix::parse("10.0.0.0/8")}, candidates, ways, {}}, 102,
                             std::string("r1"), true};
    };
    const core::Planned held = planned({via_r1, via_uplink}, {way_r1, way_up});
    auto other_table = held;
    other_table.table = 103;
    auto no_table = held;
    // Absent is a value of its own here: a route without a table must differ from the one with
    // table 102.
    no_table.table.reset();
    auto other_next_hop = held;
    // Names compare byte for byte, so "R1" is not "r1".
    other_next_hop.next_hop = "R1";
    auto no_uplink = held;
    // The candidates still contain via_uplink; only the flag changes, which proves that the flag
    // itself is compared and not derived from the candidates.
    no_uplink.uplink = false;
    struct Case {
        const char* what;
        core::Planned b;
        bool equal;
    };
    // The first case goes through the lambda again instead of copying held, so equality cannot
    // rest on shared storage. The last three keep everything but one inner list.
    const Case cases[] = {
        {"the same route built again", planned({via_r1, via_uplink}, {way_r1, way_up}), true},
        {"another table", other_table, false},
        {"no table", no_table, false},
        {"a next hop in another case", other_next_hop, false},
        {"the uplink no longer a candidate", no_uplink, false},
        {"candidates in another order", planned({via_uplink, via_r1}, {way_r1, way_up}), false},
        {"ways in another order", planned({via_r1, via_uplink}, {way_up, way_r1}), false},
        {"one way fewer", planned({via_r1, via_uplink}, {way_r1}), false},
    };
    for (const auto& c : cases) EXPECT_EQ(core::equal(held, c.b), c.equal) << c.what;
    using List = std::vector<core::Planned>;
    EXPECT_TRUE(ipc::equal(List{held, other_table}, List{held, other_table}));
    // The two entries differ only in their table, 102 against 103, so this fails to differ only if
    // the list order is ignored.
    EXPECT_FALSE(ipc::equal(List{held, other_table}, List{other_table, held}));
}

// The hash comes from the caller and is not computed from the prefixes. That lets a case change
// the prefixes and keep the hash, or the reverse, and so test the fields separately.
access::Set set(const char* name, std::vector<const char*> prefixes, std::uint8_t hash) {
    access::Set s;
    s.name = name;
    std::vector<IpPrefix> list;
    for (const char* p : prefixes) list.push_back(*IpPrefix::parse(p));
    s.prefixes = std::move(list);
    s.hash.fill(hash);
    return s;
}

TEST(ReportsEquality, SetsByNamePrefixesAndHash) {
    using Sets = std::vector<access::Set>;
    const auto web = set("web", {"10.0.0.0/8", "2001:db8::/32"}, 1);
    struct Case {
        const char* what;
        Sets a, b;
        bool equal;
    };
    // The mapped case uses /104 because the IPv4-mapped form puts 96 bits in front of the address:
    // 96 + 8 = 104. Both prefixes cover the same addresses, yet they must stay different, since
    // family and length are compared as written.
    const Case cases[] = {
        {"the same sets read again", {web}, {set("web", {"10.0.0.0/8", "2001:db8::/32"}, 1)}, true},
        {"another hash", {web}, {set("web", {"10.0.0.0/8", "2001:db8::/32"}, 2)}, false},
        {"the same hash under another name", {web}, {set("Web", {"10.0.0.0/8", "2001:db8::/32"}, 1)}, false},
        {"a prefix fewer", {web}, {set("web", {"10.0.0.0/8"}, 1)}, false},
        {"the IPv4-mapped prefix of the same addresses",
         {set("web", {"10.0.0.0/8"}, 1)},
         {set("web", {"::ffff:10.0.0.0/104"}, 1)},
         false},
        {"two sets in another order", {web, set("mail", {}, 3)}, {set("mail", {}, 3), web}, false},
        {"empty lists", {}, {}, true},
        {"an empty list against one set", {}, {web}, false},
    };
    for (const auto& c : cases) EXPECT_EQ(ipc::equal(c.a, c.b), c.equal) << c.what;
}

TEST(ReportsEquality, RoutersByTheirInputsAndTheirPlan) {
    const std::vector<RouterRoute> routes{{{*IpPrefix::parse("10.0.0.0/8")}, {{"r1"}, {std::nullopt}}},
                                          {{std::string("web")}, {{"r2"}}}};
    const std::vector<access::Set> sets{set("web", {"192.0.2.0/24"}, 1)};
    // Routes and sets are taken by value and moved on, so the shared inputs above stay intact for
    // the next case. The result is dereferenced unchecked, so the inputs must be ones that
    // router_new accepts.
    auto written = [&](std::vector<RouterRoute> r, std::vector<access::Set> s, std::uint32_t decide) {
        return *access::router_new(std::move(r), std::move(s), decide, 20, 100);
    };
    const access::Router held = written(routes, sets, 10);
    auto with_held = held;
    // The added set has the same content as the one in sets; the router differs only because its
    // held list is no longer what router_new left there.
    with_held.held = {set("web", {"192.0.2.0/24"}, 1)};

    control::NodeId r1{};
    r1.fill(1);
    const control::Route route{{*IpPrefix::parse("0.0.0.0/0")}, {{1, control::Via::router(r1)}}, {}, {}};
    // Every call makes a new Computing object, so plan(102) called twice gives equal plans at
    // different addresses, and plan(103) differs only in the table of its one planned route.
    auto plan = [&](std::optional<std::uint32_t> table) {
        auto c = std::make_shared<access::Computing>();
        c->decide = {access::Planned{route, table, std::string("r1"), false}};
        c->names = {{r1, "r1"}};
        c->chain = {{"web", control::SetHash{}}};
        // Handing it out as pointer to const keeps the plan unchangeable once routers share it.
        return std::shared_ptr<const access::Computing>(std::move(c));
    };
    const access::Router computed = *access::router_new_computed(sets, 10, 20, 100);
    const auto planned = access::router_with_computing(computed, plan(102));
    // The copy shares the plan pointer with planned, in contrast to same_plan_again, which must be
    // compared by content.
    const auto same_object = planned;
    const auto same_plan_again = access::router_with_computing(computed, plan(102));
    const auto other_table = access::router_with_computing(computed, plan(103));
    // A router whose plan is absent, whatever the rest.
    auto no_plan = planned;
    // Drops only this copy's reference; planned keeps its plan.
    no_plan.computing.reset();

    struct Case {
        const char* what;
        // A reference is enough because the left-hand routers are locals that outlive the table;
        // the right-hand side is a value since several cases build it in place.
        const access::Router& a;
        access::Router b;
        bool equal;
    };
    // A missing plan is tried on either side, so the comparison must check both pointers before it
    // reads a plan. Two missing plans count as equal.
    const Case cases[] = {
        {"the same inputs built again", held, written(routes, sets, 10), true},
        {"another decide table", held, written(routes, sets, 11), false},
        {"the routes in another order", held, written({routes[1], routes[0]}, sets, 10), false},
        {"the set's prefixes changed", held, written(routes, {set("web", {"192.0.3.0/24"}, 1)}, 10), false},
        {"a held copy more", held, with_held, false},
        {"written against computed", held, computed, false},
        {"an empty plan against an empty plan", computed, *access::router_new_computed(sets, 10, 20, 100),
         true},
        {"the same plan object", planned, same_object, true},
        {"another plan object with the same plan", planned, same_plan_again, true},
        {"a plan whose route has another table", planned, other_table, false},
        {"a plan against none", planned, no_plan, false},
        {"no plan against a plan", no_plan, planned, false},
    };
    for (const auto& c : cases) EXPECT_EQ(access::equal(c.a, c.b), c.equal) << c.what;
}

}  // namespace
}  // namespace qv::daemon
