// The gate's address ranges and the checks made before the host is touched, and the scan of the
// kernel's route files for routes that overlap the overlay.

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "control/addressing.hpp"
#include "daemon/gate/addresses.hpp"
#include "daemon/gate/foreign_routes.hpp"
#include "daemon/gate/ranges.hpp"

namespace qv::daemon::gate {
namespace {

// Checks the gate's address rules as plain functions, with no gate built: a node's own address,
// the overlay's ranges, the routes refused for touching them, the prefixes for the interface, the
// exit's DNS address, and the parsing of kernel route files. Most tests start from state_with, and
// the ranges that overlay_ranges_for derives from it feed both route checks and the foreign route
// scan. Route files are given as strings, or as temporary files in the last test. The parse
// helpers dereference their result unchecked, so they must be given valid text.
IpPrefix pfx(std::string_view t) { return *IpPrefix::parse(t); }
IpAddr addr(std::string_view t) { return *IpAddr::parse(t); }

// Repeats one byte over the whole id, so different numbers give different ids; 7 serves as the
// network, 1 and 2 as its nodes.
control::NodeId id_of(std::uint8_t b) {
    control::NodeId id{};
    id.fill(b);
    return id;
}

// Node a has an address only when there is a pool, and b never has one, so b stands for a member
// listed without an address.
control::Definition state_with(std::optional<IpPrefix> pool) {
    control::Definition d = control::definition_new(id_of(7));
    d.pool = pool;
    control::Node a{};
    a.id = id_of(1);
    a.name = "a";
    if (pool) a.ipv4 = addr("10.4.0.7");
    control::Node b{};
    b.id = id_of(2);
    b.name = "b";
    d.nodes = {a, b};
    return d;
}

TEST(GateRanges, OwnIpv4NeedsTheNodeItsAddressAndAPool) {
    const auto with_pool = state_with(pfx("10.4.0.0/16"));
    EXPECT_EQ(member_own_ipv4(with_pool, id_of(1)), pfx("10.4.0.7/16"));
    EXPECT_EQ(member_own_ipv4(with_pool, id_of(2)), std::nullopt);  // listed without an address
    EXPECT_EQ(member_own_ipv4(with_pool, id_of(9)), std::nullopt);  // not listed: no error
    // Without a pool state_with leaves out a's address as well, so both are missing here.
    EXPECT_EQ(member_own_ipv4(state_with(std::nullopt), id_of(1)), std::nullopt);
}

TEST(GateRanges, AMemberWithoutAPoolGets10_73AndTheNetworksSlash48) {
    auto d = state_with(std::nullopt);
    d.customer_pool = pfx("100.64.0.0/24");
    const auto r = overlay_ranges_for(Side::member(), d);
    EXPECT_EQ(r.ipv4, pfx("10.73.0.0/16"));
    EXPECT_EQ(r.customers, pfx("100.64.0.0/24"));
    EXPECT_EQ(r.ipv6, control::overlay_v6_prefix(d.network));
    EXPECT_EQ(r.ipv6.len(), 48);
    // Member addresses are derived from the network's id too, so they must fall inside the /48
    // derived from it.
    EXPECT_TRUE(r.ipv6.contains(control::overlay_member_v6_address(d.network, id_of(1))));
}

TEST(GateRanges, RoutesInsideTheOverlayAreRefusedByTheFirstOne) {
    const auto r = overlay_ranges_for(Side::member(), state_with(std::nullopt));
    struct Case {
        std::vector<IpPrefix> routes;
        std::string error;  // empty: accepted
    } cases[] = {
        {{pfx("10.1.0.0/16"), pfx("0.0.0.0/0"), pfx("::/0")}, ""},
        {{pfx("10.1.0.0/16"), pfx("10.73.4.0/24"), pfx("10.73.0.0/16")},
         "[[route]] 10.73.4.0/24 lies inside the overlay"},
        {{pfx("10.73.0.0/16")}, "[[route]] 10.73.0.0/16 lies inside the overlay"},
        // Wider than the overlay: it covers it, but does not lie inside it.
        {{pfx("10.0.0.0/8")}, ""},
        {{IpPrefix(control::overlay_member_v6_address(id_of(7), id_of(2)), 128)}, "lies inside the overlay"},
    };
    for (const auto& c : cases) {
        const auto s = routes_outside_overlay(r, c.routes);
        if (c.error.empty()) {
            EXPECT_TRUE(s) << s.error().joined();
        } else {
            ASSERT_FALSE(s) << c.error;
            // A substring is enough, which lets the IPv6 case leave out the derived address.
            EXPECT_NE(s.error().joined().find(c.error), std::string::npos) << s.error().joined();
        }
    }
}

// A router's destinations overlap the overlay in either direction, which a wider route to a set
// does too; a default route in a set never counts.
TEST(GateRanges, ARoutersDestinationsMustNotOverlapTheOverlay) {
    const auto r = overlay_ranges_for(Side::member(), state_with(std::nullopt));
    // Text that parses as a prefix is stored as one, and anything else, such as office, as a name.
    auto route = [](std::string to) {
        config::RouterRoute out;
        if (auto p = IpPrefix::parse(to)) out.to.v = *p;
        else out.to.v = to;
        out.via.push_back(config::RouteHop{"r2"});
        return out;
    };
    struct Case {
        std::string to;
        // The prefixes that the route's destination stands for; for a name they are what the set
        // holds.
        std::vector<IpPrefix> destination;
        std::string error;  // empty: accepted
    } cases[] = {
        {"10.73.0.0/16",
         {pfx("10.73.0.0/16")},
         "[[route]] to = \"10.73.0.0/16\": 10.73.0.0/16 overlaps the overlay"},
        {"office", {pfx("0.0.0.0/0"), pfx("10.1.0.0/16")}, ""},
        {"office", {pfx("10.0.0.0/8")}, "[[route]] to = \"office\": 10.0.0.0/8 overlaps the overlay"},
        {"10.74.0.0/16", {pfx("10.74.0.0/16")}, ""},
    };
    for (const auto& c : cases) {
        const std::vector<config::RouterRoute> routes{route(c.to)};
        // Routes and destination lists are matched by position, so both vectors need the same
        // length and order.
        const std::vector<SharedList<IpPrefix>> destinations{SharedList<IpPrefix>(c.destination)};
        const auto s = router_routes_outside_overlay(r, routes, destinations);
        if (c.error.empty()) {
            EXPECT_TRUE(s) << s.error().joined();
        } else {
            ASSERT_FALSE(s) << c.error;
            EXPECT_EQ(s.error().joined(), c.error);
        }
    }
}

TEST(GateRanges, DefaultRoutesGoIntoTheInterfaceOnlyWithAVrf) {
    // Out of order and with one duplicate on purpose: four prefixes go in, and three come out
    // sorted, IPv4 before IPv6.
    const std::vector<IpPrefix> routes{pfx("::/0"), pfx("10.1.0.0/16"), pfx("0.0.0.0/0"), pfx("10.1.0.0/16")};
    const auto set = route_prefix_set(routes);
    EXPECT_EQ(set, (std::vector<IpPrefix>{pfx("0.0.0.0/0"), pfx("10.1.0.0/16"), pfx("::/0")}));
    // Without a VRF both default routes are dropped, the IPv6 one as well; with one the set passes
    // unchanged.
    EXPECT_EQ(routes_into_interface(set, false), std::vector<IpPrefix>{pfx("10.1.0.0/16")});
    EXPECT_EQ(routes_into_interface(set, true), set);
}

TEST(GateRanges, TheExitsDnsIsItsIpv4ElseItsOverlayIpv6) {
    auto d = state_with(pfx("10.73.0.0/16"));
    d.nodes[0].ipv4 = addr("10.73.0.9");
    // The first entry is no default route and is passed over, so b is not chosen there; the
    // default route then yields a, the first of its two names.
    const std::vector<ExitCandidate> via_a{{pfx("10.1.0.0/16"), {"b"}}, {pfx("0.0.0.0/0"), {"a", "b"}}};
    auto a = member_exit_dns(d, via_a);
    // The outer value tells success from error and the inner one whether there is an exit, so both
    // are checked before the double dereference.
    ASSERT_TRUE(a && *a);
    EXPECT_EQ((*a)->exit, "a");
    EXPECT_EQ((*a)->address, addr("10.73.0.9"));

    // An IPv6 default route counts as well, and b has no IPv4 address, so its overlay IPv6 address
    // is used.
    const std::vector<ExitCandidate> via_b{{pfx("::/0"), {"b"}}};
    auto b = member_exit_dns(d, via_b);
    ASSERT_TRUE(b && *b);
    EXPECT_EQ((*b)->address, control::overlay_member_v6_address(d.network, id_of(2)));

    // Having no default route is not an error: the call succeeds with an empty value.
    const std::vector<ExitCandidate> none{{pfx("10.1.0.0/16"), {"a"}}};
    auto n = member_exit_dns(d, none);
    ASSERT_TRUE(n);
    EXPECT_FALSE(*n);

    const std::vector<ExitCandidate> stranger{{pfx("0.0.0.0/0"), {"zed"}}};
    auto z = member_exit_dns(d, stranger);
    ASSERT_FALSE(z);
    EXPECT_EQ(z.error().joined(),
              "[dns] servers = \"exit\": zed, which the default route goes via, is not in the network");

    EXPECT_EQ(customer_exit_dns(id_of(7), pfx("10.200.3.17/24")), addr("10.200.3.1"));
    EXPECT_EQ(customer_exit_dns(id_of(7), std::nullopt), control::overlay_customer_v6_address(id_of(7)));
}

TEST(GateForeignRoutes, TheIpv4FileIsReadPastItsHeaderInTheHostsByteOrder) {
    const std::string text =
        "Iface\tDestination\tGateway \tFlags\tRefCnt\tUse\tMetric\tMask\t\tMTU\tWindow\tIRTT\n"
        "eth0\t0000490A\t00000000\t0001\t0\t0\t0\t0000FFFF\t0\t0\t0\n"
        "eth0\t00000000\t0102A8C0\t0003\t0\t0\t0\t00000000\t0\t0\t0\n"
        "eth1\t+0001a8c0\t00000000\t0001\t0\t0\t0\t00ffffff\t0\t0\t0\n"
        "bad\t+\t00000000\t0001\t0\t0\t0\t00ffffff\t0\t0\t0\n"
        "bad\t-1\t00000000\t0001\t0\t0\t0\t00ffffff\t0\t0\t0\n"
        "bad\t0000490A\t00000000\t0001\t0\t0\t0\tzz\n"
        "short\t0000490A\t00000000\n"
        "bad\t10000490A\t00000000\t0001\t0\t0\t0\t0000FFFF\t0\t0\t0\n";
    EXPECT_EQ(kernel_routes_v4(text), (std::vector<KernelRoute>{{pfx("10.73.0.0/16"), "eth0"},
                                                                {pfx("0.0.0.0/0"), "eth0"},
                                                                {pfx("192.168.1.0/24"), "eth1"}}));
    EXPECT_TRUE(kernel_routes_v4("").empty());
}

TEST(GateForeignRoutes, TheIpv6FileSkipsRejectRoutesAndBadLines) {
    // Prefix lengths are hex, so 30 is /48 and 40 is /64, while 81 is 129 and beyond IPv6's 128.
    // The first address has 33 digits instead of 32, the flags 00000201 include the reject bit
    // 0x200, and the last line ends too early; these lines are skipped and the rest are still
    // read.
    const std::string text =
        "fd0102030405000000000000000000000 30 00000000000000000000000000000000 00 "
        "00000000000000000000000000000000 00000400 00000001 00000000 00000001 eth0\n"
        "fd010203040500000000000000000000 30 00000000000000000000000000000000 00 "
        "00000000000000000000000000000000 00000400 00000001 00000000 00000001 eth0\n"
        "fd010203040500010000000000000000 40 00000000000000000000000000000000 00 "
        "00000000000000000000000000000000 00000400 00000001 00000000 00000201 lo\n"
        "fd010203040500010000000000000000 81 00000000000000000000000000000000 00 "
        "00000000000000000000000000000000 00000400 00000001 00000000 00000001 eth0\n"
        "FD010203040500020000000000000000 +40 00000000000000000000000000000000 00 "
        "00000000000000000000000000000000 00000400 00000001 00000000 00000001 eth2\n"
        "fd010203040500010000000000000000 40 00000000000000000000000000000000 00\n";
    EXPECT_EQ(kernel_routes_v6(text), (std::vector<KernelRoute>{{pfx("fd01:203:405::/48"), "eth0"},
                                                                {pfx("fd01:203:405:2::/64"), "eth2"}}));
}

TEST(GateForeignRoutes, OnlyOverlappingRoutesOfOtherInterfacesCount) {
    // The process id keeps test runs at the same time out of each other's directory.
    const auto dir =
        std::filesystem::temp_directory_path() / ("qv-gate-routes-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    const RouteFiles files{dir / "route", dir / "ipv6_route"};
    const std::string head =
        "Iface\tDestination\tGateway\tFlags\tRefCnt\tUse\tMetric\tMask\tMTU\tWindow\tIRTT\n";
    std::ofstream(files.v4) << head << "eth0\t0000490A\t0\t1\t0\t0\t0\t0000FFFF\t0\t0\t0\n"
                            << "quorvanet0\t0000490A\t0\t1\t0\t0\t0\t0000FFFF\t0\t0\t0\n"
                            << "qvvrf7\t0000490A\t0\t1\t0\t0\t0\t0000FFFF\t0\t0\t0\n"
                            << "eth0\t00000000\t0\t1\t0\t0\t0\t00000000\t0\t0\t0\n"
                            << "eth0\t0000A8C0\t0\t1\t0\t0\t0\t0000FFFF\t0\t0\t0\n";
    // No IPv6 file: IPv6 disabled, no message and no error.
    const auto ranges = overlay_ranges_for(Side::member(), state_with(std::nullopt));
    const auto own = own_interface_names("quorvanet0", 7);
    EXPECT_EQ(own, (std::vector<std::string>{"quorvanet0", "qvvrf7"}));
    EXPECT_EQ(foreign_routes(files, own, ranges), (std::vector<KernelRoute>{{pfx("10.73.0.0/16"), "eth0"}}));
    // Neither file there.
    EXPECT_TRUE(foreign_routes({dir / "none", dir / "none6"}, own, ranges).empty());
    // The checks above are EXPECTs, which carry on after a failure, so the directory is removed
    // then too.
    std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace qv::daemon::gate
