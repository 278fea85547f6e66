// The kernel route writer and the sets' table against a real kernel, in a namespace of the
// test's own (root only), with the rows that need no VRF: tracked routes into the overlay
// interface, the uplink's copies, carry's discard routes and the sets' table's routes by the
// uplink and unreachable. Ways' tables need VRF devices: those rows run in the VM.

#include <net/if.h>

#include <cerrno>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "daemon/access/install.hpp"
#include "daemon/access/kernel_writer.hpp"
#include "daemon/access/sets_table.hpp"
#include "daemon/support/access.hpp"
#include "daemon/support/stderr_capture.hpp"
#include "netlink/routes.hpp"
#include "netlink/support/netns.hpp"

namespace qv::daemon::access {
namespace {

using netlink::testing::Netns;
using test::P;
using test::R;
using test::S;

bool has(const std::string& text, const std::string& needle) {
    return text.find(needle) != std::string::npos;
}

class AccessKernelNetns : public ::testing::Test {
protected:
    void SetUp() override {
        if (::geteuid() != 0) GTEST_SKIP() << "needs root";
        ASSERT_TRUE(ns_.ok) << ns_.error;
        ns_.ip("addr add 10.9.0.1/24 dev v0");
        ns_.ip("addr add 2001:db8:9::1/64 dev v0 nodad");
        ns_.ip("route add default via 10.9.0.254");
        ns_.ip("route add default via 2001:db8:9::fe");
        ns_.ip("link add qv0 type veth peer name qv0p");  // the overlay interface
        ns_.ip("link set qv0p up");
        ns_.ip("link set qv0 up");
        // What an administrator put into the router's tables.
        ns_.ip("route add 10.77.0.0/16 dev v0 table 1100");
        ns_.ip("route add default via 10.9.0.253 metric 77 table 1000");
    }

    // Both families' routes of a table; a family the table has none of may be an error to `ip`.
    std::string table(int n) {
        return netlink::testing::run(fmt::format("ip -n {} route show table {}", ns_.name, n)).second +
               netlink::testing::run(fmt::format("ip -n {} -6 route show table {}", ns_.name, n)).second;
    }

    Netns ns_;
};

TEST_F(AccessKernelNetns, TheWritersRowsStandInNumberedTablesAndWhatElseWasThereGoes) {
    const Router router = router_new({R("10.1.0.0/16", {"uplink"}), R("office", {"uplink"})},
                                     {S("office", {"10.5.0.0/16", "10.6.0.0/16"})}, 1000, 1001, 1100)
                              .value();
    Kernel plan;
    plan.into_interface = {{1000, P("10.2.0.0/16")}, {1000, P("fd00:2::/32")}};
    plan.carry_unreachable = {P("10.3.0.0/16"), P("fd00:3::/32")};
    plan.uplinks = {{1000, true, true}, {1000, false, true}};
    plan.sets.left_out = {P("10.6.0.0/16")};
    Kernel written;
    {
        Netns::Inside in(ns_);
        const unsigned overlay = ::if_nametoindex("qv0");
        ASSERT_NE(overlay, 0u);
        testing::CapturedLog log("quorvanetd::tun_gate=info");
        written = write_kernel_routes(router, overlay, {}, plan, kernel_host_system());
        EXPECT_TRUE(has(log.text(),
                        "the sets' table: only what differs changed table=1100 routed=3 kept=0 removed=1"))
            << log.text();
        EXPECT_FALSE(has(log.text(), "WARN")) << log.text();
    }
    EXPECT_EQ(written, plan);

    const std::string decide = table(1000);
    EXPECT_TRUE(has(decide, "10.2.0.0/16 dev qv0 proto static scope link")) << decide;
    EXPECT_TRUE(has(decide, "fd00:2::/32 dev qv0 proto static")) << decide;
    EXPECT_TRUE(has(decide, "default via 10.9.0.254 dev v0 proto static metric 2048")) << decide;
    EXPECT_TRUE(has(decide, "default via 2001:db8:9::fe dev v0 proto static metric 2048")) << decide;
    EXPECT_FALSE(has(decide, "metric 77")) << decide;
    const std::string carry = table(1101);
    EXPECT_TRUE(has(carry, "unreachable 10.3.0.0/16 proto static metric 4278198272")) << carry;
    EXPECT_TRUE(has(carry, "unreachable fd00:3::/32 dev lo proto static metric 4278198272")) << carry;
    const std::string sets = table(1100);
    EXPECT_TRUE(has(sets, "10.1.0.0/16 via 10.9.0.254 dev v0 proto static")) << sets;
    EXPECT_TRUE(has(sets, "10.5.0.0/16 via 10.9.0.254 dev v0 proto static")) << sets;
    EXPECT_TRUE(has(sets, "unreachable 10.6.0.0/16 proto static")) << sets;
    EXPECT_FALSE(has(sets, "10.77.")) << sets;

    // The next plan drops a tracked route, a discard route and the IPv6 copy.
    Kernel next = plan;
    next.into_interface.erase({1000, P("10.2.0.0/16")});
    next.carry_unreachable.erase(P("10.3.0.0/16"));
    next.uplinks.erase({1000, false, true});
    {
        Netns::Inside in(ns_);
        written = write_kernel_routes(router, ::if_nametoindex("qv0"), written, next, kernel_host_system());
    }
    EXPECT_EQ(written, next);
    const std::string after = table(1000) + table(1101);
    EXPECT_FALSE(has(after, "10.2.0.0/16")) << after;
    EXPECT_FALSE(has(after, "10.3.0.0/16")) << after;
    EXPECT_FALSE(has(after, "2001:db8:9::fe")) << after;
    EXPECT_TRUE(has(after, "fd00:2::/32 dev qv0")) << after;
    EXPECT_TRUE(has(after, "default via 10.9.0.254 dev v0 proto static metric 2048")) << after;
}

// A computed plan's first installation: carry's table is synced whole, and the defaults of the
// router's tables become what the plan holds.
TEST_F(AccessKernelNetns, TheFirstComputedTablesLeaveNothingOfAnEarlierRun) {
    ns_.ip("route add 10.78.0.0/16 dev v0 table 1101");
    const Router router = router_new_computed({}, 1000, 1001, 1100).value();
    auto plan = std::make_shared<Computing>();
    Planned out;
    out.route.prefixes = control::PrefixList({P("198.51.100.0/24")});
    out.route.candidates = control::CandidateList({{0, control::Via::uplink()}});
    out.uplink = true;
    plan->carry = {out};
    Kernel kernel;
    kernel.uplinks = {{1000, true, false}};
    {
        Netns::Inside in(ns_);
        const auto installed = install_computing(router, plan, kernel_host_system());
        ASSERT_TRUE(installed);
        testing::CapturedLog log("quorvanetd::tun_gate=info");
        EXPECT_TRUE(settle_default_routes(kernel, ::if_nametoindex("qv0"), kernel_host_system(),
                                          router_default_route_tables(*installed))
                        .empty());
        EXPECT_TRUE(has(log.text(), "what an earlier run left is gone")) << log.text();
    }
    const std::string carry = table(1101);
    EXPECT_TRUE(has(carry, "198.51.100.0/24 via 10.9.0.254 dev v0 proto static")) << carry;
    EXPECT_FALSE(has(carry, "10.78.")) << carry;
    const std::string decide = table(1000);
    EXPECT_TRUE(has(decide, "default via 10.9.0.254 dev v0 proto static")) << decide;
    EXPECT_FALSE(has(decide, "metric 77")) << decide;
    EXPECT_FALSE(has(decide, "10.9.0.253")) << decide;
}

// After one member's announcement more, the reinstallation writes only its routes, without
// listing the tables, and leaves them as a whole sync would; with another uplink in the main
// table what the record says no longer holds, and the tables are synced whole.
TEST_F(AccessKernelNetns, AChangedPlanWritesOnlyWhatChanged) {
    ns_.ip("link add qvvrf1102 type veth peer name qvvrf1102p");  // a way's device (no VRF here)
    ns_.ip("link set qvvrf1102 up");
    int syncs = 0;
    std::vector<std::pair<std::uint32_t, std::vector<netlink::PrefixChange>>> sent;
    KernelHost host = kernel_host_over([] { return netlink::open(); },
                                       [](std::uint32_t n) -> Result<std::uint32_t> {
                                           return ::if_nametoindex(netlink::vrf_name(n).c_str());
                                       });
    const KernelHost real = host;
    host.prefixes_sync = [&](std::uint32_t table, const std::vector<netlink::PrefixGroup>& rows) {
        ++syncs;
        return real.prefixes_sync(table, rows);
    };
    host.prefixes_change = [&](std::uint32_t table, const std::vector<netlink::PrefixChange>& changes) {
        sent.emplace_back(table, changes);
        return real.prefixes_change(table, changes);
    };
    using test::kR2;
    using test::kUp;
    using test::planned;
    std::vector<std::string> office;
    for (int i = 0; i < 40; ++i) office.push_back(fmt::format("10.10.{}.0/24", i));
    const std::vector<Planned> decide = {planned(office, {kUp}, std::nullopt, true),
                                         planned({"10.20.0.0/16", "fd00:20::/32"}, {}, std::nullopt),
                                         planned({"10.30.0.0/16", "0.0.0.0/0"}, {kR2, kUp}, 1102, true)};
    const auto first = test::plan_of(decide, {planned({"198.51.100.0/24"}, {kUp}, std::nullopt, true)});
    // The announcement: a row of its own before the others (naming a prefix that a later row
    // keeps unreachable) and one prefix more in carry's row.
    auto grown = decide;
    grown.insert(grown.begin(), planned({"203.0.113.0/24", "10.20.0.0/16"}, {kR2}, 1102));
    const auto second =
        test::plan_of(grown, {planned({"198.51.100.0/24", "203.0.113.0/24"}, {kUp}, std::nullopt, true)});

    Netns::Inside in(ns_);
    const Router router = router_new_computed({}, 1000, 1001, 1100).value();
    auto installed = install_computing(router, first, host);
    ASSERT_TRUE(installed);
    EXPECT_EQ(syncs, 2);
    EXPECT_TRUE(sent.empty());
    EXPECT_EQ(installed->installed, first);

    syncs = 0;
    auto next = install_computing(*installed, second, host);
    ASSERT_TRUE(next);
    EXPECT_EQ(syncs, 0);
    ASSERT_EQ(sent.size(), 2u);
    for (const auto& [table, changes] : sent) {
        ASSERT_EQ(changes.size(), 1u) << table;
        EXPECT_EQ(changes[0].prefix, P("203.0.113.0/24")) << table;
        EXPECT_FALSE(changes[0].was) << table;
    }
    EXPECT_EQ(sent[0].first, 1100u);
    EXPECT_EQ(sent[1].first, 1101u);
    EXPECT_EQ(next->installed, second);
    // A whole sync finds nothing to do.
    for (const auto& [table, rows] : {std::pair{1100u, sets_table_rows(second->decide)},
                                      std::pair{1101u, sets_table_rows(second->carry)}}) {
        const auto counts = real.prefixes_sync(table, rows);
        ASSERT_TRUE(counts) << counts.error().joined();
        EXPECT_EQ(counts->routed, 0u) << table;
        EXPECT_EQ(counts->removed, 0u) << table;
        EXPECT_EQ(counts->kept, table == 1100u ? 44u : 2u) << table;
    }
    const std::string sets = table(1100);
    EXPECT_TRUE(has(sets, "203.0.113.0/24 dev qvvrf1102 proto static")) << sets;
    EXPECT_TRUE(has(sets, "unreachable 10.20.0.0/16 proto static")) << sets;

    // Back, by the record: only the announcement's routes go.
    sent.clear();
    next = install_computing(*next, first, host);
    ASSERT_TRUE(next);
    EXPECT_EQ(syncs, 0);
    ASSERT_EQ(sent.size(), 2u);
    for (const auto& [table, changes] : sent) {
        ASSERT_EQ(changes.size(), 1u) << table;
        EXPECT_FALSE(changes[0].now) << table;
    }
    EXPECT_FALSE(has(table(1100) + table(1101), "203.0.113.")) << table(1100);

    // Another uplink: the record's rows by the uplink went by the old one.
    ns_.ip("route replace default via 10.9.0.253");
    sent.clear();
    next = install_computing(*next, second, host);
    ASSERT_TRUE(next);
    EXPECT_EQ(syncs, 2);
    EXPECT_TRUE(sent.empty());
    const std::string after = table(1100) + table(1101);
    EXPECT_TRUE(has(after, "10.10.39.0/24 via 10.9.0.253 dev v0 proto static")) << after;
    EXPECT_TRUE(has(after, "198.51.100.0/24 via 10.9.0.253 dev v0 proto static")) << after;
    EXPECT_FALSE(has(after, "10.9.0.254")) << after;

    // A change write the kernel refuses: the tables are synced whole at once, and the record is
    // what that sync wrote.
    sent.clear();
    syncs = 0;
    host.prefixes_change =
        [&](std::uint32_t table,
            const std::vector<netlink::PrefixChange>& changes) -> Result<netlink::TableSyncCounts> {
        sent.emplace_back(table, changes);
        return std::unexpected(Error("refused", EPERM));
    };
    next = install_computing(*next, first, host);
    ASSERT_TRUE(next);
    EXPECT_EQ(sent.size(), 1u);
    EXPECT_EQ(syncs, 2);
    EXPECT_EQ(next->installed, first);
    EXPECT_FALSE(has(table(1100) + table(1101), "203.0.113.")) << table(1100);
    // The record is trusted again: the way back is a change write.
    sent.clear();
    syncs = 0;
    host.prefixes_change = [&](std::uint32_t table, const std::vector<netlink::PrefixChange>& changes) {
        sent.emplace_back(table, changes);
        return real.prefixes_change(table, changes);
    };
    next = install_computing(*next, second, host);
    ASSERT_TRUE(next);
    EXPECT_EQ(syncs, 0);
    EXPECT_EQ(sent.size(), 2u);
    EXPECT_TRUE(has(table(1100), "203.0.113.0/24 dev qvvrf1102 proto static")) << table(1100);
}

}  // namespace
}  // namespace qv::daemon::access
