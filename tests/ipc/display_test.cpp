/*
 * Pins, character for character, the texts that the display and debug helpers produce, so a change
 * in spacing, key order or escaping fails here. Path records go through two steps, first path_info
 * and then record_json, and the result is compared as one JSON string. Debug output is built from
 * the inside out: values become Forms, and a Writer joins those into records, tuples and
 * collections in a compact or an expanded layout. The control-plane tests then check whole nodes,
 * transactions, definitions and blocks through debug::form. The tests share no mutable state and
 * can run in any order.
 */
#include "ipc/display.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/hex.hpp"
#include "ipc/debug.hpp"
#include "ipc/debug_control.hpp"

namespace qv::ipc {
namespace {

using namespace std::chrono_literals;

TEST(Display, ShortId) {
    std::array<std::uint8_t, 32> id{};
    // The sixth byte, 0x77, must not show up: the short id is the first five bytes as ten hex
    // digits, with leading zeros kept.
    id[0] = 0x00, id[1] = 0x0a, id[2] = 0xff, id[3] = 0x10, id[4] = 0x01, id[5] = 0x77;
    EXPECT_EQ(short_id(id), "000aff1001");
}

TEST(Display, AbroadAndVia) {
    EXPECT_EQ(abroad_text(Abroad{}), "here");
    EXPECT_EQ(abroad_text(Abroad{"gw"}), "gw's view");
    // The names come back in the order of the input, and an Uplink, which carries no name, gets
    // the fixed word "uplink".
    EXPECT_EQ(via_names({Via{std::string("b")}, Via{Uplink{}}}), (std::vector<std::string>{"b", "uplink"}));
    EXPECT_TRUE(via_names({}).empty());
}

TEST(Display, PathRecords) {
    // Each field has a different value, so two swapped fields would show in the JSON.
    const PathStats stats{1280, 1, 2, 3, 4, 5, 6};
    const struct {
        PathRecord record;
        std::string json;
    } cases[] = {
        {{*SocketAddr::parse("192.0.2.7:4433"), SecsNanos{1, 900}, stats},
         R"({"kind":"direct","addr":"192.0.2.7:4433","rtt_us":1000000,"stats":{"mtu":1280,"cwnd":1,)"
         R"("sent_packets":2,"lost_packets":3,"congestion_events":4,"spurious_congestion_events":5,"black_holes":6}})"},
        {{*SocketAddr::parse("[fd00::1]:1"), std::nullopt, stats},
         R"({"kind":"direct","addr":"[fd00::1]:1","rtt_us":null,"stats":{"mtu":1280,"cwnd":1,)"
         R"("sent_packets":2,"lost_packets":3,"congestion_events":4,"spurious_congestion_events":5,"black_holes":6}})"},
        {{PathRecord::Relay{"https://relay.example/"}, SecsNanos{UINT64_MAX / 1000, 0}, PathStats{}},
         R"({"kind":"relay","addr":"https://relay.example/","rtt_us":18446744073709551615,"stats":{"mtu":0,)"
         R"("cwnd":0,"sent_packets":0,"lost_packets":0,"congestion_events":0,"spurious_congestion_events":0,)"
         R"("black_holes":0}})"},
        {{PathRecord::Other{"somewhere"}, SecsNanos{0, 1999}, PathStats{}},
         R"({"kind":"other","addr":"somewhere","rtt_us":1,"stats":{"mtu":0,"cwnd":0,"sent_packets":0,)"
         R"("lost_packets":0,"congestion_events":0,"spurious_congestion_events":0,"black_holes":0}})"},
    };
    // Comparing text also fixes the key order and an absent round-trip time as null rather than a
    // missing key. Parts of a microsecond are dropped: 1 s and 900 ns gives 1000000, and 1999 ns
    // gives 1.
    for (const auto& c : cases) EXPECT_EQ(record_json(path_info(c.record)), c.json);
    // The largest time that still fits: 18446744073709 s is 18446744073709000000 µs, and the
    // 551615 µs from the nanoseconds bring it exactly to the 64-bit maximum.
    EXPECT_EQ(whole_micros(SecsNanos{18446744073709, 551615000}), 18446744073709551615u);
    // One microsecond more would wrap to 0 in 64 bits; the result stays at the maximum instead.
    EXPECT_EQ(whole_micros(SecsNanos{18446744073709, 551616000}), 18446744073709551615u);
}

TEST(Display, ExpectedTexts) {
    EXPECT_EQ(expected_text(Expected::lan), "struct Lan");
    EXPECT_EQ(expected_text(Expected::endpoint), "struct Endpoint");
    EXPECT_EQ(expected_text(Expected::request_join), "struct variant Request::Join");
}

TEST(Debug, Durations) {
    const struct {
        std::chrono::nanoseconds d;
        const char* text;
    } cases[] = {
        {10s, "10s"},
        {90s, "90s"},
        {1500ms, "1.5s"},
        {20ms, "20ms"},
        {0ns, "0ns"},
        {1250ns, "1.25\xc2\xb5s"},
        {1000000001ns, "1.000000001s"},
        {999ns, "999ns"},
        {250ms, "250ms"},
    };
    // The unit is the largest of s, ms, µs and ns that gives at least 1, with trailing zeros cut:
    // 1250 ns is 1.25µs, while 999 ns stays in ns. Seconds are the top unit, so 90 s does not
    // become minutes, and zero is written in ns.
    for (const auto& c : cases) EXPECT_EQ(debug::duration(c.d), c.text);
}

// A hint as the daemon holds it, in its debug form.
debug::Form hint(const debug::Writer& w, std::optional<std::string> relay) {
    // The layout comes from the writer passed in, so the compact and the expanded test can format
    // the same record.
    return w.record("Hint",
                    {{"name", debug::value("gw")},
                     {"relay", w.optional(relay)},
                     {"direct", w.list_of(std::vector<SocketAddr>{*SocketAddr::parse("192.0.2.1:7000")})}});
}

TEST(Debug, CompactForms) {
    const debug::Writer w;
    EXPECT_EQ(hint(w, std::nullopt).text, R"(Hint { name: "gw", relay: None, direct: [192.0.2.1:7000] })");
    // The quote and the line break must come out as backslash escapes, which keeps a string value
    // on one line.
    EXPECT_EQ(hint(w, "r\"1\n").text,
              R"(Hint { name: "gw", relay: Some("r\"1\n"), direct: [192.0.2.1:7000] })");
    // Without fields a record is just its name, with no braces; an empty tuple likewise drops its
    // parentheses.
    EXPECT_EQ(w.record("TicketError", {}).text, "TicketError");
    EXPECT_EQ(w.tuple("Unreachable", {debug::value("no route")}).text, R"(Unreachable("no route"))");
    EXPECT_EQ(w.tuple("Timeout", {}).text, "Timeout");
    EXPECT_EQ(w.map_of(std::map<std::string, std::uint64_t>{{"a", 1}, {"b", 2}}).text, R"({"a": 1, "b": 2})");
    EXPECT_EQ(w.set_of(std::set<std::uint64_t>{3, 1}).text, "{1, 3}");
    EXPECT_EQ(w.pair(debug::value(std::uint64_t{1}), debug::value(true)).text, "(1, true)");
    EXPECT_EQ(w.locked("Mutex", debug::value(std::uint64_t{5}), false).text,
              "Mutex { data: 5, poisoned: false, .. }");
    // With no value to show, a quoted placeholder takes the place of the data, and the poisoned
    // flag is still printed.
    EXPECT_EQ(w.locked("RwLock", std::nullopt, false).text,
              R"(RwLock { data: "<locked>", poisoned: false, .. })");
    // The function takes no argument, so key bytes cannot reach the text.
    EXPECT_EQ(debug::secret_key().text, "SecretKey(..)");
    std::array<std::uint8_t, 32> id{};
    id[0] = 0x0a;
    // A network id is cut to five bytes and an ellipsis, whereas node ids and set hashes are
    // printed in full, 64 digits each.
    EXPECT_EQ(debug::network_id(id).text, "NetworkId(0a00000000\xe2\x80\xa6)");
    EXPECT_EQ(debug::node_id(id).text, "PublicKey(0a" + std::string(62, '0') + ")");
    EXPECT_EQ(debug::set_hash(id).text, "SetHash(0a" + std::string(62, '0') + ")");
    // Plain byte arrays are decimal, so 0x0a reads 10, followed by the 31 zero bytes.
    EXPECT_EQ(
        debug::byte_array(id).text, "[10" + [] {
            std::string s;
            for (int i = 0; i < 31; ++i) s += ", 0";
            return s;
        }() + "]");
    EXPECT_EQ(debug::engine(debug::Form{"Stats { tx_packets: 1 }"}).text,
              "Engine { stats: Stats { tx_packets: 1 }, .. }");
    EXPECT_EQ(debug::instant("Instant", 5, 7).text, "Instant { tv_sec: 5, tv_nsec: 7 }");
}

TEST(Debug, ExpandedForms) {
    const debug::Writer w(debug::Layout::expanded);
    EXPECT_EQ(hint(w, "r").text,
              "Hint {\n"
              "    name: \"gw\",\n"
              "    relay: Some(\n"
              "        \"r\",\n"
              "    ),\n"
              "    direct: [\n"
              "        192.0.2.1:7000,\n"
              "    ],\n"
              "}");
    // The layout is given to engine separately because the inner form arrives as finished text;
    // its lines must be indented once more, which moves tx_packets from 4 to 8 spaces. The closing
    // ".." takes no comma, unlike the fields.
    EXPECT_EQ(debug::engine(w.record("Stats", {{"tx_packets", debug::value(std::uint64_t{1})}}),
                            debug::Layout::expanded)
                  .text,
              "Engine {\n"
              "    stats: Stats {\n"
              "        tx_packets: 1,\n"
              "    },\n"
              "    ..\n"
              "}");
    // An empty list stays on one line even in the expanded layout.
    EXPECT_EQ(w.list({}).text, "[]");
}

}  // namespace
}  // namespace qv::ipc

namespace qv::ipc {
namespace {

// Gives the 64 digits expected for a 32-byte id or hash filled with the one byte `b`.
std::string hex64(std::uint8_t b) {
    std::string s;
    for (int i = 0; i < 32; ++i) s += fmt::format("{:02x}", b);
    return s;
}

TEST(DebugControl, NodesAndTransactions) {
    control::NodeId id{};
    id.fill(0x0a);
    const control::Node node{id,
                             "a",
                             *IpAddr::parse("100.64.0.1"),
                             {"router"},
                             {*IpPrefix::parse("10.0.0.0/8")},
                             {"s"},
                             {control::Destination::prefix(*IpPrefix::parse("10.1.0.0/16")),
                              control::Destination::set("t")}};
    // The raw strings that begin with a parenthesis use it to close the PublicKey( before them.
    // The text is kept in a variable because AddNode must embed it unchanged.
    const std::string node_text =
        "Node { id: PublicKey(" + hex64(0x0a) +
        R"(), name: "a", ipv4: Some(100.64.0.1), tags: ["router"], routes: [10.0.0.0/8], )"
        R"(sets: ["s"], leaves_out: [Prefix(10.1.0.0/16), Set("t")] })";
    EXPECT_EQ(debug::form(node).text, node_text);
    const struct {
        control::Transaction tx;
        std::string text;
    } cases[] = {
        {control::AddNode{node}, "AddNode(" + node_text + ")"},
        {control::RemoveNode{id}, "RemoveNode { id: PublicKey(" + hex64(0x0a) + ") }"},
        {control::RenameNode{id, "b\"c"},
         "RenameNode { id: PublicKey(" + hex64(0x0a) + R"(), name: "b\"c" })"},
        {control::SetIpv4{id, std::nullopt}, "SetIpv4 { id: PublicKey(" + hex64(0x0a) + "), ipv4: None }"},
        {control::SetPool{*IpPrefix::parse("100.64.0.0/10")}, "SetPool { pool: Some(100.64.0.0/10) }"},
        {control::SetPrefixSet{"s", std::nullopt}, R"(SetPrefixSet { name: "s", hash: None })"},
        {control::SetPrefixSet{"s", control::SetHash{}},
         R"(SetPrefixSet { name: "s", hash: Some(SetHash()" + hex64(0) + ")) }"},
        {control::SetAnnouncement{id, {control::Destination::set("s")}, {}},
         "SetAnnouncement { id: PublicKey(" + hex64(0x0a) + R"(), lets_out: [Set("s")], leaves_out: [] })"},
    };
    for (const auto& c : cases) EXPECT_EQ(debug::form(c.tx).text, c.text);
}

TEST(DebugControl, DefinitionAndBlock) {
    control::NetworkId net{};
    net.fill(0xab);
    auto d = control::definition_new(net);
    d.height = 2;
    d.sets["s"] = control::SetHash{};
    EXPECT_EQ(debug::form(d).text,
              "Definition { network: NetworkId(ababababab\xe2\x80\xa6), height: 2, pool: None, "
              "nodes: [], customer_pool: None, customers: Customers { by_id: {}, by_ipv4: {} }, "
              "sets: {\"s\": SetHash(" +
                  hex64(0) + ")} }");
    // The test leaves format and prev unset; for such a block the head below expects format 1 and
    // a prev that starts with zeros. Network and signer hold the same bytes, yet one prints
    // shortened and the other in full, so the form follows the field and not its content.
    control::Block b;
    b.network = net;
    b.signer = net;
    b.height = 1;
    b.time = 5;
    const std::string text = debug::form(b).text;
    const std::string head =
        "Block { format: 1, network: NetworkId(ababababab\xe2\x80\xa6), height: 1, prev: [0, 0, ";
    // Only the start and the tail are compared, which avoids spelling out all of prev; what lies
    // between them is not checked.
    EXPECT_EQ(text.substr(0, head.size()), head);
    EXPECT_NE(text.find("signer: PublicKey(" + hex64(0xab) + "), time: 5, txs: [] }"), std::string::npos);
}

}  // namespace
}  // namespace qv::ipc
