/*
 * Pins down what equal, key_equal and fields_equal call the same: contents and order both count,
 * and nothing is normalised first. Small builders make node ids, prefixes and prefix sets, and
 * most tests walk a table whose rows name a pair and the expected verdict. They climb from keys,
 * lists and maps through addresses to the ways, rows, routes and named sets made of them. The last
 * test counts comparisons instead, since a verdict alone cannot show that work stopped early.
 */
#include "ipc/equality.hpp"

#include <array>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "base/socket_addr.hpp"

namespace qv::ipc {
namespace {

// Sets the two end bytes and leaves the rest zero. id(1) and id(1, 1) thus differ in the last byte
// alone, which a comparison that stops short of the end would miss.
control::NodeId id(std::uint8_t first, std::uint8_t last = 0) {
    control::NodeId n{};
    n.front() = first;
    n.back() = last;
    return n;
}

// The parse result is dereferenced unchecked, so the text must be a valid prefix.
IpPrefix pfx(const char* text) { return *IpPrefix::parse(text); }

// The hash is one repeated byte and is not computed from the prefixes, so a test can change either
// and hold the other still.
control::PrefixSet set_of(std::vector<IpPrefix> prefixes, std::uint8_t hash_byte) {
    control::PrefixSet s;
    s.prefixes = std::move(prefixes);
    s.hash.fill(hash_byte);
    return s;
}

TEST(Equality, KeysCompareEveryByte) {
    struct Case {
        const char* what;
        control::NodeId a, b;
        bool equal;
    };
    const Case cases[] = {
        {"same", id(1, 2), id(1, 2), true},
        {"first byte", id(1, 2), id(3, 2), false},
        {"last byte", id(1, 2), id(1, 3), false},
        {"zero keys", id(0), id(0), true},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(key_equal(c.a, c.b), c.equal) << c.what;
        EXPECT_EQ(equal(c.a, c.b), c.equal) << c.what;
    }
}

TEST(Equality, ListsAndMapsKeepTheirOrder) {
    using L = std::vector<std::string>;
    struct Case {
        const char* what;
        L a, b;
        bool equal;
    };
    // {"a"} against {"a", "a"} matches for as far as the shorter list goes, so the lengths must be
    // compared too.
    const Case lists[] = {
        {"empty lists", {}, {}, true},
        {"empty and one entry", {}, {"a"}, false},
        {"same entries, same order", {"a", "b"}, {"a", "b"}, true},
        {"same entries, another order", {"a", "b"}, {"b", "a"}, false},
        {"one longer", {"a"}, {"a", "a"}, false},
        {"bytes, no case folding", {"Gw"}, {"gw"}, false},
    };
    for (const auto& c : lists) EXPECT_EQ(equal(c.a, c.b), c.equal) << c.what;

    using M = std::map<control::NodeId, std::string>;
    struct MapCase {
        const char* what;
        M a, b;
        bool equal;
    };
    // std::map sorts by key, so the two initialisers of "same pairs" build the same map and the
    // writing order drops out. "another key" keeps the value and changes only the key's last byte.
    const MapCase maps[] = {
        {"empty maps", {}, {}, true},
        {"same pairs", {{id(1), "a"}, {id(2), "b"}}, {{id(2), "b"}, {id(1), "a"}}, true},
        {"another value", {{id(1), "a"}}, {{id(1), "b"}}, false},
        {"another key", {{id(1), "a"}}, {{id(1, 1), "a"}}, false},
        {"one more pair", {{id(1), "a"}}, {{id(1), "a"}, {id(2), "a"}}, false},
    };
    for (const auto& c : maps) EXPECT_EQ(equal(c.a, c.b), c.equal) << c.what;
}

TEST(Equality, OptionalsAndSharedValues) {
    using O = std::optional<std::uint32_t>;
    EXPECT_TRUE(equal(O{}, O{}));
    EXPECT_FALSE(equal(O{}, O{0}));
    EXPECT_FALSE(equal(O{1}, O{2}));
    EXPECT_TRUE(equal(O{7}, O{7}));

    // Two make_shared calls give two objects with the same text, so one and same_text match only
    // if the comparison looks through the pointers.
    auto one = std::make_shared<const std::string>("gw");
    auto same_text = std::make_shared<const std::string>("gw");
    auto other = std::make_shared<const std::string>("gx");
    std::shared_ptr<const std::string> none;
    EXPECT_TRUE(equal(one, one));
    EXPECT_TRUE(equal(one, same_text));
    EXPECT_FALSE(equal(one, other));
    // A null on one side must be settled before anything is dereferenced. Both orders are tried
    // because a check of one side alone would not cover the other.
    EXPECT_FALSE(equal(one, none));
    EXPECT_FALSE(equal(none, one));
    EXPECT_TRUE(equal(none, none));
}

TEST(Equality, AddressesByFamilyBytesLengthPortAndScope) {
    struct Case {
        const char* what;
        IpPrefix a, b;
        bool equal;
    };
    const Case prefixes[] = {
        {"same", pfx("10.0.0.0/8"), pfx("10.0.0.0/8"), true},
        {"IPv4 and its IPv4-mapped form", pfx("10.0.0.0/8"), pfx("::ffff:10.0.0.0/104"), false},
        {"another length", pfx("10.0.0.0/8"), pfx("10.0.0.0/9"), false},
        {"host bits kept", pfx("10.0.0.1/8"), pfx("10.0.0.0/8"), false},
    };
    for (const auto& c : prefixes) EXPECT_EQ(equal(c.a, c.b), c.equal) << c.what;

    const auto a = *SocketAddr::parse("[fe80::1%3]:80");
    EXPECT_TRUE(equal(a, *SocketAddr::parse("[fe80::1%3]:80")));
    EXPECT_FALSE(equal(a, *SocketAddr::parse("[fe80::1%4]:80")));
    EXPECT_FALSE(equal(a, *SocketAddr::parse("[fe80::1%3]:81")));
}

TEST(Equality, WaysRowsAndRoutes) {
    const auto r1 = control::Way::router(id(1), id(1), 1);
    const auto r1_far = control::Way::router(id(1), id(2), 2);
    const auto up = control::Way::uplink();
    struct Case {
        const char* what;
        control::Way a, b;
        bool equal;
    };
    const Case ways[] = {
        {"uplink and uplink", up, up, true},
        {"uplink and a router", up, r1, false},
        {"same router, same way", r1, control::Way::router(id(1), id(1), 1), true},
        {"same router, another next hop", r1, control::Way::router(id(1), id(2), 1), false},
        {"same router, more hops", r1, control::Way::router(id(1), id(1), 2), false},
    };
    for (const auto& c : ways) EXPECT_EQ(equal(c.a, c.b), c.equal) << c.what;

    // Every variant below is a copy with a single field replaced, so an unequal verdict can come
    // from that field alone.
    const control::Row row{control::Destination::prefix(pfx("10.0.0.0/8")),
                           {pfx("10.0.0.0/8"), pfx("10.1.0.0/16")},
                           {r1, up},
                           {{id(2), control::PassReason::NoPath}}};
    auto reordered_ways = row;
    reordered_ways.ways = {up, r1};
    auto reordered_prefixes = row;
    reordered_prefixes.prefixes = {pfx("10.1.0.0/16"), pfx("10.0.0.0/8")};
    auto other_reason = row;
    other_reason.passed = {{id(2), control::PassReason::SetBeyondWire}};
    auto by_set = row;
    // The set's name is spelled like the prefix, so only the kind of destination tells the two
    // apart.
    by_set.to = control::Destination::set("10.0.0.0/8");
    auto further = row;
    further.ways = {r1_far, up};
    struct RowCase {
        const char* what;
        control::Row b;
        bool equal;
    };
    const RowCase rows[] = {
        {"a copy", row, true},
        {"ways in another order", reordered_ways, false},
        {"prefixes in another order", reordered_prefixes, false},
        {"passed over for another reason", other_reason, false},
        {"a set named like the prefix", by_set, false},
        {"a router further away", further, false},
    };
    for (const auto& c : rows) EXPECT_EQ(equal(row, c.b), c.equal) << c.what;

    const control::Route route{{pfx("10.0.0.0/8")},
                               {{1, control::Via::router(id(1))}, {0, control::Via::uplink()}},
                               {r1},
                               {}};
    auto swapped = route;
    swapped.candidates = {{0, control::Via::uplink()}, {1, control::Via::router(id(1))}};
    EXPECT_TRUE(equal(route, route));
    EXPECT_FALSE(equal(route, swapped));
}

TEST(Equality, SetsByNamePrefixesAndHash) {
    using Named = std::pair<std::string, control::PrefixSet>;
    const Named web{"web", set_of({pfx("192.0.2.0/24")}, 1)};
    struct Case {
        const char* what;
        Named b;
        bool equal;
    };
    // "another prefix" keeps name and hash, and "another hash" keeps name and prefixes. Neither
    // the hash nor the prefix list may stand in for the other.
    const Case cases[] = {
        {"the same set", {"web", set_of({pfx("192.0.2.0/24")}, 1)}, true},
        {"same name and prefixes, another hash", {"web", set_of({pfx("192.0.2.0/24")}, 2)}, false},
        {"same hash, another name", {"www", set_of({pfx("192.0.2.0/24")}, 1)}, false},
        {"another prefix", {"web", set_of({pfx("192.0.3.0/24")}, 1)}, false},
    };
    for (const auto& c : cases) EXPECT_EQ(equal(web, c.b), c.equal) << c.what;
    // Lists of sets: the same sets in another order differ.
    const Named mail{"mail", set_of({pfx("198.51.100.0/24")}, 3)};
    EXPECT_TRUE(equal(std::vector<Named>{web, mail}, std::vector<Named>{web, mail}));
    EXPECT_FALSE(equal(std::vector<Named>{web, mail}, std::vector<Named>{mail, web}));
}

TEST(Equality, MapsOfSharedTexts) {
    using Texts = std::map<std::pair<std::uint64_t, std::uint32_t>, std::shared_ptr<const std::string>>;
    using Three = std::tuple<Texts, Texts, Texts>;
    auto text = [](const char* t) { return std::make_shared<const std::string>(t); };
    const auto shared = text("via gw");
    // same_bytes holds freshly made strings, while other_key and third_differs reuse the pointer
    // in shared. A pointer match there must not hide the changed key or the change in the last
    // map.
    const Three a{{{{1, 2}, shared}}, {}, {{{3, 4}, text("b")}}};
    const Three same_bytes{{{{1, 2}, text("via gw")}}, {}, {{{3, 4}, text("b")}}};
    const Three other_key{{{{1, 3}, shared}}, {}, {{{3, 4}, text("b")}}};
    const Three third_differs{{{{1, 2}, shared}}, {}, {{{3, 4}, text("c")}}};
    EXPECT_TRUE(equal(a, a));
    EXPECT_TRUE(equal(a, same_bytes));
    EXPECT_FALSE(equal(a, other_key));
    EXPECT_FALSE(equal(a, third_differs));
}

TEST(Equality, FieldsInOrderStopAtTheFirstDifference) {
    // Static because a member function of a local class cannot use the enclosing function's
    // automatic variables.
    static int compared = 0;
    struct Counted {
        int v = 0;
        bool operator==(const Counted& o) const {
            ++compared;
            return v == o.v;
        }
    };
    struct Rec {
        std::string name;
        Counted later;
    };
    compared = 0;
    // The names differ, so later must not be touched and the count stays 0. With equal names,
    // below, it is compared once. The member pointers give the order of comparison.
    EXPECT_FALSE(fields_equal(Rec{"a", {1}}, Rec{"b", {1}}, &Rec::name, &Rec::later));
    EXPECT_EQ(compared, 0);
    EXPECT_TRUE(fields_equal(Rec{"a", {1}}, Rec{"a", {1}}, &Rec::name, &Rec::later));
    EXPECT_EQ(compared, 1);
}

}  // namespace
}  // namespace qv::ipc
