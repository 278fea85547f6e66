// Every daemon type in its debug form, one row each: the type's name (never its enumeration's),
// the fields in declaration order, texts quoted with escapes, keys in their key forms, and what
// a form leaves out (record bytes, the engine's other fields, key material, a URL's user info).

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <asio/io_context.hpp>
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include "base/hex.hpp"
#include "base/support/manual_clock.hpp"
#include "daemon/access/debug.hpp"
#include "daemon/gate/debug.hpp"
#include "daemon/membership/debug.hpp"
#include "daemon/membership/support.hpp"
#include "daemon/node/debug.hpp"
#include "daemon/sets/debug.hpp"
#include "dataplane/debug.hpp"
#include "ipc/debug_control.hpp"
#include "ipc/debug_routes.hpp"
#include "p2p/socket_addr.hpp"

namespace qv::daemon {
namespace {

using ipc::debug::Form;
using ipc::debug::Layout;
using testing::chain_of;
using testing::genesis;
using testing::key;

std::string pk(const control::NodeId& id) { return "PublicKey(" + to_hex(id) + ")"; }
std::string bytes(const std::array<std::uint8_t, 32>& b) {
    std::vector<std::string> v;
    for (auto x : b) v.push_back(std::to_string(x));
    return "[" + fmt::format("{}", fmt::join(v, ", ")) + "]";
}
control::NodeId id_of(std::uint8_t b) {
    control::NodeId id{};
    id.fill(b);
    return id;
}
IpPrefix pfx(const char* t) { return *IpPrefix::parse(t); }
IpAddr ip(const char* t) { return *IpAddr::parse(t); }
// The manual clock's first instant.
const std::string kStart = "Instant { tv_sec: 3600000, tv_nsec: 0 }";

struct Row {
    const char* type;
    std::string form;
    std::string expected;
};

TEST(DebugForms, EveryTypeFollowsTheRules) {
    using R = control::DefinitionRefusals;
    using S = control::SetFileRefusals;
    const auto a = key(10), b = key(11);
    const auto ida = a.public_key(), idb = b.public_key();
    // Sorted, as maps and sets keyed by node id print.
    const auto [lo, hi] = std::minmax(ida, idb);
    const control::SignedBlock g = genesis({a, b});
    const control::Chain chain = chain_of({g});
    const control::HeadRef head = chain.head();
    const std::string head_text = "HeadRef { height: 0, hash: " + bytes(head.hash) + " }";
    const std::string block_text = ipc::debug::form(g.block).text;
    const std::string chain_text =
        "Chain { blocks: [Signed(" + block_text + ")], state: " + ipc::debug::form(chain.state()).text + " }";

    const control::DefinitionError not_in_pool = R::NotInPool{ip("10.1.0.1"), pfx("10.0.0.0/16")};
    const auto invalid = control::ChainError::invalid(3, 1, R::BadName{"a\"b"});

    const auto relay = std::make_shared<const Url>(*Url::parse("https://user:secret@relay.example/x"));
    const config::Hint hint{"gw", relay, {*SocketAddr::parse("192.0.2.1:7000")}};
    const std::string hint_text =
        R"(Hint { name: "gw", relay: Some("https://..@relay.example/x"), direct: [192.0.2.1:7000] })";

    base::testing::ManualClock clock;
    LinkRecord record{{ida, idb}, 7, clock.now()};
    LinkStore store;
    store.records[ida] = record;
    const std::string record_text =
        "Record { wires: {" + pk(lo) + ", " + pk(hi) + "}, time: 7, arrived: " + kStart + " }";
    const std::string store_text = "LinkStore { records: {" + pk(ida) + ": " + record_text + "} }";

    auto links = std::make_shared<Links>();
    links->routers.set({ida});
    const std::string links_text = "Links { routers: Watch { value: {" + pk(ida) +
                                   "}, version: 1 }, wires: Watch { value: {}, version: 0 }, "
                                   "records: Watch { value: {}, version: 0 } }";

    RecordDue due;
    due.due = clock.now();
    due.time = 9;
    due.news = true;
    const std::string due_text =
        "RecordDue { due: Some(" + kStart + "), last: None, time: 9, asking_until: None, news: true }";

    // A membership of two members, on the test's own thread.
    testing::TempDir dir;
    MembershipSettings settings;
    settings.path = dir.path() / "chain";
    settings.clock = std::shared_ptr<const Clock>(std::shared_ptr<void>(), &clock);
    settings.hints = {hint};
    auto membership = Membership::create(chain, a, testing::fresh_admission(), std::move(settings));
    membership->set_links(links);
    const control::Announce announce{{head}, "quorvanetd 1.0", 5};
    const std::string announce_text = "Announce { locator: [" + head_text +
                                      R"(], software: "quorvanetd 1.0", )"
                                      "uptime_secs: 5 }";
    membership->with_state([&](MembershipState& s) {
        s.announcements[idb] = AnnouncementEntry{announce, 1234, clock.now()};
        s.reply_from = 2;
    });
    const std::string table_text =
        "Table { roles: {" + pk(lo) + ": Member, " + pk(hi) + ": Member}, admitted: {}, hinted: {} }";
    const std::string state_text =
        "State { chain: " + chain_text + ", news_from: None, announcements: {" + pk(idb) + ": (" +
        announce_text + ", 1234, " + kStart +
        ")}, reply: Reply { due: None }, reply_from: Some(2), ask: Reply { due: None }, "
        "fork_reported: None, links: LinkStore { records: {} }, record: RecordDue { due: None, last: None, "
        "time: 0, asking_until: None, news: false } }";
    const std::string membership_text =
        "Membership { me: " + pk(ida) + ", network: " + ipc::debug::network_id(chain.network()).text +
        ", secret_key: SecretKey(..), path: \"" + (dir.path() / "chain").string() + "\", started: " + kStart +
        ", announce_interval: 300s, local: Local { hints: [" + hint_text +
        "] }, admission: Admission { table: " + table_text +
        ", hints: Some(AddressBook { .. }) }, state: " + state_text +
        ", listeners: [], gossip: None, links: Some(" + links_text + "), stopped: false }";

    dataplane::Stats stats;
    stats.tx_packets.add(3);
    stats.icmp_sent.add(1);
    const std::string stats_text =
        "Stats { tx_packets: 3, rx_packets: 0, dropped_malformed: 0, dropped_no_route: 0, dropped_not_local: 0, "
        "dropped_spoofed: 0, dropped_apart: 0, dropped_loop: 0, dropped_too_large: 0, tx_fragmented: 0, "
        "rx_reassembled: 0, dropped_fragments: 0, dropped_unreachable: 0, dropped_queue_full: 0, "
        "dropped_unknown_context: 0, dropped_io: 0, icmp_sent: 1 }";
    using PK = dataplane::PeerConfigError::Kind;
    auto peer_error = [](PK k) {
        dataplane::PeerConfigError e;
        e.kind = k;
        e.id = id_of(0xab);
        e.address = *IpAddr::parse("fd00::1");
        e.prefix = *IpPrefix::parse("10.0.0.0/8");
        e.name = "r\n1";
        return dataplane::debug::form(e).text;
    };
    auto path = [](dataplane::PathAddress::Kind k, const char* text) {
        dataplane::PathAddress p;
        p.kind = k;
        p.socket = p2p::to_udp_endpoint(*SocketAddr::parse("[2001:db8::1]:7000"));
        p.text = text;
        return dataplane::debug::form(p).text;
    };
    using PathKind = dataplane::PathAddress::Kind;

    using control::RecordError;
    using DK = control::DecodeError::Kind;
    const std::string ab = pk(id_of(0xab));
    const std::vector<Row> rows = {
        // The network control model.
        {"Signed", ipc::debug::form(g).text, "Signed(" + block_text + ")"},
        {"HeadRef", ipc::debug::form(head).text, head_text},
        {"Chain", ipc::debug::form(chain).text, chain_text},
        {"Announce", ipc::debug::form(announce).text, announce_text},
        {"DefinitionError 0", ipc::debug::form(control::DefinitionError(R::TooManyNodes{})).text,
         "TooManyNodes"},
        {"DefinitionError 1", ipc::debug::form(control::DefinitionError(R::BadName{"a\"b"})).text,
         R"(BadName("a\"b"))"},
        {"DefinitionError 2", ipc::debug::form(control::DefinitionError(R::BadTags{"n"})).text,
         R"(BadTags("n"))"},
        {"DefinitionError 3", ipc::debug::form(control::DefinitionError(R::DuplicateNode{id_of(0xab)})).text,
         "DuplicateNode(" + ab + ")"},
        {"DefinitionError 4", ipc::debug::form(control::DefinitionError(R::DuplicateName{"n"})).text,
         R"(DuplicateName("n"))"},
        {"DefinitionError 5",
         ipc::debug::form(control::DefinitionError(R::DuplicateAddress{ip("10.0.0.1")})).text,
         "DuplicateAddress(10.0.0.1)"},
        {"DefinitionError 6", ipc::debug::form(control::DefinitionError(R::NoPool{"n"})).text,
         R"(NoPool("n"))"},
        {"DefinitionError 7",
         ipc::debug::form(control::DefinitionError(R::PoolHostBits{pfx("10.0.0.1/8")})).text,
         "PoolHostBits(10.0.0.1/8)"},
        {"DefinitionError 8",
         ipc::debug::form(control::DefinitionError(R::PublicPool{pfx("8.0.0.0/8")})).text,
         "PublicPool(8.0.0.0/8)"},
        {"DefinitionError 9", ipc::debug::form(not_in_pool).text, "NotInPool(10.1.0.1, 10.0.0.0/16)"},
        {"DefinitionError 10", ipc::debug::form(control::DefinitionError(R::NotAMember{id_of(0xab)})).text,
         "NotAMember(" + ab + ")"},
        {"DefinitionError 11", ipc::debug::form(control::DefinitionError(R::NoSuchNode{"n"})).text,
         R"(NoSuchNode("n"))"},
        {"DefinitionError 12",
         ipc::debug::form(control::DefinitionError(R::PoolFull{pfx("10.0.0.0/30")})).text,
         "PoolFull(10.0.0.0/30)"},
        {"DefinitionError 13",
         ipc::debug::form(
             control::DefinitionError(R::BadRoute{"n", pfx("10.0.0.1/8"), "it has host bits set"}))
             .text,
         R"(BadRoute { node: "n", route: 10.0.0.1/8, reason: "it has host bits set" })"},
        {"DefinitionError 14", ipc::debug::form(control::DefinitionError(R::TooManyRoutes{"n"})).text,
         R"(TooManyRoutes("n"))"},
        {"DefinitionError 15",
         ipc::debug::form(control::DefinitionError(R::PoolsOverlap{pfx("10.0.0.0/8"), pfx("10.1.0.0/16")}))
             .text,
         "PoolsOverlap(10.0.0.0/8, 10.1.0.0/16)"},
        {"DefinitionError 16", ipc::debug::form(control::DefinitionError(R::NoCustomerPool{})).text,
         "NoCustomerPool"},
        {"DefinitionError 17",
         ipc::debug::form(control::DefinitionError(R::RoutersAddress{ip("10.0.0.1")})).text,
         "RoutersAddress(10.0.0.1)"},
        {"DefinitionError 18",
         ipc::debug::form(control::DefinitionError(R::CustomerOutsidePool{ip("10.0.0.1")})).text,
         "CustomerOutsidePool(10.0.0.1)"},
        {"DefinitionError 19", ipc::debug::form(control::DefinitionError(R::IsAMember{id_of(0xab)})).text,
         "IsAMember(" + ab + ")"},
        {"DefinitionError 20", ipc::debug::form(control::DefinitionError(R::IsACustomer{id_of(0xab)})).text,
         "IsACustomer(" + ab + ")"},
        {"DefinitionError 21",
         ipc::debug::form(control::DefinitionError(R::DuplicateCustomer{id_of(0xab)})).text,
         "DuplicateCustomer(" + ab + ")"},
        {"DefinitionError 22", ipc::debug::form(control::DefinitionError(R::NotACustomer{id_of(0xab)})).text,
         "NotACustomer(" + ab + ")"},
        {"DefinitionError 23", ipc::debug::form(control::DefinitionError(R::TooManyCustomers{})).text,
         "TooManyCustomers"},
        {"DefinitionError 24", ipc::debug::form(control::DefinitionError(R::BadSetName{"s"})).text,
         R"(BadSetName("s"))"},
        {"DefinitionError 25", ipc::debug::form(control::DefinitionError(R::TooManySets{})).text,
         "TooManySets"},
        {"DefinitionError 26", ipc::debug::form(control::DefinitionError(R::NoSuchSet{"s"})).text,
         R"(NoSuchSet("s"))"},
        {"DefinitionError 27", ipc::debug::form(control::DefinitionError(R::SetInUse{"s", "n"})).text,
         R"(SetInUse { set: "s", node: "n" })"},
        {"DefinitionError 28",
         ipc::debug::form(control::DefinitionError(R::BadAnnouncement{"n", "s", "why"})).text,
         R"(BadAnnouncement { node: "n", destination: "s", reason: "why" })"},
        {"DefinitionError 29", ipc::debug::form(control::DefinitionError(R::TooManyLeftOut{"n"})).text,
         R"(TooManyLeftOut("n"))"},
        {"ChainError 0", ipc::debug::form(control::ChainError::no_genesis()).text, "NoGenesis"},
        {"ChainError 1", ipc::debug::form(control::ChainError::other_network(4)).text,
         "OtherNetwork { height: 4 }"},
        {"ChainError 2", ipc::debug::form(control::ChainError::does_not_link(5)).text,
         "DoesNotLink { height: 5 }"},
        {"ChainError 3", ipc::debug::form(invalid).text,
         R"(Invalid { height: 3, tx: 1, error: BadName("a\"b") })"},
        {"RecordError 0", ipc::debug::form(RecordError::length()).text, "Length"},
        {"RecordError 1", ipc::debug::form(RecordError::malformed(control::DecodeError(DK::varint))).text,
         "Malformed(BadVarint)"},
        {"RecordError 2", ipc::debug::form(RecordError::not_canonical()).text, "NotCanonical"},
        {"RecordError 3", ipc::debug::form(RecordError::bad_signature()).text, "BadSignature"},
        {"RecordError 4", ipc::debug::form(RecordError::not_an_owner()).text, "NotAnOwner"},
        {"RecordError 5", ipc::debug::form(RecordError::wrong_signer()).text, "WrongSigner"},
        {"RecordError 6", ipc::debug::form(RecordError::invalid("tab\there")).text,
         R"(Invalid("tab\there"))"},
        {"RecordError 7", ipc::debug::form(RecordError::encoding()).text, "Encoding"},
        {"decoder failure end", ipc::debug::form(control::DecodeError(DK::end)).text, "UnexpectedEnd"},
        {"decoder failure boolean", ipc::debug::form(control::DecodeError(DK::boolean)).text, "BadBool"},
        {"decoder failure utf8", ipc::debug::form(control::DecodeError(DK::utf8)).text, "BadUtf8"},
        {"decoder failure option", ipc::debug::form(control::DecodeError(DK::option)).text, "BadOption"},
        {"decoder failure refused", ipc::debug::form(control::DecodeError(DK::refused)).text, "Refused"},
        {"ChainFileError Record", ipc::debug::form(control::ChainLoadError::line(RecordError::length())).text,
         "Record(Length)"},
        {"ChainFileError Chain", ipc::debug::form(control::ChainLoadError::build(invalid)).text,
         R"(Chain(Invalid { height: 3, tx: 1, error: BadName("a\"b") }))"},
        {"SetFileError 0", ipc::debug::form(control::SetFileError(S::NotAPrefix{2, "x\"y"})).text,
         R"(NotAPrefix { line: 2, text: "x\"y" })"},
        {"SetFileError 1", ipc::debug::form(control::SetFileError(S::HostBits{3, pfx("10.0.0.1/8")})).text,
         "HostBits { line: 3, prefix: 10.0.0.1/8 }"},
        {"SetFileError 2", ipc::debug::form(control::SetFileError(S::WholeInternet{4})).text,
         "WholeInternet { line: 4 }"},
        {"SetFileError 3", ipc::debug::form(control::SetFileError(S::TooMany{})).text, "TooMany"},
        {"SetFileError 4", ipc::debug::form(control::SetFileError(S::BadHash{"zz"})).text,
         R"(BadHash("zz"))"},
        {"TicketError", ipc::debug::form(control::TicketError{}).text, "TicketError"},
        {"AccessTicketError", ipc::debug::form(control::AccessTicketError{"bad"}).text,
         R"(AccessTicketError("bad"))"},
        {"ParseNetworkIdError", ipc::debug::form(control::ParseNetworkIdError{}).text, "ParseNetworkIdError"},
        // The daemon core and the membership.
        {"Hint", debug::form(hint).text, hint_text},
        {"Local", debug::local_form({hint}).text, "Local { hints: [" + hint_text + "] }"},
        {"Record", debug::form(record).text, record_text},
        {"LinkStore", debug::form(store).text, store_text},
        {"Links", debug::form(*links).text, links_text},
        {"RecordDue", debug::form(due).text, due_text},
        {"Table", debug::form(membership->admission()->table()->table).text, table_text},
        {"Admission", debug::form(*membership->admission()).text,
         "Admission { table: " + table_text + ", hints: Some(AddressBook { .. }) }"},
        {"State", membership->with_state([](const MembershipState& s) { return debug::form(s).text; }),
         state_text},
        {"Membership", debug::form(*membership).text, membership_text},
        // The data plane.
        {"Stats", dataplane::debug::form(stats).text, stats_text},
        {"Engine", ipc::debug::engine(dataplane::debug::form(stats)).text,
         "Engine { stats: " + stats_text + ", .. }"},
        {"PeerConfigError 0", peer_error(PK::duplicate_endpoint), "DuplicateEndpoint(" + ab + ")"},
        {"PeerConfigError 1", peer_error(PK::duplicate_address), "DuplicateAddress(fd00::1)"},
        {"PeerConfigError 2", peer_error(PK::self_as_peer), "SelfAsPeer(" + ab + ")"},
        {"PeerConfigError 3", peer_error(PK::duplicate_route), "DuplicateRoute(10.0.0.0/8)"},
        {"PeerConfigError 4", peer_error(PK::outside_overlay), "OutsideOverlay(fd00::1)"},
        {"PeerConfigError 5", peer_error(PK::routed_peer), R"(RoutedPeer("r\n1"))"},
        {"SelectedPath 0", path(PathKind::direct, ""), "Direct([2001:db8::1]:7000)"},
        {"SelectedPath 1", path(PathKind::relay, "https://relay.example/\x1b\""),
         R"(Relay("https://relay.example/\u{1b}\""))"},
        {"SelectedPath 1, credentials", path(PathKind::relay, "https://u:p@relay.example/"),
         R"(Relay("https://..@relay.example/"))"},
        {"SelectedPath 2", path(PathKind::other, "q\""), R"(Other("q\""))"},
        {"IcmpError", dataplane::debug::form(dataplane::IcmpError::too_big(1150)).text,
         "TooBig { mtu: 1150 }"},
    };
    for (const auto& r : rows) EXPECT_EQ(r.form, r.expected) << r.type;

    // No key material, whatever holds it: the seed of the node's key nowhere in its membership.
    crypto::Seed seed{};
    seed.fill(10);
    const std::string whole = debug::form(*membership, Layout::expanded).text;
    EXPECT_EQ(whole.find(to_hex(seed)), std::string::npos);
    EXPECT_NE(whole.find("    secret_key: SecretKey(..),\n"), std::string::npos);
    EXPECT_EQ(whole.find("secret@"), std::string::npos);
    // The expanded layout nests each level four spaces deeper and closes at its parent's.
    EXPECT_EQ(
        debug::form(store, Layout::expanded).text,
        "LinkStore {\n    records: {\n        " + pk(ida) +
            ": Record {\n            wires: {\n                " + pk(lo) + ",\n                " + pk(hi) +
            ",\n            },\n            time: 7,\n"
            "            arrived: Instant {\n                tv_sec: 3600000,\n                tv_nsec: 0,\n"
            "            },\n        },\n    },\n}");
}

// The computed table and the TUN gate's own records, one row each.
TEST(DebugForms, RouteControlTypesFollowTheRules) {
    const auto r1 = id_of(1), r2 = id_of(2);
    const std::string p1 = pk(r1), p2 = pk(r2);
    const auto way_r1 = control::Way::router(r1, r2, 2);
    const std::string way_text = "Router { id: " + p1 + ", next_hop: " + p2 + ", hops: 2 }";
    const control::Row row{control::Destination::set("web\""),
                           {pfx("10.0.0.0/8"), pfx("2001:db8::/32")},
                           {way_r1, control::Way::uplink()},
                           {{r2, control::PassReason::SetBeyondWire}}};
    const std::string row_text = R"(Row { to: Set("web\""), prefixes: [10.0.0.0/8, 2001:db8::/32], ways: [)" +
                                 way_text + ", Uplink], passed: [(" + p2 + ", SetBeyondWire)] }";
    const control::Route route{{pfx("0.0.0.0/0")},
                               {{3, control::Via::router(r1)}, {0, control::Via::uplink()}},
                               {control::Way::uplink()},
                               {{r2, control::PassReason::NoPath}}};
    const std::string route_text = "Route { prefixes: [0.0.0.0/0], candidates: [(3, Router(" + p1 +
                                   ")), (0, Uplink)], ways: [Uplink], passed: [(" + p2 + ", NoPath)] }";
    control::SetHash held{};
    held.fill(0xcd);
    control::Computed computed;
    computed.decide = {row};
    computed.routes = {route};
    computed.sets = {{"web", {control::SetState::Kind::Other, held}}, {"mail", {}}};
    computed.paths = {{r2, {r2, 1}}, {r1, {r2, 2}}};
    const std::string computed_text =
        "Computed { decide: [" + row_text + "], carry: [], routes: [" + route_text +
        R"(], carry_routes: [], sets: {"mail": NotHeld, "web": Other { held: SetHash()" + to_hex(held) +
        ") }}, paths: {" + p1 + ": Path { next_hop: " + p2 + ", hops: 2 }, " + p2 +
        ": Path { next_hop: " + p2 + ", hops: 1 }} }";

    const gate::RouteChoice choice{pfx("0.0.0.0/0"), {"r1", "r\t2"}};
    const std::string choice_text = R"(RouteChoice { prefix: 0.0.0.0/0, via: ["r1", "r\t2"] })";
    const gate::InEffect in_effect{{pfx("10.0.0.0/8")}, {{choice, "r1"}, {choice, std::nullopt}}};
    const control::OverlayRanges ranges{pfx("100.64.0.0/16"), std::nullopt, pfx("fd12:3456:789a::/48")};
    const std::string ranges_text =
        "OverlayRanges { ipv4: Some(100.64.0.0/16), customers: None, ipv6: fd12:3456:789a::/48 }";
    gate::OverlaySlot slot;
    const std::string empty_slot = gate::debug::form(slot).text;
    slot.set(ranges);
    gate::TrackerSet trackers;
    trackers.each[r2] = gate::GateTask{};
    trackers.each[r1] = gate::GateTask{};
    trackers.stopped = true;
    const std::string trackers_text = "TrackerSet { each: {" + p1 + ": GateTask { done: true }, " + p2 +
                                      ": GateTask { done: true }}, follower: None, stopped: true }";

    const std::vector<Row> rows = {
        {"Way 0", ipc::debug::form(way_r1).text, way_text},
        {"Way 1", ipc::debug::form(control::Way::uplink()).text, "Uplink"},
        {"Candidate 0", ipc::debug::form(control::Via::router(r1)).text, "Router(" + p1 + ")"},
        {"Candidate 1", ipc::debug::form(control::Via::uplink()).text, "Uplink"},
        {"PassReason 0", ipc::debug::form(control::PassReason::NoPath).text, "NoPath"},
        {"PassReason 1", ipc::debug::form(control::PassReason::SetBeyondWire).text, "SetBeyondWire"},
        {"SetHolding 0", ipc::debug::form(control::SetState{control::SetState::Kind::ChainsVersion, {}}).text,
         "ChainsVersion"},
        {"SetHolding 1", ipc::debug::form(control::SetState{control::SetState::Kind::Other, held}).text,
         "Other { held: SetHash(" + to_hex(held) + ") }"},
        {"SetHolding 2", ipc::debug::form(control::SetState{}).text, "NotHeld"},
        {"Path", ipc::debug::form(control::Path{r2, 1}).text, "Path { next_hop: " + p2 + ", hops: 1 }"},
        {"Row", ipc::debug::form(row).text, row_text},
        {"Route", ipc::debug::form(route).text, route_text},
        {"Computed", ipc::debug::form(computed).text, computed_text},
        {"RouteChoice", gate::debug::form(choice).text, choice_text},
        {"GateSide Member", gate::debug::form(gate::Side::member()).text, "Member"},
        {"GateSide Customer", gate::debug::form(gate::Side::customer(pfx("100.64.0.7/16"))).text,
         "Customer { ipv4: Some(100.64.0.7/16) }"},
        {"InEffect", gate::debug::form(in_effect).text,
         "InEffect { forwarding: [10.0.0.0/8], routes: [(" + choice_text + R"(, Some("r1")), ()" +
             choice_text + ", None)] }"},
        {"ExitRoute", gate::debug::form(gate::ExitRoute{{Family::v4, Family::v6}, {ip("192.0.2.53")}}).text,
         "ExitRoute { families: [V4, V6], dns: [192.0.2.53] }"},
        {"OverlayRanges", gate::debug::form(ranges).text, ranges_text},
        {"OverlaySlot empty", empty_slot, "OverlaySlot(None)"},
        {"OverlaySlot", gate::debug::form(slot).text, "OverlaySlot(Some(" + ranges_text + "))"},
        {"TrackerSet", gate::debug::form(trackers).text, trackers_text},
        {"Trackers", gate::debug::form(gate::Trackers{trackers}).text, "Trackers(" + trackers_text + ")"},
    };
    for (const auto& r : rows) EXPECT_EQ(r.form, r.expected) << r.type;

    // Expanded, a pair inside a list nests as every group does.
    EXPECT_EQ(ipc::debug::form(control::Path{r2, 1}, Layout::expanded).text,
              "Path {\n    next_hop: " + p2 + ",\n    hops: 1,\n}");
}

// A data plane that reports fixed counters.
class FixedCounters final : public DataPlane {
public:
    asio::awaitable<Status> outbound_loop() override { co_return Status{}; }
    bool stopped() const override { return false; }
    std::string stats_text() const override { return "Stats { tx_packets: 1 }"; }
};

// The access router's records, the gate's routing state and the gate itself, the set keeper's
// records and the stream exit, one row each.
TEST(DebugForms, RouterGateSetAndExitTypesFollowTheRules) {
    const auto r1 = id_of(1), r2 = id_of(2);
    const std::string p1 = pk(r1), p2 = pk(r2);
    control::SetHash h{};
    h.fill(0xab);
    const std::string hh = "SetHash(" + to_hex(h) + ")";

    // The access router's route state.
    const access::Set web{"web", {pfx("10.0.0.0/8")}, h};
    const std::string web_text = R"(Set { name: "web", prefixes: [10.0.0.0/8], hash: )" + hh + " }";
    const access::RouterRoute to_web{{std::string("web")}, {{"r1"}, {}}};
    const std::string to_web_text = R"(RouterRoute { to: Set("web"), via: [Router("r1"), Uplink] })";
    const std::vector<access::RouterRoute> routes = {to_web,
                                                     {{pfx("0.0.0.0/0")}, {{}}},
                                                     {{pfx("10.0.0.0/8")}, {{"r\"2"}}},
                                                     {{pfx("2001:db8::/32")}, {{"r1"}}}};
    const auto written = access::router_new(routes, {web}, 10, 20, 1000);
    ASSERT_TRUE(written.has_value());
    // A later route naming the same prefix takes its entry; IPv4 first, longest first.
    const std::string written_router_text =
        "Router { routes: [" + to_web_text +
        R"(, RouterRoute { to: Prefix(0.0.0.0/0), via: [Uplink] }, RouterRoute { to: Prefix(10.0.0.0/8), via: [Router("r\"2")] }, RouterRoute { to: Prefix(2001:db8::/32), via: [Router("r1")] }], sets: [)" +
        web_text +
        "], held: [], destinations: [[10.0.0.0/8], [0.0.0.0/0], [10.0.0.0/8], [2001:db8::/32]], written: "
        "Written({10.0.0.0/8: 2, 0.0.0.0/0: 1, 2001:db8::/32: 3}), computing: None, decide: 10, carry: 20, "
        "tables: 1000 }";
    const auto computed_router = access::router_new_computed({}, 1, 2, 3);
    ASSERT_TRUE(computed_router.has_value());
    const std::string empty_computing = "Computing { decide: [], carry: [], names: {}, rows: [], chain: {} }";

    const control::Route route{{pfx("0.0.0.0/0")},
                               {{0, control::Via::uplink()}},
                               {control::Way::uplink()},
                               {}};
    const std::string route_text =
        "Route { prefixes: [0.0.0.0/0], candidates: [(0, Uplink)], ways: [Uplink], passed: [] }";
    const access::Planned planned{route, 101, "r1", true};
    const std::string planned_text =
        "Planned { route: " + route_text + R"(, table: Some(101), next_hop: Some("r1"), uplink: true })";
    const control::Row row{control::Destination::set("web"),
                           {pfx("10.0.0.0/8")},
                           {control::Way::uplink()},
                           {}};
    const std::string row_text =
        R"(Row { to: Set("web"), prefixes: [10.0.0.0/8], ways: [Uplink], passed: [] })";
    const access::Computing computing{{planned}, {}, {{r1, "r1"}}, {row}, {{"web", h}}};
    const std::string computing_text = "Computing { decide: [" + planned_text + "], carry: [], names: {" +
                                       p1 + R"(: "r1"}, rows: [)" + row_text + R"(], chain: {"web": )" + hh +
                                       "} }";
    control::Computed table;
    table.routes = {route};
    const access::ComputedNow now{std::make_shared<const control::Computed>(table),
                                  std::chrono::milliseconds(1500)};

    access::Kernel kernel;
    kernel.into_interface = {{100, pfx("10.0.0.0/8")}};
    kernel.into_vrf = {{10, pfx("0.0.0.0/0"), 101}};
    kernel.carry_unreachable = {pfx("192.168.0.0/16")};
    kernel.ways = {access::KernelWay::through({"r1"}), access::KernelWay::uplink(),
                   access::KernelWay::unreachable()};
    kernel.uplinks = {access::Uplink{101, true, false}};
    kernel.sets = access::SetsPlan{{2, 0}, {pfx("10.1.0.0/16")}};
    kernel.why = {{}, {"r\"2"}};
    kernel.unheld = {{"m", "web"}};
    const std::string kernel_text =
        R"(Kernel { into_interface: {(100, 10.0.0.0/8)}, into_vrf: {(10, 0.0.0.0/0, 101)}, carry_unreachable: {192.168.0.0/16}, ways: [Routers(["r1"]), Uplink, Unreachable], uplinks: {Uplink { table: 101, ipv4: true, floating: false }}, sets: SetsPlan { withheld: {0, 2}, left_out: [10.1.0.0/16] }, why: [[], ["r\"2"]], unheld: {("m", "web")} })";

    // The gate's routing state.
    gate::Routing routing;
    const std::string routing_empty =
        "Routing { forwarding: false, routes: [], dns: [], dns_from_exit: false, "
        "uplink: false, resolver: None, router: None, choose: None, renew: None }";
    const std::string routing_empty_form = gate::debug::form(routing).text;
    routing.forwarding = true;
    routing.routes = {{pfx("0.0.0.0/0"), {"r1"}}};
    routing.dns = {ip("192.0.2.53")};
    routing.resolver = config::Resolver{*SocketAddr::parse("127.0.0.1:53"), {"web"}};
    routing.router = std::make_shared<const access::Router>(*computed_router);
    routing.choose = std::pair{gate::Settings{}, std::optional<std::string>("r1")};
    routing.renew = std::make_shared<gate::Renew>();
    const std::string renew_text =
        "Renew { status: Mutex { data: Status { registrar: None, fetched: None, next: None, failed: None, "
        "refused: None, waiting: false }, poisoned: false, .. }, wake: Notify { .. }, carried: Notify { .. } }";
    const std::string computed_router_text =
        "Router { routes: [], sets: [], held: [], destinations: [], written: "
        "Written({}), computing: Some(" +
        empty_computing + "), decide: 1, carry: 2, tables: 3 }";
    const std::string routing_text =
        R"(Routing { forwarding: true, routes: [RouteChoice { prefix: 0.0.0.0/0, via: ["r1"] }], dns: [192.0.2.53], dns_from_exit: false, uplink: false, resolver: Some(Resolver { here: 127.0.0.1:53, sets: ["web"] }), router: Some()" +
        computed_router_text +
        "), choose: Some((Settings { sample: 10s, window: 120s, margin: 20ms, margin_divisor: 5, loss_bound: 0.05, "
        "loss_packets: 20, min_interval: 600s, quiet: 3s, wait_bound: 3600s }, Some(\"r1\"))), renew: Some(" +
        renew_text + ") }";

    gate::Applied applied;
    applied.unreachable = {"r\"2", "a"};
    applied.up = {r2, r1};
    applied.kernel = kernel;
    const std::string in_effect_empty = "InEffect { forwarding: [], routes: [] }";
    const std::string applied_text = "Applied { state: " + ipc::debug::form(applied.state).text +
                                     R"(, unreachable: {"a", "r\"2"}, up: {)" + p1 + ", " + p2 +
                                     "}, in_effect: " + in_effect_empty +
                                     ", router: None, kernel: " + kernel_text + " }";

    auto choice = std::make_shared<gate::Choice>();
    choice->me = r1;
    choice->tracked = {"r1"};
    choice->router_index = 0;
    choice->computed.digest = 7;
    const std::string trackers_empty = "Trackers(TrackerSet { each: {}, follower: None, stopped: false })";
    const std::string choice_text =
        "Choice { me: " + p1 + ", side: Member, ipv4: None, routing: " + routing_empty +
        ", engine: None, tracked: {\"r1\"}, router_index: Some(0), applied: Applied { state: " +
        ipc::debug::form(control::Definition{}).text +
        ", unreachable: {}, up: {}, in_effect: " + in_effect_empty +
        ", router: None, kernel: " + access::debug::form(access::Kernel{}).text +
        " }, states: Watch { closed: false, version: 0 }, links: None, trackers: " + trackers_empty +
        ", computed: (Some(7), None), planned: Watch { value: None, version: 0 }, settled: false, device: "
        "DeviceChoice { first: None, pin: None, last: None } }";

    gate::TunGate tun;
    tun.me = r2;
    tun.network.fill(0x0a);
    tun.interface = "qv\x1b";
    tun.ipv4 = pfx("100.64.0.1/16");
    tun.ipv6 = ip("fd00::1");
    const std::string tun_head =
        "TunGate { me: " + p2 +
        ", side: Member, network: NetworkId(0a0a0a0a0a…), engine: None, "
        "interface: \"qv\\u{1b}\", ipv4: Some(100.64.0.1/16), ipv6: fd00::1, overlay: None, ";
    const std::string tun_bare =
        tun_head +
        "choice: None, trackers: None, exit: ExitRoute { families: [], dns: [] }, resolver: None }";
    const std::string tun_bare_form = gate::tun_gate_debug_text(tun);
    tun.choice = choice;
    tun.trackers = choice->trackers;
    tun.overlay = std::make_shared<gate::OverlaySlot>();

    // The set keeper's records.
    const sets::Waiting waiting{h, {{"r1", ipc::AskedRefused{"busy"}}, {"r2", ipc::AskedNotServing{}}}};
    const std::string waiting_text =
        "Waiting { hash: " + hh + R"(, asked: [("r1", Refused("busy")), ("r2", NotServing)] })";
    const sets::FetchedSet fetched{web, "r1"};
    const std::string fetched_text = "Fetched { set: " + web_text + R"(, from: Some("r1") })";
    sets::ChainView view;
    view.named["web"] = {h, {r2, r1}};
    view.sets["web"] = h;
    view.names[r1] = "r1";
    const std::string view_text = R"(ChainView { named: {"web": ()" + hh + ", [" + p2 + ", " + p1 +
                                  R"(])}, sets: {"web": )" + hh + "}, names: {" + p1 + R"(: "r1"} })";
    sets::Kept kept;
    kept.chain = view;
    kept.fetched["web"] = fetched;
    kept.waiting["mail"] = waiting;
    kept.said = {h};

    // The stream exit reads its membership's definition.
    const control::SignedBlock g = genesis({key(10)});
    const control::Definition def = chain_of({g}).state();
    const streams::StreamExit exit{r1, [def] { return def; }, nullptr, {}};

    const std::vector<Row> rows = {
        {"Set", access::debug::form(web).text, web_text},
        {"RouterRoute", access::debug::form(to_web).text, to_web_text},
        {"ViaTarget Router", access::debug::form(access::RouteHop{"r1"}).text, R"(Router("r1"))"},
        {"ViaTarget Uplink", access::debug::form(access::RouteHop{}).text, "Uplink"},
        {"Router written", access::debug::form(*written).text, written_router_text},
        {"Written", access::debug::written_form(written->destinations).text,
         "Written({10.0.0.0/8: 2, 0.0.0.0/0: 1, 2001:db8::/32: 3})"},
        {"Router computed", access::debug::form(*computed_router).text, computed_router_text},
        {"Planned", access::debug::form(planned).text, planned_text},
        {"Computing", access::debug::form(computing).text, computing_text},
        {"ComputedNow", access::debug::form(now).text,
         "ComputedNow { table: Computed { decide: [], carry: [], routes: [" + route_text +
             "], carry_routes: [], sets: {}, paths: {} }, took: 1.5s }"},
        {"ComputedNow empty", access::debug::form(access::ComputedNow{}).text,
         "ComputedNow { table: None, took: 0ns }"},
        {"Kernel", access::debug::form(kernel).text, kernel_text},
        {"KernelWay Routers", access::debug::form(access::KernelWay::through({"a", "b"})).text,
         R"(Routers(["a", "b"]))"},
        {"Uplink", access::debug::form(access::Uplink{7, false, true}).text,
         "Uplink { table: 7, ipv4: false, floating: true }"},
        {"SetsPlan", access::debug::form(access::SetsPlan{}).text, "SetsPlan { withheld: {}, left_out: [] }"},
        {"Routing empty", routing_empty_form, routing_empty},
        {"Routing", gate::debug::form(routing).text, routing_text},
        {"Renew", gate::debug::form(*routing.renew).text, renew_text},
        {"RenewStatus",
         gate::debug::form(gate::RenewStatus{"r\"", 1'800'000'000'500, std::nullopt,
                                             std::pair{std::uint64_t{1000}, std::string("x")}, std::nullopt,
                                             true})
             .text,
         R"(Status { registrar: Some("r\""), fetched: Some(SystemTime { tv_sec: 1800000000, tv_nsec: 500000000 }), next: None, failed: Some((SystemTime { tv_sec: 1, tv_nsec: 0 }, "x")), refused: None, waiting: true })"},
        {"Applied", gate::debug::form(applied).text, applied_text},
        {"Choice", gate::debug::form(*choice).text, choice_text},
        {"RouterHeld", gate::debug::router_held_form(*choice).text, "RouterHeld(" + choice_text + ")"},
        {"TunGate bare", tun_bare_form, tun_bare},
        {"TunGate", gate::tun_gate_debug_text(tun),
         tun_head.substr(0, tun_head.size() - std::string("overlay: None, ").size()) +
             "overlay: OverlaySlot(None), choice: " + choice_text + ", trackers: " + trackers_empty +
             ", exit: ExitRoute { families: [], dns: [] }, resolver: None }"},
        {"SetFetchError 0", sets::debug::form(sets::AskOutcome{ipc::AskedNotHeld{}}).text, "NotHeld"},
        {"SetFetchError 1", sets::debug::form(sets::AskOutcome{ipc::AskedNotServing{}}).text, "NotServing"},
        {"SetFetchError 2", sets::debug::form(sets::AskOutcome{ipc::AskedUnreachable{"no \"path\""}}).text,
         R"(Unreachable("no \"path\""))"},
        {"SetFetchError 3", sets::debug::form(sets::AskOutcome{ipc::AskedRefused{"busy"}}).text,
         R"(Refused("busy"))"},
        {"Fetched", sets::debug::form(fetched).text, fetched_text},
        {"Waiting", sets::debug::form(waiting).text, waiting_text},
        {"ChainView", sets::debug::form(view).text, view_text},
        {"Kept empty", sets::debug::form(sets::Kept{}).text,
         "Kept { chain: None, fetched: {}, waiting: {}, said: {} }"},
        {"Kept", sets::debug::form(kept).text,
         "Kept { chain: Some(" + view_text + R"(), fetched: {"web": )" + fetched_text +
             R"(}, waiting: {"mail": )" + waiting_text + "}, said: {" + hh + "} }"},
        {"StreamExit", debug::form(exit).text,
         "StreamExit { me: " + p1 + ", membership: " + ipc::debug::form(def).text +
             ", limits: ExitLimits { request: 10s, lookup: 10s, connect: 10s } }"},
        {"AccessState 0", debug::form(AccessState{AccessNotUp{}}).text, "Down"},
        {"AccessState 1", debug::form(AccessState{AccessUp{std::make_shared<FixedCounters>()}}).text,
         "Up(Up { engine: Engine { stats: Stats { tx_packets: 1 }, .. } })"},
        {"AccessState 2", debug::form(AccessState{AccessFailed{"no \"tun\""}}).text,
         R"(Failed("no \"tun\""))"},
        {"AccessState 3", debug::form(AccessState{AccessStopped{}}).text, "Stopped"},
        {"StreamExit unread", debug::form(streams::StreamExit{r1, {}, nullptr, {}}).text,
         "StreamExit { me: " + p1 +
             ", membership: None, limits: ExitLimits { request: 10s, lookup: 10s, connect: 10s } }"},
    };
    for (const auto& r : rows) EXPECT_EQ(r.form, r.expected) << r.type;

    // Expanded, the kernel's nested groups indent a level each.
    EXPECT_EQ(access::debug::form(access::Uplink{7, false, true}, Layout::expanded).text,
              "Uplink {\n    table: 7,\n    ipv4: false,\n    floating: true,\n}");
}

// The access gate of a router serving customers, and the set keeper and server, one row each.
TEST(DebugForms, AccessGateAndSetKeeperTypesFollowTheRules) {
    const control::NodeId r1 = id_of(1);
    const std::string p1 = pk(r1);
    control::SetHash h{};
    h.fill(0xab);
    const std::string hh = "SetHash(" + to_hex(h) + ")";

    gate::AccessSideSettings settings;
    settings.interface = "qv\"0";
    settings.decide = 1000;
    settings.carry = 1001;
    const std::string settings_text =
        R"(Settings { interface: "qv\"0", mtu: 1280, decide: 1000, carry: 1001, wire: None, router: None })";
    gate::AccessSideSettings wired = settings;
    wired.wire = p2p::TransportSettings{};
    const auto router = std::make_shared<const access::Router>(*access::router_new({}, {}, 10, 20, 1000));
    wired.router = [router] { return router; };

    const gate::AccessSideUp up{
        nullptr, "qv0a", pfx("10.75.0.1/16"), ip("fd00:0:0:1::1"), pfx("10.75.0.0/16"), 2};
    const std::string up_text =
        "Up(Up { engine: None, interface: \"qv0a\", ipv4: Some(10.75.0.1/16), ipv6: fd00:0:0:1::1, "
        "pool: Some(10.75.0.0/16), customers: 2 })";

    asio::io_context io;
    control::NetworkId network{};
    network.fill(0x0a);
    const gate::AccessGate side(io.get_executor(), r1, network, settings, gate::AccessHost{},
                                std::make_shared<EngineCell>(), std::make_shared<AccessWatch>());

    auto served = std::make_shared<sets::ServedCell>();
    served->set(std::make_shared<const sets::Served>(sets::Served{{h}}));
    const std::string served_text = "Served(({" + hh + "}, Store { blobs: 0, .. }))";
    const sets::SetServer server{served};
    const std::string server_text = "SetServer { served: ServedCell(" + served_text +
                                    "), permits: Permits { available: 4 }, stream_limit: 30s }";
    sets::SetServerSlot slot;
    sets::SetKeeper keeper;
    keeper.dir = "/var/lib/q\x1b/sets";
    keeper.served = served;
    keeper.kept.said = {h};
    keeper.notify();
    const std::string keeper_text =
        R"(SetKeeper { endpoint: None, dir: "/var/lib/q\u{1b}/sets", links: None, gate: None, served: )"
        "ServedCell(" +
        served_text + "), kept: Kept { chain: None, fetched: {}, waiting: {}, said: {" + hh +
        "} }, wake: Watch { version: 1 }, limits: AskLimits { connect: 30s, fetch: 30s }, files_written: 0, "
        "files_removed: 0, store_builds: 0, handed: 0 }";

    std::vector<Row> rows = {
        {"Settings", gate::debug::form(settings).text, settings_text},
        {"Settings wired", gate::debug::form(wired).text,
         R"(Settings { interface: "qv\"0", mtu: 1280, decide: 1000, carry: 1001, )"
         "wire: Some(TransportSettings { .. }), router: Some(" +
             access::debug::form(*router).text + ") }"},
        {"AccessSideStatus 0", gate::debug::form(gate::AccessSideStatus{gate::AccessSideDown{}}).text,
         "Down"},
        {"AccessSideStatus 1", gate::debug::form(gate::AccessSideStatus{up}).text, up_text},
        {"AccessSideStatus 2",
         gate::debug::form(gate::AccessSideStatus{gate::AccessSideFailed{"no \"tun\""}}).text,
         R"(Failed("no \"tun\""))"},
        {"AccessSideStatus 3", gate::debug::form(gate::AccessSideStatus{gate::AccessSideStopped{}}).text,
         "Stopped"},
        {"AccessGate", gate::debug::form(side).text,
         "AccessGate { me: " + p1 + ", network: NetworkId(0a0a0a0a0a…), settings: " + settings_text +
             ", slot: Slot(None), status: Down, changed: Watch { version: 0 } }"},
        {"Served", sets::debug::form(*served->get()).text, served_text},
        {"Served empty", sets::debug::form(sets::Served{}).text, "Served(({}, Store { blobs: 0, .. }))"},
        {"ServedCell", sets::debug::form(*served).text, "ServedCell(" + served_text + ")"},
        {"SetServer", sets::debug::form(server).text, server_text},
        {"SetServerSlot None", sets::debug::form(slot).text, "SetServerSlot(None)"},
        {"SetKeeper", sets::keeper_debug_text(keeper), keeper_text},
    };
    slot.set(std::make_shared<sets::SetServer>(server));
    rows.push_back(
        {"SetServerSlot", sets::debug::form(slot).text, "SetServerSlot(Some(" + server_text + "))"});
    for (const auto& r : rows) EXPECT_EQ(r.form, r.expected) << r.type;

    // Expanded, a nested tuple indents a level each.
    EXPECT_EQ(
        sets::debug::form(sets::Served{}, Layout::expanded).text,
        "Served(\n    (\n        {},\n        Store {\n            blobs: 0,\n            ..\n        },\n    ),\n)");
}

}  // namespace
}  // namespace qv::daemon
