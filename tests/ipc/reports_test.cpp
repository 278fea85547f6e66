/*
 * Checks the functions that turn a network definition and live state into report values and short
 * texts for people. The membership and route text tests start from one fixture, three_members(),
 * whose node ids 1, 2 and 3 are listed while other ids stand for strangers. Functions that report
 * ages take `now` as an argument, so the tests pass fixed instants and compare exact numbers. The
 * edge cases pinned down are absent input, times on the wrong side of `now`, rounding, and values
 * too large for their type.
 */
#include "ipc/reports.hpp"

#include <gtest/gtest.h>

#include "control/addressing.hpp"
#include "ipc/route_text.hpp"

namespace qv::ipc {
namespace {

using namespace std::chrono_literals;

// Fills the whole id with one byte, so its hex text is predictable: id(3) prints as "03" 32 times.
control::NodeId id(std::uint8_t b) {
    control::NodeId n{};
    n.fill(b);
    return n;
}

std::string repeat(std::string_view part, int times) {
    std::string s;
    for (int i = 0; i < times; ++i) s += part;
    return s;
}

control::Definition three_members() {
    control::NetworkId net{};
    net.fill(0xab);
    auto d = control::definition_new(net);
    d.height = 9;
    // Node a carries a value in every list, while b and c below have nothing but id and name, so
    // both the filled and the empty case come from one definition.
    control::Node a{id(1),
                    "a",
                    *IpAddr::parse("100.64.0.1"),
                    {"router"},
                    {*IpPrefix::parse("10.0.0.0/8")},
                    {"s"},
                    {control::Destination::prefix(*IpPrefix::parse("10.1.0.0/16")),
                     control::Destination::set("t")}};
    control::Node b{id(2), "b", std::nullopt, {}, {}, {}, {}};
    control::Node c{id(3), "c", std::nullopt, {}, {}, {}, {}};
    d.nodes = {a, b, c};
    return d;
}

TEST(Reports, MembershipAndJoin) {
    const auto d = three_members();
    EXPECT_EQ(membership_info(d, id(2)), (MembershipInfo{true, "b", 9, 3}));
    // Id 7 is not in the definition: the name is absent, but height and member count still
    // describe the definition.
    EXPECT_EQ(membership_info(d, id(7)), (MembershipInfo{false, std::nullopt, 9, 3}));
    const auto j = join_info_build(id(1), d);
    EXPECT_EQ(j.network, repeat("ab", 32));
    EXPECT_EQ(j.name, "a");
    EXPECT_EQ(j.ipv4, IpAddr::parse("100.64.0.1"));
    // The IPv6 address is computed from the network id and the node id alone, which is why the
    // unlisted node below has one too.
    EXPECT_EQ(j.ipv6, control::overlay_member_v6_address(d.network, id(1)));
    EXPECT_EQ(j.height, 9u);
    EXPECT_EQ(j.members, 3u);
    // Not listed: no name, no IPv4, but its address in that network.
    const auto unlisted = join_info_build(id(9), d);
    EXPECT_EQ(unlisted.name, "");
    EXPECT_FALSE(unlisted.ipv4);
    EXPECT_EQ(unlisted.ipv6, control::overlay_member_v6_address(d.network, id(9)));
}

TEST(Reports, MembersInDefinitionOrderWithWhatTheyAnnounced) {
    const auto d = three_members();
    const auto now = std::chrono::steady_clock::time_point() + 100s;
    const std::map<control::NodeId, Heard> heard = {
        {id(1), Heard{"quorvanet 0.1", 9, 60, now - 1500ms}},
        {id(3), Heard{"quorvanet 0.2", std::nullopt, 5, now + 1s}},  // arrived "after" now
    };
    // The second argument is the reporting node. Passing id(2) is what sets this_node on b and
    // leaves it unset on a.
    const auto m = members_info(d, id(2), heard, now);
    ASSERT_EQ(m.members.size(), 3u);
    EXPECT_EQ(m.height, 9u);
    EXPECT_EQ(m.members[0].name, "a");
    // A left-out prefix and a left-out set end up in one list of texts, in the order the node
    // gives them.
    EXPECT_EQ(m.members[0].leaves_out, (std::vector<std::string>{"10.1.0.0/16", "t"}));
    EXPECT_EQ(m.members[0].sets, (std::vector<std::string>{"s"}));
    // The last number is the age in milliseconds: now minus an arrival 1500 ms earlier.
    EXPECT_EQ(m.members[0].status, (StatusInfo{"quorvanet 0.1", 9, 60, 1500}));
    // Nothing was heard from b, so it stays in the list without a status.
    EXPECT_FALSE(m.members[1].status);
    EXPECT_TRUE(m.members[1].this_node);
    EXPECT_FALSE(m.members[0].this_node);
    // This arrival lies one second after now, so the age is held at 0 instead of going negative.
    EXPECT_EQ(m.members[2].status, (StatusInfo{"quorvanet 0.2", std::nullopt, 5, 0}));
    EXPECT_EQ(m.members[2].endpoint_id, repeat("03", 32));
    EXPECT_EQ(m.network, repeat("ab", 32));
}

TEST(Reports, RoutesInEffect) {
    const auto p = *IpPrefix::parse("0.0.0.0/0");
    // The three inputs cover the choice of name: no candidates gives an empty name, a router in
    // use gives its name and true, and candidates with none in use give the first one and false.
    const auto got =
        route_infos({{p, {}, std::nullopt}, {p, {"a", "b"}, "b"}, {p, {"a", "b"}, std::nullopt}});
    const std::vector<RouteInfo> want = {{p, "", false}, {p, "b", true}, {p, "a", false}};
    EXPECT_EQ(got, want);
}

TEST(Reports, MappingVaries) {
    const struct {
        std::optional<bool> v4, v6, want;
    } cases[] = {
        {std::nullopt, std::nullopt, std::nullopt},
        {std::nullopt, false, false},
        {true, std::nullopt, true},
        {true, false, true},
        {false, false, false},
    };
    // One true is enough for true, and an unknown side leaves the answer to the other. The result
    // is unknown when both sides are.
    for (const auto& c : cases) EXPECT_EQ(mapping_varies(c.v4, c.v6), c.want);
}

TEST(Reports, RouterMeasurements) {
    const struct {
        std::optional<double> loss;
        std::optional<std::uint32_t> want;
    } cases[] = {
        {0.0125, 13}, {0.0124, 12}, {std::nullopt, std::nullopt}, {0.0, 0},
        {1.0, 1000},  {-0.5, 0},    {1e12, 4294967295u},
    };
    // The fraction is multiplied by 1000 and rounded: 0.0125 gives 12.5 and so 13, 0.0124 gives
    // 12.4 and so 12. Out of range input is clamped, -0.5 to 0 and 1e12 to the largest 32-bit
    // value.
    for (const auto& c : cases) EXPECT_EQ(loss_permille(c.loss), c.want) << (c.loss ? *c.loss : -1);
    // The time becomes whole microseconds: 1 s is 1000000, and the extra 900 ns are less than one
    // microsecond and are dropped.
    const auto r = router_measured(Measured{"r1", true, SecsNanos{1, 900}, true, 0.0125, "out"});
    EXPECT_EQ(r, (RouterMeasured{"r1", true, 1000000, true, 13, "out"}));
    EXPECT_EQ(router_measured(Measured{"r2", false, std::nullopt, false, std::nullopt, std::nullopt}),
              (RouterMeasured{"r2", false, std::nullopt, false, std::nullopt, std::nullopt}));
}

TEST(Reports, PinAndWhy) {
    const std::vector<std::string> routers = {"r1", "r2"};
    EXPECT_EQ(shown_pin("r2", routers), "r2");
    // A pin to a router that is not in the list is not shown, the same as having no pin.
    EXPECT_EQ(shown_pin("r3", routers), std::nullopt);
    EXPECT_EQ(shown_pin(std::nullopt, routers), std::nullopt);
    EXPECT_EQ(decision_why("lowest rtt", std::nullopt, std::nullopt), "lowest rtt");
    EXPECT_EQ(decision_why("lowest rtt", "r1", "r1"), "lowest rtt");
    // The given reason stands while the two names agree, both absent included. If they differ, it
    // belongs to an earlier pin and is replaced.
    EXPECT_EQ(decision_why("lowest rtt", std::nullopt, "r1"), "no sample yet since the pin changed");
    EXPECT_EQ(decision_why("lowest rtt", "r1", "r2"), "no sample yet since the pin changed");
}

TEST(Reports, Ticket) {
    const auto now = std::chrono::system_clock::time_point() + 1000s;
    // Without any ticket state the keys are still written, with null values, so a reader finds the
    // same shape every time.
    EXPECT_EQ(record_json(ticket_info(std::nullopt, now)),
              R"({"registrar":null,"fetched_secs_ago":null,"next_in_secs":null,"failed":null,"refused":null,)"
              R"("waiting_for_a_router":false})");
    // The fetch 90.5 s ago is cut to 90 whole seconds. The failure is dated 5 s ahead of now, so
    // its age is reported as 0.
    RenewState s{"reg", now - 90500ms, now + 30s, std::pair{now + 5s, std::string("boom")}, "no", true};
    EXPECT_EQ(ticket_info(s, now),
              (TicketInfo{"reg", 90, 30, std::tuple<std::uint64_t, std::string>{0, "boom"}, "no", true}));
    s.fetched = now + 1s;  // a clock that went back
    s.next = now - 1s;     // passed
    // Both differences would be negative here, and both are held at 0.
    EXPECT_EQ(ticket_info(s, now).fetched_secs_ago, 0u);
    EXPECT_EQ(ticket_info(s, now).next_in_secs, 0u);
}

TEST(Reports, SetTexts) {
    control::SetHash h{}, other{};
    h.fill(0x11);
    other.fill(0x22);
    const std::map<std::string, control::SetHash> chain = {{"s", h}, {"t", other}};
    EXPECT_EQ(set_chain_text("s", h, chain), "the chain's");
    // On a mismatch the text shows the hash the chain names, not the one passed in.
    EXPECT_EQ(set_chain_text("t", h, chain), "the chain names " + std::string(64, '2'));
    EXPECT_EQ(set_chain_text("u", h, chain), "not in the chain");
    EXPECT_EQ(held_set_source(std::nullopt), "fetched");
    EXPECT_EQ(held_set_source(FetchedFrom{FetchedFromMember{"r1"}}), "fetched from r1");
    EXPECT_EQ(held_set_source(FetchedFrom{FetchedBefore{}}), "fetched before, kept in the state directory");
    // An empty list of answers has its own wording, so the line does not end after "asked".
    EXPECT_EQ(waiting_line("s", h, {}),
              "s " + std::string(64, '1') + ": asked no router this one holds a wire to");
    EXPECT_EQ(waiting_line("s", h,
                           {{"r1", AskedNotHeld{}},
                            {"r2", AskedUnreachable{"timed out"}},
                            {"r3", AskedRefused{"no"}},
                            {"r4", AskedNotServing{}}}),
              "s " + std::string(64, '1') +
                  ": asked r1 not held, r2 unreachable: timed out, r3 refused: no, r4 does not serve sets");
    EXPECT_EQ(unheld_line("a", "s"), "a names s");
}

TEST(Reports, Millis) {
    // Part of a millisecond is dropped: 999999 ns is just under one, so the result stays 1000.
    EXPECT_EQ(whole_millis(SecsNanos{1, 999999}), 1000u);
    // This many seconds times 1000 no longer fits 64 bits, so the result stops at the maximum
    // instead of wrapping.
    EXPECT_EQ(whole_millis(SecsNanos{UINT64_MAX / 1000 + 1, 0}), UINT64_MAX);
}

}  // namespace
}  // namespace qv::ipc

namespace qv::ipc {
namespace {

TEST(RouteText, WaysAndOwners) {
    const auto d = three_members();
    const auto names = names_from(d);
    control::NodeId stranger{};
    // These five bytes are the ones shown for a node without a name. The leading 00 and 0a check
    // that each byte keeps both hex digits.
    stranger[0] = 0x00, stranger[1] = 0x0a, stranger[2] = 0xff, stranger[3] = 0x10, stranger[4] = 0x01;
    // The part in brackets appears where the first two ids differ: the first and the third router
    // way show it or not accordingly, with a printed bare.
    const std::vector<control::Way> ways = {control::Way::router(id(1), id(1), 1),
                                            control::Way::router(id(2), id(3), 2), control::Way::uplink(),
                                            control::Way::router(stranger, id(1), 3)};
    EXPECT_EQ(fmt_via(ways, names), "via a, b (by c, 2 hops), uplink, 000aff1001 (by a, 3 hops)");
    EXPECT_EQ(fmt_via(std::vector<control::Way>{}, names), "unreachable");
    const std::map<control::NodeId, std::string> table = {{id(2), "bee"}};
    EXPECT_EQ(fmt_route_path(control::Way::router(id(2), id(2), 1), names_from(table)), "bee");
    // This table knows id 2 alone, so id 1 falls back to the hex of its first five bytes.
    EXPECT_EQ(fmt_route_path(control::Way::router(id(1), id(1), 1), names_from(table)), "0101010101");
    EXPECT_EQ(fmt_owner_thing("s", *IpPrefix::parse("10.0.0.0/8")), "s's 10.0.0.0/8");
    EXPECT_EQ(fmt_owner_thing(std::nullopt, *IpPrefix::parse("fd00::/64")), "fd00::/64");
}

}  // namespace
}  // namespace qv::ipc
