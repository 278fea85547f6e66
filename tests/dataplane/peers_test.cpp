/*
 * Checks how a peer table is built from a network id, the local node and a list of peers, and how
 * a view made from it answers lookups. A build either fails with a text that names the clash, or
 * gives ranges and a route list sorted for lookup. view_new turns the table into a view with one
 * slot per peer, in list order. view_update makes the next view and carries over the slots of ids
 * that stay, so a peer's state outlives a change of the list while its index may move.
 */
#include "dataplane/peers.hpp"

#include <gtest/gtest.h>

#include "base/hex.hpp"
#include "control/addressing.hpp"
#include "dataplane/support/values.hpp"

namespace qv::dataplane {
namespace {

using test::A;
using test::Id;
using test::P;

// One id for all tables here. A table's IPv6 range follows from it unless a test sets another.
const control::NetworkId network = [] {
    control::NetworkId n;
    n.fill(0x42);
    return n;
}();

LocalNode local(bool with_v4 = true) {
    LocalNode l;
    l.id = Id(0x50);
    l.ipv6 = A("fd00::50");
    if (with_v4) l.ipv4 = P("10.4.0.7/16");
    return l;
}

Peer peer(std::string name, std::uint8_t id, std::optional<const char*> v4 = {},
          std::optional<const char*> v6 = {}, std::vector<IpPrefix> routes = {}) {
    Peer p;
    p.name = std::move(name);
    p.id = Id(id);
    if (v4) p.ipv4 = A(*v4);
    if (v6) p.ipv6 = A(*v6);
    p.routes = std::move(routes);
    return p;
}

// Folds success into the text "built", so one string comparison covers tables that build and
// tables that don't.
std::string build_error(std::vector<Peer> peers, bool with_v4 = true) {
    auto r = peer_table_build(network, local(with_v4), std::move(peers));
    return r ? std::string("built") : r.error().text();
}

TEST(PeerTable, BuildErrors) {
    const std::string id1 = to_hex(Id(1)), self = to_hex(Id(0x50));
    struct Case {
        const char* what;
        std::vector<Peer> peers;
        std::string text;
    };
    // The same prefix at two peers is an error, because no rule could choose between them. Nested
    // prefixes are fine, since the longer one wins. Addresses are compared with this node's own as
    // well as among the peers.
    const Case cases[] = {
        {"two peers with one id", {peer("a", 1), peer("b", 1)}, "endpoint " + id1 + " is listed twice"},
        {"this node as the first peer",
         {peer("me", 0x50), peer("a", 1)},
         "the local endpoint " + self + " is listed as a peer"},
        {"this node's IPv4 address",
         {peer("a", 1, "10.4.0.7")},
         "overlay address 10.4.0.7 is assigned twice"},
        {"this node's IPv6 address",
         {peer("a", 1, {}, "fd00::50")},
         "overlay address fd00::50 is assigned twice"},
        {"one address twice",
         {peer("a", 1, "10.4.0.8"), peer("b", 2, "10.4.0.8")},
         "overlay address 10.4.0.8 is assigned twice"},
        {"two default routes",
         {peer("a", 1, {}, {}, {P("0.0.0.0/0")}), peer("b", 2, {}, {}, {P("0.0.0.0/0")})},
         "the route 0.0.0.0/0 goes to two peers"},
        {"nested routes",
         {peer("a", 1, {}, {}, {P("192.168.0.0/16")}), peer("b", 2, {}, {}, {P("192.168.1.0/24")})},
         "built"},
    };
    for (const auto& c : cases) EXPECT_EQ(build_error(c.peers), c.text) << c.what;
    // Without an IPv4 address of its own, this node shares none with a peer.
    EXPECT_EQ(build_error({peer("a", 1, "10.4.0.7")}, false), "built");
}

TEST(PeerTable, RangesAndRouteOrder) {
    auto s = peer_table_build(network, local(false),
                              {peer("a", 1, {}, {}, {P("10.9.0.0/16"), P("8.8.8.0/24")}),
                               peer("b", 2, {}, {}, {P("8.8.0.0/16"), P("9.9.9.0/24")})});
    ASSERT_TRUE(s);
    // The range used when the local node has no IPv4 address.
    EXPECT_EQ(s->ranges.ipv4, P("10.73.0.0/16"));
    EXPECT_FALSE(s->ranges.customers);
    EXPECT_EQ(s->ranges.ipv6, control::overlay_v6_prefix(network));
    EXPECT_TRUE(s->served.empty());
    ASSERT_EQ(s->routes.size(), 4u);
    EXPECT_EQ(s->routes[0], std::make_pair(P("8.8.8.0/24"), 0u));
    EXPECT_EQ(s->routes[1], std::make_pair(P("9.9.9.0/24"), 1u));
    EXPECT_EQ(s->routes[2], std::make_pair(P("10.9.0.0/16"), 0u));
    EXPECT_EQ(s->routes[3], std::make_pair(P("8.8.0.0/16"), 1u));

    auto with = peer_table_build(network, local(true), {});
    EXPECT_EQ(with->ranges.ipv4, P("10.4.0.0/16"));
}

TEST(PeerTable, Lookups) {
    auto s = peer_table_build(network, local(),
                              {peer("a", 1, "10.4.0.8", "fd00::8", {P("192.168.0.0/16")}),
                               peer("b", 2, "10.4.0.9", {}, {P("192.168.1.0/24"), P("0.0.0.0/0")}),
                               peer("c", 3, "10.4.0.10")});
    ASSERT_TRUE(s);
    s->served = {P("172.20.1.0/24")};
    auto v = view_new(std::move(*s));
    struct Case {
        const char* addr;
        std::optional<std::size_t> peer;
    };
    const Case cases[] = {
        {"10.4.0.8", 0},
        {"fd00::8", 0},
        {"10.4.0.10", 2},
        {"192.168.1.1", 1},
        {"192.168.2.1", 0},
        {"8.8.8.8", 1},
        // An overlay address nobody owns, though 0.0.0.0/0 contains it.
        {"10.4.7.7", {}},
        // Private: a default route covers only public addresses.
        {"10.99.0.1", {}},
        {"224.0.0.1", {}},
        {"169.254.1.1", {}},
        {"127.0.0.1", {}},
        {"255.255.255.255", {}},
        {"2001:db8::1", {}},
    };
    for (const auto& c : cases) EXPECT_EQ(v->peer_for_address(A(c.addr)), c.peer) << c.addr;
    // address_owner looks at the peers' own addresses and ignores routes, so an address that
    // peer_for_address finds by route has no owner here.
    EXPECT_EQ(v->address_owner(A("192.168.1.1")), std::nullopt);
    EXPECT_EQ(v->address_owner(A("10.4.0.9")), 1u);

    EXPECT_TRUE(v->serves_address(A("172.20.1.5")));
    EXPECT_FALSE(v->serves_address(A("172.20.2.5")));
    EXPECT_TRUE(v->is_local_address(A("10.4.0.7")));
    EXPECT_TRUE(v->is_local_address(A("fd00::50")));
    EXPECT_FALSE(v->is_local_address(A("10.4.0.8")));

    // With no peers and nothing served, lookups find nothing rather than fail.
    auto empty = view_new(*peer_table_build(network, local(), {}));
    EXPECT_FALSE(empty->serves_address(A("172.20.1.5")));
    EXPECT_FALSE(empty->peer_for_address(A("8.8.8.8")));
}

TEST(PeerTable, CheckForPeersKeptApart) {
    auto fine = peer_table_build(network, local(), {peer("a", 1, "10.4.0.8", "fd42:4242:4242::8")});
    ASSERT_TRUE(fine);
    fine->ranges.ipv6 = P("fd42:4242:4242::/48");
    EXPECT_TRUE(peer_table_check(*fine));

    auto outside = peer_table_build(network, local(), {peer("a", 1, "10.5.0.8")});
    auto e = peer_table_check(*outside);
    ASSERT_FALSE(e);
    EXPECT_EQ(e.error().text(),
              "10.5.0.8, a peer's own address, lies outside the overlay: peers would not be kept apart");

    auto routed =
        peer_table_build(network, local(),
                         {peer("a", 1, {}, {}, {P("8.0.0.0/8")}), peer("b", 2, {}, {}, {P("9.9.0.0/16")})});
    auto r = peer_table_check(*routed);
    ASSERT_FALSE(r);
    // Both peers carry a route, but the message names b: its /16 stands before a's /8 in the
    // sorted route list.
    EXPECT_EQ(r.error().text(), "peer b carries routes: peers would not be kept apart");
}

TEST(EngineView, SlotsFollowTheIds) {
    auto v = view_new(*peer_table_build(network, local(), {peer("a", 0x10), peer("b", 0x60)}));
    ASSERT_EQ(v->size(), 2u);
    // lower() is true when the local id is below the peer's, so it follows from the ids and not
    // from the list order.
    EXPECT_TRUE(v->slots()[0]->lower() == false);  // 0x50 > 0x10
    EXPECT_TRUE(v->slots()[1]->lower());
    // Compared by pointer: the lookup must give the view's own slot, not an equal one.
    EXPECT_EQ(v->slot_for_id(Id(0x60)), v->slots()[1]);
    EXPECT_EQ(v->slot_for_id(Id(0x61)), nullptr);
    auto at = v->slot_index(*v->slots()[1]);
    ASSERT_TRUE(at);
    EXPECT_EQ(at->index, 1u);
    EXPECT_TRUE(at->current);

    // b stays (renamed), a leaves, c comes: b keeps its very slot and state.
    v->slots()[1]->state.attempts = 3;
    // Slots are matched by id. Id 0x60 stays at index 1 and counts as kept despite its new name,
    // while c takes over index 0 with a fresh slot.
    auto u = view_update(*v, *peer_table_build(network, local(), {peer("c", 0x70), peer("b-renamed", 0x60)}));
    EXPECT_EQ(u.changes.added, std::vector<std::string>{"c"});
    EXPECT_EQ(u.changes.removed, std::vector<std::string>{"a"});
    EXPECT_EQ(u.changes.kept, 1u);
    ASSERT_EQ(u.removed.size(), 1u);
    // The removed slot itself is handed back, not just its name, so the caller can still reach
    // that peer's state.
    EXPECT_EQ(u.removed[0], v->slots()[0]);
    EXPECT_EQ(u.view->slots()[1], v->slots()[1]);
    EXPECT_EQ(u.view->slots()[1]->state.attempts, 3u);
    // The removed peer's slot is no longer current in the new view.
    EXPECT_FALSE(u.view->slot_index(*v->slots()[0]));

    // A slot of the same id that is not the view's own is found but not current.
    Slot stranger(Id(0x70), false);
    auto s = u.view->slot_index(stranger);
    ASSERT_TRUE(s);
    EXPECT_EQ(s->index, 0u);
    EXPECT_FALSE(s->current);
}

TEST(Unicast, Test) {
    // Private, documentation and unique local addresses count as routable. ::2 is here because it
    // sits right after the loopback address, which does not.
    for (const char* yes : {"10.1.2.3", "8.8.8.8", "fd00::1", "2001:db8::1", "::2"})
        EXPECT_TRUE(is_routable_unicast(A(yes))) << yes;
    // febf::1 is in the last block of the link-local range fe80::/10, so testing for fe80 alone
    // would miss it.
    for (const char* no : {"224.0.0.1", "239.1.1.1", "169.254.3.3", "127.0.0.1", "0.0.0.0", "255.255.255.255",
                           "ff02::1", "fe80::1", "febf::1", "::", "::1"})
        EXPECT_FALSE(is_routable_unicast(A(no))) << no;
}

}  // namespace
}  // namespace qv::dataplane
