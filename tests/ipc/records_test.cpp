/*
 * Fixes the wire text of replies and the exact messages for text that cannot be read. Writing goes
 * through api_answer_line for a whole answer line or record_json for one record. Reading goes
 * through api_answer_read_json for a line, while expect_record parses JSON first and hands the
 * value to record_read. Records come as objects or as arrays in field order, and variants carry a
 * tag beside their fields. Messages are compared whole, so a changed word, column or field count
 * fails a test.
 */
#include "ipc/records.hpp"

#include <string>

#include <gtest/gtest.h>

namespace qv::ipc {
namespace {

// Spliced into the expected message for an unknown reply tag. The message is compared as a whole,
// so the order of the tags and the commas count.
const std::string kReplyTags =
    "one of `status`, `peers`, `pong`, `reloaded`, `joined`, `published`, `chain`, `members`, `links`, `route`, "
    "`left`, `customers`, `restarting`";

IpAddr ip(const char* t) { return *IpAddr::parse(t); }

// Leaves everything but the two strings at its default, which is what shows up as null, 0 and []
// in the written status.
NodeInfo bare_status() {
    NodeInfo n;
    n.version = "0.1.0";
    n.endpoint_id = std::string(64, 'a');
    return n;
}

PathInfo direct_path() {
    return PathInfo{PathKind::direct, "192.0.2.7:4433", 1500, PathStats{1280, 12000, 10, 1, 2, 0, 0}};
}

// A status with every field set, nested records included.
NodeInfo full_status() {
    NodeInfo n = bare_status();
    n.network = std::string(64, 'b');
    n.membership = MembershipInfo{true, "a", 7, 3};
    n.interface = "qv0";
    n.ipv4 = ip("100.64.0.1");
    n.ipv6 = ip("fd00::1");
    // The scope in %2 has to survive the trip through text along with the port.
    n.sockets = {*SocketAddr::parse("0.0.0.0:7000"), *SocketAddr::parse("[fe80::1%2]:7000")};
    n.relays = {"https://relay.example/"};
    n.uptime_ms = 1234;
    n.peers = 2;
    n.peers_connected = 1;
    n.counters = {{"tx_packets", 12}, {"rx_packets", 0}};
    n.forwarding = {*IpPrefix::parse("10.0.0.0/8"), *IpPrefix::parse("fd00::/64")};
    n.routes = {RouteInfo{*IpPrefix::parse("0.0.0.0/0"), "gw", true}};
    n.dns = {ip("1.1.1.1"), ip("2606:4700::1111")};
    n.net = NetInfo{true,
                    false,
                    std::nullopt,
                    false,
                    "https://relay.example/",
                    {{"r", "v4", 900}},
                    *SocketAddr::parse("192.0.2.1:1"),
                    std::nullopt};
    n.socks = SocksInfo{*SocketAddr::parse("127.0.0.1:1080"), "gw", 5, 1, 1, 0, 100, 200, direct_path()};
    n.access = AccessAttached{"net",
                              {"r1", "r2"},
                              "r1",
                              std::nullopt,
                              "lowest rtt",
                              {RouterMeasured{"r1", true, 300, false, 13, std::nullopt}},
                              TicketInfo{"reg", 5, 10, std::tuple<std::uint64_t, std::string>{3, "boom"},
                                         std::nullopt, true}};
    n.router = RouterInfo{"computed",
                          {SetInfo{"s", 3, std::string(64, 'c'), "the chain's", "its file"}},
                          {WayInfo{"s", {"r1"}, "r1", {"why"}}},
                          {"x names y"},
                          {"w"},
                          "sum",
                          {"row"}};
    n.links = LinksSummary{{"r2"}, 2, 500};
    n.state_dir = "/var/lib/quorvanet";
    n.left = {LeftInfo{"old", "/var/lib/quorvanet/left/old"}};
    n.attachment = AttachmentInfo{std::nullopt, "/x"};
    return n;
}

// Wrapping the reply in ApiResponse picks the "ok" form; an ErrorText in its place gives "error".
std::string line(const Reply& r) { return api_answer_line(ApiResponse{r}); }

// The expected text holds no spaces between tokens, puts the reply tag first and ends in one
// newline. An empty optional is written as null, as with ipv4 and rtt_us in the pong, but a path
// without stats drops that key entirely. The newline inside the chain text becomes an escape, so
// the answer stays on one line.
TEST(ReplyWrite, ByteForByte) {
    const struct {
        Reply reply;
        std::string line;
    } cases[] = {
        {RestartingInfo{false, 60000},
         "{\"ok\":{\"reply\":\"restarting\",\"fails_closed\":false,\"lapse_ms\":60000}}\n"},
        {PeersReply{}, "{\"ok\":{\"reply\":\"peers\",\"peers\":[]}}\n"},
        {ChainReply{"b1\nb2"}, "{\"ok\":{\"reply\":\"chain\",\"chain\":\"b1\\nb2\"}}\n"},
        {LeaveInfo{"n"}, "{\"ok\":{\"reply\":\"left\",\"network\":\"n\"}}\n"},
        {RouteReply{{"a", "b"}}, "{\"ok\":{\"reply\":\"route\",\"lines\":[\"a\",\"b\"]}}\n"},
        {PingInfo{"a", std::nullopt, std::nullopt,
                  PathInfo{PathKind::relay, "https://r/", std::nullopt, std::nullopt}, true},
         "{\"ok\":{\"reply\":\"pong\",\"peer\":\"a\",\"ipv4\":null,\"rtt_us\":null,\"path\":{\"kind\":\"relay\","
         "\"addr\":\"https://r/\",\"rtt_us\":null},\"connected_now\":true}}\n"},
        {JoinInfo{"n", "a", ip("fd00::1"), ip("100.64.0.1"), 3, 2},
         "{\"ok\":{\"reply\":\"joined\",\"network\":\"n\",\"name\":\"a\",\"ipv6\":\"fd00::1\",\"ipv4\":\"100.64.0.1\","
         "\"height\":3,\"members\":2}}\n"},
        {Boxed<NodeInfo>(bare_status()),
         "{\"ok\":{\"reply\":\"status\",\"version\":\"0.1.0\",\"endpoint_id\":\"" + std::string(64, 'a') +
             "\",\"network\":null,\"membership\":null,\"interface\":null,\"ipv4\":null,\"ipv6\":null,\"sockets\":[],"
             "\"relays\":[],\"uptime_ms\":0,\"peers\":0,\"peers_connected\":0,\"counters\":[],\"forwarding\":[],"
             "\"routes\":[],\"dns\":[],\"net\":null,\"socks\":null,\"access\":null,\"router\":null,\"links\":null,"
             "\"state_dir\":null,\"left\":[],\"attachment\":null}}\n"},
    };
    for (const auto& c : cases) EXPECT_EQ(line(c.reply), c.line);
    EXPECT_EQ(api_answer_line(ErrorText{"bad request: missing field `request` at line 1 column 7"}),
              "{\"error\":\"bad request: missing field `request` at line 1 column 7\"}\n");
    EXPECT_EQ(api_answer_line(ErrorText{"this request requires root or the daemon's user"}),
              "{\"error\":\"this request requires root or the daemon's user\"}\n");
}

TEST(ReplyWrite, NestedRecordsInDeclarationOrder) {
    EXPECT_EQ(record_json(MembershipInfo{true, "a", 7, 3}),
              R"({"listed":true,"name":"a","height":7,"members":3})");
    // The tag comes first, then the fields of that variant alone; Idle has none, so its tag is the
    // whole object.
    EXPECT_EQ(
        record_json(ConnectionInfo{conn::Connected{true, 5, std::nullopt, 1200, false}}),
        R"({"state":"connected","dialed_by_us":true,"since_ms":5,"path":null,"max_datagram":1200,"spare":false})");
    EXPECT_EQ(record_json(ConnectionInfo{conn::Idle{}}), R"({"state":"idle"})");
    EXPECT_EQ(record_json(ConnectionInfo{conn::Backoff{250, "refused"}}),
              R"({"state":"backoff","retry_in_ms":250,"error":"refused"})");
    EXPECT_EQ(record_json(PathInfo{PathKind::direct, "[fd00::2]:1", 7, std::nullopt}),
              R"({"kind":"direct","addr":"[fd00::2]:1","rtt_us":7})");
    EXPECT_EQ(record_json(direct_path()),
              R"({"kind":"direct","addr":"192.0.2.7:4433","rtt_us":1500,"stats":{"mtu":1280,"cwnd":12000,)"
              R"("sent_packets":10,"lost_packets":1,"congestion_events":2,"spurious_congestion_events":0,)"
              R"("black_holes":0}})");
    // A pair is written as an array, here [5,"boom"], and not as an object with keys.
    EXPECT_EQ(record_json(TicketInfo{std::nullopt, std::nullopt, std::nullopt,
                                     std::tuple<std::uint64_t, std::string>{5, "boom"}, std::nullopt, false}),
              R"({"registrar":null,"fetched_secs_ago":null,"next_in_secs":null,"failed":[5,"boom"],)"
              R"("refused":null,"waiting_for_a_router":false})");
    EXPECT_EQ(
        record_json(AccessInfo{AccessServing{}}),
        R"({"side":"serving","interface":null,"ipv4":null,"ipv6":null,"customers":0,"attached":0,"counters":[]})");
}

TEST(ReplyRead, EverythingWrittenReadsBack) {
    // Covers filled and empty optionals, both in records and in lists of them. JoinInfo is read
    // here as part of PublishInfo.
    const Reply replies[] = {
        Boxed<NodeInfo>(full_status()),
        Boxed<NodeInfo>(bare_status()),
        PeersReply{{PeerInfo{"b", "id", ip("100.64.0.2"), std::nullopt,
                             conn::Connected{false, 9, direct_path(), 1200, true}, 1, 2, 3, 4, 5},
                    PeerInfo{"c", "id2", std::nullopt, ip("fd00::3"), conn::Backoff{5, "x"}, 0, 0, 0, 0,
                             std::nullopt}}},
        PingInfo{"b", ip("100.64.0.2"), 900, direct_path(), false},
        ReloadInfo{{"d"}, {"e"}, 2, {"[[route]]"}},
        PublishInfo{4, "h", JoinInfo{"n", "a", ip("fd00::1"), std::nullopt, 4, 2}},
        ChainReply{"x\ny"},
        MembersInfo{"n",
                    4,
                    {MemberInfo{"a",
                                "id",
                                ip("fd00::1"),
                                ip("100.64.0.1"),
                                {"router"},
                                {*IpPrefix::parse("10.0.0.0/8")},
                                {"s"},
                                {"t"},
                                true,
                                StatusInfo{"qv 0.1", 4, 60, 10}}}},
        LinksInfo{"n",
                  {LinkRecordInfo{"r", "id", {"w"}, 5, false}},
                  {LinkInfo{"r", "s", true}},
                  {HopsInfo{"r", "s", 2}}},
        RouteReply{{"line"}},
        LeaveInfo{"n"},
        CustomersInfo{"n", {}},
        RestartingInfo{true, 1},
    };
    for (const auto& r : replies) {
        const std::string text = line(r);
        const auto back = api_answer_read_json(text);
        // The streamed text is built only when the check fails, so error() is not called on a
        // result that holds a value.
        ASSERT_TRUE(back) << text << ": " << back.error().joined();
        // std::get throws on the wrong alternative, so an error answer is ruled out first.
        ASSERT_TRUE(std::holds_alternative<Reply>(*back));
        EXPECT_EQ(std::get<Reply>(*back), r) << text;
    }
    // Blanks before the object, around the colon and after the object are skipped, and so is the
    // line ending.
    const auto err = api_answer_read_json(" {\"error\" : \"no\"} \r\n");
    ASSERT_TRUE(err);
    EXPECT_EQ(std::get<ErrorText>(*err).text, "no");
}

struct AnswerCase {
    std::string line;
    std::string message;  // empty: it reads
};

// Errors found while walking the line end in a position; those found in the reply's own fields do
// not. A missing tag is known only at the closing brace, hence column 21 in
// {"ok":{"network":"n"}}. An unknown tag is reported as soon as it is read:
// {"ok":{"reply":"gone","x":[ is cut off, yet the message names gone at column 21, the end of that
// string.
TEST(ReplyRead, AnswerLineRules) {
    const AnswerCase cases[] = {
        {R"({"ok":{"network":"n","reply":"left"}})", ""},
        {R"({"ok":{"reply":"left","network":"n","extra":{"deep":[1,{"x":null}]}}})", ""},
        {R"({"ok":["left","n"]})", ""},
        {R"({"ok":{"reply":"left"}})", "missing field `network`"},
        {R"({"ok":{"reply":"left","network":"n","network":"m"}})", "duplicate field `network`"},
        {R"({"ok":{"network":"n"}})", "missing field `reply` at line 1 column 21"},
        {R"({"ok":{"reply":"left","reply":"left"}})", "duplicate field `reply` at line 1 column 29"},
        {R"({"ok":{"reply":"gone","x":[)",
         "unknown variant `gone`, expected " + kReplyTags + " at line 1 column 21"},
        {R"({"ok":{"reply":5}})",
         "invalid type: integer `5`, expected variant identifier at line 1 column 16"},
        {R"({"ok":"left"})",
         "invalid type: string \"left\", expected internally tagged enum Reply at line 1 column 12"},
        {R"({"ok":["left"]})", "invalid length 0, expected struct LeaveInfo with 1 element"},
        {R"({"ok":["left","a","b"]})", "invalid length 2, expected 1 element in sequence"},
        {R"({"ok":[]})", "missing field `reply` at line 1 column 8"},
        {R"({"ok":{"reply":"restarting","fails_closed":1,"lapse_ms":1}})",
         "invalid type: integer `1`, expected a boolean"},
        {R"({"ok":{"reply":"restarting","fails_closed":true,"lapse_ms":-1}})",
         "invalid value: integer `-1`, expected u64"},
        {R"({"ok":{"reply":"restarting","fails_closed":true,"lapse_ms":1.0}})",
         "invalid type: floating point `1.0`, expected u64"},
        {R"({"ok":{"reply":"restarting","fails_closed":true,"lapse_ms":18446744073709551616}})",
         "invalid type: floating point `1.8446744073709552e19`, expected u64"},
        {R"({"ok":{"reply":"peers"}})", "missing field `peers`"},
        {R"({"ok":["peers"]})", "invalid length 0, expected struct variant Reply::Peers with 1 element"},
        {R"({"x":1})", "unknown variant `x`, expected `ok` or `error` at line 1 column 4"},
        {R"({"error":5})", "invalid type: integer `5`, expected a string at line 1 column 10"},
        {R"({"error":"a","ok":1})", "expected value at line 1 column 12"},
        {R"({"error":"a"} x)", "trailing characters at line 1 column 15"},
        {R"({})", "expected value at line 1 column 2"},
        {R"([])", "expected value at line 1 column 1"},
        {"\n", "EOF while parsing a value at line 2 column 0"},
        {R"({"ok":{"reply":"left","network":"n"}})"
         "\r\n",
         ""},
    };
    for (const auto& c : cases) {
        const auto got = api_answer_read_json(c.line);
        // These cases must skip the checks below, which need a result that holds an error.
        if (c.message.empty()) {
            EXPECT_TRUE(got) << c.line << ": " << got.error().joined();
            continue;
        }
        ASSERT_FALSE(got) << c.line;
        EXPECT_EQ(got.error().joined(), c.message) << c.line;
    }
}

// Reads `text` as the record T and compares the message (empty: it must read).
template <class T>
void expect_record(const std::string& text, const std::string& message) {
    // Text that is not JSON fails here, before record_read. Because record_read gets a parsed
    // value and not the text, its messages carry no line or column.
    const auto v = json::parse(text);
    // A failed ASSERT returns from this helper only; the test that called it goes on with its next
    // record.
    ASSERT_TRUE(v) << text;
    const auto got = record_read<T>(*v);
    if (message.empty()) {
        EXPECT_TRUE(got) << text << ": " << got.error().joined();
    } else {
        ASSERT_FALSE(got) << text;
        EXPECT_EQ(got.error().joined(), message) << text;
    }
}

TEST(ReplyRead, RecordRules) {
    // The pong: optional keys absent or null are none.
    {
        const auto a = record_read<PingInfo>(*json::parse(R"({"peer":"a","connected_now":true})"));
        const auto b = record_read<PingInfo>(
            *json::parse(R"({"peer":"a","ipv4":null,"rtt_us":null,"path":null,"connected_now":true})"));
        ASSERT_TRUE(a && b);
        // The parentheses keep the commas inside the braces from being taken as macro arguments.
        EXPECT_EQ(*a, (PingInfo{"a", std::nullopt, std::nullopt, std::nullopt, true}));
        EXPECT_EQ(*a, *b);
    }
    // 300 does not fit an octet. An IPv6 address in this field gives the same syntax message,
    // while a number gives a type message naming what was expected.
    expect_record<PingInfo>(R"({"peer":"a","ipv4":"10.0.0.300","connected_now":true})",
                            "invalid IPv4 address syntax");
    expect_record<PingInfo>(R"({"peer":"a","ipv4":"fd00::1","connected_now":true})",
                            "invalid IPv4 address syntax");
    expect_record<PingInfo>(R"({"peer":"a","ipv4":5,"connected_now":true})",
                            "invalid type: integer `5`, expected IPv4 address");
    // Members: sets and leaves_out may be missing, tags may not.
    {
        const auto m = record_read<MemberInfo>(*json::parse(
            R"({"name":"a","endpoint_id":"e","ipv6":"fd00::1","tags":[],"routes":["10.0.0.0/8"],"this_node":false})"));
        ASSERT_TRUE(m);
        EXPECT_TRUE(m->sets.empty() && m->leaves_out.empty() && !m->status && !m->ipv4);
    }
    // The default stands in for an absent key only. An explicit null is a value of the wrong type
    // for a list.
    expect_record<MemberInfo>(
        R"({"name":"a","endpoint_id":"e","ipv6":"fd00::1","tags":[],"routes":[],"sets":null,"this_node":false})",
        "invalid type: null, expected a sequence");
    expect_record<MemberInfo>(
        R"({"name":"a","endpoint_id":"e","ipv6":"fd00::1","routes":[],"this_node":false})",
        "missing field `tags`");
    // this_node is absent too, but a bad value is reported ahead of a missing field, so the
    // message is about the address.
    expect_record<MemberInfo>(R"({"name":"a","endpoint_id":"e","ipv6":"1.2.3.4","tags":[],"routes":[]})",
                              "invalid IPv6 address syntax");
    // A route needs its prefix length: an address without one is not taken as a host route.
    expect_record<MemberInfo>(
        R"({"name":"a","endpoint_id":"e","ipv6":"fd00::1","tags":[],"routes":["10.0.0.1"]})",
        "invalid IP address syntax");
    expect_record<MemberInfo>(R"({"name":"a","endpoint_id":"e","ipv6":"fd00::1","tags":[],"routes":[1]})",
                              "invalid type: integer `1`, expected IPv4 or IPv6 network address");
    // Connections: a tag by name or index, anywhere; fields of other variants skipped.
    expect_record<ConnectionInfo>(R"({"state":"idle","retry_in_ms":5})", "");
    // Index 2 is backoff, counting idle as 0. The tag comes last here, so the fields ahead of it
    // must be kept until the variant is known.
    expect_record<ConnectionInfo>(R"({"retry_in_ms":5,"error":"e","state":2})", "");
    expect_record<ConnectionInfo>(R"(["backoff",5,"e"])", "");
    // idle takes no fields, so the one element after the tag is already too many.
    expect_record<ConnectionInfo>(R"(["idle",1])", "invalid length 1, expected 0 elements in sequence");
    // Too few elements name the variant and its field count; too many, as above, give just the
    // count.
    expect_record<ConnectionInfo>(
        R"(["backoff",5])",
        "invalid length 1, expected struct variant ConnectionInfo::Backoff with 2 elements");
    expect_record<ConnectionInfo>(
        R"(["connected",true])",
        "invalid length 1, expected struct variant ConnectionInfo::Connected with 5 elements");
    // Four of the five fields are given and it still reads: path and max_datagram are null, and
    // the last, spare, may be left out. Above, since_ms may not.
    expect_record<ConnectionInfo>(R"(["connected",true,1,null,null])", "");
    // Even a variant without fields needs the object or array around its tag; the bare name is
    // refused.
    expect_record<ConnectionInfo>(
        R"("idle")", "invalid type: string \"idle\", expected internally tagged enum ConnectionInfo");
    expect_record<ConnectionInfo>(R"(null)",
                                  "invalid type: null, expected internally tagged enum ConnectionInfo");
    // The variant name as a key is not a tag. It counts as an unknown field, and state is then
    // missing.
    expect_record<ConnectionInfo>(R"({"idle":null})", "missing field `state`");
    expect_record<ConnectionInfo>(R"({"state":"idle","state":"idle"})", "duplicate field `state`");
    // Four variants make 0 to 3 the valid indexes. A number outside them is a wrong value, while a
    // boolean is a wrong type.
    expect_record<ConnectionInfo>(R"({"state":4})",
                                  "invalid value: integer `4`, expected variant index 0 <= i < 4");
    expect_record<ConnectionInfo>(R"({"state":true})",
                                  "invalid type: boolean `true`, expected variant identifier");
    expect_record<ConnectionInfo>(
        R"({"state":"up"})",
        "unknown variant `up`, expected one of `idle`, `dialing`, `backoff`, `connected`");
    expect_record<ConnectionInfo>(R"({"state":"connected","dialed_by_us":true})", "missing field `since_ms`");
    // Two choices are joined with "or"; longer lists, as above, begin with "one of".
    expect_record<AccessInfo>(R"({"side":"x"})", "unknown variant `x`, expected `serving` or `attached`");
    expect_record<AccessInfo>(R"({"side":2})",
                              "invalid value: integer `2`, expected variant index 0 <= i < 2");
    // Attached reads with only network and routers; its other fields may be absent.
    expect_record<AccessInfo>(R"({"side":"attached","network":"n","routers":[]})", "");
    expect_record<AccessInfo>(
        R"(["serving"])", "invalid length 0, expected struct variant AccessInfo::Serving with 6 elements");
    // Path kinds.
    expect_record<PathInfo>(R"({"kind":{"relay":null},"addr":"a"})", "");
    // Null and an empty object both pass as the empty content of a kind, but a number does not.
    expect_record<PathInfo>(R"({"kind":{"relay":{}},"addr":"a"})", "");
    expect_record<PathInfo>(R"({"kind":{"relay":1},"addr":"a"})", "invalid type: integer `1`, expected unit");
    expect_record<PathInfo>(R"({"kind":{"x":1},"addr":"a"})",
                            "unknown variant `x`, expected one of `direct`, `relay`, `other`");
    // The map form names the kind by its one key, so two keys and no key fail with the same
    // message.
    expect_record<PathInfo>(R"({"kind":{"relay":null,"direct":null},"addr":"a"})",
                            "invalid value: map, expected map with a single key");
    expect_record<PathInfo>(R"({"kind":{},"addr":"a"})",
                            "invalid value: map, expected map with a single key");
    expect_record<PathInfo>(R"({"kind":5,"addr":"a"})", "invalid type: integer `5`, expected string or map");
    expect_record<PathInfo>(R"({"kind":"Relay","addr":"a"})",
                            "unknown variant `Relay`, expected one of `direct`, `relay`, `other`");
    // Widths.
    expect_record<HopsInfo>(R"({"name":"a","next_hop":"b","hops":4294967296})",
                            "invalid value: integer `4294967296`, expected u32");
    // 2^32 - 1 = 4294967295 is the largest hop count that reads; one more, above, is out of range.
    expect_record<HopsInfo>(R"({"name":"a","next_hop":"b","hops":4294967295})", "");
    expect_record<PathStats>(
        R"({"mtu":65536,"cwnd":1,"sent_packets":1,"lost_packets":1,"congestion_events":1,)"
        R"("spurious_congestion_events":1,"black_holes":1})",
        "invalid value: integer `65536`, expected u16");
    expect_record<PathStats>(R"({"mtu":1280})", "missing field `cwnd`");
    expect_record<RouterMeasured>(R"({"name":"a","up":true,"relayed":false,"loss_permille":-1})",
                                  "invalid value: integer `-1`, expected u32");
    // Fixed groups.
    expect_record<TicketInfo>(R"({"failed":[5]})", "invalid length 1, expected a tuple of size 2");
    // Like the array forms of records, a group has one message for too few elements and another
    // for too many.
    expect_record<TicketInfo>(R"({"failed":[5,"a",1]})", "invalid length 3, expected 2 elements in sequence");
    expect_record<TicketInfo>(R"({"failed":"x"})", "invalid type: string \"x\", expected a tuple of size 2");
    // No field of a ticket is required, yet null is refused for waiting_for_a_router: it may be
    // absent, but if present it must be a boolean.
    expect_record<TicketInfo>(R"({})", "");
    expect_record<TicketInfo>(R"({"waiting_for_a_router":null})", "invalid type: null, expected a boolean");
    expect_record<NetInfo>(R"({"udp_v4":true,"udp_v6":true,"relay_latency":[["a","b"]]})",
                           "invalid length 2, expected a tuple of size 3");
    expect_record<LeaveInfo>(R"("x")", "invalid type: string \"x\", expected struct LeaveInfo");
    expect_record<JoinInfo>(R"(["n","a","fd00::1"])",
                            "invalid length 3, expected struct JoinInfo with 6 elements");
}

TEST(ReplyRead, StatusMembers) {
    // These fields are enough for a status to read; the ones left out are optionals, which become
    // none, and left, which becomes empty.
    const std::string required =
        R"("version":"v","endpoint_id":"e","sockets":["0.0.0.0:1"],"relays":[],"uptime_ms":1,"peers":0,)"
        R"("peers_connected":0,"counters":[],"forwarding":["10.0.0.0/8","fd00::/64"],"routes":[],"dns":[])";
    expect_record<NodeInfo>("{" + required + "}", "");
    {
        // Keys are matched by case, so VERSION is an unknown field: it neither repeats version nor
        // has its 5 checked as a string.
        const auto n =
            record_read<NodeInfo>(*json::parse("{" + required + R"(,"network":null,"VERSION":5})"));
        ASSERT_TRUE(n);
        EXPECT_FALSE(n->network || n->membership || n->attachment);
        EXPECT_TRUE(n->left.empty());
    }
    expect_record<NodeInfo>("{" + required + R"(,"left":null})", "invalid type: null, expected a sequence");
    expect_record<NodeInfo>("{" + required + R"(,"version":"w"})", "duplicate field `version`");
    // Of the fields that are missing, the first in declaration order that must be there is named.
    expect_record<NodeInfo>(R"({"version":"v","sockets":[],"relays":[]})", "missing field `endpoint_id`");
    expect_record<NodeInfo>(R"({})", "missing field `version`");
    // The bad value is named although version is missing as well.
    expect_record<NodeInfo>(R"({"uptime_ms":-1})", "invalid value: integer `-1`, expected u64");
    expect_record<NodeInfo>(R"({"uptime_ms":1.5})", "invalid type: floating point `1.5`, expected u64");
    expect_record<NodeInfo>(R"({"counters":[["a",1,2]]})",
                            "invalid length 3, expected 2 elements in sequence");
    expect_record<NodeInfo>(R"({"counters":[["a"]]})", "invalid length 1, expected a tuple of size 2");
    expect_record<NodeInfo>(R"({"ipv4":"10.0.0.1/8"})", "invalid IPv4 address syntax");
    expect_record<NodeInfo>(R"({"sockets":["10.0.0.1"]})", "invalid socket address syntax");
    expect_record<NodeInfo>(R"({"sockets":[5]})", "invalid type: integer `5`, expected socket address");
    expect_record<NodeInfo>(R"("x")", "invalid type: string \"x\", expected struct NodeInfo");
    // The array form: 24 values in field order.
    std::string values =
        R"("v","e",null,null,null,null,null,[],[],1,0,0,[],[],[],[],null,null,null,null,null,null,[])";
    expect_record<NodeInfo>("[" + values + ",null]", "");
    // values holds 23 entries, ending with left. In an object attachment may be absent, but in an
    // array its place must be filled, if only with null.
    expect_record<NodeInfo>("[" + values + "]",
                            "invalid length 23, expected struct NodeInfo with 24 elements");
    expect_record<NodeInfo>("[" + values + ",null,1]", "invalid length 25, expected 24 elements in sequence");
}

}  // namespace
}  // namespace qv::ipc

namespace qv::ipc {
namespace {

TEST(ReplyRead, CountsNameTheSizeType) {
    // The same -1 names usize here and u64 for height below, so the message tells which kind of
    // integer the field holds.
    expect_record<ReloadInfo>(R"({"added":[],"removed":[],"kept":-1,"needs_restart":[]})",
                              "invalid value: integer `-1`, expected usize");
    expect_record<MembershipInfo>(R"({"listed":true,"height":1,"members":1.5})",
                                  "invalid type: floating point `1.5`, expected usize");
    // max_datagram may be null, but any other value has to be a count.
    expect_record<ConnectionInfo>(
        R"({"state":"connected","dialed_by_us":true,"since_ms":1,"max_datagram":"x"})",
        "invalid type: string \"x\", expected usize");
    // Other integers name their width.
    expect_record<MembershipInfo>(R"({"listed":true,"height":-1,"members":1})",
                                  "invalid value: integer `-1`, expected u64");
}

}  // namespace
}  // namespace qv::ipc
