#pragma once
// A router's kernel side over the fake kernel's tables: the writer's requests go to the fake,
// way devices come from it, and the default-route syncs are counted in the order they ran.

#include <linux/rtnetlink.h>

#include <cstdint>
#include <utility>
#include <vector>

#include "daemon/access/kernel_writer.hpp"
#include "netlink/fake.hpp"
#include "netlink/routes.hpp"

namespace qv::daemon::access::test {

// The main table's uplink of both families, on device 2.
inline constexpr std::uint32_t kUplinkDevice = 2;

inline void add_main_default(netlink::FakeKernel& k, bool v6) {
    netlink::TableRoute r;
    r.destination = v6 ? *IpPrefix::parse("::/0") : *IpPrefix::parse("0.0.0.0/0");
    r.gateway = v6 ? *IpAddr::parse("2001:db8::1") : *IpAddr::parse("192.0.2.1");
    r.output = kUplinkDevice;
    r.type = RTN_UNICAST;
    r.protocol = RTPROT_STATIC;
    r.metric = v6 ? 1024 : 0;
    k.routes.push_back({netlink::kMainTable, r});
}

struct FakeHost {
    netlink::FakeKernel kernel;
    std::vector<std::pair<std::uint32_t, bool>> default_syncs;  // (table, IPv4)

    FakeHost() {
        add_main_default(kernel, false);
        add_main_default(kernel, true);
    }

    KernelHost host() {
        auto h = kernel_host_over(
            [this]() -> Result<std::unique_ptr<netlink::Transport>> { return kernel.open(); },
            [this](std::uint32_t n) { return kernel.vrf_up(n); });
        auto sync = h.default_route_sync;
        h.default_route_sync = [this, sync](std::uint32_t table, bool v4, bool wanted, std::uint32_t metric,
                                            const std::vector<std::uint32_t>& keep) {
            default_syncs.emplace_back(table, v4);
            return sync(table, v4, wanted, metric, keep);
        };
        return h;
    }

    // The routes of a table but the fail-closed defaults a way's device brings.
    std::vector<netlink::TableRoute> routes(std::uint32_t table) const {
        std::vector<netlink::TableRoute> out;
        for (const auto& r : kernel.table(table))
            if (!(r.destination.len() == 0 && r.metric == netlink::kUnreachableMetric)) out.push_back(r);
        return out;
    }
};

}  // namespace qv::daemon::access::test
