/*
 * Feeds raw packets to the IP header reader and to the classifiers that decide what becomes of a
 * packet leaving this node or arriving from a peer. The fixtures build a peer table, set its
 * ranges and served prefixes, and turn it into a view in which the classifiers look addresses up.
 * A verdict is a kind, plus the peer's index when the packet goes to a peer; the index is the
 * position in the list the table was built from. Checks run in a fixed order, so a packet with
 * several faults gets the kind of the first one. Some tables run again through a PeerCache, which
 * must not change a verdict.
 */
#include "dataplane/packet.hpp"

#include <gtest/gtest.h>

#include "dataplane/support/packets.hpp"

namespace qv::dataplane {
namespace {

using test::A;
using test::Id;
using test::P;
using test::udp4;
using test::udp6;
using test::v4;
using test::v6;

std::shared_ptr<const EngineView> view(const char* local_v4 = "10.4.0.7/24") {
    LocalNode l;
    l.id = Id(0x50);
    l.ipv6 = A("fd00::50");
    if (local_v4) l.ipv4 = P(local_v4);
    std::vector<Peer> peers(2);
    peers[0].name = "a";
    peers[0].id = Id(1);
    peers[0].ipv4 = A("10.4.0.8");
    peers[0].ipv6 = A("fd00::8");
    peers[0].routes = {P("192.168.0.0/16")};
    peers[1].name = "b";
    peers[1].id = Id(2);
    peers[1].ipv4 = A("10.4.0.9");
    control::NetworkId net{};
    auto s = peer_table_build(net, l, std::move(peers));
    // A build derives the IPv6 range from the network id and leaves served empty, so both are set
    // by hand before the table is moved into the view.
    s->ranges.ipv6 = P("fd00::/48");
    s->served = {P("172.20.1.0/24")};
    return view_new(std::move(*s));
}

TEST(IpHeader, Bounds) {
    EXPECT_FALSE(ip_header_read(Bytes{}));
    Bytes ihl4 = v4(40, "10.4.0.7", "10.4.0.8");
    // Header length 4 means 16 bytes, less than the fixed part of an IPv4 header.
    ihl4[0] = 0x44;
    EXPECT_FALSE(ip_header_read(ihl4));
    Bytes ihl6 = v4(23, "10.4.0.7", "10.4.0.8");
    // Six words make 24 bytes and the packet has 23, so the byte added below is the one that makes
    // it readable.
    ihl6[0] = 0x46;
    EXPECT_FALSE(ip_header_read(ihl6));
    ihl6.push_back(0);
    EXPECT_TRUE(ip_header_read(ihl6));
    EXPECT_FALSE(ip_header_read(Bytes(39, 0x60)));
    // The fill also puts 0x6060 in the payload length field, far more than is there. The header is
    // read all the same: the packet needs its 40 fixed bytes but is not held to its length field.
    EXPECT_TRUE(ip_header_read(Bytes(40, 0x60)));
    EXPECT_FALSE(ip_header_read(Bytes(60, 0x50)));
    auto h = ip_header_read(v6(40, "fd00::50", "fd00::8", 58));
    ASSERT_TRUE(h);
    EXPECT_EQ(h->src, A("fd00::50"));
    EXPECT_EQ(h->dst, A("fd00::8"));
    EXPECT_EQ(h->protocol, 58);
}

TEST(Outbound, ChecksInOrder) {
    using K = Outbound::Kind;
    auto v = view();
    // The endpoint's own UDP ports. Its packets must not be sent into the overlay they carry, so a
    // match on either one gives loop.
    const std::uint16_t ports[] = {7842, 7843};
    struct Case {
        const char* what;
        Bytes packet;
        K kind;
        // Compared only where the kind is peer.
        std::size_t peer = 0;
    };
    const Case cases[] = {
        {"empty", Bytes{}, K::malformed},
        {"IPv6 of 39 bytes", Bytes(39, 0x60), K::malformed},
        {"to a peer's IPv4", v4(60, "10.4.0.7", "10.4.0.9"), K::peer, 1},
        {"to a peer's IPv6", v6(60, "fd00::50", "fd00::8"), K::peer, 0},
        {"through a peer's route", v4(60, "10.4.0.7", "192.168.3.3"), K::peer, 0},
        {"from a served prefix", v4(60, "172.20.1.9", "10.4.0.8"), K::peer, 0},
        {"from someone else", v4(60, "10.4.0.99", "10.4.0.8"), K::not_local},
        {"from elsewhere, to nowhere", v4(60, "8.8.8.8", "10.4.0.77"), K::not_local},
        {"the endpoint's own UDP", udp4("10.4.0.7", "10.4.0.8", 7843), K::loop},
        {"the endpoint's own UDP over IPv6", udp6("fd00::50", "fd00::8", 7842), K::loop},
        {"other UDP", udp4("10.4.0.7", "10.4.0.8", 53), K::peer, 0},
        {"a later fragment of the endpoint's UDP", udp4("10.4.0.7", "10.4.0.8", 7843, 100), K::peer, 0},
        {"UDP behind an extension header", udp6("fd00::50", "fd00::8", 7842, 0), K::peer, 0},
        {"an overlay address nobody owns", v4(60, "10.4.0.7", "10.4.0.77"), K::no_route},
        {"an address outside every route", v4(60, "10.4.0.7", "8.8.8.8"), K::no_route},
        {"the subnet's broadcast", v4(60, "10.4.0.7", "10.4.0.255"), K::no_route_silent},
        {"the subnet's network address", v4(60, "10.4.0.7", "10.4.0.0"), K::no_route_silent},
    };
    // Alone, and in a row through one cache of the last destination: no answer outlives its
    // address.
    PeerCache cache;
    for (int round = 0; round < 2; ++round) {
        for (const auto& c : cases) {
            auto r = round == 0 ? outbound_classify(*v, c.packet, ports)
                                : outbound_classify(*v, c.packet, ports, cache);
            EXPECT_EQ(r.kind, c.kind) << c.what << " " << round;
            if (c.kind == K::peer) {
                EXPECT_EQ(r.peer, c.peer) << c.what << " " << round;
            }
        }
    }
    // On a /31 or /32 the edges are plain addresses, and are answered.
    for (const char* local : {"10.4.0.7/31", "10.4.0.7/32"}) {
        auto w = view(local);
        for (const char* dst : {"10.4.0.6", "10.4.0.0", "10.4.0.255"})
            EXPECT_EQ(outbound_classify(*w, v4(60, "10.4.0.7", dst), ports).kind, K::no_route)
                << local << " " << dst;
    }
    // A prefix length of 0 makes 0.0.0.0 the network address.
    EXPECT_EQ(outbound_classify(*view("10.4.0.7/0"), v4(60, "10.4.0.7", "0.0.0.0"), ports).kind,
              K::no_route_silent);
}

TEST(Inbound, ChecksInOrder) {
    using K = Inbound::Kind;
    auto v = view();
    struct Case {
        const char* what;
        Bytes packet;
        // Index of the peer the packet came from; its source address is judged against this peer.
        std::size_t from;
        // True when peers are to be kept apart, which adds the kind for traffic from one peer to
        // another.
        bool check_peers;
        K kind;
    };
    const Case cases[] = {
        {"cut short", Bytes(10, 0x45), 0, false, K::malformed},
        {"to this node", v4(60, "10.4.0.8", "10.4.0.7"), 0, false, K::deliver},
        {"to this node over IPv6", v6(60, "fd00::8", "fd00::50"), 0, false, K::deliver},
        {"to a served prefix", v4(60, "10.4.0.8", "172.20.1.5"), 0, false, K::deliver},
        {"from the peer's route", v4(60, "192.168.9.9", "10.4.0.7"), 0, false, K::deliver},
        {"from another peer's address", v4(60, "10.4.0.9", "10.4.0.7"), 0, false, K::spoofed},
        {"from another peer's route", v4(60, "192.168.9.9", "10.4.0.7"), 1, false, K::spoofed},
        {"from an address nobody owns", v4(60, "10.4.0.99", "10.4.0.7"), 0, false, K::spoofed},
        {"to another member", v4(60, "10.4.0.8", "10.4.0.9"), 0, false, K::not_local},
        {"to another peer, kept apart", v4(60, "10.4.0.8", "10.4.0.9"), 0, true, K::apart},
        {"to itself through this node, kept apart", v4(60, "10.4.0.8", "10.4.0.8"), 0, true, K::not_local},
        {"to nowhere, kept apart", v4(60, "10.4.0.8", "10.4.0.77"), 0, true, K::not_local},
    };
    PeerCache cache;
    for (const auto& c : cases) {
        EXPECT_EQ(inbound_classify(*v, c.packet, c.from, c.check_peers).kind, c.kind) << c.what;
        // One cache serves all cases, since they share one view, and must agree with the plain
        // lookup above.
        EXPECT_EQ(inbound_classify(*v, c.packet, c.from, c.check_peers, cache).kind, c.kind) << c.what;
    }
}

// A cache holds for one view: cleared, it answers from the next one.
TEST(PeerCache, AnswersFromTheViewItIsClearedFor) {
    auto v = view();
    auto w = view(nullptr);
    PeerCache cache;
    EXPECT_EQ(cache.peer_for_address(*v, A("10.4.0.9")), 1u);
    EXPECT_EQ(cache.peer_for_address(*v, A("10.4.0.8")), 0u);
    EXPECT_EQ(cache.peer_for_address(*v, A("10.4.0.77")), std::nullopt);
    // Asked twice on purpose: that nobody owns the address is an answer too, and has to come out
    // the same when repeated.
    EXPECT_EQ(cache.peer_for_address(*v, A("10.4.0.77")), std::nullopt);
    EXPECT_EQ(cache.peer_for_address(*v, A("10.4.0.8")), 0u);
    cache.clear();
    // Without a local IPv4 address the pool is 10.73.0.0/16: 192.168.0.0/16 is a route still.
    EXPECT_EQ(cache.peer_for_address(*w, A("192.168.1.1")), 0u);
}

// A router hands other members' packets on: out to the router its route goes via, and in from a
// router for what leaves here. A member takes a reply from the router whose own announcement
// holds its source, whichever router its route went via.
std::shared_ptr<const EngineView> router_view(bool hands_on) {
    LocalNode l;
    l.id = Id(0x50);
    l.ipv6 = A("fd00::50");
    l.ipv4 = P("10.4.0.7/24");
    std::vector<Peer> peers(3);
    peers[0].name = "r2";
    peers[0].id = Id(1);
    peers[0].ipv4 = A("10.4.0.8");
    peers[0].routes = {P("192.168.0.0/16")};
    peers[0].router = true;
    peers[1].name = "m";
    peers[1].id = Id(2);
    peers[1].ipv4 = A("10.4.0.9");
    peers[2].name = "r3";
    peers[2].id = Id(3);
    peers[2].ipv4 = A("10.4.0.10");
    peers[2].router = true;
    // What r3 announces itself, kept apart from routes. It admits replies from r3, except that the
    // default route in it vouches for no source.
    peers[2].origin = {P("0.0.0.0/0"), P("198.51.100.0/24")};
    control::NetworkId net{};
    auto s = peer_table_build(net, l, std::move(peers));
    s->ranges.ipv6 = P("fd00::/48");
    s->served = {P("172.20.1.0/24")};
    // Whether this node acts as a router. The tests flip it to show that the same packet is
    // refused on a plain member.
    s->hands_on = hands_on;
    return view_new(std::move(*s));
}

TEST(HandedOn, OutAndIn) {
    const std::uint16_t ports[] = {7842};
    struct Out {
        const char* what;
        bool hands_on;
        Bytes packet;
        Outbound::Kind kind;
    };
    const Out outs[] = {
        {"a member's packet to a router's route", true, v4(60, "10.4.0.9", "192.168.3.3"),
         Outbound::Kind::peer},
        {"the same on a member", false, v4(60, "10.4.0.9", "192.168.3.3"), Outbound::Kind::not_local},
        {"a member's packet to another member", true, v4(60, "10.4.0.9", "10.4.0.10"),
         Outbound::Kind::not_local},
        {"the router's own packet back to it", true, v4(60, "10.4.0.8", "192.168.3.3"),
         Outbound::Kind::not_local},
        {"from an address nobody owns", true, v4(60, "10.4.0.99", "192.168.3.3"), Outbound::Kind::not_local},
    };
    for (const auto& c : outs) {
        const auto r = outbound_classify(*router_view(c.hands_on), c.packet, ports);
        EXPECT_EQ(r.kind, c.kind) << c.what;
        if (c.kind == Outbound::Kind::peer) {
            EXPECT_EQ(r.peer, 0u) << c.what;
        }
    }
    struct In {
        const char* what;
        bool hands_on;
        Bytes packet;
        std::size_t from;
        Inbound::Kind kind;
    };
    const In ins[] = {
        {"a router hands on a member's packet", true, v4(60, "10.4.0.9", "172.20.1.5"), 0,
         Inbound::Kind::deliver},
        {"the same on a member", false, v4(60, "10.4.0.9", "172.20.1.5"), 0, Inbound::Kind::spoofed},
        {"a member hands on another's", true, v4(60, "10.4.0.8", "172.20.1.5"), 1, Inbound::Kind::spoofed},
        {"handed on to this node itself", true, v4(60, "10.4.0.9", "10.4.0.7"), 0, Inbound::Kind::spoofed},
        {"handed on from an address nobody owns", true, v4(60, "10.4.0.99", "172.20.1.5"), 0,
         Inbound::Kind::spoofed},
        {"a reply from the router's own prefix", false, v4(60, "198.51.100.7", "10.4.0.7"), 2,
         Inbound::Kind::deliver},
        {"a reply it only covers by a default route", false, v4(60, "203.0.113.5", "10.4.0.7"), 2,
         Inbound::Kind::spoofed},
        {"from its prefix, but not to this node", false, v4(60, "198.51.100.7", "172.20.1.5"), 2,
         Inbound::Kind::spoofed},
        {"from its prefix, sent by another", false, v4(60, "198.51.100.7", "10.4.0.7"), 1,
         Inbound::Kind::spoofed},
    };
    for (const auto& c : ins)
        EXPECT_EQ(inbound_classify(*router_view(c.hands_on), c.packet, c.from, false).kind, c.kind) << c.what;
}

}  // namespace
}  // namespace qv::dataplane
