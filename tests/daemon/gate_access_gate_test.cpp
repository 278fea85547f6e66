// A router's access side over a fake host: when it comes up, what it makes, how it takes the
// customers live, and that a failed bring-up or a stop is final.

#include <gtest/gtest.h>

#include <asio/io_context.hpp>

#include "control/addressing.hpp"
#include "daemon/gate/access_gate.hpp"
#include "daemon/support/access_side.hpp"
#include "daemon/support/gate.hpp"

namespace qv::daemon::gate {
namespace {

using test::A;
using test::Id;
using test::P;

using test::AccessHostFake;
using test::add_customer;

// Drives an AccessGate through update(), stop(), status() and serving(), against a fake host that
// records the interfaces made and the prefixes routed. Each test builds a network state, passes it
// to update() and compares the gate's status with host.made, host.routed, the engine slot and the
// watch. The slot and the watch are shared with the gate, which publishes its engine and its
// condition there. SetUp builds a fresh gate over the same host, slot and watch, so a test can
// call it again to follow a failed gate with a new one.
struct AccessSide : ::testing::Test {
    asio::io_context io;
    AccessHostFake host;
    std::shared_ptr<EngineCell> slot = std::make_shared<EngineCell>();
    std::shared_ptr<AccessWatch> watch = std::make_shared<AccessWatch>();
    std::shared_ptr<AccessGate> side;

    void SetUp() override {
        AccessSideSettings s;
        s.interface = "quorvanet0";
        s.decide = 1000;
        s.carry = 1001;
        side = std::make_shared<AccessGate>(io.get_executor(), Id(9), test::kNetwork, s,
                                            host.host(std::make_shared<test::FakeDialer>()), slot, watch);
    }
    // Runs after tests that have already stopped the gate or seen it fail, so stop() has to be
    // accepted in those conditions too.
    void TearDown() override { side->stop(); }
    // The router itself is a member of the network, routing 10.9.0.0/16.
    control::Definition state() { return test::state_of({{"r1", 9, std::nullopt, {"10.9.0.0/16"}}}); }
};

TEST_F(AccessSide, ComesUpWithTheFirstCustomerOrPoolWithTheirAddresses) {
    // Only the router itself is in this state, with neither a customer nor a pool, so the first
    // update leaves the side down.
    auto d = state();
    side->update(d);
    EXPECT_TRUE(std::holds_alternative<AccessSideDown>(side->status()));
    EXPECT_TRUE(host.made.empty());
    // Another network's state changes nothing, also while down.
    auto other = d;
    // One flipped bit makes this another network's id. The customer added next would be reason
    // enough to come up, so host.made stays empty only because the id is compared.
    other.network[0] ^= 1;
    add_customer(other, 1, std::nullopt);
    side->update(other);
    EXPECT_TRUE(host.made.empty());

    // One customer without an IPv4 address is enough, with no pool set. The interface then gets an
    // IPv6 address alone, which the log shows as ipv4=None.
    add_customer(d, 1, std::nullopt);
    {
        daemon::testing::CapturedLog log("quorvanetd::access=info");
        side->update(d);
        const auto text = log.text();
        EXPECT_NE(text.find("access side up: the network's customers attach here"), std::string::npos)
            << text;
        EXPECT_NE(text.find("interface=quorvanet0a"), std::string::npos) << text;
        EXPECT_NE(text.find("ipv4=None"), std::string::npos) << text;
        EXPECT_NE(text.find("customers=1"), std::string::npos) << text;
    }
    ASSERT_EQ(host.made.size(), 1u);
    const auto& made = host.made[0];
    // The access interface takes the configured name with an "a" appended, so it can stand beside
    // quorvanet0 itself.
    EXPECT_EQ(made.name, "quorvanet0a");
    EXPECT_FALSE(made.ipv4);
    EXPECT_EQ(made.ipv6, IpPrefix(control::overlay_customer_v6_address(test::kNetwork), 64));
    // The interface goes with the decide setting (1000); the carry setting (1001) appears only
    // among the routes below.
    EXPECT_EQ(made.vrf, 1000u);
    const IpPrefix v6 = control::overlay_customer_v6_prefix(test::kNetwork);
    // The customers' IPv6 prefix is routed twice, under 254 and under the carry value 1001. The
    // vectors are compared whole, so the order of the two counts as well.
    EXPECT_EQ(host.routed, (std::vector<std::pair<std::uint32_t, IpPrefix>>{{254, v6}, {1001, v6}}));
    ASSERT_TRUE(std::holds_alternative<AccessSideUp>(side->status()));
    // The slot must hold the very engine that status() reports, since its readers reach the engine
    // through the slot and not through the gate.
    EXPECT_EQ(slot->get().value, std::get<AccessSideUp>(side->status()).engine);
    EXPECT_TRUE(std::holds_alternative<AccessUp>(watch->get().value));
    const auto serving = side->serving();
    EXPECT_EQ(serving.interface, "quorvanet0a");
    // Customers counts those the state names, attached those connected; no device has connected in
    // this test.
    EXPECT_EQ(serving.customers, 1u);
    EXPECT_EQ(serving.attached, 0u);
    EXPECT_FALSE(serving.counters.empty());
}

TEST_F(AccessSide, APoolGivesItsFirstAddressAndIsRoutedBack) {
    auto d = state();
    // A pool alone brings the side up, before the state names a customer.
    d.customer_pool = P("10.75.0.0/16");
    side->update(d);
    ASSERT_EQ(host.made.size(), 1u);
    EXPECT_EQ(host.made[0].ipv4, P("10.75.0.1/16"));
    // The two IPv6 routes come first, as without a pool, and the pool adds two more; index 2 is
    // therefore the pool's first entry.
    ASSERT_EQ(host.routed.size(), 4u);
    EXPECT_EQ(host.routed[2], (std::pair<std::uint32_t, IpPrefix>{254, P("10.75.0.0/16")}));
    EXPECT_EQ(side->serving().ipv4, A("10.75.0.1"));
    for (const auto& [pool, first] : {std::pair{"10.75.0.0/16", "10.75.0.1/16"},
                                      {"0.0.0.0/0", "0.0.0.1/0"},
                                      {"255.255.255.255/32", "255.255.255.255/32"}})
        EXPECT_EQ(access_ipv4_of_pool(P(pool)), P(first)) << pool;
}

TEST_F(AccessSide, CustomersChangeLiveAndAPoolChangeWantsARestart) {
    auto d = state();
    d.customer_pool = P("10.75.0.0/16");
    add_customer(d, 1, "10.75.0.2");
    side->update(d);
    ASSERT_TRUE(std::holds_alternative<AccessSideUp>(side->status()));
    {
        daemon::testing::CapturedLog log("quorvanetd::access=info");
        add_customer(d, 2, "10.75.0.3");
        side->update(d);
        side->update(d);  // changes no customer: nothing logged
        const auto text = log.text();
        EXPECT_EQ(daemon::testing::count_of(text, "customers changed"), 1u) << text;
        // The numbers come from comparing with the state before: customer 2 is new, none is gone,
        // two remain in all.
        EXPECT_NE(text.find("added=1 removed=0 customers=2"), std::string::npos) << text;
    }
    EXPECT_EQ(side->serving().customers, 2u);
    {
        daemon::testing::CapturedLog log("quorvanetd::access=info");
        // A customer with an IPv4 address is listed in two maps, by id and by address. Both
        // entries have to go, or the state would contradict itself.
        d.customers.by_id.erase(Id(1));
        d.customers.by_ipv4.erase(A("10.75.0.2"));
        d.customer_pool = P("10.76.0.0/16");
        // Unlike a change of customers, the pool warning comes with each update for as long as the
        // state's pool differs from the interface's, hence two for two equal updates.
        side->update(d);
        side->update(d);
        const auto text = log.text();
        EXPECT_EQ(daemon::testing::count_of(text,
                                            "the customer pool changed; restart the daemon to apply it"),
                  2u)
            << text;
        // The first value is the pool the state asks for, the second the one the interface was
        // made with and still uses.
        EXPECT_NE(text.find("state=Some(10.76.0.0/16) interface=Some(10.75.0.0/16)"), std::string::npos)
            << text;
    }
    EXPECT_EQ(host.made.size(), 1u);  // the interface stays
}

TEST_F(AccessSide, AFailedBringUpAndAStopAreFinal) {
    auto d = state();
    add_customer(d, 1, std::nullopt);
    // Makes the fake host refuse to create the interface, with this text as the cause.
    host.refuse = "Operation not permitted";
    {
        daemon::testing::CapturedLog log("quorvanetd::access=info");
        side->update(d);
        EXPECT_NE(log.text().find(
                      "the access side cannot come up: creating the access interface quorvanet0a: "
                      "Operation not permitted"),
                  std::string::npos);
    }
    ASSERT_TRUE(std::holds_alternative<AccessSideFailed>(side->status()));
    EXPECT_EQ(std::get<AccessSideFailed>(side->status()).text,
              "creating the access interface quorvanet0a: Operation not permitted");
    ASSERT_TRUE(std::holds_alternative<AccessFailed>(watch->get().value));
    // The host would now accept the interface, so a second attempt would show up in host.made.
    host.refuse.reset();
    side->update(d);
    EXPECT_TRUE(host.made.empty());
    EXPECT_EQ(std::get<AccessSideFailed>(side->status()).text,
              "creating the access interface quorvanet0a: Operation not permitted");

    // A side that came up and stopped: the slot is empty and stays so.
    SetUp();
    // The new gate shares nothing of the old one's failure, and d already has a customer, so this
    // single update brings it up.
    side->update(d);
    ASSERT_NE(slot->get().value, nullptr);
    side->stop();
    EXPECT_EQ(slot->get().value, nullptr);
    EXPECT_TRUE(std::holds_alternative<AccessStopped>(watch->get().value));
    side->update(d);
    EXPECT_TRUE(std::holds_alternative<AccessSideStopped>(side->status()));
    // The one interface is the second gate's. The failed gate made none, and the update after the
    // stop added none.
    EXPECT_EQ(host.made.size(), 1u);
}

}  // namespace
}  // namespace qv::daemon::gate
