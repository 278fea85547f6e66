// The DNS front's settings from a router's routing state: abroad from the default route (computed
// or written), and each [resolver] set's prefixes and the views that answer for it.

#include <gtest/gtest.h>

#include "daemon/access/front_settings.hpp"
#include "daemon/support/access.hpp"

namespace qv::daemon::access {
namespace {

using test::D;
using test::H;
using test::Id;
using test::P;
using test::Ps;
using test::R;
using test::S;

// The name is wrapped in a string_view so that its characters are compared; == on two char
// pointers would compare addresses.
dns::View V(const char* name) {
    return std::string_view(name) == "Here" ? dns::View::here() : dns::View{name};
}
std::vector<dns::View> Vs(std::initializer_list<const char*> names) {
    std::vector<dns::View> out;
    for (const char* n : names) out.push_back(V(n));
    return out;
}

control::Way up() { return control::Way::uplink(); }
// The same id is given for both router arguments, and one hop is the default. A larger count makes
// a way that is too far to be asked for names.
control::Way way(std::uint8_t id, std::uint32_t hops = 1) {
    return control::Way::router(Id(id), Id(id), hops);
}

control::Row row(std::string_view to, std::vector<control::Way> ways) {
    control::Row r;
    r.to = D(to);
    r.ways = control::WayList(ways);
    return r;
}

// Id 9 is missing on purpose: a way through it has no name and must be dropped.
const std::map<NodeId, std::string> kNames = {{Id(1), "r1"}, {Id(2), "r2"}, {Id(3), "r3"}};

// Views keep the order of the ways, and a repeated one stays at its first place: uplink, r1,
// uplink, r1 becomes Here, r1. The uplink needs no entry in the name map, so it remains when the
// map is empty.
TEST(FrontSettings, ViaWayNames) {
    struct Case {
        const char* what;
        std::vector<control::Way> via;
        std::map<NodeId, std::string> names;
        std::vector<dns::View> want;
    };
    const Case cases[] = {
        {"in order", {way(2), up(), way(1)}, kNames, Vs({"r2", "Here", "r1"})},
        {"the uplink twice, a router twice: once each",
         {up(), way(1), up(), way(1)},
         kNames,
         Vs({"Here", "r1"})},
        {"further than one hop, or unnamed: dropped", {way(3, 2), way(9), way(2)}, kNames, Vs({"r2"})},
        {"no names: the uplink only", {way(1), up()}, {}, Vs({"Here"})},
        {"nothing", {}, kNames, {}},
    };
    for (const Case& c : cases) EXPECT_EQ(via_way_names(c.names, control::WayList(c.via)), c.want) << c.what;
}

Router computed(std::vector<control::Row> rows) {
    auto plan = std::make_shared<Computing>();
    plan->names = kNames;
    plan->rows = std::move(rows);
    plan->chain = {{"office", H(2)}};
    Router r = router_with_computing(
        router_new_computed({S("office", {"10.1.0.0/16"}, 1), S("lab", {"10.3.0.0/16"}, 1)}, 1, 2, 10)
            .value(),
        plan);
    r.held = {S("office", {"10.2.0.0/16"}, 2)};
    return r;
}

// The abroad view is removed from each set's views, since names go there anyway without an entry.
// With abroad r1, office's ways r2, r1 and uplink become r2 and Here, and lab's r1 and r3 become
// r3. A set left without views gets no entry.
TEST(FrontSettings, FromAComputedPlan) {
    struct Case {
        const char* what;
        std::vector<control::Row> rows;
        const char* abroad;
        std::vector<std::pair<std::vector<IpPrefix>, std::vector<dns::View>>> sets;
    };
    const Case cases[] = {
        {"no default route", {}, "Here", {}},
        {"the default leaves by the uplink", {row("0.0.0.0/0", {up(), way(1)})}, "Here", {}},
        {"the default's first way", {row("0.0.0.0/0", {way(2), way(1)})}, "r2", {}},
        {"its only router is two hops away", {row("0.0.0.0/0", {way(1, 2)})}, "Here", {}},
        {"::/0 alone does not count", {row("::/0", {way(1)})}, "Here", {}},
        // The held copy the computation used (hash 2) rather than the node's own [[set]].
        {"sets in [resolver]'s order, each less abroad",
         {row("0.0.0.0/0", {way(1)}), row("lab", {way(1), way(3)}), row("office", {way(2), way(1), up()})},
         "r1",
         {{Ps({"10.2.0.0/16"}), Vs({"r2", "Here"})}, {Ps({"10.3.0.0/16"}), Vs({"r3"})}}},
        {"a set whose only way is abroad is left out",
         {row("0.0.0.0/0", {way(1)}), row("office", {way(1)}), row("lab", {way(2)})},
         "r1",
         {{Ps({"10.3.0.0/16"}), Vs({"r2"})}}},
        {"a set no route names, or that is held nowhere, is left out",
         {row("nowhere", {way(2)}), row("office", {way(1)})},
         "Here",
         {{Ps({"10.2.0.0/16"}), Vs({"r1"})}}},
    };
    // The order of these names, not that of the rows, decides the order of the resulting sets. No
    // set called "nowhere" exists on the router, so it is skipped even when a row routes to it.
    const config::Resolver resolver{*SocketAddr::parse("10.99.0.2:53"), {"office", "nowhere", "lab"}};
    for (const Case& c : cases) {
        const dns::Settings s = front_settings_build(resolver, computed(c.rows));
        EXPECT_EQ(s.here, resolver.here) << c.what;
        EXPECT_EQ(s.abroad, V(c.abroad)) << c.what;
        std::vector<std::pair<std::vector<IpPrefix>, std::vector<dns::View>>> got;
        for (const auto& e : s.sets) got.emplace_back(e.prefixes, e.views);
        EXPECT_EQ(got, c.sets) << c.what;
    }
}

// Unlike a computed plan, written routes let ::/0 decide abroad when there is no IPv4 default.
// Only the first route to a set counts: office gives r1, r2 and uplink, less abroad r1, and the
// later route via r3 adds nothing. With abroad Here it is the uplink that is removed, so office
// via the uplink alone gets no entry.
TEST(FrontSettings, FromWrittenRoutes) {
    struct Case {
        const char* what;
        std::vector<RouterRoute> routes;
        const char* abroad;
        std::vector<std::pair<std::vector<IpPrefix>, std::vector<dns::View>>> sets;
    };
    const Case cases[] = {
        {"no default route", {R("10.0.0.0/8", {"r1"})}, "Here", {}},
        {"the uplink first", {R("0.0.0.0/0", {"uplink"})}, "Here", {}},
        {"the IPv4 default's first member", {R("::/0", {"r2"}), R("0.0.0.0/0", {"r1", "r2"})}, "r1", {}},
        {"::/0 when there is no IPv4 default", {R("::/0", {"r2"})}, "r2", {}},
        {"the first route to each set, less abroad; the uplink is Here",
         {R("0.0.0.0/0", {"r1"}), R("office", {"r1", "r2", "uplink"}), R("office", {"r3"}), R("lab", {"r1"})},
         "r1",
         {{Ps({"10.1.0.0/16"}), Vs({"r2", "Here"})}}},
        {"abroad Here takes the uplink out",
         {R("lab", {"r3", "uplink"}), R("office", {"uplink"})},
         "Here",
         {{Ps({"10.3.0.0/16"}), Vs({"r3"})}}},
    };
    const config::Resolver resolver{*SocketAddr::parse("10.99.0.2:53"), {"office", "nowhere", "lab"}};
    for (const Case& c : cases) {
        const Router router =
            router_new(c.routes, {S("office", {"10.1.0.0/16"}), S("lab", {"10.3.0.0/16"})}, 1, 2, 10).value();
        const dns::Settings s = front_settings_build(resolver, router);
        EXPECT_EQ(s.abroad, V(c.abroad)) << c.what;
        // The entries are reduced to pairs of prefixes and views, so that one comparison covers
        // content and order.
        std::vector<std::pair<std::vector<IpPrefix>, std::vector<dns::View>>> got;
        for (const auto& e : s.sets) got.emplace_back(e.prefixes, e.views);
        EXPECT_EQ(got, c.sets) << c.what;
    }
}

}  // namespace
}  // namespace qv::daemon::access
