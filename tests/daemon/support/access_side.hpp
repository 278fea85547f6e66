#pragma once
// The access side's fakes: its host, and customers added to a network state.

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "daemon/gate/access_gate.hpp"
#include "daemon/support/gate.hpp"

namespace qv::daemon::gate::test {

// Adds customer `id` (test::Id) with its address in the pool, or none.
inline void add_customer(control::Definition& d, std::uint8_t id, std::optional<std::string> ipv4) {
    std::optional<IpAddr> a;
    if (ipv4) a = A(*ipv4);
    d.customers.by_id[Id(id)] = a;
    if (a) d.customers.by_ipv4[*a] = Id(id);
}

// The access side's host: records the interfaces made and the prefixes routed back, and refuses
// the interface with `refuse` when set.
struct AccessHostFake {
    std::vector<tun::InterfaceRequest> made;
    std::vector<std::pair<std::uint32_t, IpPrefix>> routed;
    std::optional<std::string> refuse;

    AccessHost host(std::shared_ptr<test::FakeDialer> dialer) {
        AccessHost h;
        h.create = [this](const tun::InterfaceRequest& r)
            -> Result<std::pair<std::string, std::shared_ptr<dataplane::PacketDevice>>> {
            if (refuse) return std::unexpected(Error(*refuse));
            made.push_back(r);
            return std::pair{r.name, std::make_shared<test::NullDevice>()};
        };
        h.route_back = [this](std::uint32_t table, const IpPrefix& p, std::uint32_t vrf) -> Status {
            EXPECT_EQ(vrf, 1000u);
            routed.emplace_back(table, p);
            return Status{};
        };
        h.dialer = std::move(dialer);
        return h;
    }
};

}  // namespace qv::daemon::gate::test
