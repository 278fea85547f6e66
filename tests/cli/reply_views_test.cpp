// Records are built with designated initializers naming only the fields a case is about.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

#include <gtest/gtest.h>

#include "cli/view/replies.hpp"

namespace qv::cli {
namespace {

// The parse result is dereferenced without a check, so these two helpers are for literals known to
// be valid.
IpAddr A(std::string_view t) { return *IpAddr::parse(t); }
IpPrefix P(std::string_view t) { return *IpPrefix::parse(t); }

// Renders a reply to a string through the same entry point for each kind of reply; the view is
// chosen from the alternative that the reply holds.
std::string shown(const ipc::Reply& reply) {
    std::string buffer;
    ViewOutput out = ViewOutput::into(buffer);
    reply_view(out, reply);
    return buffer;
}

ipc::PeerInfo peer(std::string name, ipc::ConnectionInfo c) {
    ipc::PeerInfo p;
    p.name = std::move(name);
    // Sixteen digits, longer than the ten that the NODE ID columns show, so the tables below also
    // prove the cut.
    p.endpoint_id = "0123456789abcdef";
    p.connection = std::move(c);
    return p;
}

ipc::PathInfo path(ipc::PathKind k, std::string addr, std::optional<std::uint64_t> rtt) {
    return ipc::PathInfo{k, std::move(addr), rtt, std::nullopt};
}

TEST(ReplyViews, Peers) {
    EXPECT_EQ(shown(ipc::PeersReply{}), "no peers configured\n");
    // Has both addresses, and the table shows the IPv4 one. Idle time is cut to whole seconds:
    // 2500 ms becomes 2s.
    ipc::PeerInfo idle = peer("a", ipc::conn::Idle{});
    idle.ipv4 = A("100.64.0.1");
    idle.ipv6 = A("fd00::1");
    idle.last_activity_ms = 2500;
    // With no IPv4 address, the IPv6 one is shown. The reason for the failure goes in the PATH
    // column, and 1536 bytes are 1.5 times 1024, so 1.5KiB.
    ipc::PeerInfo backoff = peer("b", ipc::conn::Backoff{3000, "refused"});
    backoff.ipv6 = A("fd00::2");
    backoff.tx_bytes = 1536;
    // A connected peer's state is named by the kind of its path, and a spare connection adds a
    // plus sign: relay+.
    ipc::PeerInfo relay =
        peer("c", ipc::conn::Connected{.path = path(ipc::PathKind::relay, "https://r", 1234), .spare = true});
    // With no path known, the state falls back to the word connected, still with the plus sign.
    ipc::PeerInfo bare = peer("d", ipc::conn::Connected{.spare = true});
    ipc::PeerInfo direct =
        peer("e", ipc::conn::Connected{.path = path(ipc::PathKind::direct, "192.0.2.1:1", {})});
    ipc::PeerInfo dialing = peer("f", ipc::conn::Dialing{});
    // Missing values differ by column: an absent address or idle time is a dash, while an absent
    // path or round trip is left blank.
    EXPECT_EQ(shown(ipc::PeersReply{{idle, backoff, relay, bare, direct, dialing}}),
              "NAME  ADDRESS     STATE        PATH         RTT     TX      RX  IDLE\n"
              "a     100.64.0.1  idle                              0B      0B  2s\n"
              "b     fd00::2     retry in 3s  refused              1.5KiB  0B  -\n"
              "c     -           relay+       https://r    1.23ms  0B      0B  -\n"
              "d     -           connected+                        0B      0B  -\n"
              "e     -           direct       192.0.2.1:1          0B      0B  -\n"
              "f     -           dialing                           0B      0B  -\n");
}

TEST(ReplyViews, PongReloadJoinPublish) {
    struct Case {
        ipc::Reply reply;
        std::string want;
    };
    // Holds an IPv6 address only; the copy below adds IPv4, which is written second in the same
    // brackets.
    const ipc::JoinInfo join{"net", "laptop", A("fd00::5"), std::nullopt, 4, 1};
    ipc::JoinInfo join4 = join;
    join4.ipv4 = A("100.64.0.5");
    // A reload writes its restart line only when something needs one. A publish that also joined
    // shows the join text instead of the chain height. Chain text loses its trailing blanks and
    // ends in one line break, while breaks inside it are kept and other controls escaped. The
    // lapse of 5 in the restarting replies does not appear in the text.
    const std::vector<Case> cases = {
        {ipc::PingInfo{.peer = "p"}, "pong from p via unknown path, QUIC's rtt unknown\n"},
        {ipc::PingInfo{"p", A("100.64.0.2"), 25000, path(ipc::PathKind::other, "x", {}), true},
         "pong from p (100.64.0.2) via other x, QUIC's rtt 25ms (connection established)\n"},
        {ipc::ReloadInfo{.kept = 2}, "reloaded: 0 added, 0 removed, 2 kept\n"},
        {ipc::ReloadInfo{{"a", "b"}, {"c"}, 1, {"tun", "port"}},
         "reloaded: 2 added, 1 removed, 1 kept\n  + a\n  + b\n  - c\nrestart needed for: tun, port\n"},
        {join, "joined network net as laptop (fd00::5); chain height 4, 1 members\n"},
        {join4, "joined network net as laptop (fd00::5, 100.64.0.5); chain height 4, 1 members\n"},
        {ipc::PublishInfo{9, "hash", std::nullopt}, "this node's chain is at height 9\n"},
        {ipc::PublishInfo{9, "hash", join},
         "joined network net as laptop (fd00::5); chain height 4, 1 members\n"},
        {ipc::ChainReply{"b1\nb2\n\n  "}, "b1\nb2\n"},
        {ipc::ChainReply{"b1\x1b[2J\nb2"}, "b1\\u{1b}[2J\nb2\n"},
        {ipc::RouteReply{}, ""},
        {ipc::RouteReply{{"to 10.0.0.1", "via gw"}}, "to 10.0.0.1\nvia gw\n"},
        {ipc::LeaveInfo{"net"}, "left network net; this node is in no network now\n"},
        {ipc::RestartingInfo{true, 5},
         "the next stop, within a minute, is a restart: what fails closed stays until the next start replaces it\n"},
        {ipc::RestartingInfo{false, 5},
         "the next stop, within a minute, is a restart; nothing fails closed now, so nothing is kept\n"},
    };
    for (const Case& c : cases) EXPECT_EQ(shown(c.reply), c.want);
}

TEST(ReplyViews, Members) {
    // An empty member list still prints its heading, unlike an empty peer list, which is replaced
    // by a sentence.
    EXPECT_EQ(shown(ipc::MembersInfo{"net", 3, {}}),
              "network net, chain height 3\nNAME  ADDRESS  NODE ID  ROUTES  LAST REPORT\n");
    // Covers the decorated row: both default routes fold into exit, sets follow, and what is left
    // out stands in brackets. Tags are filled in to show that the view ignores them, and a missing
    // status gives a dash.
    ipc::MemberInfo me{.name = "gw",
                       .endpoint_id = "0123456789abcdef",
                       .ipv6 = A("fd00::1"),
                       .ipv4 = A("100.64.0.1"),
                       .tags = {"never shown"},
                       .routes = {P("0.0.0.0/0"), P("::/0")},
                       .sets = {"eu"},
                       .leaves_out = {"10.0.0.0/8"},
                       .this_node = true,
                       .status = std::nullopt};
    // The status has no height, which reads as "no chain". An uptime of 7200 seconds is 2h, and a
    // report 1500 ms old is 1s ago.
    ipc::MemberInfo other{.name = "n\x1b",
                          .endpoint_id = "ff",
                          .ipv6 = A("fd00::2"),
                          .status = ipc::StatusInfo{"quorvanetd 0.1", std::nullopt, 7200, 1500}};
    ipc::MemberInfo third = other;
    third.name = "x";
    third.status->height = 4;
    EXPECT_EQ(
        shown(ipc::MembersInfo{"net", 3, {me, other, third}}),
        "network net, chain height 3\n"
        "NAME            ADDRESS     NODE ID     ROUTES                    LAST REPORT\n"
        "gw (this node)  100.64.0.1  0123456789  exit,eu (not 10.0.0.0/8)  -\n"
        "n\\u{1b}         fd00::2     ff                                    1s ago: quorvanetd 0.1, no chain, up 2h\n"
        "x               fd00::2     ff                                    1s ago: quorvanetd 0.1, height 4, up 2h\n");
}

TEST(ReplyViews, Links) {
    // With nothing to list, the three headings remain, separated by blank lines.
    EXPECT_EQ(
        shown(ipc::LinksInfo{"net", {}, {}, {}}),
        "network net, 0 routers' records held\nROUTER  RECORD  WIRES TO\n\nLINK  COUNTS\n\nTO  NEXT HOP  HOPS\n");
    // Two routers are listed but the heading counts 1, because this node's own record is not
    // counted as held. An age of 65000 ms is cut to 1m, and a router with no wires reads none.
    const ipc::LinksInfo links{"net",
                               {{"a", "id", {"b", "c"}, 0, true}, {"b", "id", {}, 65000, false}},
                               {{"a", "b", true}, {"b", "c", false}},
                               {{"c", "b", 2}}};
    EXPECT_EQ(shown(links),
              "network net, 1 routers' records held\n"
              "ROUTER         RECORD  WIRES TO\n"
              "a (this node)  now     b, c\n"
              "b              1m old  none\n"
              "\n"
              "LINK   COUNTS\n"
              "a - b  yes: both list it\n"
              "b - c  no: one end lists it\n"
              "\n"
              "TO  NEXT HOP  HOPS\n"
              "c   b         2\n");
}

TEST(ReplyViews, Customers) {
    ipc::PeerInfo idle = peer("", ipc::conn::Idle{});
    // Chosen to exercise the units: 120000 ms is 2m, 900 microseconds are 0.90ms, and 2048 bytes
    // are 2.0KiB.
    ipc::PeerInfo on =
        peer("", ipc::conn::Connected{.since_ms = 120000,
                                      .path = path(ipc::PathKind::direct, "192.0.2.9:5", 900)});
    on.ipv4 = A("100.100.0.2");
    on.rx_bytes = 2048;
    const ipc::CustomersInfo none{"net", {}};
    const ipc::CustomersInfo some{"net", {idle, on}};
    const ipc::CustomersInfo unattached{"net", {idle}};
    // Calls the customers view directly, since a bare reply has no place for the attached-only
    // choice.
    auto table = [](const ipc::CustomersInfo& info, bool attached_only) {
        std::string buffer;
        ViewOutput out = ViewOutput::into(buffer);
        view_customers_table(out, info, attached_only);
        return buffer;
    };
    EXPECT_EQ(shown(none), "network net\ncustomers 0, attached 0\n");
    // The filter leaves no row, so the column heading is dropped as well, but the total still
    // counts the hidden customer.
    EXPECT_EQ(table(unattached, true), "network net\ncustomers 1, attached 0\n");
    EXPECT_EQ(shown(some),
              "network net\n"
              "NODE ID     ADDRESS      ATTACHED  PATH                RTT     TX  RX\n"
              "0123456789  -            no                                    0B  0B\n"
              "0123456789  100.100.0.2  2m ago    direct 192.0.2.9:5  0.90ms  0B  2.0KiB\n"
              "customers 2, attached 1\n");
    EXPECT_EQ(table(some, true),
              "network net\n"
              "NODE ID     ADDRESS      ATTACHED  PATH                RTT     TX  RX\n"
              "0123456789  100.100.0.2  2m ago    direct 192.0.2.9:5  0.90ms  0B  2.0KiB\n"
              "customers 2, attached 1\n");
}

}  // namespace
}  // namespace qv::cli
