/*
 * Runs write_kernel_routes and narrowed_plan against a fake kernel and compares three things: the
 * Kernel record that comes back, the requests that were sent and the routes the fake then holds. A
 * write works from the difference between the record of an earlier write and the wanted plan, so a
 * test with several writes passes the returned record on, not the plan it asked for; the two
 * differ as soon as a route is refused. Fixed cases cover order, refusals, metrics and narrowing.
 * The last test moves random plans from old through narrowed to new and inspects the tables at
 * every change.
 */
#include <linux/rtnetlink.h>

#include <algorithm>
#include <random>
#include <set>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "daemon/access/kernel_writer.hpp"
#include "daemon/support/access.hpp"
#include "daemon/support/kernel_fake.hpp"
#include "daemon/support/stderr_capture.hpp"

namespace qv::daemon::access {
namespace {

using test::FakeHost;
using test::P;

// The interface index that into_interface routes go out of. held() tests for it before it looks
// for way devices, so a way device with the index 7 would be read back as the interface.
constexpr std::uint32_t kOverlay = 7;
constexpr std::uint32_t kDecide = 1000;
constexpr std::uint32_t kTables = 1100;  // sets' 1100, carry's 1101, ways' from 1102

// No routes and no sets of its own: what a test writes comes from the plan it passes, and the
// router gives just the mode and the table numbers.
Router written_router() { return router_new({}, {}, kDecide, 1001, kTables).value(); }

// Compares the destination and the output device alone. The table is settled by the caller's
// f.routes(table); metric and type go unchecked.
bool route_is(const netlink::TableRoute& r, const IpPrefix& p, std::optional<std::uint32_t> output) {
    return r.destination == p && r.output == output;
}

// Counts across all tables and both families, so clear the sent list first if one write is to be
// counted by itself.
std::size_t count_type(const std::vector<netlink::Message>& sent, std::uint16_t type) {
    return std::ranges::count_if(sent, [&](const netlink::Message& m) { return m.type == type; });
}

// The second plan differs from the first in ways, why and unheld, which stand for no route. They
// must reach the returned record although nothing is sent for them.
TEST(AccessKernelWriter, AnEqualPlanIssuesNoRequestAndTakesTheNewWaysAndReasons) {
    FakeHost f;
    const Router router = written_router();
    Kernel plan;
    plan.into_interface = {{kDecide, P("10.1.0.0/16")}, {kDecide, P("fd00:1::/32")}};
    plan.into_vrf = {{kDecide, P("10.2.0.0/16"), 1102}};
    plan.carry_unreachable = {P("10.0.0.0/8")};
    plan.uplinks = {{kDecide, true, true}, {kDecide, false, true}};
    const Kernel first = write_kernel_routes(router, kOverlay, {}, plan, f.host());
    EXPECT_EQ(first, plan);

    // Without this the first write's requests would still be in the list and the emptiness check
    // below would fail.
    f.kernel.sent.clear();
    Kernel again = plan;
    again.ways = {KernelWay::uplink()};
    again.why = {{"r2: not reachable"}};
    again.unheld = {{"m", "office"}};
    const Kernel second = write_kernel_routes(router, kOverlay, first, again, f.host());
    EXPECT_TRUE(f.kernel.sent.empty());
    EXPECT_EQ(second, again);
}

// A prefix that changes its way is two different elements of the plan, one to delete and one to
// add, even though table and destination are equal. The single route left at the end shows that
// the old one does not linger beside the new.
TEST(AccessKernelWriter, AMovedPrefixLeavesItsOldWayBeforeItTakesTheNewOne) {
    struct Case {
        std::string name;
        Kernel from, to;
    };
    const IpPrefix p = P("10.2.0.0/16");
    std::vector<Case> cases(3);
    cases[0].name = "way to way";
    cases[0].from.into_vrf = {{kDecide, p, 1102}};
    cases[0].to.into_vrf = {{kDecide, p, 1103}};
    cases[1].name = "interface to way";
    cases[1].from.into_interface = {{kDecide, p}};
    cases[1].to.into_vrf = {{kDecide, p, 1103}};
    cases[2].name = "way to interface";
    cases[2].from.into_vrf = {{kDecide, p, 1102}};
    cases[2].to.into_interface = {{kDecide, p}};
    for (const auto& c : cases) {
        FakeHost f;
        const Router router = written_router();
        const Kernel from = write_kernel_routes(router, kOverlay, {}, c.from, f.host());
        f.kernel.sent.clear();
        const Kernel to = write_kernel_routes(router, kOverlay, from, c.to, f.host());
        EXPECT_EQ(to, c.to) << c.name;
        // Only the route requests of the prefix, in order: the delete, then the add.
        std::vector<std::uint16_t> order;
        // p is the one destination in these plans with a length of 16, so the length is enough to
        // pick out its messages.
        for (const auto& m : f.kernel.sent)
            if (m.header_as<rtmsg>().rtm_dst_len == 16) order.push_back(m.type);
        EXPECT_EQ(order, (std::vector<std::uint16_t>{RTM_DELROUTE, RTM_NEWROUTE})) << c.name;
        const auto routes = f.routes(kDecide);
        ASSERT_EQ(routes.size(), 1u) << c.name;
        // vrf_indexes maps a way's table to its device index. A move to the interface must end at
        // 7, a move to a way at the device of table 1103.
        const std::uint32_t device = c.to.into_interface.empty() ? f.kernel.vrf_indexes.at(1103) : kOverlay;
        EXPECT_TRUE(route_is(routes[0], p, device)) << c.name;
    }
}

TEST(AccessKernelWriter, ARefusedRouteIsLoggedLeftOutAndTriedAgainAtTheNextWrite) {
    FakeHost f;
    const Router router = written_router();
    const IpPrefix refused = P("10.2.0.0/16");
    f.kernel.refuse = [&](const netlink::Message& m) {
        return m.type == RTM_NEWROUTE && m.header_as<rtmsg>().rtm_dst_len == 16 ? EPERM : 0;
    };
    Kernel plan;
    plan.into_interface = {{kDecide, P("10.1.0.0/8")}, {kDecide, refused}};
    plan.carry_unreachable = {P("10.9.0.0/16")};
    Kernel got;
    {
        // The capture lives in its own scope so that it ends before the second write.
        testing::CapturedLog log("quorvanetd::tun_gate=warn");
        got = write_kernel_routes(router, kOverlay, {}, plan, f.host());
        const auto records = log.records();
        // One record per refused route, the discard route's first: carry's discards are written
        // ahead of the tracked routes.
        ASSERT_EQ(records.size(), 2u) << log.text();
        EXPECT_EQ(records[0],
                  "WARN quorvanetd::tun_gate: carry's discard route: an unreachable route for 10.9.0.0/16 in "
                  "table 1101: Operation not permitted (os error 1) message=an unreachable route for "
                  "10.9.0.0/16 in table 1101: Operation not permitted (os error 1) prefix=10.9.0.0/16");
        EXPECT_NE(records[1].find(
                      "the tracked route: routing 10.2.0.0/16 in table 1000: Operation not permitted"),
                  std::string::npos)
            << records[1];
        EXPECT_NE(records[1].find("table=1000 prefix=10.2.0.0/16"), std::string::npos) << records[1];
    }
    // The record holds what was accepted, not what was asked for. That gap is what makes the next
    // write send the refused routes again.
    EXPECT_EQ(got.into_interface, (std::set<std::pair<std::uint32_t, IpPrefix>>{{kDecide, P("10.1.0.0/8")}}));
    EXPECT_TRUE(got.carry_unreachable.empty());

    f.kernel.refuse = nullptr;
    f.kernel.sent.clear();
    const Kernel next = write_kernel_routes(router, kOverlay, got, plan, f.host());
    EXPECT_EQ(next, plan);
    EXPECT_EQ(count_type(f.kernel.sent, RTM_NEWROUTE), 2u);  // the two refused, nothing else
}

// The sets' plan: written mode writes it; computed mode leaves the sets' table to the
// installation and keeps the old plan; a failed sync keeps the old plan and stops nothing else.
TEST(AccessKernelWriter, TheSetsPlan) {
    Kernel plan;
    // One left-out prefix makes one route in the sets' table, which is the count of 1 checked
    // below for a written plan.
    plan.sets.left_out = {P("10.7.0.0/16")};
    plan.into_interface = {{kDecide, P("10.1.0.0/16")}};
    struct Case {
        std::string name;
        Router router;
        bool refuse_dumps;
        bool sets_written;
    };
    const std::vector<Case> cases = {
        {"written mode", written_router(), false, true},
        {"computed mode", router_new_computed({}, kDecide, 1001, kTables).value(), false, false},
        {"a failed sync", written_router(), true, false},
    };
    for (const auto& c : cases) {
        FakeHost f;
        // Refusing the route dumps breaks the sync of the sets' table, which has to read it first.
        // The tracked route still goes in, so its write must not come to depend on a dump.
        if (c.refuse_dumps)
            f.kernel.refuse = [](const netlink::Message& m) { return m.type == RTM_GETROUTE ? EPERM : 0; };
        testing::CapturedLog log("quorvanetd::tun_gate=warn");
        const Kernel got = write_kernel_routes(c.router, kOverlay, {}, plan, f.host());
        // The previous record is {}, so keeping the old sets plan shows as a difference from
        // plan.sets.
        EXPECT_EQ(got.sets == plan.sets, c.sets_written) << c.name;
        EXPECT_EQ(got.into_interface, plan.into_interface) << c.name;
        EXPECT_EQ(f.routes(kTables).size(), c.sets_written ? 1u : 0u) << c.name;
        // Checked in both directions: the warning must appear when the dumps fail and must be
        // absent in computed mode, where leaving the table alone is no failure.
        EXPECT_EQ(log.text().find(
                      "WARN quorvanetd::tun_gate: the sets' table: loading the sets' table 1100: ") !=
                      std::string::npos,
                  c.refuse_dumps)
            << c.name << ": " << log.text();
    }
}

// The record names a route the fake never held. The failed delete must still drop the entry, or
// the record would go on claiming a route that is not there.
TEST(AccessKernelWriter, AGoneRouteCountsAsDeleted) {
    FakeHost f;
    const Router router = written_router();
    Kernel written;
    written.into_interface = {{kDecide, P("10.1.0.0/16")}};  // the kernel does not hold it
    const Kernel got = write_kernel_routes(router, kOverlay, written, {}, f.host());
    EXPECT_TRUE(got.into_interface.empty());
}

TEST(AccessKernelWriter, UplinkCopiesGetTheirMetrics) {
    FakeHost f;
    const Router router = written_router();
    Kernel plan;
    // The second field is true for IPv4, the third true for a floating copy. Plain copies get
    // metric 0 for IPv4 and 1024 for IPv6, which is what Linux gives an IPv6 route without a
    // metric; floating ones get 2048 in both families.
    plan.uplinks = {{kDecide, true, false}, {kDecide, false, false}, {1102, true, true}, {1102, false, true}};
    const Kernel got = write_kernel_routes(router, kOverlay, {}, plan, f.host());
    EXPECT_EQ(got.uplinks, plan.uplinks);
    struct Want {
        std::uint32_t table;
        std::string prefix;
        std::uint32_t metric;
    };
    for (const Want& w : {Want{kDecide, "0.0.0.0/0", 0}, Want{kDecide, "::/0", 1024},
                          Want{1102, "0.0.0.0/0", 2048}, Want{1102, "::/0", 2048}}) {
        const auto routes = f.routes(w.table);
        const auto at =
            std::ranges::find_if(routes, [&](const auto& r) { return r.destination == P(w.prefix); });
        ASSERT_NE(at, routes.end()) << w.table << " " << w.prefix;
        EXPECT_EQ(at->metric, w.metric) << w.table << " " << w.prefix;
        // A copy has to be usable as a way out, so it goes to the uplink's device and has a
        // gateway, not just the right destination.
        EXPECT_EQ(at->output, test::kUplinkDevice);
        EXPECT_TRUE(at->gateway.has_value());
    }
}

// An uplink that is not there yet is no uplink written: once the main table has its default
// route, the next write copies it.
TEST(AccessKernelWriter, AnUplinkWithoutAMainDefaultIsNotRecordedUntilItComes) {
    FakeHost f;
    // Takes out the IPv4 routes the fake starts with and leaves the IPv6 default, so one of the
    // two wanted uplinks can be copied and the other cannot.
    std::erase_if(f.kernel.routes, [](const auto& r) { return r.route.destination.addr().is_v4(); });
    const Router router = written_router();
    Kernel plan;
    plan.uplinks = {{kDecide, true, false}, {kDecide, false, false}};
    Kernel got;
    {
        testing::CapturedLog log("quorvanetd::tun_gate=warn");
        got = write_kernel_routes(router, kOverlay, {}, plan, f.host());
        EXPECT_EQ(log.records(), (std::vector<std::string>{
                                     "WARN quorvanetd::tun_gate: no IPv4 default route in the main table: "
                                     "the uplink is no way here table=1000"}));
    }
    EXPECT_EQ(got.uplinks, (std::set<Uplink>{{kDecide, false, false}}));
    // With false this adds the IPv4 default, as the next write's record confirms.
    test::add_main_default(f.kernel, false);
    got = write_kernel_routes(router, kOverlay, got, plan, f.host());
    EXPECT_EQ(got.uplinks, plan.uplinks);
    // One route per family: the IPv6 copy recorded by the first write is not added a second time.
    EXPECT_EQ(f.routes(kDecide).size(), 2u);
}

TEST(AccessKernelWriter, TheNarrowedPlan) {
    Kernel old, plan;
    old.into_interface = {{kDecide, P("10.1.0.0/16")}, {kDecide, P("10.3.0.0/16")}};
    plan.into_interface = {{kDecide, P("10.1.0.0/16")}, {kDecide, P("10.4.0.0/16")}};
    old.into_vrf = {{kDecide, P("10.2.0.0/16"), 1102}};
    plan.into_vrf = {{kDecide, P("10.2.0.0/16"), 1103}};
    old.carry_unreachable = {P("10.8.0.0/16")};
    plan.carry_unreachable = {P("10.9.0.0/16")};
    old.uplinks = {{kDecide, true, false}, {kDecide, false, false}};
    plan.uplinks = {{kDecide, true, true}, {kDecide, false, false}};
    old.ways = {KernelWay::through({"r2"})};
    plan.ways = {KernelWay::uplink()};
    plan.sets.left_out = {P("10.7.0.0/16")};
    const Kernel n = narrowed_plan(old, plan);
    EXPECT_EQ(n.into_interface, (std::set<std::pair<std::uint32_t, IpPrefix>>{{kDecide, P("10.1.0.0/16")}}));
    EXPECT_TRUE(n.into_vrf.empty());
    EXPECT_EQ(n.carry_unreachable, (std::set<IpPrefix>{P("10.8.0.0/16"), P("10.9.0.0/16")}));
    EXPECT_EQ(n.uplinks, (std::set<Uplink>{{kDecide, false, false}}));
    EXPECT_EQ(n.ways, old.ways);
    EXPECT_EQ(n.sets, plan.sets);
}

// The plan's transitions, over random pairs of plans: old, then narrowed, then new, checked at
// every change of the fake's tables.
class Transitions {
public:
    // Holds the caller's generator by reference, so that must outlive this object; successive
    // plans continue one random sequence.
    explicit Transitions(std::mt19937& rng) : rng_(rng) {}

    // A table gets at most one route for a prefix: one chance in five for the interface, one in
    // five for a way, otherwise none. Two routes for the same table and prefix would be a plan the
    // tests above never allow at rest.
    Kernel random_plan() {
        Kernel k;
        for (std::uint32_t table : kTablesUsed) {
            for (const auto& p : prefixes_) {
                switch (pick(5)) {
                case 0: k.into_interface.insert({table, p}); break;
                case 1: k.into_vrf.insert({table, p, kWays[pick(3)]}); break;
                default: break;
                }
            }
        }
        for (const auto& p : prefixes_)
            if (pick(2) == 0) k.carry_unreachable.insert(p);
        // At most one copy per table and family, plain or floating.
        for (bool v4 : {true, false})
            for (std::uint32_t table : {kDecide, kWays[0], kWays[1], kWays[2]})
                if (const auto n = pick(3); n != 0) k.uplinks.insert({table, v4, n == 2});
        return k;
    }

    // The distribution includes both ends, hence n - 1. n must be at least 1: with 0 the unsigned
    // subtraction wraps to 4294967295.
    std::uint32_t pick(std::uint32_t n) {
        return std::uniform_int_distribution<std::uint32_t>(0, n - 1)(rng_);
    }

    static constexpr std::array<std::uint32_t, 2> kTablesUsed{kDecide, 1001};
    // These start above carry's table 1101, because held() reads every route of that table as a
    // discard or nothing.
    static constexpr std::array<std::uint32_t, 3> kWays{1102, 1103, 1104};

private:
    std::mt19937& rng_;
    // Both families, and no prefix of length 0: held() would take such a route for an uplink copy.
    std::vector<IpPrefix> prefixes_{P("10.1.0.0/16"), P("10.2.0.0/16"), P("192.0.2.0/24"), P("fd00:1::/32"),
                                    P("2001:db8:5::/48")};
};

// What the fake's tables hold of a router's elements, with way devices by their table.
Kernel held(const FakeHost& f) {
    // Turns the fake's map of table to device index around, because a route names its device and a
    // plan names the way's table.
    std::map<std::uint32_t, std::uint32_t> way_of;
    for (const auto& [table, index] : f.kernel.vrf_indexes) way_of[index] = table;
    Kernel k;
    for (const auto& r : f.kernel.routes) {
        const auto& t = r.route;
        // The main table holds the default routes that uplinks are copied from; they are not the
        // router's own.
        if (r.table == netlink::kMainTable) continue;
        if (t.destination.len() == 0) {
            // An unreachable default is in no plan, so counting it as an uplink would break the
            // comparison with one.
            if (t.metric == netlink::kUnreachableMetric) continue;
            // The metric is all that tells a floating copy from a plain one here: 2048 is
            // floating, 0 and 1024 are plain.
            k.uplinks.insert({r.table, t.destination.addr().is_v4(), t.metric == 2048u});
        } else if (r.table == kTables + 1) {
            if (t.type == RTN_UNREACHABLE) k.carry_unreachable.insert(t.destination);
        } else if (t.output == kOverlay) {
            k.into_interface.insert({r.table, t.destination});
        } else if (t.output && way_of.contains(*t.output)) {
            k.into_vrf.insert({r.table, t.destination, way_of.at(*t.output)});
        }
    }
    return k;
}

// std::ranges::includes takes the larger range first and needs both sorted, which std::set
// guarantees. An empty a is a subset of everything.
template <class T>
bool subset(const std::set<T>& a, const std::set<T>& b) {
    return std::ranges::includes(b, a);
}

// Elements are compared whole. The same prefix through ways 1102 and 1103 is two elements, so it
// is not shared.
template <class T>
std::set<T> common(const std::set<T>& a, const std::set<T>& b) {
    std::set<T> out;
    std::ranges::set_intersection(a, b, std::inserter(out, out.end()));
    return out;
}

// Each round does three writes, and the rules are checked after single changes as well as at the
// end, since a wrong order of requests can still finish with the right tables.
TEST(AccessKernelWriter, ThePlansTransitionsKeepWhatBothShareAndSendNothingAstray) {
    // The fixed seed makes a failing round number repeatable.
    std::mt19937 rng(43);
    Transitions gen(rng);
    const Router router = written_router();
    for (int round = 0; round < 300; ++round) {
        FakeHost f;
        const Kernel old_plan = gen.random_plan();
        const Kernel new_plan = gen.random_plan();
        const Kernel first = write_kernel_routes(router, kOverlay, {}, old_plan, f.host());
        ASSERT_EQ(first, old_plan) << round;
        ASSERT_EQ(held(f), old_plan) << round;

        // The union of both plans' discard routes must stand before other routes move, so that a
        // prefix in transit meets a discard route in carry's table.
        std::set<IpPrefix> discards = old_plan.carry_unreachable;
        discards.insert(new_plan.carry_unreachable.begin(), new_plan.carry_unreachable.end());
        const auto shared_interface = common(old_plan.into_interface, new_plan.into_interface);
        const auto shared_vrf = common(old_plan.into_vrf, new_plan.into_vrf);
        const auto shared_uplinks = common(old_plan.uplinks, new_plan.uplinks);
        bool stale_discards_going = false;
        std::string fault;
        f.kernel.changed = [&](const netlink::Message& m) {
            // Keeps the report of the first bad change; later ones often just follow from it.
            if (!fault.empty()) return;
            const Kernel now = held(f);
            const bool in_carry = m.u32(RTA_TABLE) == kTables + 1;
            const bool carry_add = m.type == RTM_NEWROUTE && in_carry;
            const bool carry_delete = m.type == RTM_DELROUTE && in_carry;
            // Tested before the flag is set, so the first discard delete is itself allowed. From
            // then on, anything but another discard delete is a fault: stale discards go last.
            if (stale_discards_going && !carry_delete) fault = "a change after the stale discard routes went";
            if (carry_delete) stale_discards_going = true;
            // Only the discard routes' own adds come before they all stand.
            if (!carry_add && !stale_discards_going && !subset(discards, now.carry_unreachable))
                fault = "a discard route of either plan is missing";
            // A shared route must be present after every change, which rules out deleting it and
            // adding it back.
            if (!subset(shared_interface, now.into_interface) || !subset(shared_vrf, now.into_vrf) ||
                !subset(shared_uplinks, now.uplinks))
                fault = "a route both plans share is missing";
            // Entries may come from either plan during the move, but a mix of the two, such as the
            // old prefix in a new table, is a fault.
            for (const auto& e : now.into_interface)
                if (!old_plan.into_interface.contains(e) && !new_plan.into_interface.contains(e))
                    fault =
                        fmt::format("{} into the interface in table {}: in neither plan", e.second, e.first);
            for (const auto& e : now.into_vrf)
                if (!old_plan.into_vrf.contains(e) && !new_plan.into_vrf.contains(e))
                    fault = fmt::format("{} into way {} in table {}: in neither plan", std::get<1>(e),
                                        std::get<2>(e), std::get<0>(e));
        };
        // Narrowing only joins discard routes, so this write should delete none; the shared routes
        // stay and the others of the old plan go.
        const Kernel narrowed =
            write_kernel_routes(router, kOverlay, first, narrowed_plan(first, new_plan), f.host());
        ASSERT_EQ(fault, "") << "narrowed, round " << round;
        // The order rule holds within one write, so each starts with the flag down.
        stale_discards_going = false;
        const Kernel last = write_kernel_routes(router, kOverlay, narrowed, new_plan, f.host());
        ASSERT_EQ(fault, "") << "new, round " << round;
        // The hook refers to locals of this round that are destroyed before f, so it is taken off
        // once the writes are done.
        f.kernel.changed = nullptr;
        EXPECT_EQ(last, new_plan) << round;
        EXPECT_EQ(held(f), new_plan) << round;
    }
}

}  // namespace
}  // namespace qv::daemon::access
