// Records are built with designated initializers naming only the fields a case is about.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

#include <gtest/gtest.h>

#include "cli/view/status.hpp"

namespace qv::cli {
namespace {

// The parse result is dereferenced unchecked in all three helpers, so they take only literals
// known to parse.
IpAddr A(std::string_view t) { return *IpAddr::parse(t); }
IpPrefix P(std::string_view t) { return *IpPrefix::parse(t); }
SocketAddr S(std::string_view t) { return *SocketAddr::parse(t); }

// The output writes into buffer by way of into(), so buffer is declared first and returned only
// after the view has run.
std::string shown(const ipc::NodeInfo& node) {
    std::string buffer;
    ViewOutput out = ViewOutput::into(buffer);
    status_view(out, node);
    return buffer;
}

// Sets neither network nor access, so a test that adds nothing to these gets the short form. The
// uptime of 61000 ms is 61 s, which shows as "1m": the odd second is dropped.
ipc::NodeInfo bare() {
    ipc::NodeInfo n;
    n.version = "0.1.0";
    n.endpoint_id = "ab12";
    n.uptime_ms = 61000;
    n.sockets = {S("0.0.0.0:4000"), S("[::]:4000")};
    return n;
}

TEST(StatusView, ANodeInNoNetworkStopsAfterItsSockets) {
    ipc::NodeInfo n = bare();
    n.left = {{"net1", "/var/lib/quorvanet/left/net1"}};
    // With no network name in the attachment the line reads "from its routers"; a name would give
    // "from network NAME's routers", as the next test shows.
    n.attachment = ipc::AttachmentInfo{std::nullopt, "/etc/q.toml.attached"};
    n.access = ipc::AccessServing{};  // serving without a network takes the short way too
    // Set only to show that the short form leaves counters out, even one that is not zero.
    n.counters = {{"tx_packets", 3}};
    EXPECT_EQ(shown(n),
              "quorvanetd 0.1.0, up 1m\n"
              "endpoint   ab12\n"
              "left       network net1: its chain kept in /var/lib/quorvanet/left/net1\n"
              "detached   from its routers: its configuration kept in /etc/q.toml.attached\n"
              "network    none (join one with `quorvanet join <ticket>`)\n"
              "sockets    0.0.0.0:4000  [::]:4000\n");
    // The left and detached lines vanish with their data, but the sockets line stays, with its
    // label and padding and nothing after them.
    n.sockets.clear();
    n.left.clear();
    n.attachment.reset();
    EXPECT_EQ(shown(n),
              "quorvanetd 0.1.0, up 1m\n"
              "endpoint   ab12\n"
              "network    none (join one with `quorvanet join <ticket>`)\n"
              "sockets    \n");
}

TEST(StatusView, AMemberShowsEveryPartInOrder) {
    ipc::NodeInfo n = bare();
    n.network = "net";
    n.left = {{"old", "/l/old"}};
    n.attachment = ipc::AttachmentInfo{"other", "/a"};
    n.access = ipc::AccessAttached{.network = "x", .routers = {"r"}};  // not shown inside a network
    // Not listed and without a name: the name shows as "?" and the bracketed note follows. The
    // last two numbers are the chain height, 7, and the member count, 3.
    n.membership = ipc::MembershipInfo{false, std::nullopt, 7, 3};
    // No address is set, so the two spaces that separate the name from the addresses end the line.
    n.interface = "qv0";
    // The two default routes, IPv4 and IPv6, fold into one "exit", although another prefix stands
    // between them.
    n.forwarding = {P("0.0.0.0/0"), P("10.0.0.0/8"), P("::/0")};
    // In the sets, the empty strings of "eu" leave no trace, while "us" shows "(c)" and "file".
    // The second way has no candidates, so nothing stands between "via" and the colon, and its
    // empty reasons bring no parentheses.
    n.router =
        ipc::RouterInfo{.source = "Computed",
                        .sets = {{"eu", 12, "h1", "", ""}, {"us", 1, "h2", "c", "file"}},
                        .routes = {{"10.0.0.0/8", {"b", "c"}, "b", {"closest", "up"}}, {"x", {}, "none", {}}},
                        .unheld = {"set s"},
                        .waiting = {"w1"},
                        .computed_summary = "2 routes",
                        .computed = {"c1"}};
    // The count of 4 does not show: without an age for the oldest record the line says there are
    // none yet.
    n.links = ipc::LinksSummary{{}, 4, std::nullopt};
    // The last field picks the ending: "in use" or the reason why the route is not.
    n.routes = {{P("10.1.0.0/16"), "gw", true}, {P("fd00::/8"), "gw", false}};
    n.dns = {A("100.64.0.53"), A("fd00::53")};
    n.relays = {"https://r1", "https://r2"};
    n.net = ipc::NetInfo{.udp_v4 = true, .udp_v6 = false, .captive_portal = true, .preferred_relay = "r1"};
    // The numbers are, in order, connections, those by name, open, failed, bytes sent and bytes
    // received. 2048 bytes become "2.0KiB" and 10 stay "10B". The path gets a line of its own,
    // with an empty label.
    n.socks = ipc::SocksInfo{S("127.0.0.1:1080"),
                             "gw",
                             5,
                             2,
                             1,
                             0,
                             2048,
                             10,
                             ipc::PathInfo{ipc::PathKind::relay, "https://r1", std::nullopt, std::nullopt}};
    n.peers = 4;
    n.peers_connected = 2;
    // Names starting with dropped_ go to the dropped line without that prefix, the others to the
    // counters line. Zero counts are left out of both.
    n.counters = {{"tx_packets", 7}, {"rx_packets", 0}, {"dropped_malformed", 2}, {"dropped_x", 0}};
    // The whole text is compared, so a line moved, added or lost fails the test. The left line
    // comes after the network line here, but before it when there is no network.
    EXPECT_EQ(
        shown(n),
        "quorvanetd 0.1.0, up 1m\n"
        "endpoint   ab12\n"
        "network    net\n"
        "left       network old: its chain kept in /l/old\n"
        "detached   from network other's routers: its configuration kept in /a\n"
        "member     ? [not listed: no longer a member], chain height 7, 3 members\n"
        "interface  qv0  \n"
        "forwarding exit,10.0.0.0/8\n"
        "routes     Computed: its [[route]]s\n"
        "set        eu  12 prefixes  hash h1\n"
        "set        us  1 prefixes  hash h2  (c), file\n"
        "waiting    w1\n"
        "computed   2 routes\n"
        "computed   c1\n"
        "way        10.0.0.0/8 via b, c: b (closest; up)\n"
        "way        x via : none\n"
        "warning    set s, which this router does not hold: it counts for nothing here until it is fetched "
        "by its hash\n"
        "wires      none: no wire to another router\n"
        "records    none of another router yet\n"
        "route      10.1.0.0/16 via gw (in use)\n"
        "route      fd00::/8 via gw (not in use: the network gives it no route covering this)\n"
        "dns        100.64.0.53  fd00::53, for all names\n"
        "sockets    0.0.0.0:4000  [::]:4000\n"
        "relay      https://r1  https://r2\n"
        "internet   UDP over IPv4 yes, over IPv6 no; a captive portal; nearest relay r1\n"
        "socks      127.0.0.1:1080 via gw: 5 connections (2 by name), 1 open, 0 failed; 2.0KiB sent, 10B "
        "received\n"
        "           wire to gw: relay https://r1\n"
        "peers      2 connected of 4\n"
        "counters   tx_packets 7\n"
        "dropped    malformed 2\n");
}

TEST(StatusView, AnAttachedCustomerShowsItsRoutersFirst) {
    ipc::NodeInfo n = bare();
    // No via gives "none is reachable", and no pin gives "by measurement". The rtt is in
    // microseconds, 12345 being 12.3 ms, and the loss in thousandths, 5 being 0.5 %. r2 has no
    // session, so its numbers and address stay hidden; r3 has one but no measurements, so only "no
    // rtt" and "relayed" remain. The ticket is 90 s old, shown as "1m".
    ipc::AccessAttached a{.network = "net",
                          .routers = {"r1", "r2"},
                          .via = std::nullopt,
                          .pin = std::nullopt,
                          .why = "lowest rtt",
                          .measured = {{"r1", true, 12345, false, 5, "10.0.0.1"},
                                       {"r2", false, 1, true, 1, "never shown"},
                                       {"r3", true, std::nullopt, true, std::nullopt, std::nullopt}},
                          .ticket = ipc::TicketInfo{"reg", 90, 30, std::tuple{5, "refused"}, "no", false}};
    // The network stays unset: access alone selects this form, which unlike the short one goes on
    // to relays, peers and counters and writes "none" where they are empty.
    n.access = a;
    n.attachment = ipc::AttachmentInfo{"net", "/p"};
    n.interface = "qv0";
    n.ipv4 = A("100.64.0.9");
    n.ipv6 = A("fd00::9");
    EXPECT_EQ(
        shown(n),
        "quorvanetd 0.1.0, up 1m\n"
        "endpoint   ab12\n"
        "attached   to network net's routers r1, r2: via none, none is reachable\n"
        "choice     by measurement: lowest rtt\n"
        "ticket     from the registrar 1m ago (reg): r1, r2; the last ask, 5s ago, failed: refused; the "
        "registrar refused: no; next in 30s\n"
        "router     r1  rtt 12.3 ms, direct, loss 0.5 % (10.0.0.1)\n"
        "router     r2  no session\n"
        "router     r3  no rtt, relayed\n"
        "detached   from network net's routers: its configuration kept in /p\n"
        "interface  qv0  100.64.0.9  fd00::9\n"
        "sockets    0.0.0.0:4000  [::]:4000\n"
        "relay      none\n"
        "peers      0 connected of 0\n"
        "counters   none\n"
        "dropped    none\n");
}

TEST(StatusView, TicketTexts) {
    struct Case {
        ipc::TicketInfo ticket;
        std::string want;
    };
    // Being due in 60 s shows only when a registrar is named, and waiting for a router takes its
    // place. The last case is the largest 64-bit number of seconds. Its expected hours are that
    // number divided by 3,600,000, not 3,600: the most that a 64-bit count of milliseconds can
    // express.
    const std::vector<Case> cases = {
        {{}, "from attach; no registrar in [access], so none asked"},
        {{.registrar = "reg", .next_in_secs = 60}, "from attach; asks reg; next in 1m"},
        {{.registrar = "reg", .next_in_secs = 60, .waiting_for_a_router = true},
         "from attach; asks reg; asks once a router carries"},
        {{.fetched_secs_ago = 2, .next_in_secs = 60}, "from the registrar 2s ago: r"},
        {{.fetched_secs_ago = 18446744073709551615ull}, "from the registrar 5124095576030h ago: r"},
    };
    for (const Case& c : cases) {
        ipc::NodeInfo n = bare();
        n.access =
            ipc::AccessAttached{.network = "n", .routers = {"r"}, .via = "r", .pin = "r", .ticket = c.ticket};
        const std::string text = shown(n);
        // The newlines on both sides make the match cover the whole line, so an extra part at its
        // end fails too.
        EXPECT_NE(text.find("\nticket     " + c.want + "\n"), std::string::npos) << text;
        EXPECT_NE(text.find("\nchoice     pinned to r (quorvanet exit auto: by measurement)\n"),
                  std::string::npos);
    }
}

TEST(StatusView, ServingAccessAndLinks) {
    ipc::NodeInfo n = bare();
    n.network = "net";
    n.membership = ipc::MembershipInfo{true, "gw", 1, 1};
    // The first counter loses both dropped_ prefixes and shows as "x 4". The zero one and the one
    // without the prefix do not appear, and the missing IPv6 address leaves no gap.
    n.access = ipc::AccessServing{"qa0",
                                  A("100.100.0.1"),
                                  std::nullopt,
                                  3,
                                  1,
                                  {{"dropped_dropped_x", 4}, {"dropped_y", 0}, {"fine", 9}}};
    // In lower case, "computed" brings the text about the chain's announcements; "Computed" in the
    // earlier test gave "its [[route]]s".
    n.router = ipc::RouterInfo{.source = "computed"};
    n.links = ipc::LinksSummary{{"a", "b"}, 2, 3600000};
    // One search for seven joined lines also checks that they follow each other directly. The
    // oldest record's 3600000 ms show as "1h".
    const std::string text = shown(n);
    EXPECT_NE(text.find("member     gw, chain height 1, 1 members\n"
                        "interface  none: no TUN gate, this node carries no IP\n"
                        "access     qa0  100.100.0.1; customers 3, attached 1\n"
                        "           dropped x 4\n"
                        "routes     computed: no [[route]], by the chain's announcements and the links\n"
                        "wires      2: a, b\n"
                        "records    2 routers', the oldest 1h old (`quorvanet links`)\n"),
              std::string::npos)
        << text;
    n.access = ipc::AccessServing{};
    EXPECT_NE(shown(n).find("access     not up: the network lists no customer pool and no customers\n"),
              std::string::npos);
}

TEST(StatusView, TextFromTheNetworkIsEscaped) {
    ipc::NodeInfo n = bare();
    n.network = "net";
    // The name carries an ESC byte, which would start a clear-screen sequence on a terminal. It
    // must come out as visible text, with the rest of the name unchanged.
    n.membership = ipc::MembershipInfo{true, "evil\x1b[2J", 1, 1};
    EXPECT_NE(shown(n).find("member     evil\\u{1b}[2J, chain height"), std::string::npos);
}

TEST(StatusView, NetReportAndNetworkNames) {
    // Both UDP answers are always given, even when no; the other findings appear only when set.
    EXPECT_EQ(view_net_report(ipc::NetInfo{}), "UDP over IPv4 no, over IPv6 no");
    EXPECT_EQ(view_net_report(ipc::NetInfo{
                  .udp_v4 = true, .udp_v6 = true, .mapping_varies = true, .captive_portal = false}),
              "UDP over IPv4 yes, over IPv6 yes; a NAT that maps each destination apart");
    // The prefix is cut where a name has it; a name without it is kept whole, in its place.
    EXPECT_EQ(view_counter_list({{"dropped_no_route", 1}, {"a", 2}}, "dropped_"), "no_route 1, a 2");
    EXPECT_EQ(view_counter_list({}, ""), "");

    control::NetworkId id{};
    id[0] = 0xab;
    // The id as 64 lower-case hex digits: the first byte, then 31 zero bytes.
    const std::string text = "ab" + std::string(62, '0');
    ipc::NodeInfo n = bare();
    // A missing record and a record without a network both count as not naming it.
    EXPECT_FALSE(status_names_network(id, nullptr));
    EXPECT_FALSE(status_names_network(id, &n));
    n.network = text;
    EXPECT_TRUE(status_names_network(id, &n));
    // The same id in upper case does not match: the comparison is by exact text.
    n.network = "AB" + std::string(62, '0');
    EXPECT_FALSE(status_names_network(id, &n));
}

}  // namespace
}  // namespace qv::cli
