// The router's `customers` request and the status's `access.serving` record, from the access side
// of the network the node is in: refused on a member that serves no access, empty while the side
// is not up, the customers in the engine's order once it is.

#include <gtest/gtest.h>

#include "base/hex.hpp"
#include "daemon/core/handler.hpp"
#include "daemon/membership/support.hpp"
#include "daemon/support/access_side.hpp"
#include "daemon/support/core_daemon.hpp"

namespace qv::daemon::core {
namespace {

using testing::chain_of;
using testing::genesis;
using testing::key;

class Customers : public testing::CoreDaemon {
protected:
    gate::test::AccessHostFake host;

    // Enters a network of this node (key 7) and one other, then gives it an access side.
    std::shared_ptr<gate::AccessGate> enter_with_access_side() {
        const auto blocks = std::vector<control::SignedBlock>{genesis({key(7), key(8)})};
        EXPECT_TRUE(run(enter_with_stored_chain(*d_, chain_of(blocks), std::nullopt)));
        auto current = std::make_shared<CurrentNetwork>(*d_->network.get().value);
        gate::AccessSideSettings s;
        s.interface = "quorvanet0";
        s.decide = 1000;
        s.carry = 1001;
        auto side = std::make_shared<gate::AccessGate>(d_->net, key(7).public_key(), current->network, s,
                                                       host.host(std::make_shared<gate::test::FakeDialer>()),
                                                       d_->access_cell, std::make_shared<AccessWatch>());
        current->access_gate = side;
        d_->network.set(current);
        return side;
    }
    ipc::AccessServing serving(Handler& h) {
        auto status = run(h.handle(ipc::req::Status{}, false));
        EXPECT_TRUE(status) << status.error();
        const auto& info = *std::get<ipc::Boxed<ipc::NodeInfo>>(*status);
        EXPECT_TRUE(info.access && std::holds_alternative<ipc::AccessServing>(*info.access));
        return info.access ? std::get<ipc::AccessServing>(*info.access) : ipc::AccessServing{};
    }
};

TEST_F(Customers, AMemberWithoutAnAccessSideHasNone) {
    ASSERT_TRUE(run(enter_with_stored_chain(*d_, chain_of({genesis({key(7), key(8)})}), std::nullopt)));
    Handler h(d_);
    auto answer = run(h.handle(ipc::req::Customers{}, false));
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error(),
              "this node serves no access ([access] serve = true is a router's): it has no customers");
}

TEST_F(Customers, TheAccessSidesCustomersAndItsStatus) {
    auto side = enter_with_access_side();
    Handler h(d_);
    const std::string network = to_hex(d_->network.get().value->network);
    // Not up yet: an empty list, and a serving record without an interface.
    auto answer = run(h.handle(ipc::req::Customers{}, false));
    ASSERT_TRUE(answer) << answer.error();
    EXPECT_EQ(std::get<ipc::CustomersInfo>(*answer), (ipc::CustomersInfo{network, {}}));
    EXPECT_EQ(serving(h), ipc::AccessServing{});

    auto state = on_owner([&] { return d_->network.get().value->membership->definition(); });
    state.customer_pool = IpPrefix::parse("10.75.0.0/16");
    gate::test::add_customer(state, 3, "10.75.0.3");
    gate::test::add_customer(state, 2, std::nullopt);
    on_owner([&] { side->update(state); });
    answer = run(h.handle(ipc::req::Customers{}, false));
    ASSERT_TRUE(answer) << answer.error();
    const auto& listed = std::get<ipc::CustomersInfo>(*answer).customers;
    ASSERT_EQ(listed.size(), 2u);
    // Those without an IPv4 address first.
    EXPECT_EQ(listed[0].endpoint_id, to_hex(gate::test::Id(2)));
    EXPECT_FALSE(listed[0].ipv4);
    EXPECT_EQ(listed[1].endpoint_id, to_hex(gate::test::Id(3)));
    EXPECT_EQ(listed[1].ipv4, IpAddr::parse("10.75.0.3"));
    EXPECT_EQ(listed[1].name, to_hex(gate::test::Id(3)).substr(0, 10));

    const auto s = serving(h);
    EXPECT_EQ(s.interface, "quorvanet0a");
    EXPECT_EQ(s.ipv4, IpAddr::parse("10.75.0.1"));
    EXPECT_EQ(s.customers, 2u);
    EXPECT_EQ(s.attached, 0u);
    EXPECT_EQ(s.counters.size(), 17u);

    // Stopped with the network's gates: the list is empty again, the record without interface.
    on_owner([&] { side->stop(); });
    answer = run(h.handle(ipc::req::Customers{}, false));
    ASSERT_TRUE(answer) << answer.error();
    EXPECT_TRUE(std::get<ipc::CustomersInfo>(*answer).customers.empty());
    EXPECT_EQ(serving(h), ipc::AccessServing{});
}

}  // namespace
}  // namespace qv::daemon::core
