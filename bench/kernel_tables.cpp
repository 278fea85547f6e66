// A router's kernel table writes in a network namespace of its own (root): the sets' table with
// 100,000 prefixes by the uplink (first load, the same sync again, one prefix more), an apply
// whose plan is what was written, and a plan that adds 256 tracked routes. Each line gives the
// time and the routing-netlink requests, dumps apart from writes.

#include <net/if.h>
#include <sched.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "base/log.hpp"
#include "build_info.hpp"
#include "daemon/access/kernel_writer.hpp"
#include "daemon/access/sets_table.hpp"
#include "netlink/message.hpp"
#include "netlink/routes.hpp"
#include "netlink/socket.hpp"

namespace {

using namespace qv;
using namespace qv::daemon::access;

struct Counts {
    std::size_t dumps = 0, writes = 0;
};

// A kernel socket that counts what is sent on it.
class Counting final : public netlink::Transport {
public:
    Counting(std::unique_ptr<netlink::Transport> inner, Counts& counts)
        : inner_(std::move(inner)), counts_(counts) {}
    Status send(std::span<const std::uint8_t> datagram) override {
        auto d = netlink::decode(datagram);
        if (d && (d->message.flags & netlink::kDump) == netlink::kDump) ++counts_.dumps;
        else ++counts_.writes;
        return inner_->send(datagram);
    }
    Result<std::vector<std::uint8_t>> receive(std::size_t capacity) override {
        return inner_->receive(capacity);
    }
    bool filters_dumps() const override { return inner_->filters_dumps(); }

private:
    std::unique_ptr<netlink::Transport> inner_;
    Counts& counts_;
};

void must(const std::string& command) {
    if (std::system(command.c_str()) != 0) {
        std::fprintf(stderr, "kernel_tables: `%s` failed\n", command.c_str());
        std::exit(1);
    }
}

std::vector<IpPrefix> prefixes(std::size_t n, std::uint32_t first) {
    std::vector<IpPrefix> out;
    for (std::size_t i = 0; i < n; ++i) out.emplace_back(IpAddr::v4(std::uint32_t((first + i) << 8)), 24);
    return out;
}

Router with_set(const std::vector<IpPrefix>& list) {
    RouterRoute route;
    route.to.v = std::string("big");
    route.via.push_back(RouteHop{});
    Set set{"big", SharedList<IpPrefix>(std::vector<IpPrefix>(list)), {}};
    return router_new({route}, {set}, 1000, 1001, 1100).value();
}

template <class F>
void measure(const char* what, Counts& counts, F f) {
    counts = {};
    const auto t0 = std::chrono::steady_clock::now();
    f();
    const std::chrono::duration<double, std::milli> dt = std::chrono::steady_clock::now() - t0;
    std::printf("  %-44s %9.2f ms  %zu dumps, %zu writes\n", what, dt.count(), counts.dumps, counts.writes);
    std::fflush(stdout);
}

}  // namespace

int main() {
    qv::bench::print_build_info();
    log::init(*log::Filter::parse("warn"), false);
    if (::geteuid() != 0 || ::unshare(CLONE_NEWNET) != 0) {
        std::fprintf(stderr, "kernel_tables: needs root for a network namespace of its own\n");
        return 1;
    }
    must(
        "ip link set lo up && ip link add v0 type veth peer name v1 && ip link set v0 up && ip link set v1 up && "
        "ip addr add 10.9.0.1/24 dev v0 && ip route add default via 10.9.0.254 && "
        "ip link add qv0 type veth peer name qv1 && ip link set qv0 up && ip link set qv1 up");
    const std::uint32_t overlay = ::if_nametoindex("qv0");
    Counts counts;
    const KernelHost host = kernel_host_over(
        [&]() -> Result<std::unique_ptr<netlink::Transport>> {
            auto nl = netlink::open();
            if (!nl) return std::unexpected(nl.error());
            return std::make_unique<Counting>(std::move(*nl), counts);
        },
        [](std::uint32_t n) { return netlink::vrf_device_up(n); });
    const auto check = [](Status s) {
        if (!s) {
            std::fprintf(stderr, "kernel_tables: %s\n", s.error().joined().c_str());
            std::exit(1);
        }
    };

    constexpr std::size_t kSet = 100000;
    std::printf("kernel_tables: the sets' table with %zu prefixes by the uplink\n", kSet);
    const auto list = prefixes(kSet, 0x0b0000);  // 11.0.0.0/24 on
    const Router router = with_set(list);
    measure("first load", counts, [&] { check(update_sets_table(router, {}, host)); });
    measure("the same sync, nothing changed", counts, [&] { check(update_sets_table(router, {}, host)); });
    auto more = list;
    more.push_back(IpPrefix(IpAddr::v4(std::uint32_t(0x20000000)), 24));  // 32.0.0.0/24, past the set
    const Router bigger = with_set(more);
    measure("one prefix more", counts, [&] { check(update_sets_table(bigger, {}, host)); });

    std::printf("kernel_tables: the writer's plans (tracked routes into the overlay interface)\n");
    Kernel plan;
    for (const IpPrefix& p : prefixes(1024, 0x0d0000)) plan.into_interface.insert({1000, p});
    Kernel written = write_kernel_routes(bigger, overlay, {}, plan, host);
    measure("an apply that changes nothing", counts,
            [&] { written = write_kernel_routes(bigger, overlay, written, plan, host); });
    Kernel next = plan;
    for (const IpPrefix& p : prefixes(256, 0x0e0000)) next.into_interface.insert({1000, p});
    measure("256 tracked routes more", counts,
            [&] { written = write_kernel_routes(bigger, overlay, written, next, host); });
    if (written != next) {
        std::fprintf(stderr, "kernel_tables: the record is not the plan\n");
        return 1;
    }
    return 0;
}
