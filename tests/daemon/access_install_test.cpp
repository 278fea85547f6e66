/*
 * Checks how plans and written routes become rows of the sets' table, and how installing them
 * reaches the kernel. The first tests call the row and change functions directly and compare plain
 * values. The later ones go through a FakeHost, whose fake kernel keeps the routes per table,
 * records the messages sent and can be told to refuse some of them. Those tests install or sync
 * once, clear the record, then act again, so that what is recorded afterwards belongs to the
 * second step alone. Log lines are compared as text, so rewording a message in the daemon breaks
 * tests here.
 */
#include <linux/rtnetlink.h>

#include <map>
#include <memory>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "daemon/access/install.hpp"
#include "daemon/access/sets_table.hpp"
#include "daemon/support/access.hpp"
#include "daemon/support/kernel_fake.hpp"
#include "daemon/support/stderr_capture.hpp"

namespace qv::daemon::access {
namespace {

using test::FakeHost;
using test::Id;
using test::kR2;
using test::kUp;
using test::P;
using test::plan_of;
using test::planned;

// Handed to settle_default_routes as the overlay interface; no expectation here compares a route
// with it.
constexpr std::uint32_t kOverlay = 7;

// Turns a row's target into text, so that a failed comparison prints something readable: IntoVrf
// with 1102 gives "table 1102". Whatever is neither IntoVrf nor ByUplink reads "unreachable", so a
// new kind of target needs a branch of its own here.
std::string target_text(const netlink::PrefixGroup& row) {
    if (const auto* v = std::get_if<netlink::IntoVrf>(&row.target)) return "table " + std::to_string(v->vrf);
    return std::holds_alternative<netlink::ByUplink>(row.target) ? "uplink" : "unreachable";
}

TEST(AccessSetsTable, PlannedRoutesRows) {
    struct Case {
        std::string name;
        Planned p;
        std::string target;  // empty: no row
    };
    // Each plan gives its prefixes, its candidates in order of preference, the table of a way if
    // there is one, and whether the uplink is usable. The first case has a table and the uplink
    // flag but no candidate, and must still come out unreachable: without candidates the other two
    // count for nothing.
    const std::vector<Case> cases = {
        {"no candidate", planned({"10.1.0.0/16"}, {}, 1102, true), "unreachable"},
        {"the uplink first", planned({"10.1.0.0/16"}, {kUp, kR2}, std::nullopt, true), "uplink"},
        {"a way's table", planned({"10.1.0.0/16"}, {kR2, kUp}, 1102, true), "table 1102"},
        {"no table, the uplink later", planned({"10.1.0.0/16"}, {kR2, kUp}, std::nullopt, true), "uplink"},
        {"no table, no uplink", planned({"10.1.0.0/16"}, {kR2}, std::nullopt), "unreachable"},
        {"only a default route", planned({"0.0.0.0/0"}, {kR2}, 1102), ""},
    };
    for (const auto& c : cases) {
        const auto rows = sets_table_rows({c.p});
        // The loop must go on here, since there is no rows[0] to look at.
        if (c.target.empty()) {
            EXPECT_TRUE(rows.empty()) << c.name;
            continue;
        }
        ASSERT_EQ(rows.size(), 1u) << c.name;
        EXPECT_EQ(target_text(rows[0]), c.target) << c.name;
    }
    // A default route among others is left out of its row.
    const auto rows = sets_table_rows({planned({"0.0.0.0/0", "10.1.0.0/16", "::/0"}, {kR2}, 1102)});
    // An ASSERT, because the next line indexes the row and must not run on an empty vector.
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].prefixes, (std::vector<IpPrefix>{P("10.1.0.0/16")}));
}

// What the whole sync would leave in a table for `plan`: per prefix, the last row's target.
std::map<IpPrefix, netlink::PrefixTarget> synced(const std::vector<Planned>& plan) {
    std::map<IpPrefix, netlink::PrefixTarget> out;
    for (const auto& row : sets_table_rows(plan))
        for (const IpPrefix& p : row.prefixes) out.insert_or_assign(p.masked(), row.target);
    return out;
}

// For random pairs of plans, the second made from the first as a new computation makes it (rows
// kept, sharing their prefixes; rows gone, new, moved to another target, or listing equal or
// other prefixes of their own), the changes are exactly what tells the two whole syncs apart.
TEST(AccessSetsTable, ChangesAreWhatTellsTheTwoWholeSyncsApart) {
    // Prefixes of both families, nested, one with host bits above and one below 16 bits.
    const std::vector<std::string> universe = {"10.0.0.0/8",      "10.1.0.0/16",    "10.1.2.0/24",
                                               "10.1.2.7/24",     "10.200.0.0/8",   "192.0.2.0/24",
                                               "198.51.100.0/24", "0.0.0.0/0",      "2001:db8::/32",
                                               "2001:db8:5::/48", "2001:db8:5::/64"};
    // The fixed seed makes every run draw the same plans, so the round number in a failure is
    // enough to reproduce it.
    std::mt19937 rng(43);
    // Gives 0 to n - 1; n must not be zero.
    auto pick = [&](std::size_t n) { return static_cast<std::size_t>(rng() % n); };
    auto random_row = [&] {
        std::vector<std::string> prefixes;
        // One to four prefixes, drawn with repeats: a row may name a prefix twice, or hold nothing
        // but a default route and so yield no row at all.
        for (std::size_t k = 0, n = 1 + pick(4); k < n; ++k)
            prefixes.push_back(universe[pick(universe.size())]);
        switch (pick(4)) {
        case 0: return planned(prefixes, {}, std::nullopt);
        case 1: return planned(prefixes, {kUp}, std::nullopt, true);
        case 2: return planned(prefixes, {kR2, kUp}, 1102, true);
        default: return planned(prefixes, {kR2}, 1103);
        }
    };
    for (int round = 0; round < 400; ++round) {
        std::vector<Planned> old_plan, new_plan;
        // Zero to seven rows, so an empty old plan, where every change is an addition, comes up
        // too.
        for (std::size_t k = 0, n = pick(8); k < n; ++k) old_plan.push_back(random_row());
        for (const Planned& row : old_plan) {
            // New rows also go in between the kept ones, because position matters: a row put
            // before another that names the same prefix is overridden by it and must cause no
            // change for that prefix.
            if (pick(4) == 0) new_plan.push_back(random_row());
            // Of the six draws, 0 drops the row, 1 and 2 alter it, and 3 to 5 keep it as it is.
            switch (pick(6)) {
            case 0: break;  // gone
            case 1: {       // its prefixes, another target
                Planned moved = random_row();
                moved.route.prefixes = row.route.prefixes;
                new_plan.push_back(moved);
                break;
            }
            case 2: {  // equal prefixes, in a list of its own
                Planned copy = row;
                // Going through a vector builds a separate list with the same contents, so a
                // comparison that looked just at whether the list is shared would not recognise
                // the row as unchanged.
                copy.route.prefixes = control::PrefixList(row.route.prefixes.to_vector());
                new_plan.push_back(copy);
                break;
            }
            default: new_plan.push_back(row);
            }
        }
        if (pick(3) == 0) new_plan.push_back(random_row());

        const auto was = synced(old_plan), now = synced(new_plan);
        // The union of both tables' prefixes, so that those gone and those new are looked at as
        // well. The set also fixes the order of the expected changes.
        std::set<IpPrefix> prefixes;
        for (const auto& [p, t] : was) prefixes.insert(p);
        for (const auto& [p, t] : now) prefixes.insert(p);
        std::vector<std::string> want, got;
        // "none" means the table has no route for the prefix, which differs from "unreachable",
        // where a route is there and refuses the traffic.
        auto text = [](const std::optional<netlink::PrefixTarget>& t) -> std::string {
            if (!t) return "none";
            if (const auto* v = std::get_if<netlink::IntoVrf>(&*t)) return "table " + std::to_string(v->vrf);
            return std::holds_alternative<netlink::ByUplink>(*t) ? "uplink" : "unreachable";
        };
        auto at = [](const auto& table, const IpPrefix& p) -> std::optional<netlink::PrefixTarget> {
            if (auto it = table.find(p); it != table.end()) return it->second;
            return std::nullopt;
        };
        for (const IpPrefix& p : prefixes)
            if (at(was, p) != at(now, p))
                want.push_back(p.to_string() + " " + text(at(was, p)) + " -> " + text(at(now, p)));
        // Nothing is sorted here, so the changes must already come in ascending prefix order, each
        // prefix once, to equal the expected list.
        for (const auto& c : sets_table_changes(old_plan, new_plan))
            got.push_back(c.prefix.to_string() + " " + text(c.was) + " -> " + text(c.now));
        ASSERT_EQ(got, want) << "round " << round;
    }
}

TEST(AccessSetsTable, WrittenRoutesRows) {
    using test::R;
    const Router router = router_new({R("10.1.0.0/16", {"r2", "uplink"}), R("10.2.0.0/16", {"uplink"}),
                                      R("10.3.0.0/16", {"uplink"}), R("0.0.0.0/0", {"uplink"})},
                                     {}, 1000, 1001, 1100)
                              .value();
    SetsPlan sets;
    sets.withheld = {0, 2};
    sets.left_out = {P("10.0.0.0/8"), P("10.2.0.0/16")};
    const auto rows = sets_table_router_rows(router, sets);
    // One row for what is left out, then one each for routes 0 to 2 in their order; the default
    // route gets none.
    ASSERT_EQ(rows.size(), 4u);
    // What is left out, unreachable; a way's table even when withheld; the uplink without the
    // prefixes left out (exactly those), an empty row all the same; withheld, unreachable.
    EXPECT_EQ(rows[0].prefixes, sets.left_out);
    EXPECT_EQ(target_text(rows[0]), "unreachable");
    EXPECT_EQ(target_text(rows[1]), "table 1102");
    EXPECT_EQ(target_text(rows[2]), "uplink");
    EXPECT_TRUE(rows[2].prefixes.empty());
    EXPECT_EQ(target_text(rows[3]), "unreachable");
    EXPECT_EQ(rows[3].prefixes, (std::vector<IpPrefix>{P("10.3.0.0/16")}));
}

TEST(AccessSetsTable, ASyncLogsTheSetsAndTheCountsAndAFailureNothing) {
    FakeHost f;
    using test::R;
    using test::S;
    const Router router =
        router_new({R("office", {"uplink"})}, {S("office", {"10.1.0.0/16", "10.2.0.0/16"})}, 1000, 1001, 1100)
            .value();
    {
        testing::CapturedLog log("quorvanetd::tun_gate=info");
        ASSERT_TRUE(update_sets_table(router, {}, f.host()));
        const auto records = log.records();
        ASSERT_EQ(records.size(), 2u) << log.text();
        std::string ones;
        // The hash is logged as 64 hex digits, here 01 thirty-two times.
        for (int i = 0; i < 32; ++i) ones += "01";
        EXPECT_EQ(records[0],
                  "INFO quorvanetd::tun_gate: a set the routes name set=office prefixes=2 hash=" + ones);
        // The time it took is whatever it was.
        EXPECT_EQ(records[1].substr(0, records[1].rfind(" took_ms=")),
                  "INFO quorvanetd::tun_gate: the sets' table: only what differs changed table=1100 routed=2 "
                  "kept=0 removed=0 without_uplink=0");
    }
    EXPECT_EQ(f.routes(1100).size(), 2u);
    // refuse returns the errno for a message, or 0 to let it through. Refusing RTM_GETROUTE makes
    // listing the table fail.
    f.kernel.refuse = [](const netlink::Message& m) { return m.type == RTM_GETROUTE ? EPERM : 0; };
    testing::CapturedLog log("quorvanetd::tun_gate=info");
    auto r = update_sets_table(router, {}, f.host());
    ASSERT_FALSE(r);
    // rfind with position 0 tests for a prefix; what follows it is the cause and is left open.
    EXPECT_EQ(r.error().joined().rfind("loading the sets' table 1100: ", 0), 0u) << r.error().joined();
    EXPECT_EQ(log.text(), "");
}

TEST(AccessInstall, TheSamePlanTwiceWritesAndLogsNothing) {
    FakeHost f;
    const Router router = router_new_computed({}, 1000, 1001, 1100).value();
    auto plan = plan_of({planned({"10.1.0.0/16"}, {kR2, kUp}, 1102, true)},
                        {planned({"10.2.0.0/16"}, {kUp}, std::nullopt, true)});
    const auto installed = install_computing(router, plan, f.host());
    ASSERT_TRUE(installed);
    // Both sides are shared pointers, so this asks for the very same plan object, not an equal
    // one.
    EXPECT_EQ(installed->computing, plan);
    ASSERT_EQ(f.routes(1100).size(), 1u);
    // A way's route leaves through the index of its VRF device, which the fake kernel keeps by
    // table number; the carry plan's route in 1101 leaves through the uplink's device.
    EXPECT_EQ(f.routes(1100)[0].output, f.kernel.vrf_indexes.at(1102));
    ASSERT_EQ(f.routes(1101).size(), 1u);
    EXPECT_EQ(f.routes(1101)[0].output, test::kUplinkDevice);

    f.kernel.sent.clear();
    testing::CapturedLog log("trace");
    auto same = std::make_shared<const Computing>(*plan);  // an equal plan, not the same object
    // No router comes back when nothing has to change. The plans are compared by content, as the
    // pointers differ.
    EXPECT_FALSE(install_computing(*installed, same, f.host()));
    EXPECT_TRUE(f.kernel.sent.empty());
    EXPECT_EQ(log.text(), "");
    // Never cleared in this test, so it covers both installations: install_computing leaves the
    // default routes to settle_default_routes.
    EXPECT_TRUE(f.default_syncs.empty());
}

TEST(AccessInstall, APlanWhoseRowsStayWritesNoTable) {
    FakeHost f;
    const Router router = router_new_computed({}, 1000, 1001, 1100).value();
    auto plan = plan_of({planned({"10.1.0.0/16"}, {kR2}, 1102)});
    const auto installed = install_computing(router, plan, f.host());
    ASSERT_TRUE(installed);
    auto renamed = std::make_shared<Computing>(*plan);
    // Names appear in no row, so the router must take over the new plan while the kernel gets no
    // message.
    renamed->names[Id(2)] = "r2-renamed";
    f.kernel.sent.clear();
    const auto again = install_computing(*installed, renamed, f.host());
    ASSERT_TRUE(again);
    EXPECT_EQ(again->computing->names.at(Id(2)), "r2-renamed");
    EXPECT_TRUE(f.kernel.sent.empty());
}

// A default route through the uplink that an earlier run left behind.
netlink::TableRoute stale_default(std::optional<std::uint32_t> metric = std::nullopt) {
    netlink::TableRoute stale;
    stale.destination = P("0.0.0.0/0");
    stale.gateway = *IpAddr::parse("192.0.2.77");
    stale.output = test::kUplinkDevice;
    // Left unset unless a test gives one; a metric such as 77 lets it tell this route from those
    // the daemon writes.
    stale.metric = metric;
    stale.type = RTN_UNICAST;
    stale.protocol = RTPROT_STATIC;
    return stale;
}

TEST(AccessInstall, AWrittenRouterTakesNoPlan) {
    FakeHost f;
    const Router router = router_new({}, {}, 1000, 1001, 1100).value();
    // A router made by router_new has its routes written out, so a computed plan is turned down
    // before anything is sent.
    EXPECT_FALSE(install_computing(router, plan_of({planned({"10.1.0.0/16"}, {kR2}, 1102)}), f.host()));
    EXPECT_TRUE(f.kernel.sent.empty());
}

TEST(AccessInstall, TheFirstPlansDefaultRoutesTableByTableAndFamilyByFamily) {
    FakeHost f;
    const Router router = router_new_computed({}, 1000, 1001, 1100).value();
    // What an earlier run left in decide's table.
    f.kernel.routes.push_back({1000, stale_default(77)});
    Kernel kernel;
    // The first flag is the family, true for IPv4: the plan wants an uplink default of each family
    // in table 1000 and none in 1001.
    kernel.uplinks = {{1000, true, false}, {1000, false, false}};
    const auto pending = router_default_route_tables(router);
    // Tables 1000 and 1001, each once per family.
    ASSERT_EQ(pending.size(), 4u);
    {
        testing::CapturedLog log("quorvanetd::tun_gate=info");
        EXPECT_TRUE(settle_default_routes(kernel, kOverlay, f.host(), pending).empty());
        EXPECT_EQ(log.records(),
                  (std::vector<std::string>{"INFO quorvanetd::tun_gate: the tables as the first "
                                            "computation holds them; what an earlier run left is "
                                            "gone"}));
    }
    // Table 1001 is synced too although the plan holds no default for it, since an earlier run may
    // have left one there.
    EXPECT_EQ(f.default_syncs, (std::vector<std::pair<std::uint32_t, bool>>{
                                   {1000, true}, {1000, false}, {1001, true}, {1001, false}}));
    const auto decide = f.routes(1000);
    ASSERT_EQ(decide.size(), 2u);
    for (const auto& r : decide) {
        EXPECT_EQ(r.output, test::kUplinkDevice);
        EXPECT_NE(r.metric, 77u);
    }
}

// A table whose stale default could not be removed is tried again at the next installation,
// until it goes.
TEST(AccessInstall, AFailedTableIsTriedAgainUntilItsStaleDefaultIsGone) {
    FakeHost f;
    const Router router = router_new_computed({}, 1000, 1001, 1100).value();
    f.kernel.routes.push_back({1001, stale_default()});
    // Refuses just the removals from table 1001, so the other three table and family pairs settle.
    f.kernel.refuse = [](const netlink::Message& m) {
        return m.type == RTM_DELROUTE && m.u32(RTA_TABLE) == 1001u ? EPERM : 0;
    };
    std::set<TableFamily> failed;
    {
        testing::CapturedLog log("quorvanetd::tun_gate=info");
        failed = settle_default_routes({}, kOverlay, f.host(), router_default_route_tables(router));
        const auto records = log.records();
        ASSERT_EQ(records.size(), 1u) << log.text();
        EXPECT_EQ(
            records[0].rfind("WARN quorvanetd::tun_gate: the default routes as the first plan holds them: "
                             "taking 0.0.0.0/0 out of table 1001: Operation not permitted",
                             0),
            0u)
            << records[0];
    }
    // The flag reads the other way round from default_syncs: the IPv4 default that failed is false
    // here and true in the retry below.
    EXPECT_EQ(failed, (std::set<TableFamily>{{1001, false}}));
    f.kernel.refuse = nullptr;
    f.default_syncs.clear();
    // Passing what failed, instead of all four pairs, limits the second attempt to that one table
    // and family.
    EXPECT_TRUE(settle_default_routes({}, kOverlay, f.host(), failed).empty());
    EXPECT_EQ(f.default_syncs, (std::vector<std::pair<std::uint32_t, bool>>{{1001, true}}));
    EXPECT_TRUE(f.routes(1001).empty());
}

}  // namespace
}  // namespace qv::daemon::access
