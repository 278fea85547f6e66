/*
 * Runs transactions against network definitions and checks both the outcome and the state left
 * behind. Most tests start from base() or an empty definition, apply transactions built by the
 * small helpers below, and compare the exact error or the changed fields. The central rule is that
 * a refused transaction leaves the definition equal to what it was, and that the height moves only
 * when a whole block is applied. The size limits are approached with definitions filled by hand,
 * and the customer table is also compared with a simple model over random steps.
 */
#include "control/apply.hpp"

#include <map>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "control/addressing.hpp"
#include "control/support/control_values.hpp"

namespace qv::control {
namespace {

using test::A;
using test::P;
using E = DefinitionError;

// The number goes into the first three bytes, lowest first, so numbers below 2 to the 24th give
// distinct ids: 1000 becomes e8 03 00. The fixed last byte keeps id_of(0) from being all zeros.
NodeId id_of(std::uint32_t n) {
    NodeId id{};
    id[0] = static_cast<std::uint8_t>(n);
    id[1] = static_cast<std::uint8_t>(n >> 8);
    id[2] = static_cast<std::uint8_t>(n >> 16);
    id[31] = 0x5a;
    return id;
}

NetworkId network() {
    NetworkId id;
    for (std::size_t i = 0; i < id.size(); ++i) id[i] = static_cast<std::uint8_t>(i + 1);
    return id;
}

// No set contents exist in these tests, so a hash here only has to be equal to or different from
// another.
SetHash hash_of(std::uint8_t b) {
    SetHash h;
    h.fill(b);
    return h;
}

// Fills the four fields that AddNode takes over. Routes, sets and what is left out need a
// transaction of their own, made by announce or routes.
Transaction add(std::uint32_t id, std::string name, std::optional<IpAddr> ipv4 = {},
                std::vector<std::string> tags = {}) {
    Node n;
    n.id = id_of(id);
    n.name = std::move(name);
    n.ipv4 = ipv4;
    n.tags = std::move(tags);
    return AddNode{std::move(n)};
}
// Both lists may mix prefixes and sets. An announcement replaces what the member announced before.
Transaction announce(std::uint32_t id, std::vector<Destination> lets, std::vector<Destination> leaves = {}) {
    return SetAnnouncement{id_of(id), std::move(lets), std::move(leaves)};
}
Transaction routes(std::uint32_t id, std::vector<IpPrefix> r) { return SetRoutes{id_of(id), std::move(r)}; }
Transaction customer(std::uint32_t id, std::optional<IpAddr> a = {}) { return AddCustomer{id_of(id), a}; }
// A hash adds the set or replaces its hash; no hash removes the set.
Transaction set_named(std::string name, std::optional<SetHash> h) { return SetPrefixSet{std::move(name), h}; }
Destination pfx(const char* p) { return Destination::prefix(P(p)); }
Destination set(const char* s) { return Destination::set(s); }

std::vector<IpPrefix> prefixes(std::size_t n) {
    std::vector<IpPrefix> out;
    for (std::size_t i = 0; i < n; ++i) out.push_back(P("203.0." + std::to_string(i) + ".0/24"));
    return out;
}
// Turns 203 into 198 in the same prefixes, so the two helpers never give a common prefix and no
// case trips over a duplicate by accident.
std::vector<Destination> destinations(std::size_t n) {
    std::vector<Destination> out;
    for (const IpPrefix& p : prefixes(n))
        out.push_back(Destination::prefix(P(p.to_string().replace(0, 3, "198"))));
    return out;
}
std::vector<std::string> tags(std::size_t n) {
    std::vector<std::string> out;
    for (std::size_t i = 0; i < n; ++i) out.push_back("t" + std::to_string(i));
    return out;
}

// Members' pool 10.1.0.0/16, customers' pool 100.64.0.0/24; relay (1) at 10.1.0.1, gate (2)
// without an address; the set web; a customer (9) at 100.64.0.9.
Definition base() {
    Definition d = definition_new(network());
    // The order matters: each pool has to be set before the first address taken from it, or adding
    // relay and customer 9 would be refused.
    const Transaction txs[] = {
        SetPool{P("10.1.0.0/16")},
        SetCustomerPool{P("100.64.0.0/24")},
        add(1, "relay", A("10.1.0.1"), {"exit"}),
        add(2, "gate"),
        set_named("web", hash_of(7)),
        customer(9, A("100.64.0.9")),
    };
    for (const auto& tx : txs) {
        auto r = apply_transaction(d, tx);
        // Throws because the fatal ASSERT macros of GoogleTest work only in functions that return
        // void. A broken starting point thus stops the test instead of producing misleading
        // results.
        if (!r) throw std::runtime_error(r.error().to_string());
    }
    return d;
}

// One row of the table: a single transaction judged against base() plus its setup. Setup serves
// refusals that need a certain state first, such as removing a set that somebody still announces.
struct Case {
    const char* what;
    std::vector<Transaction> setup;  // applied to base() first, each must pass
    Transaction tx;
    std::optional<DefinitionError> error;  // none: accepted
};

// The first /64 inside the network's own /48, built from the text of its address. It is computed
// from network(), so it stays inside the overlay if that id is changed.
const IpPrefix overlay64(P(overlay_v6_prefix(network()).addr().to_string() + "/64"));

const std::vector<Case>& cases() {
    static const std::vector<Case> all = {
        // Members and their ids.
        {"add a member", {}, add(3, "web-1", A("10.1.0.3"), {"a", "b-2"}), {}},
        {"add a customer's id", {}, add(9, "dev"), E::IsACustomer{id_of(9)}},
        {"add a taken id", {}, add(1, "other"), E::DuplicateNode{id_of(1)}},
        {"add a taken name", {}, add(3, "gate"), E::DuplicateName{"gate"}},
        {"name in upper case", {}, add(3, "Gate"), E::BadName{"Gate"}},
        {"name with underscore", {}, add(3, "a_b"), E::BadName{"a_b"}},
        {"name before tags", {}, add(3, "-x", {}, {"BAD"}), E::BadName{"-x"}},
        {"a member may be called uplink", {}, add(3, "uplink"), {}},
        {"16 tags", {}, add(3, "n", {}, tags(16)), {}},
        {"17 tags", {}, add(3, "n", {}, tags(17)), E::BadTags{"n"}},
        {"a bad tag", {}, add(3, "n", {}, {"ok", "Not-ok"}), E::BadTags{"n"}},
        {"set tags", {}, SetTags{id_of(2), {"a"}}, {}},
        {"bad tags by set tags", {}, SetTags{id_of(2), {""}}, E::BadTags{"gate"}},
        {"remove a member", {}, RemoveNode{id_of(1)}, {}},
        {"remove a stranger", {}, RemoveNode{id_of(5)}, E::NotAMember{id_of(5)}},
        {"remove a customer as a member", {}, RemoveNode{id_of(9)}, E::NotAMember{id_of(9)}},
        {"rename a customer", {}, RenameNode{id_of(9), "x"}, E::NotAMember{id_of(9)}},
        {"rename to a taken name", {}, RenameNode{id_of(1), "gate"}, E::DuplicateName{"gate"}},
        {"rename to a bad name", {}, RenameNode{id_of(1), "re lay"}, E::BadName{"re lay"}},
        {"rename", {}, RenameNode{id_of(1), "relay-2"}, {}},
        {"set tags of a stranger", {}, SetTags{id_of(4), {}}, E::NotAMember{id_of(4)}},

        // Members' addresses and pool.
        {"first host address", {}, SetIpv4{id_of(2), A("10.1.0.2")}, {}},
        {"network address",
         {},
         SetIpv4{id_of(2), A("10.1.0.0")},
         E::NotInPool{A("10.1.0.0"), P("10.1.0.0/16")}},
        {"last address",
         {},
         SetIpv4{id_of(2), A("10.1.255.255")},
         E::NotInPool{A("10.1.255.255"), P("10.1.0.0/16")}},
        {"outside the pool",
         {},
         SetIpv4{id_of(2), A("10.2.0.1")},
         E::NotInPool{A("10.2.0.1"), P("10.1.0.0/16")}},
        {"taken address", {}, SetIpv4{id_of(2), A("10.1.0.1")}, E::DuplicateAddress{A("10.1.0.1")}},
        {"clear an address", {}, SetIpv4{id_of(1), std::nullopt}, {}},
        {"a /31 pool holds both ends", {SetPool{P("10.1.0.0/31")}}, add(3, "n", A("10.1.0.0")), {}},
        {"a /32 pool holds its one address",
         {SetIpv4{id_of(1), {}}, SetPool{P("10.1.0.7/32")}},
         SetIpv4{id_of(1), A("10.1.0.7")},
         {}},
        {"clearing the pool under an address", {}, SetPool{std::nullopt}, E::NoPool{"relay"}},
        {"address without a pool",
         {SetIpv4{id_of(1), {}}, SetPool{{}}},
         add(3, "n", A("10.1.0.3")),
         E::NoPool{"n"}},
        {"pool with host bits", {}, SetPool{P("10.1.0.1/16")}, E::PoolHostBits{P("10.1.0.1/16")}},
        {"public pool", {SetIpv4{id_of(1), {}}}, SetPool{P("8.8.0.0/16")}, E::PublicPool{P("8.8.0.0/16")}},
        {"pool over the customers'",
         {},
         SetPool{P("100.64.0.0/16")},
         E::PoolsOverlap{P("100.64.0.0/16"), P("100.64.0.0/24")}},
        {"pool shrinks under a member",
         {},
         SetPool{P("10.1.1.0/24")},
         E::NotInPool{A("10.1.0.1"), P("10.1.1.0/24")}},

        // Customers.
        {"customer", {}, customer(10, A("100.64.0.2")), {}},
        {"customer at the top", {}, customer(10, A("100.64.0.254")), {}},
        {"customer without address", {}, customer(10), {}},
        {"customer at the routers' address",
         {},
         customer(10, A("100.64.0.1")),
         E::RoutersAddress{A("100.64.0.1")}},
        {"customer at the network address",
         {},
         customer(10, A("100.64.0.0")),
         E::NotInPool{A("100.64.0.0"), P("100.64.0.0/24")}},
        {"customer at the last address",
         {},
         customer(10, A("100.64.0.255")),
         E::NotInPool{A("100.64.0.255"), P("100.64.0.0/24")}},
        {"customer at a taken address",
         {},
         customer(10, A("100.64.0.9")),
         E::DuplicateAddress{A("100.64.0.9")}},
        {"customer twice", {}, customer(9), E::DuplicateCustomer{id_of(9)}},
        {"member as customer", {}, customer(1), E::IsAMember{id_of(1)}},
        {"customer address without a pool",
         {RemoveCustomer{id_of(9)}, SetCustomerPool{{}}},
         customer(10, A("100.64.0.2")),
         E::NoCustomerPool{}},
        {"remove a customer", {}, RemoveCustomer{id_of(9)}, {}},
        {"remove a stranger customer", {}, RemoveCustomer{id_of(1)}, E::NotACustomer{id_of(1)}},
        {"customer pool with host bits",
         {},
         SetCustomerPool{P("100.64.0.1/24")},
         E::PoolHostBits{P("100.64.0.1/24")}},
        {"public customer pool", {}, SetCustomerPool{P("9.0.0.0/24")}, E::PublicPool{P("9.0.0.0/24")}},
        {"customer pool over the members'",
         {},
         SetCustomerPool{P("10.0.0.0/8")},
         E::PoolsOverlap{P("10.1.0.0/16"), P("10.0.0.0/8")}},
        {"clearing the customer pool under an address",
         {customer(10, A("100.64.0.200"))},
         SetCustomerPool{{}},
         E::CustomerOutsidePool{A("100.64.0.9")}},
        {"shrinking leaves the highest out",
         {customer(10, A("100.64.0.200"))},
         SetCustomerPool{P("100.64.0.0/25")},
         E::CustomerOutsidePool{A("100.64.0.200")}},
        {"shrinking leaves both out",
         {customer(10, A("100.64.0.200"))},
         SetCustomerPool{P("100.64.1.0/24")},
         E::CustomerOutsidePool{A("100.64.0.9")}},
        {"growing the customer pool",
         {customer(10, A("100.64.0.200"))},
         SetCustomerPool{P("100.64.0.0/16")},
         {}},
        {"customers without addresses need no pool",
         {RemoveCustomer{id_of(9)}, customer(10)},
         SetCustomerPool{{}},
         {}},

        // Routes and announcements.
        {"16 routes", {}, routes(1, prefixes(16)), {}},
        {"17 routes", {}, routes(1, prefixes(17)), E::TooManyRoutes{"relay"}},
        {"15 routes and a set",
         {},
         announce(1,
                  [] {
                      // Prefixes and sets count together towards the limit: 15 and 1 make exactly
                      // 16, which passes.
                      auto d = destinations(15);
                      d.push_back(set("web"));
                      return d;
                  }()),
         {}},
        {"16 routes and a set",
         {},
         announce(1,
                  [] {
                      // With one prefix more the sum is 17 and the announcement is refused,
                      // although neither kind exceeds 16 by itself.
                      auto d = destinations(16);
                      d.push_back(set("web"));
                      return d;
                  }()),
         E::TooManyRoutes{"relay"}},
        {"16 left out", {}, announce(1, {pfx("0.0.0.0/0")}, destinations(16)), {}},
        {"17 left out", {}, announce(1, {pfx("0.0.0.0/0")}, destinations(17)), E::TooManyLeftOut{"relay"}},
        {"route inside the pool",
         {},
         routes(1, {P("10.1.2.0/24")}),
         E::BadRoute{"relay", P("10.1.2.0/24"), reason::inside_overlay}},
        {"route with host bits first",
         {},
         routes(1, {P("10.1.2.3/24")}),
         E::BadRoute{"relay", P("10.1.2.3/24"), reason::host_bits}},
        {"route around the pool", {}, routes(1, {P("10.0.0.0/8"), P("0.0.0.0/0")}), {}},
        {"route inside the customers' pool", {}, routes(1, {P("100.64.0.0/25")}), {}},
        {"route inside the overlay /48",
         {},
         routes(2, {overlay64}),
         E::BadRoute{"gate", overlay64, reason::inside_overlay}},
        {"route around the overlay /48", {}, routes(2, {P("fd00::/8")}), {}},
        {"route twice",
         {},
         routes(1, {P("192.0.2.0/24"), P("192.0.2.0/24")}),
         E::BadRoute{"relay", P("192.0.2.0/24"), reason::listed_twice}},
        {"set listed twice after its prefix",
         {},
         announce(1, {set("web"), pfx("203.0.113.0/24"), set("web")}),
         E::BadAnnouncement{"relay", "web", reason::listed_twice}},
        {"unknown set", {}, announce(1, {set("mail")}), E::NoSuchSet{"mail"}},
        {"leave a set out of everything", {}, announce(1, {pfx("0.0.0.0/0")}, {set("web")}), {}},
        {"let out and leave out a set",
         {},
         announce(1, {set("web")}, {set("web")}),
         E::BadAnnouncement{"relay", "web", reason::let_and_left_out}},
        {"let out and leave out a prefix",
         {},
         announce(1, {pfx("192.0.2.0/24")}, {pfx("192.0.2.0/24")}),
         E::BadRoute{"relay", P("192.0.2.0/24"), reason::let_and_left_out}},
        {"leave out an unknown set",
         {set_named("web", {})},
         announce(1, {pfx("0.0.0.0/0")}, {set("web")}),
         E::NoSuchSet{"web"}},
        {"let out and leave out an unknown set",
         {set_named("web", {})},
         announce(1, {set("web")}, {set("web")}),
         E::NoSuchSet{"web"}},
        {"left out twice",
         {},
         announce(1, {pfx("0.0.0.0/0")}, {pfx("10.9.0.0/16"), pfx("10.9.0.0/16")}),
         E::BadRoute{"relay", P("10.9.0.0/16"), reason::left_out_twice}},
        {"left out with host bits",
         {},
         announce(1, {pfx("0.0.0.0/0")}, {pfx("10.9.0.1/16")}),
         E::BadRoute{"relay", P("10.9.0.1/16"), reason::host_bits}},
        {"left out inside the overlay",
         {},
         announce(1, {pfx("0.0.0.0/0")}, {pfx("10.1.0.0/24")}),
         E::BadRoute{"relay", P("10.1.0.0/24"), reason::inside_overlay}},
        {"leave a set out of nothing",
         {},
         announce(1, {}, {set("web"), pfx("10.9.0.0/16")}),
         E::BadAnnouncement{"relay", "web", reason::nothing_let_out}},
        {"leave a prefix out of nothing",
         {},
         announce(1, {}, {pfx("10.9.0.0/16")}),
         E::BadAnnouncement{"relay", "10.9.0.0/16", reason::nothing_let_out}},
        {"announce for a stranger", {}, announce(9, {pfx("0.0.0.0/0")}), E::NotAMember{id_of(9)}},
        {"routes for a stranger", {}, routes(4, {}), E::NotAMember{id_of(4)}},

        // Sets.
        {"new set", {}, set_named("mail", hash_of(1)), {}},
        {"new hash", {}, set_named("web", hash_of(2)), {}},
        {"set called uplink", {}, set_named("uplink", hash_of(1)), E::BadSetName{"uplink"}},
        {"set with a bad name", {}, set_named("Web", hash_of(1)), E::BadSetName{"Web"}},
        {"remove a set", {}, set_named("web", {}), {}},
        {"remove an unknown set", {}, set_named("mail", {}), E::NoSuchSet{"mail"}},
        {"remove a set let out",
         {announce(2, {set("web")})},
         set_named("web", {}),
         E::SetInUse{"web", "gate"}},
        {"remove a set only left out",
         {announce(1, {pfx("0.0.0.0/0")}, {set("web")})},
         set_named("web", {}),
         E::SetInUse{"web", "relay"}},
        {"the first user in list order",
         {announce(2, {set("web")}), announce(1, {set("web")})},
         set_named("web", {}),
         E::SetInUse{"web", "relay"}},
    };
    return all;
}

// Every row starts from its own fresh base(), so rows do not influence each other and can be added
// or moved freely.
TEST(ApplyTransaction, CaseTable) {
    for (const Case& c : cases()) {
        // Adds the row's name to each failure below; without it a failed check in the loop would
        // not tell which row it came from.
        SCOPED_TRACE(c.what);
        Definition d = base();
        for (const Transaction& tx : c.setup) {
            auto r = apply_transaction(d, tx);
            // A failed ASSERT leaves the whole test, so the rows after it are not run; the EXPECT
            // checks further down let the loop go on.
            ASSERT_TRUE(r) << "setup: " << r.error().to_string();
        }
        // Taken after the setup, so that the comparisons see only what the tested transaction did.
        const Definition before = d;
        auto r = apply_transaction(d, c.tx);
        if (!c.error) {
            // The streamed text is evaluated only when the check fails, so error() is not called
            // on a result that holds none.
            EXPECT_TRUE(r) << r.error().to_string();
            // An accepted row must really change something. A row that repeats the present state,
            // such as setting tags a member already has, would fail here.
            EXPECT_NE(d, before);
        } else {
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error(), *c.error) << r.error().to_string() << "\nwanted: " << c.error->to_string();
            EXPECT_EQ(d, before) << "a refused transaction changed the definition";
        }
        // Holds for accepted transactions too: the height belongs to the block and is set by
        // definition_apply_block.
        EXPECT_EQ(d.height, before.height);
    }
}

// Leaving out with nothing let out is refused as an announcement, whichever kind of
// destination comes first, and the message names it by its text.
TEST(ApplyTransaction, LeavingOutOfNothingNamesTheFirstLeftOut) {
    // The order within leaves matters, as the message names its first entry. The last two rows
    // hold both kinds in opposite order.
    struct Row {
        std::vector<Destination> leaves;
        const char* text;
    };
    const Row rows[] = {
        {{Destination::prefix(P("10.9.0.0/16"))},
         "relay cannot announce 10.9.0.0/16: it leaves out of nothing: it lets nothing out"},
        {{Destination::prefix(P("2001:db8::/32")), set("web")},
         "relay cannot announce 2001:db8::/32: it leaves out of nothing: it lets nothing out"},
        {{set("web"), Destination::prefix(P("10.9.0.0/16"))},
         "relay cannot announce web: it leaves out of nothing: it lets nothing out"},
    };
    for (const Row& row : rows) {
        Definition d = base();
        auto r = apply_transaction(d, announce(1, {}, row.leaves));
        ASSERT_FALSE(r);
        // The kind is checked separately because other complaints about a left-out prefix, such as
        // host bits, come as BadRoute.
        EXPECT_TRUE(r.error().is<DefinitionError::BadAnnouncement>()) << r.error().to_string();
        EXPECT_EQ(r.error().to_string(), row.text);
    }
}

// Builds a definition with `n` members directly: it is a plain value.
Definition with_members(std::size_t n) {
    Definition d = definition_new(network());
    // Nodes are pushed without any rule being checked, so ids and names must be unique here. Ids
    // start at 100 to leave the low numbers to the tests.
    for (std::size_t i = 0; i < n; ++i) {
        Node node;
        node.id = id_of(static_cast<std::uint32_t>(100 + i));
        node.name = "n" + std::to_string(i);
        d.nodes.push_back(std::move(node));
    }
    return d;
}

// The limit is 1000 members: 999 are placed by hand, the thousandth is accepted and the next one
// refused.
TEST(ApplyTransaction, NodeLimit) {
    Definition d = with_members(999);
    // Confirms that the hand-built definition obeys the rules, so that the later refusal can only
    // be due to the count.
    ASSERT_TRUE(definition_check(d));
    ASSERT_TRUE(apply_transaction(d, add(1, "last")));
    EXPECT_EQ(d.nodes.size(), 1000u);
    const Definition full = d;
    auto r = apply_transaction(d, add(2, "one-more"));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), E::TooManyNodes{});
    EXPECT_EQ(d, full);
}

TEST(ApplyTransaction, CustomerLimit) {
    Definition d = definition_new(network());
    // Written straight into by_id, which spares 49999 transactions. Without addresses there is
    // nothing to enter in by_ipv4, so the two maps still agree, and no customer pool is needed.
    // The ids run from 1000 to 50998, clear of the 1 and 2 added below.
    for (std::uint32_t i = 0; i < 49999; ++i) d.customers.by_id.emplace(id_of(1000 + i), std::nullopt);
    ASSERT_TRUE(apply_transaction(d, customer(1)));
    EXPECT_EQ(d.customers.size(), 50000u);
    auto r = apply_transaction(d, customer(2));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), E::TooManyCustomers{});
    EXPECT_EQ(d.customers.size(), 50000u);
    // A refused customer must not leave an entry behind, which the size alone would not show if
    // another had been lost.
    EXPECT_FALSE(d.customers.by_id.contains(id_of(2)));
}

TEST(ApplyTransaction, SetLimitAndNameOrder) {
    Definition d = definition_new(network());
    // Adds s0 to s62, 63 sets; with a, added next, the limit of 64 is reached.
    for (int i = 0; i < 63; ++i)
        ASSERT_TRUE(apply_transaction(d, set_named("s" + std::to_string(i), hash_of(1))));
    ASSERT_TRUE(apply_transaction(d, set_named("a", hash_of(1))));
    ASSERT_EQ(d.sets.size(), 64u);
    auto r = apply_transaction(d, set_named("b", hash_of(1)));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), E::TooManySets{});
    EXPECT_TRUE(apply_transaction(d, set_named("a", hash_of(2))));  // a new hash is no new set
    // Byte order, shorter first when one name is a prefix of the other.
    EXPECT_EQ(d.sets.begin()->first, "a");
    // The set added last comes first, so the order follows the names and not the insertion. By
    // bytes s10 comes before s2.
    EXPECT_EQ(std::next(d.sets.begin())->first, "s0");
    EXPECT_EQ(std::next(d.sets.begin(), 2)->first, "s1");
    EXPECT_EQ(std::next(d.sets.begin(), 3)->first, "s10");
}

// The node carries routes, a set and something left out, each acceptable in an announcement by
// itself. AddNode is accepted but drops them without an error, so a caller who wants them must
// send an announcement afterwards.
TEST(ApplyTransaction, AddNodeTakesFourFields) {
    Definition d = base();
    Node n;
    n.id = id_of(3);
    n.name = "n";
    n.tags = {"x"};
    n.routes = {P("192.0.2.0/24")};
    n.sets = {"web"};
    n.leaves_out = {pfx("192.0.2.0/25")};
    ASSERT_TRUE(apply_transaction(d, AddNode{n}));
    const Node* got = definition_node_by_name(d, "n");
    ASSERT_NE(got, nullptr);
    EXPECT_EQ(got->tags, std::vector<std::string>{"x"});
    EXPECT_TRUE(got->routes.empty());
    EXPECT_TRUE(got->sets.empty());
    EXPECT_TRUE(got->leaves_out.empty());
    // A new member goes to the end of the list. List order is visible elsewhere: it decides which
    // user SetInUse names.
    EXPECT_EQ(d.nodes.back().id, id_of(3));
}

TEST(ApplyTransaction, AnnouncementsSplitAndSetRoutesReplacesThem) {
    Definition d = base();
    // Refused as a whole because of one unknown set in the second list. The same announcement
    // without web2 passes right after it.
    ASSERT_TRUE(apply_transaction(d, announce(1, {set("web"), pfx("192.0.2.0/24"), pfx("0.0.0.0/0")},
                                              {pfx("10.9.0.0/16"), set("web2")}))
                    .has_value() == false);  // web2 is no set
    ASSERT_TRUE(apply_transaction(d, announce(1, {set("web"), pfx("192.0.2.0/24"), pfx("0.0.0.0/0")},
                                              {pfx("10.9.0.0/16")})));
    // The reference points into the vector and is used only up to the next transaction; after that
    // the node is fetched again.
    const Node& relay = d.nodes[0];
    // The mixed list is split by kind and each part keeps its order: web goes to sets, the two
    // prefixes to routes. What is left out remains one list of destinations.
    EXPECT_EQ(relay.routes, (std::vector<IpPrefix>{P("192.0.2.0/24"), P("0.0.0.0/0")}));
    EXPECT_EQ(relay.sets, std::vector<std::string>{"web"});
    EXPECT_EQ(relay.leaves_out, std::vector<Destination>{pfx("10.9.0.0/16")});
    // SetRoutes replaces the whole announcement, so the set and the exception disappear along with
    // the old prefixes. It cannot be used to add a single route.
    ASSERT_TRUE(apply_transaction(d, routes(1, {P("198.51.100.0/24")})));
    EXPECT_EQ(d.nodes[0].routes, std::vector<IpPrefix>{P("198.51.100.0/24")});
    EXPECT_TRUE(d.nodes[0].sets.empty());
    EXPECT_TRUE(d.nodes[0].leaves_out.empty());
}

// Removes the middle one of three members. The others must keep their order, and third must keep
// the set it announces.
TEST(ApplyTransaction, RemoveNodeKeepsEverythingElse) {
    Definition d = base();
    ASSERT_TRUE(apply_transaction(d, add(3, "third")));
    ASSERT_TRUE(apply_transaction(d, announce(3, {set("web")})));
    ASSERT_TRUE(apply_transaction(d, RemoveNode{id_of(2)}));
    ASSERT_EQ(d.nodes.size(), 2u);
    EXPECT_EQ(d.nodes[0].name, "relay");
    EXPECT_EQ(d.nodes[1].name, "third");
    EXPECT_EQ(d.nodes[1].sets, std::vector<std::string>{"web"});
    EXPECT_EQ(d.sets.size(), 1u);
    EXPECT_EQ(d.customers.size(), 1u);
}

// The customer table has two views, by_id from id to optional address and by_ipv4 from address to
// id. Adding members, with or without success, must not touch it, and removing a customer must
// clear both views.
TEST(ApplyTransaction, CustomerTableSurvivesNodeTransactions) {
    Definition d = base();
    ASSERT_TRUE(apply_transaction(d, customer(10, A("100.64.0.10"))));
    ASSERT_TRUE(apply_transaction(d, add(3, "n")));
    ASSERT_FALSE(apply_transaction(d, add(4, "n")));
    EXPECT_EQ(d.customers.size(), 2u);
    EXPECT_EQ(d.customers.by_ipv4.at(A("100.64.0.10")), id_of(10));
    ASSERT_TRUE(apply_transaction(d, RemoveCustomer{id_of(10)}));
    EXPECT_FALSE(d.customers.by_ipv4.contains(A("100.64.0.10")));
    EXPECT_FALSE(d.customers.by_id.contains(id_of(10)));
}

TEST(ApplyTransaction, CustomersAgreeWithAModel) {
    // Random customer transactions against a plain map; the two views of the table must stay
    // consistent and refusals must change nothing.
    std::mt19937 rng(3);
    Definition d = definition_new(network());
    // A /26 covers last octets 0 to 63, small enough for random customers to collide often.
    ASSERT_TRUE(apply_transaction(d, SetCustomerPool{P("100.64.0.0/26")}));
    std::map<std::uint32_t, std::optional<std::uint8_t>> model;  // id -> last octet
    for (int step = 0; step < 5000; ++step) {
        // With only 40 ids, adding a customer that exists and removing one that does not both
        // occur regularly.
        const std::uint32_t id = rng() % 40;
        // Octets run from 0 to 69, past the pool's last address, so that addresses outside it are
        // tried as well.
        const auto octet = static_cast<std::uint8_t>(rng() % 70);
        const bool with_address = rng() % 3 != 0;
        const Definition before = d;
        std::expected<void, DefinitionError> r;
        bool want_ok;
        if (rng() % 3 == 0) {
            r = apply_transaction(d, RemoveCustomer{id_of(id)});
            // erase returns how many entries went: 1 if the customer existed, which is exactly
            // when the removal has to succeed.
            want_ok = model.erase(id) == 1;
        } else {
            std::optional<IpAddr> a;
            if (with_address) a = IpAddr::v4(std::array<std::uint8_t, 4>{100, 64, 0, octet});
            r = apply_transaction(d, customer(id, a));
            bool taken = false;
            // An entry without an address is an empty optional and never equals the octet, so it
            // takes up no address.
            for (const auto& [_, o] : model) taken |= with_address && o == octet;
            // The expectation in full: the id is new and the address, if there is one, is free and
            // within 2 to 62. Octets 0 and 63 are the ends of the pool and 1 is the routers'
            // address.
            want_ok = !model.contains(id) && (!with_address || (octet >= 2 && octet <= 62 && !taken));
            // The model follows its own expectation, not the result, so the two stay independent
            // until they are compared.
            if (want_ok) model[id] = with_address ? std::optional<std::uint8_t>(octet) : std::nullopt;
        }
        // Fatal on purpose: after one disagreement model and definition would differ and every
        // later step would be meaningless.
        ASSERT_EQ(r.has_value(), want_ok) << "step " << step;
        if (!r) {
            ASSERT_EQ(d, before);
        }
    }
    // Equal sizes together with the lookups below prove that both hold the same ids, with none
    // left over.
    ASSERT_EQ(d.customers.by_id.size(), model.size());
    std::size_t with_addr = 0;
    for (const auto& [id, octet] : model) {
        const auto& held = d.customers.by_id.at(id_of(id));
        ASSERT_EQ(held.has_value(), octet.has_value());
        if (octet) {
            ++with_addr;
            // The address may be read here because the check above made sure that both sides have
            // one.
            EXPECT_EQ(d.customers.by_ipv4.at(*held), id_of(id));
        }
    }
    // Each address was found above, so an equal count means that no stale entry of a removed
    // customer remains.
    EXPECT_EQ(d.customers.by_ipv4.size(), with_addr);
}

// A block is not undone on a refusal: the transactions before the failing one stay applied. A
// caller that needs all or nothing has to work on a copy.
TEST(DefinitionApplyBlock, StopsAtTheFirstRefusalAndSetsTheHeight) {
    Definition d = base();
    Block block;
    block.height = 7;
    // The third transaction reuses the name a. Counting starts at 0, so the error reports number
    // 2, and the fourth is not tried.
    block.txs = {add(3, "a"), add(4, "b"), add(5, "a"), add(6, "c")};
    auto r = definition_apply_block(d, block);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().height, 7u);
    EXPECT_EQ(r.error().tx, 2u);
    EXPECT_EQ(r.error().to_string(), "block 7, transaction 2: the name a is taken");
    // Applied in place: the two before it stay, the height does not move.
    EXPECT_NE(definition_node_by_name(d, "b"), nullptr);
    EXPECT_EQ(definition_node_by_name(d, "c"), nullptr);
    EXPECT_EQ(d.height, 0u);

    // A block without transactions is valid and still sets the height. The value is taken from the
    // block and not counted up, so it goes from 0 straight to 8.
    Block empty;
    empty.height = 8;
    ASSERT_TRUE(definition_apply_block(d, empty));
    EXPECT_EQ(d.height, 8u);
}

// A new definition holds only its network id, with neither pool set. Lookups return a null pointer
// when nothing matches.
TEST(Definition, NewAndLookups) {
    const Definition d = definition_new(network());
    EXPECT_EQ(d.network, network());
    EXPECT_EQ(d.height, 0u);
    EXPECT_FALSE(d.pool);
    EXPECT_FALSE(d.customer_pool);
    EXPECT_TRUE(d.nodes.empty());
    EXPECT_TRUE(d.sets.empty());
    EXPECT_EQ(definition_node_by_name(d, "relay"), nullptr);

    const Definition b = base();
    ASSERT_NE(definition_node_by_name(b, "relay"), nullptr);
    EXPECT_EQ(definition_node_by_name(b, "relay")->id, id_of(1));
    // Names are compared exactly: a capital letter or a trailing space finds nothing.
    EXPECT_EQ(definition_node_by_name(b, "Relay"), nullptr);
    EXPECT_EQ(definition_node_by_name(b, "relay "), nullptr);
    EXPECT_EQ(definition_node_by_id(b, id_of(2))->name, "gate");
    // Number 9 is a customer, and customers are kept apart from the members searched here.
    EXPECT_EQ(definition_node_by_id(b, id_of(9)), nullptr);
}

}  // namespace
}  // namespace qv::control
