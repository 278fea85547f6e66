// Admission of incoming connections: who the table lets in, on which label, and what the
// membership's refresh does to those that lose their place.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <set>

#include "daemon/membership/support.hpp"
#include "p2p/socket_addr.hpp"
#include "p2p/support/harness.hpp"

namespace qv::daemon {
namespace {

using namespace testing;
using p2p::testing::key_from;

// Copies the characters alone, with no terminating zero, so a label reaches `admit` at exactly its
// written length.
Bytes text_bytes(std::string_view s) { return Bytes(s.begin(), s.end()); }

// One table of cases runs twice through the same admission, before and after the roles are filled
// in, so the second pass differs from the first in nothing but the roles.
TEST(Admission, RolesDecideWhoGetsInOnWhichLabel) {
    auto admission = fresh_admission();
    const auto member = key_from(3).public_key(), customer = key_from(4).public_key(),
               stranger = key_from(5).public_key();
    struct Case {
        p2p::NodeId peer;
        std::string label;
        bool admitted;
    };
    // The last two customer labels are "quorvanet/access/1" cut short by one character and
    // lengthened by one. Both must be refused, so the label has to match as a whole and not by its
    // prefix.
    const std::vector<Case> with_roles{
        {member, "quorvanet/2", true},          {member, "quorvanet/access/1", true},
        {customer, "quorvanet/access/1", true}, {customer, "quorvanet/2", false},
        {customer, "quorvanet/access/", false}, {customer, "quorvanet/access/10", false},
        {stranger, "quorvanet/2", false},       {stranger, "quorvanet/access/1", false},
    };
    // With no roles at all, nobody gets in, members included.
    for (const auto& c : with_roles) {
        // `admit` returns the reason to close with, and an empty result means the peer gets in.
        // `admitted` is not consulted in this pass: even the two member cases marked true must
        // come back with code 1.
        auto r = admission->admit(c.peer, text_bytes(c.label), nullptr);
        ASSERT_TRUE(r.has_value());
        EXPECT_EQ(r->code, 1u);
        EXPECT_EQ(r->reason, "not a member");
    }
    { admission->table()->table.roles = {{member, Role::Member}, {customer, Role::Access}}; }
    for (const auto& c : with_roles) {
        SCOPED_TRACE(c.label);
        auto r = admission->admit(c.peer, text_bytes(c.label), nullptr);
        // A held value is a refusal, hence the negation: the customer on "quorvanet/2" yields a
        // value, so `!r.has_value()` is false and equals its `admitted`.
        EXPECT_EQ(!r.has_value(), c.admitted);
        if (r) {
            EXPECT_EQ(r->reason, "not a member");
        }
    }
}

// Creating the membership is enough to fill the admission's table, with no refresh or gossip in
// between. `b`, listed in the genesis, gets in and `c`, absent from it, does not.
TEST(Admission, AMembershipAdmitsTheChainsMembersFromItsCreation) {
    TempDir dir;
    const auto a = key(10), b = key(11), c = key(12);
    auto admission = fresh_admission();
    MembershipSettings s;
    s.path = dir.path() / "chain";
    auto m = Membership::create(chain_of({genesis({a, b})}), a, admission, std::move(s));
    EXPECT_FALSE(admission->admit(b.public_key(), text_bytes("quorvanet/2"), nullptr).has_value());
    EXPECT_TRUE(admission->admit(c.public_key(), text_bytes("quorvanet/2"), nullptr).has_value());
    m->stop();
    // The same peer and label were let in before `stop`, so a stopped membership leaves no way in
    // for its former members.
    EXPECT_TRUE(admission->admit(b.public_key(), text_bytes("quorvanet/2"), nullptr).has_value());
}

TEST(Membership, OtherMembersAreAtMostThreeAndNeverThisNode) {
    for (std::size_t others : {0u, 1u, 2u, 3u, 6u}) {
        SCOPED_TRACE(others);
        TempDir dir;
        std::vector<crypto::SecretKey> keys;
        // The bound is inclusive: `others` + 1 keys are made, and `keys[0]` is this node. With 6
        // others the seeds run from 10 to 16.
        for (std::size_t i = 0; i <= others; ++i) keys.push_back(key(static_cast<std::uint8_t>(10 + i)));
        MembershipSettings s;
        s.path = dir.path() / "chain";
        auto m = Membership::create(chain_of({genesis(keys)}), keys[0], fresh_admission(), std::move(s));
        std::set<p2p::NodeId> seen;
        // With 6 others each call returns 3, so under an even choice one member is missed by all
        // 50 rounds with a chance of 1 in 2^50. Far fewer rounds would make the final check on
        // `seen` fail now and then.
        for (int round = 0; round < 50; ++round) {
            auto ids = m->other_member_ids();
            EXPECT_EQ(ids.size(), std::min<std::size_t>(others, 3));
            std::set<p2p::NodeId> distinct(ids.begin(), ids.end());
            EXPECT_EQ(distinct.size(), ids.size());
            EXPECT_FALSE(distinct.contains(keys[0].public_key()));
            seen.insert(ids.begin(), ids.end());
        }
        EXPECT_EQ(seen.size(), others);  // chosen at random: over many calls, every one comes up
    }
}

TEST(MembershipRefresh, HintsGiveAddressesToTheMembersTheyName) {
    TempDir dir;
    const auto a = key(10), b = key(11), c = key(12);
    auto admission = fresh_admission();
    auto direct = [](const char* t) { return *SocketAddr::parse(t); };
    MembershipSettings s;
    s.path = dir.path() / "chain";
    // `genesis` names the nodes by index, so `a` is n0, `b` is n1 and `c` is n2. The "*" hint
    // reaches both other members: `b` ends with 1 + 1 = 2 addresses, `c` with 1 + 0 = 1.
    s.hints = {config::Hint{"*", std::nullopt, {direct("192.0.2.1:7000")}},
               config::Hint{"n1", std::nullopt, {direct("[2001:db8::1]:7001")}},
               config::Hint{"n2", std::nullopt, {}}};
    auto m = Membership::create(chain_of({genesis({a, b, c})}), a, admission, std::move(s));
    auto book = admission->lookup();
    EXPECT_FALSE(book->get(a.public_key()).has_value());  // never this node itself
    auto nb = book->get(b.public_key());
    ASSERT_TRUE(nb.has_value());
    EXPECT_EQ(nb->direct.size(), 2u);
    auto nc = book->get(c.public_key());
    ASSERT_TRUE(nc.has_value());
    EXPECT_EQ(nc->direct.size(), 1u);  // the empty hint for n2 adds nothing
    // The new list replaces the old one instead of adding to it. With "*" gone nothing names `c`
    // any more, so after the refresh its entry leaves the book while `b` keeps one.
    m->set_hints({config::Hint{"n1", std::nullopt, {direct("192.0.2.9:1")}}});
    m->refresh();
    EXPECT_TRUE(book->get(b.public_key()).has_value());
    EXPECT_FALSE(book->get(c.public_key()).has_value());
    EXPECT_EQ(admission->table()->table.hinted.size(), 1u);
}

// The address book takes a hint's addresses as written, in order, an IPv6 zone included.
TEST(MembershipRefresh, HintedAddressesKeepTheirOrderAndZone) {
    TempDir dir;
    const auto a = key(10), b = key(11);
    auto admission = fresh_admission();
    MembershipSettings s;
    s.path = dir.path() / "chain";
    // The families alternate (IPv6, IPv4, IPv6), so grouping the addresses by family on the way
    // into the book would show up as a changed order.
    const std::vector<SocketAddr> written{*SocketAddr::parse("[fe80::1%3]:7002"),
                                          *SocketAddr::parse("192.0.2.1:7000"),
                                          *SocketAddr::parse("[::ffff:192.0.2.2]:7003")};
    s.hints = {config::Hint{"*", std::nullopt, written}};
    auto m = Membership::create(chain_of({genesis({a, b})}), a, admission, std::move(s));
    auto nb = admission->lookup()->get(b.public_key());
    ASSERT_TRUE(nb.has_value());
    std::vector<SocketAddr> got;
    for (const auto& e : nb->direct) got.push_back(p2p::to_socket_addr(e));
    EXPECT_EQ(got, written);
}

// Real endpoints on loopback: a dialler the chain does not list is closed with (1, "not a
// member"); a member gets in, and is closed with (1, "removed") once a block removes it.
TEST(Admission, ADiallerTheChainDoesNotListIsClosed) {
    p2p::testing::run_async([](asio::io_context& io) -> asio::awaitable<void> {
        TempDir dir;
        // These seeds must agree with the numbers given to `loopback_endpoint` below: 1 is this
        // node, 3 the listed member, and 2 belongs to the stranger, whose key is left out of the
        // genesis.
        const auto me = key_from(1), member = key_from(3);
        auto admission = std::make_shared<Admission>(std::make_shared<SharedAdmissionTable>(),
                                                     std::make_shared<p2p::AddressBook>(), io.get_executor());
        std::vector<control::SignedBlock> blocks{genesis({me, member})};
        MembershipSettings s;
        s.path = dir.path() / "chain";
        auto m = Membership::create(chain_of(blocks), me, admission, std::move(s));
        const std::vector<std::string> labels{"quorvanet/2"};
        // Just this endpoint is given the admission; the two diallers are built without one, so
        // the refusal and the removal are both decided on this side.
        auto ep = p2p::testing::loopback_endpoint(io, 1, labels, admission);
        auto stranger = p2p::testing::loopback_endpoint(io, 2, labels);
        auto peer = p2p::testing::loopback_endpoint(io, 3, labels);
        CO_REQUIRE(ep && stranger && peer);
        const p2p::NodeAddr to = p2p::testing::addr_of(*ep);
        auto refused = co_await stranger->connect(to, p2p::testing::label("quorvanet/2"));
        CO_REQUIRE(!refused.has_value());
        EXPECT_THAT(refused.error().joined(),
                    ::testing::HasSubstr("closed by the peer: not a member (code 1)"));
        auto admitted = co_await peer->connect(to, p2p::testing::label("quorvanet/2"));
        CO_REQUIRE_OK(admitted);
        auto in = co_await ep->accept();
        CO_REQUIRE_OK(in);
        // The block must sit at height 1 with the genesis id as parent to extend the chain. Its
        // time of 2 lies far before the genesis time, which does not keep it from being applied.
        blocks.push_back(control::block_new(owner(), 1, blocks.back().id(), 2,
                                            {control::RemoveNode{member.public_key()}}));
        // No refresh is called here: applying the block must by itself take the member's place
        // away and close the connection it already has.
        auto r = m->apply_outside_blocks({blocks.back()});
        CO_REQUIRE_OK(r);
        // Waits on the dialler's end until the connection closes, so `by_peer` being true means
        // that the admitting node closed it.
        const p2p::CloseReason why = co_await (*admitted)->closed();
        EXPECT_TRUE(why.by_peer);
        EXPECT_EQ(why.code, 1u);
        EXPECT_EQ(why.reason, "removed");
        ep->close();
        stranger->close();
        peer->close();
    });
}

}  // namespace
}  // namespace qv::daemon
