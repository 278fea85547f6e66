/*
 * Checks how the owner's changes choose an address or read a destination, and which transaction
 * each change signs. The first tests call the choosers and parsers directly, on definitions filled
 * in by hand, so they need no folder and no key. The later ones run each operation on a real store
 * and read the outcome from the newest block: its transaction, its format and the height. A
 * refused change must leave the height or the chain file as it was.
 */
#include <gtest/gtest.h>

#include <deque>

#include "cli/owner/operations.hpp"
#include "cli/owner/store.hpp"
#include "cli/support/owner_fixture.hpp"

namespace qv::cli {
namespace {

using namespace test;
using R = OwnerStoreRefusals;

TEST(ParseIpv4OrAuto, TakesAutoOrAWholeDottedQuad) {
    EXPECT_EQ(parse_ipv4_or_auto("auto"), Ipv4Choice::automatic());
    EXPECT_EQ(parse_ipv4_or_auto("192.168.1.10"), Ipv4Choice::of(A("192.168.1.10")));
    // Nothing is trimmed or put right: other letter case, a leading zero, an octet above 255, a
    // missing octet, a trailing space, IPv6 and empty text are all refused, and the message
    // repeats the input as typed.
    for (const char* bad : {"AUTO", "Auto", "192.168.01.10", "256.1.1.1", "1.2.3", "1.2.3.4 ", "::1", ""}) {
        auto r = parse_ipv4_or_auto(bad);
        ASSERT_FALSE(r) << bad;
        EXPECT_EQ(r.error(), fmt::format("{} is neither an IPv4 address nor `auto`", bad));
    }
}

// Fills the definition directly, with no chain to check it, so a test can use a /32 pool or a
// member outside the pool.
control::Definition with_pool(std::string_view pool, std::vector<std::string_view> taken = {}) {
    control::Definition d;
    d.pool = P(pool);
    for (auto t : taken) {
        control::Node n;
        n.id = new_node_id();
        n.ipv4 = A(t);
        d.nodes.push_back(n);
    }
    return d;
}

// Gives views for the case table, which must stay valid after the call, so the strings live in a
// static deque. Adding to the back of a deque leaves references to its elements valid; a growing
// vector would move short strings and leave earlier views dangling.
std::vector<std::string_view> range(std::string_view prefix, int from, int to) {
    static std::deque<std::string> keep;  // never moves what it holds
    std::vector<std::string_view> out;
    for (int i = from; i <= to; ++i) {
        keep.push_back(fmt::format("{}{}", prefix, i));
        out.push_back(keep.back());
    }
    return out;
}

TEST(PoolNextFreeIpv4, TakesTheLowestHostThatIsNoEdgeAndFree) {
    struct Case {
        const char* pool;
        std::vector<std::string_view> taken;
        const char* want;  // nullptr: full
    };
    const std::vector<Case> cases = {
        {"10.7.0.0/24", {}, "10.7.0.1"},
        {"10.7.0.0/24", {"10.7.0.1"}, "10.7.0.2"},
        // wider than /24: the first 256 addresses are passed over, and .255 and .0 everywhere
        {"10.7.0.0/16", {}, "10.7.1.1"},
        {"10.7.0.0/16", range("10.7.1.", 1, 254), "10.7.2.1"},
        {"10.7.0.0/23", {}, "10.7.1.1"},
        {"10.7.0.0/23", range("10.7.1.", 1, 254), nullptr},
        {"10.7.0.0/31", {}, "10.7.0.1"},
        {"10.7.0.255/32", {}, nullptr},
        // a member outside the pool counts as taken but never meets a candidate
        {"10.7.0.0/24", {"10.9.0.1"}, "10.7.0.1"},
    };
    for (const auto& c : cases) {
        auto r = pool_next_free_ipv4(with_pool(c.pool, c.taken));
        if (c.want) {
            ASSERT_TRUE(r) << c.pool << ": " << r.error().to_string();
            EXPECT_EQ(*r, A(c.want)) << c.pool;
        } else {
            ASSERT_FALSE(r) << c.pool;
            EXPECT_EQ(r.error().to_string(), fmt::format("the pool {} is full", P(c.pool).masked()));
        }
    }
    // Having no pool is told apart from a full one, so the user knows whether to set a pool or to
    // free an address.
    auto none = pool_next_free_ipv4(control::Definition{});
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error().to_string(), "a new node has an IPv4 address but the network has no IPv4 pool");
}

TEST(CustomerPoolNextFree, TakesTheFirstGapAfterTheRoutersAddress) {
    struct Case {
        const char* pool;
        std::vector<const char*> held;
        const char* want;
    };
    // The first address is the network's and the second the router's, so the search starts at .2.
    // A /30 holds .0 to .3 and its last address is not given out, so one customer fills it. A /31
    // or /32 has no room at all. With .2 and .4 held, the gap at .3 is taken.
    const std::vector<Case> cases = {
        {"100.64.0.0/24", {}, "100.64.0.2"},
        {"100.64.0.0/24", {"100.64.0.2", "100.64.0.3"}, "100.64.0.4"},
        {"100.64.0.0/24", {"100.64.0.2", "100.64.0.4"}, "100.64.0.3"},
        {"100.64.0.0/30", {}, "100.64.0.2"},
        {"100.64.0.0/30", {"100.64.0.2"}, nullptr},
        {"100.64.0.0/31", {}, nullptr},
        {"100.64.0.0/32", {}, nullptr},
        {"100.64.0.0/16", {}, "100.64.0.2"},
    };
    for (const auto& c : cases) {
        control::Definition d;
        d.customer_pool = P(c.pool);
        for (const char* h : c.held) {
            auto id = new_node_id();
            // Both maps describe the same customers, one by id and one by address, so they are
            // filled together.
            d.customers.by_id[id] = A(h);
            d.customers.by_ipv4[A(h)] = id;
        }
        auto r = customer_pool_next_free(d);
        if (c.want) {
            ASSERT_TRUE(r) << c.pool;
            EXPECT_EQ(*r, A(c.want)) << c.pool;
        } else {
            ASSERT_FALSE(r) << c.pool;
            EXPECT_EQ(r.error().to_string(), fmt::format("the pool {} is full", c.pool));
        }
    }
    // No address is passed over for its last octet.
    control::Definition wide;
    wide.customer_pool = P("100.64.0.0/16");
    for (int i = 2; i <= 255; ++i) {
        auto id = new_node_id();
        wide.customers.by_id[id] = A(fmt::format("100.64.0.{}", i));
        wide.customers.by_ipv4[A(fmt::format("100.64.0.{}", i))] = id;
    }
    // With .2 to .255 held, the next address is 100.64.1.0. The pool for members would skip both
    // .255 and .0, and would not use the first 256 addresses of a /16.
    EXPECT_EQ(customer_pool_next_free(wide), A("100.64.1.0"));
    EXPECT_EQ(customer_pool_next_free(control::Definition{}).error().to_string(),
              "the network has no customer pool");
}

TEST(ParseDestination, ReadsPrefixesThenSetNames) {
    for (const char* p : {"10.0.0.0/8", "10.1.2.3/8", "fd00::/8"}) {
        auto d = parse_destination(p);
        ASSERT_TRUE(d && d->is_prefix()) << p;
        EXPECT_EQ(d->as_prefix(), P(p)) << p;
    }
    for (const char* s : {"office", "a-b"}) {
        auto d = parse_destination(s);
        ASSERT_TRUE(d && d->is_set()) << s;
        EXPECT_EQ(d->set_name(), s);
    }
    const std::string long_name(64, 'a');
    // What does not read as a prefix is tried as a set's name, so a bare address or a /33 gets the
    // message about names. The long name has 64 letters.
    for (std::string bad :
         {"uplink", "Office", "-a", "a-", "", "10.0.0.1", "10.0.0.0/33", long_name.c_str()}) {
        auto d = parse_destination(bad);
        ASSERT_FALSE(d) << bad;
        EXPECT_EQ(d.error().to_string(),
                  fmt::format(
                      "{} is not a set's name (lowercase letters, digits and inner hyphens; not \"uplink\")",
                      bad));
    }
}

class OperationsTest : public OwnerDir {
protected:
    // Hands the open store to the caller, whose network stays locked until that store is
    // destroyed.
    OwnerStore make(std::optional<IpPrefix> pool) {
        auto s = owner_store_create(dir_, "home", pool);
        EXPECT_TRUE(s) << s.error().to_string();
        return std::move(*s);
    }
    // `at(0)` throws on a block without transactions, such as the genesis of a network made
    // without a pool, so call this only after a change has been signed.
    const control::Transaction& last_tx(const OwnerStore& s) {
        return s.chain().blocks().back().block.txs.at(0);
    }
    // The format belongs to the block and depends on what it carries: below it is 1 for a new
    // member, 2 for plain routes, 3 for a customer pool and 4 for an announcement.
    std::uint16_t last_format(const OwnerStore& s) { return s.chain().blocks().back().block.format; }
};

TEST_F(OperationsTest, AddMemberTakesNoAddressTheGivenOneOrTheLowestFree) {
    {
        auto s = make(std::nullopt);
        // `automatic()` asks for an address and so needs a pool, while nullopt asks for none and
        // works without one. The refusal comes before signing, so the height stays 0.
        auto r = owner_store_add_member(s, "laptop", new_node_id(), Ipv4Choice::automatic(), {});
        ASSERT_FALSE(r);
        ASSERT_TRUE(r.error().is<R::Definition>());
        EXPECT_EQ(s.height(), 0u);
        auto none = owner_store_add_member(s, "laptop", new_node_id(), std::nullopt, {"a", "a"});
        ASSERT_TRUE(none) << none.error().to_string();
        EXPECT_EQ(*none, (Added{1, std::nullopt}));
        // Tags are signed as given, with duplicates and order kept.
        EXPECT_EQ(std::get<control::AddNode>(last_tx(s)).node.tags, (std::vector<std::string>{"a", "a"}));
    }
    // The store above is closed by its scope, and its folder must go too, or creating `home` again
    // would be refused as existing.
    fs::remove_all(dir_);
    auto s = make(P("10.9.0.0/16"));
    auto given = owner_store_add_member(s, "web", new_node_id(), Ipv4Choice::of(A("10.9.0.7")), {});
    ASSERT_TRUE(given) << given.error().to_string();
    EXPECT_EQ(given->ipv4, A("10.9.0.7"));
    auto chosen = owner_store_add_member(s, "db", new_node_id(), Ipv4Choice::automatic(), {});
    ASSERT_TRUE(chosen) << chosen.error().to_string();
    EXPECT_EQ(*chosen, (Added{2, A("10.9.1.1")}));
    EXPECT_EQ(last_format(s), 1);
}

TEST_F(OperationsTest, ADuplicateNameIsTheDefinitionsRefusalAndSignsNothing) {
    auto s = make(std::nullopt);
    ASSERT_TRUE(owner_store_add_member(s, "web", new_node_id(), std::nullopt, {}));
    const std::string before = slurp(dir_ / "home" / "chain");
    auto r = owner_store_add_member(s, "web", new_node_id(), std::nullopt, {});
    ASSERT_FALSE(r);
    // The chain's own check finds the duplicate while the new block is being built. Block 1 added
    // the first `web`, so the message names block 2 and its first transaction.
    ASSERT_TRUE(r.error().is<R::Chain>());
    EXPECT_TRUE(r.error().to_string().starts_with("the chain: block 2, transaction 0: "))
        << r.error().to_string();
    EXPECT_EQ(slurp(dir_ / "home" / "chain"), before);
}

TEST_F(OperationsTest, MembersAreFoundByTheirExactName) {
    auto s = make(std::nullopt);
    ASSERT_TRUE(owner_store_add_member(s, "web1", new_node_id(), std::nullopt, {}));
    // Letter case counts, and so does the whole name: `Web1` and `web` both miss `web1`, and
    // neither attempt signs a block.
    auto removed = owner_store_remove_member(s, "Web1");
    ASSERT_FALSE(removed);
    EXPECT_EQ(removed.error().to_string(), "no node is named \"Web1\"");
    EXPECT_EQ(owner_store_set_routes(s, "web", {}, {}).error().to_string(), "no node is named \"web\"");
    EXPECT_EQ(s.height(), 1u);
    auto ok = owner_store_remove_member(s, "web1");
    ASSERT_TRUE(ok);
    EXPECT_TRUE(s.definition().nodes.empty());
}

TEST_F(OperationsTest, RoutesArePlainWhileTheyAreOnlyPrefixes) {
    auto s = make(std::nullopt);
    auto id = new_node_id();
    ASSERT_TRUE(owner_store_add_member(s, "gw", id, std::nullopt, {}));
    // Puts `office` in the definition, since the routes further down refer to it by name.
    ASSERT_TRUE(owner_store_set_prefix_set(s, "office", control::SetHash{1}));
    const auto v4 = control::Destination::prefix(P("0.0.0.0/0"));
    const auto v6 = control::Destination::prefix(P("::/0"));
    const auto office = control::Destination::set("office");

    ASSERT_TRUE(owner_store_set_routes(s, "gw", {v4, v6}, {}));
    EXPECT_EQ(last_tx(s), control::Transaction(control::SetRoutes{id, {P("0.0.0.0/0"), P("::/0")}}));
    EXPECT_EQ(last_format(s), 2);

    // One set name is enough to turn the whole list into an announcement, prefixes included,
    // because `SetRoutes` carries prefixes alone.
    ASSERT_TRUE(owner_store_set_routes(s, "gw", {v4, v6, office}, {}));
    EXPECT_EQ(last_tx(s), control::Transaction(control::SetAnnouncement{id, {v4, v6, office}, {}}));
    EXPECT_EQ(last_format(s), 4);

    const auto lan = control::Destination::prefix(P("10.0.0.0/8"));
    // Every entry is a prefix here, but a second list that is not empty also needs the
    // announcement.
    auto r = owner_store_set_routes(s, "gw", {v4}, {lan});
    ASSERT_TRUE(r) << r.error().to_string();
    EXPECT_EQ(last_tx(s), control::Transaction(control::SetAnnouncement{id, {v4}, {lan}}));

    // The choice follows the new lists, not what the node had before: clearing an announcement
    // signs a plain `SetRoutes` with no routes.
    ASSERT_TRUE(owner_store_set_routes(s, "gw", {}, {}));
    EXPECT_EQ(last_tx(s), control::Transaction(control::SetRoutes{id, {}}));
}

TEST_F(OperationsTest, CustomerPoolAndCustomers) {
    auto s = make(std::nullopt);
    auto id = new_node_id();
    auto no_pool = owner_store_add_customer(s, id, Ipv4Choice::automatic());
    ASSERT_FALSE(no_pool);
    EXPECT_EQ(no_pool.error().to_string(), "the network has no customer pool");
    EXPECT_EQ(s.height(), 0u);

    ASSERT_TRUE(owner_store_set_customer_pool(s, P("100.64.9.1/22")));
    EXPECT_EQ(last_tx(s), control::Transaction(control::SetCustomerPool{P("100.64.8.0/22")}));
    EXPECT_EQ(last_format(s), 3);

    auto added = owner_store_add_customer(s, id, Ipv4Choice::automatic());
    ASSERT_TRUE(added) << added.error().to_string();
    // The refused attempt used no height: the pool is block 1 and this customer block 2.
    EXPECT_EQ(*added, (Added{2, A("100.64.8.2")}));
    ASSERT_TRUE(owner_store_remove_customer(s, id));
    EXPECT_EQ(s.definition().customers.size(), 0u);

    ASSERT_TRUE(owner_store_set_customer_pool(s, std::nullopt));
    // Removing the pool is the same transaction with an empty value.
    EXPECT_EQ(last_tx(s), control::Transaction(control::SetCustomerPool{std::nullopt}));
}

}  // namespace
}  // namespace qv::cli
