// The front's sets and views: prefixes as address ranges, the routers' view-service addresses
// from the members, and which set's views answer a question, with a forwarder that answers as
// each view is told to (no sockets).

#include <gtest/gtest.h>

#include <ldns/ldns.h>

#include "base/log.hpp"
#include "control/addressing.hpp"
#include "dns/front.hpp"
#include "dns/support/messages.hpp"
#include "dns/support/run.hpp"

namespace qv::dns {
namespace {

using namespace std::chrono_literals;
using testing::query;

// Checks how prefix lists become sorted address ranges, how router addresses are derived from the
// network's members, and how a question passes from the abroad view to the views of the set that
// its answer selects. The question tests build their front with front_with, whose forward function
// looks up the target address in a shared Views and notes it there. Comparing that note as well as
// the answer shows which views were asked and in what order. The short parsing helpers dereference
// the parse result unchecked, so they must be given valid literals.
IpAddr A(std::string_view t) { return *IpAddr::parse(t); }
IpPrefix P(std::string_view t) { return *IpPrefix::parse(t); }
View R(const char* name) { return View{name}; }

TEST(DnsSets, PrefixesBecomeSortedMergedRanges) {
    struct Case {
        const char* what;
        std::vector<const char*> prefixes;
        std::vector<std::pair<const char*, const char*>> v4, v6;
    };
    const Case cases[] = {
        {"one inside another: one range",
         {"10.1.0.0/16", "10.0.0.0/8"},
         {{"10.0.0.0", "10.255.255.255"}},
         {}},
        {"touching ranges stay two",
         {"10.0.1.0/24", "10.0.0.0/24"},
         {{"10.0.0.0", "10.0.0.255"}, {"10.0.1.0", "10.0.1.255"}},
         {}},
        {"host bits do not matter", {"10.1.2.3/8"}, {{"10.0.0.0", "10.255.255.255"}}, {}},
        {"the whole space and one address",
         {"0.0.0.0/0", "::/0", "192.0.2.7/32", "2001:db8::1/128"},
         {{"0.0.0.0", "255.255.255.255"}},
         {{"::", "ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff"}}},
        {"IPv6 overlapping, out of order",
         {"2001:db8:1::/48", "2001:db8::/32", "fd00::/64"},
         {},
         {{"2001:db8::", "2001:db8:ffff:ffff:ffff:ffff:ffff:ffff"}, {"fd00::", "fd00::ffff:ffff:ffff:ffff"}}},
        {"no prefixes", {}, {}, {}},
    };
    for (const Case& c : cases) {
        SetEntry e;
        for (const char* p : c.prefixes) e.prefixes.push_back(P(p));
        // The ranges are derived from the prefixes, but the views must come through unchanged and
        // in order, since that is the order in which they are asked.
        e.views = {View::here(), R("r1")};
        const auto sets = prefix_lists_to_ranges({e});
        ASSERT_TRUE(sets) << c.what;
        ASSERT_EQ(sets->size(), 1u);
        std::vector<AddrRange> v4, v6;
        for (auto [f, l] : c.v4) v4.push_back({A(f), A(l)});
        for (auto [f, l] : c.v6) v6.push_back({A(f), A(l)});
        EXPECT_EQ((*sets)[0].v4, v4) << c.what;
        EXPECT_EQ((*sets)[0].v6, v6) << c.what;
        EXPECT_EQ((*sets)[0].views, e.views) << c.what;
    }
    // No entries at all give a null pointer, while an entry without prefixes, as in the last case
    // above, still gives one set with empty ranges.
    EXPECT_EQ(prefix_lists_to_ranges({}), nullptr);
    const auto two = prefix_lists_to_ranges({{{P("10.0.0.0/24"), P("10.0.2.0/24")}, {}}});
    const SetRanges& r = (*two)[0];
    EXPECT_TRUE(r.contains(A("10.0.0.0")));
    EXPECT_TRUE(r.contains(A("10.0.2.255")));
    EXPECT_FALSE(r.contains(A("10.0.1.0")));
    EXPECT_FALSE(r.contains(A("9.255.255.255")));
    EXPECT_FALSE(r.contains(A("::a00:1")));
}

// Members differ in the first byte of their id, which is what the expected overlay addresses are
// computed from.
control::Node node(std::uint8_t id, const char* name) {
    control::Node n;
    n.id[0] = id;
    n.name = name;
    return n;
}

TEST(DnsSets, ViewServiceAddressesFollowTheMembers) {
    Front f;
    f.network[0] = 7;
    f.abroad = R("r1");
    // The second set has no prefixes, yet its view names r1 again, so r1 turns up as abroad and in
    // both sets.
    f.sets = prefix_lists_to_ranges({{{P("10.0.0.0/8")}, {R("r2"), View::here(), R("r1")}}, {{}, {R("r1")}}});
    control::Definition d = control::definition_new(f.network);
    // The member c is named by no view, so it must get no entry in the routers map.
    d.nodes = {node(1, "r1"), node(3, "c")};
    view_service_addresses(f, d);
    const SocketAddr r1{control::overlay_member_v6_address(f.network, d.nodes[0].id), kViewServicePort, 0};
    // r2 is no member: left out; r1, named three times, once.
    EXPECT_EQ(f.routers, (std::map<std::string, SocketAddr>{{"r1", r1}}));
    d.nodes.push_back(node(2, "r2"));
    // Calling it again with the changed definition is enough to pick up r2, and r1 keeps its
    // address.
    view_service_addresses(f, d);
    const SocketAddr r2{control::overlay_member_v6_address(f.network, d.nodes[2].id), kViewServicePort, 0};
    EXPECT_EQ(f.routers, (std::map<std::string, SocketAddr>{{"r1", r1}, {"r2", r2}}));
    shared_snapshot_replace(f, {});
    f.abroad = View::here();
    view_service_addresses(f, d);
    // The r1 and r2 entries of the previous call must be gone: the map is rebuilt on each call
    // rather than added to.
    EXPECT_TRUE(f.routers.empty());
}

// Each view (by its address) answers with the A records given, or fails.
struct Views {
    // An address that is absent and one mapped to nullopt both make the forwarder fail; an empty
    // vector would instead be a successful answer without records.
    std::map<SocketAddr, std::optional<std::vector<std::string>>> answers;
    std::vector<SocketAddr> asked;
};

std::shared_ptr<Front> front_with(std::shared_ptr<Views> views, std::vector<SetEntry> sets) {
    auto f = std::make_shared<Front>();
    f->here = *SocketAddr::parse("10.99.0.2:53");
    // With Here as abroad, the first question of each walk goes to the `here` address above, which
    // is why the expected lists start with it.
    f->abroad = View::here();
    f->routers = {{"r1", *SocketAddr::parse("[fd00::1]:5053")},
                  {"r2", *SocketAddr::parse("[fd00::2]:5053")},
                  {"down", *SocketAddr::parse("[fd00::9]:5053")}};
    // The router down has an address in the map, so only this predicate keeps it from being asked.
    f->given_up = [](std::string_view r) { return r == "down"; };
    f->sets = prefix_lists_to_ranges(sets);
    // The coroutine reads `views` through the closure, so the closure held in the front must live
    // until the call has finished.
    f->forward = [views](Bytes request, Target target, std::uint16_t,
                         Transport) -> asio::awaitable<Result<Bytes>> {
        // Noted before the lookup, so that views which fail are listed too.
        views->asked.push_back(target.address);
        const auto it = views->answers.find(target.address);
        if (it == views->answers.end() || !it->second) co_return fail("no answer");
        auto q = Message::decode(request);
        Message m = testing::answer(*q, *it->second);
        co_return *m.encode();
    };
    return f;
}

// A missing or undecodable reply gives an empty list. A non-zero response code is appended after
// the records, so SERVFAIL without records reads as the single entry "rcode 2".
std::vector<std::string> a_records(const std::optional<Bytes>& wire) {
    std::vector<std::string> out;
    if (!wire) return out;
    auto m = Message::decode(*wire);
    if (!m) return out;
    const ldns_rr_list* l = ldns_pkt_answer(m->get());
    for (std::size_t i = 0; i < ldns_rr_list_rr_count(l); ++i) {
        char* t = ldns_rr2str(ldns_rr_list_rr(l, i));
        std::string s(t);
        // ldns_rr2str allocates the string and leaves it to the caller to free.
        std::free(t);
        while (!s.empty() && s.back() == '\n') s.pop_back();
        out.push_back(s);
    }
    if (ldns_pkt_get_rcode(m->get()) != 0)
        out.push_back(fmt::format("rcode {}", int(ldns_pkt_get_rcode(m->get()))));
    return out;
}

TEST(DnsSets, TheChosenSetsViewsAnswer) {
    const SocketAddr here = *SocketAddr::parse("10.99.0.2:53");
    const SocketAddr r1 = *SocketAddr::parse("[fd00::1]:5053");
    const SocketAddr r2 = *SocketAddr::parse("[fd00::2]:5053");
    using Answer = std::optional<std::vector<std::string>>;
    auto rec = [](const char* addr, int ttl = 300) {
        return std::vector<std::string>{fmt::format("www.test. {} IN A {}", ttl, addr)};
    };
    struct Case {
        const char* what;
        std::vector<SetEntry> sets;
        std::map<SocketAddr, Answer> answers;
        std::vector<std::string> want;
        std::vector<SocketAddr> asked;
    };
    const std::vector<SetEntry> two = {{{P("0.0.0.0/0")}, {R("r2")}}, {{P("10.0.0.0/8")}, {R("r1")}}};
    const Case cases[] = {
        {"abroad in set 1: set 1's view",
         two,
         {{here, rec("10.1.2.3")}, {r1, rec("10.7.7.7", 60)}},
         {"www.test.\t60\tIN\tA\t10.7.7.7"},
         {here, r1}},
        {"only set 0 holds it",
         two,
         {{here, rec("192.0.2.1")}, {r2, rec("192.0.2.2")}},
         {"www.test.\t300\tIN\tA\t192.0.2.2"},
         {here, r2}},
        {"abroad fails: set 0",
         two,
         {{r2, rec("192.0.2.2")}},
         {"www.test.\t300\tIN\tA\t192.0.2.2"},
         {here, r2}},
        {"a view outside its set loses, with the smaller lifetime",
         two,
         {{here, rec("10.1.2.3", 300)}, {r1, rec("192.0.2.9", 30)}},
         {"www.test.\t30\tIN\tA\t10.1.2.3"},
         {here, r1}},
        {"the views failing: abroad's for at most 5 s",
         two,
         {{here, rec("10.1.2.3")}},
         {"www.test.\t5\tIN\tA\t10.1.2.3"},
         {here, r1}},
        {"a router given up is passed over; Here is asked; a stranger fails and the next is asked",
         {{{P("0.0.0.0/0")}, {R("down"), R("stranger"), View::here()}}},
         {{here, rec("10.1.2.3")}},
         {"www.test.\t300\tIN\tA\t10.1.2.3"},
         {here, here}},
        {"no set and no abroad: SERVFAIL", {}, {}, {"rcode 2"}, {here}},
    };
    for (const Case& c : cases) {
        // Each case gets fresh Views, so the addresses asked in one case do not leak into the
        // next.
        auto views = std::make_shared<Views>();
        views->answers = c.answers;
        auto f = front_with(views, c.sets);
        const auto got =
            testing::run(dns_answer_question(f, *query("www.test.", LDNS_RR_TYPE_A).encode(), true));
        EXPECT_EQ(a_records(got), c.want) << c.what;
        EXPECT_EQ(views->asked, c.asked) << c.what;
    }
}

TEST(DnsSets, WhatTheWalkLogs) {
    const SocketAddr here = *SocketAddr::parse("10.99.0.2:53");
    auto views = std::make_shared<Views>();
    views->answers = {{here, std::vector<std::string>{"www.test. 300 IN A 10.1.2.3"}}};
    auto f = front_with(views, {{{P("10.0.0.0/8")}, {R("down"), R("stranger"), R("r1")}}});
    log::init(*log::Filter::parse("quorvanetd::resolver=debug"), false);
    ::testing::internal::CaptureStderr();
    // The reply is dropped on purpose, as only the log lines written during the walk matter here.
    testing::run(dns_answer_question(f, *query("www.test.", LDNS_RR_TYPE_A).encode(), true));
    const std::string text = ::testing::internal::GetCapturedStderr();
    log::init(*log::Filter::parse(""), false);
    EXPECT_NE(text.find("passing over a view whose router is down name=www.test. router=down"),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("no answer from the set's view: stranger is not in the network name=www.test. "
                        "view=stranger's view"),
              std::string::npos)
        << text;
    // This text comes from the forwarder's own failure for r1, so it shows that the walk went on
    // past the first two views.
    EXPECT_NE(text.find("no answer from the set's view: no answer"), std::string::npos) << text;
}

}  // namespace
}  // namespace qv::dns
