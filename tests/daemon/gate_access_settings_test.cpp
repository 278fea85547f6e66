// The access side's engine settings from the network's customers.

#include <gtest/gtest.h>

#include "control/addressing.hpp"
#include "daemon/gate/access_settings.hpp"
#include "daemon/gate/addresses.hpp"
#include "daemon/support/gate.hpp"

namespace qv::daemon::gate {
namespace {

using test::A;
using test::P;

// Checks the engine settings that overlay_prefix_of_network derives from a state's customers, its
// pool and the prefixes served to them. This helper fills both customer maps, by id and by
// address, as a state needs, and id_bytes makes ids that can be recognised in the peers' names.
// The test then compares the peers' order, names and addresses, and the ranges around them.
control::Definition with_customers(std::vector<std::pair<p2p::NodeId, std::optional<std::string>>> customers,
                                   std::optional<std::string> pool) {
    control::Definition d;
    d.network = test::kNetwork;
    if (pool) d.customer_pool = P(*pool);
    for (auto& [id, addr] : customers) {
        std::optional<IpAddr> a;
        if (addr) a = A(*addr);
        d.customers.by_id[id] = a;
        if (a) d.customers.by_ipv4[*a] = id;
    }
    return d;
}

// Bytes not given stay zero and the last is set to 1. The caller passes at most a few leading
// bytes; more than the id's length would write past its end.
p2p::NodeId id_bytes(std::initializer_list<std::uint8_t> first) {
    p2p::NodeId id{};
    std::copy(first.begin(), first.end(), id.begin());
    id[31] = 1;
    return id;
}

TEST(AccessSettings, CustomersInTheirOrderWithTheirNamesAndAddresses) {
    const auto c1 = id_bytes({0x01, 0x23, 0x45, 0x67, 0x89}), c2 = id_bytes({0x02}), c3 = id_bytes({0x03}),
               c4 = id_bytes({0x04});
    const auto state =
        with_customers({{c1, "10.75.0.9"}, {c2, std::nullopt}, {c3, "10.75.0.2"}, {c4, std::nullopt}},
                       "10.75.0.0/16");
    const auto me = test::Id(200);
    auto settings = overlay_prefix_of_network(state, me, P("10.75.0.1/16"),
                                              customer_v6_address(state.network, me), {P("0.0.0.0/0")});
    ASSERT_TRUE(settings) << settings.error().text();
    std::vector<std::string> names;
    for (const auto& p : settings->peers) names.push_back(p.name);
    EXPECT_EQ(names, (std::vector<std::string>{"0200000000", "0400000000", "0300000000", "0123456789"}));
    const auto subnet1 = control::overlay_customer_v6_prefix(state.network);
    for (const auto& p : settings->peers) {
        ASSERT_TRUE(p.ipv6);
        EXPECT_TRUE(subnet1.contains(*p.ipv6))
            << p.name << ": a device's own address lies in the customers' /64";
        // The router and the device each work out this address from the network and the id,
        // without exchanging it. If the two computations differed, the device would use an address
        // the router does not expect.
        EXPECT_EQ(*p.ipv6, own_overlay_v6(Side::customer(std::nullopt), state.network, p.id))
            << "the address the device itself takes";
        EXPECT_TRUE(p.routes.empty());
    }
    // Index 2 is c3, the first customer with an IPv4 address in the order checked above.
    EXPECT_EQ(settings->peers[2].ipv4, A("10.75.0.2"));
    EXPECT_EQ(settings->ranges.ipv4, P("10.73.0.0/16")) << "a network without a member pool";
    EXPECT_EQ(settings->ranges.customers, P("10.75.0.0/16"));
    EXPECT_EQ(settings->ranges.ipv6, control::overlay_v6_prefix(state.network));
    EXPECT_EQ(settings->served, std::vector<IpPrefix>{P("0.0.0.0/0")});

    // A network with no customers and no pool is a valid input: it gives settings without peers,
    // not an error.
    auto empty = overlay_prefix_of_network(with_customers({}, std::nullopt), me, std::nullopt,
                                           customer_v6_address(state.network, me), {});
    ASSERT_TRUE(empty);
    EXPECT_TRUE(empty->peers.empty());
}

}  // namespace
}  // namespace qv::daemon::gate
