// A computing router at a large network's size (bench/large_network.hpp: 1000 members, 64 sets of
// 100000 prefixes), in a network namespace of its own (root). Prints:
// - the computation, then the plan made of it and installed into the kernel's tables (the sets'
//   table, carry's and each way's), the same table installed again, and a table after one
//   member's announcement changed;
// - the `route` report's answer and the status report's router record on the owner thread,
//   idle and while another thread computes, as the daemon runs a computation on its blocking
//   pool, and the owner's own part of each computation (the copy of its inputs);
// - the resident memory of the router's records (the router with its plan and the computed table)
//   over that of the inputs.
// The host has no VRF: each way's table is reached through a veth device of the VRF's name, which
// is what the routes need of it.
//
//   bench_router_install [route answers]

#include <malloc.h>
#include <net/if.h>
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "base/log.hpp"
#include "build_info.hpp"
#include "daemon/access/install.hpp"
#include "daemon/access/plan.hpp"
#include "daemon/core/reports_route.hpp"
#include "daemon/core/status.hpp"
#include "large_network.hpp"
#include "netlink/routes.hpp"
#include "netlink/socket.hpp"

namespace {

using namespace qv;
using namespace qv::daemon;
using WallClock = std::chrono::steady_clock;

double ms_since(WallClock::time_point t0) {
    return std::chrono::duration<double, std::milli>(WallClock::now() - t0).count();
}

// The resident set now, in KiB, after the allocator gave back what it keeps free (the syncs'
// buffers), so that what is left is what the records hold.
long rss_kib() {
    ::malloc_trim(0);
    std::ifstream statm("/proc/self/statm");
    long size = 0, resident = 0;
    statm >> size >> resident;
    return resident * (::sysconf(_SC_PAGESIZE) / 1024);
}

void must(const std::string& command) {
    if (std::system(command.c_str()) != 0) {
        std::fprintf(stderr, "router_install: `%s` failed\n", command.c_str());
        std::exit(1);
    }
}

// A way's device: a veth of the VRF's name, made once.
Result<std::uint32_t> way_device(std::uint32_t table) {
    const std::string name = netlink::vrf_name(table);
    if (const unsigned index = ::if_nametoindex(name.c_str())) return index;
    must("ip link add " + name + " type veth peer name qvp" + std::to_string(table) + " && ip link set " +
         name + " up");
    return ::if_nametoindex(name.c_str());
}

double percentile(std::vector<double> v, double p) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, static_cast<std::size_t>(p * static_cast<double>(v.size())))];
}

}  // namespace

int main(int argc, char** argv) {
    qv::bench::print_build_info();
    const int answers = argc > 1 ? std::atoi(argv[1]) : 2000;
    log::init(*log::Filter::parse("warn"), false);
    if (::geteuid() != 0 || ::unshare(CLONE_NEWNET) != 0) {
        std::fprintf(stderr, "router_install: needs root for a network namespace of its own\n");
        return 1;
    }
    must(
        "ip link set lo up && ip link add v0 type veth peer name v1 && ip link set v0 up && ip link set v1 up && "
        "ip addr add 10.9.0.1/24 dev v0 && ip route add default via 10.9.0.254 && "
        "ip link add qv0 type veth peer name qv1 && ip link set qv0 up && ip link set qv1 up");
    const access::KernelHost host = access::kernel_host_over([] { return netlink::open(); }, way_device);

    const long rss_start = rss_kib();
    bench::LargeNetwork net = bench::large_network(false, 100);
    control::Definition state;
    state.nodes = net.nodes;
    state.sets = net.chain;
    std::vector<access::Set> sets;
    for (const auto& [name, held] : net.held) sets.push_back(access::Set{name, held.prefixes, held.hash});
    const long rss_inputs = rss_kib();
    std::printf("inputs: %zu members, %zu set prefixes in %zu sets; resident %ld MiB\n", state.nodes.size(),
                net.set_prefixes, sets.size(), (rss_inputs - rss_start) / 1024);

    auto router = access::router_new_computed(sets, 1000, 1001, 1100);
    if (!router) {
        std::fprintf(stderr, "router_install: %s\n", router.error().joined().c_str());
        return 1;
    }
    access::Router current = std::move(*router);
    auto t0 = WallClock::now();
    auto table = std::make_shared<const control::Computed>(
        control::compute_table(state, net.held, net.records, net.me, net.own));
    const double compute_ms = ms_since(t0);
    t0 = WallClock::now();
    auto plan = std::make_shared<const access::Computing>(access::computing_from_table(*table, state, 1100));
    const double plan_ms = ms_since(t0);
    t0 = WallClock::now();
    auto installed = access::install_computing(current, plan, host);
    const double install_ms = ms_since(t0);
    if (!installed) {
        std::fprintf(stderr, "router_install: the first plan was not installed\n");
        return 1;
    }
    current = std::move(*installed);
    const long rss_router = rss_kib();
    std::printf("first computation: compute %.1f ms; plan %.1f ms + install %.1f ms = %.1f ms on top\n",
                compute_ms, plan_ms, install_ms, plan_ms + install_ms);
    std::printf("  %zu decide rows, %zu carry rows, %zu routes planned\n", table->decide.size(),
                table->carry.size(), plan->decide.size() + plan->carry.size());
    std::fflush(stdout);
    must(
        "echo \"  kernel routes in the router's tables: $(ip -4 route show table all | grep -cv ' table local') IPv4, "
        "$(ip -6 route show table all | grep -cv ' table local') IPv6\"");

    t0 = WallClock::now();
    auto same = std::make_shared<const access::Computing>(access::computing_from_table(*table, state, 1100));
    const bool rewrote = access::install_computing(current, same, host).has_value();
    std::printf("the same table again: plan + install %.1f ms (%s)\n", ms_since(t0),
                rewrote ? "installed again" : "nothing written");

    // One member lets out one more public prefix.
    control::Definition changed = state;
    changed.nodes[5].routes.push_back(*IpPrefix::parse("203.0.113.0/24"));
    t0 = WallClock::now();
    auto next_table = std::make_shared<const control::Computed>(
        control::compute_table(changed, net.held, net.records, net.me, net.own));
    const double next_compute = ms_since(t0);
    t0 = WallClock::now();
    auto next_plan =
        std::make_shared<const access::Computing>(access::computing_from_table(*next_table, changed, 1100));
    auto next = access::install_computing(current, next_plan, host);
    const double next_install = ms_since(t0);
    std::printf("one announcement more: compute %.1f ms; plan + install %.1f ms on top (%s)\n", next_compute,
                next_install, next ? "installed" : "nothing written");
    if (next) current = std::move(*next);

    // The route report on the owner while another thread computes. The owner copies the inputs
    // (as the daemon does before it hands them to its blocking pool), then answers.
    core::RouterView view;
    for (const auto& set : current.sets)
        view.sets.emplace(set.name, control::HeldSet{set.prefixes, set.hash});
    view.computing = true;
    const std::vector<access::KernelWay> ways;
    std::vector<IpAddr> asked;
    std::mt19937 rng(7);
    for (const auto& set : current.sets)
        for (int k = 0; k < 4; ++k) asked.push_back(set.prefixes[rng() % set.prefixes.size()].addr());
    for (const auto& node : state.nodes) asked.push_back(node.routes.front().addr());
    std::vector<double> copies, during, idle, status_during, status_idle;
    auto answer = [&](std::vector<double>& into) {
        const IpAddr& a = asked[rng() % asked.size()];
        const auto t = WallClock::now();
        const auto lines = core::route_lines({a, net.me, *next_table, view, changed, ways});
        into.push_back(ms_since(t));
        if (lines.empty()) std::exit(1);
    };
    // The status report's router record, as the owner builds it from the gate's choice.
    gate::Choice choice;
    choice.applied.state = changed;
    choice.applied.router = std::make_shared<const gate::Router>(current);
    choice.computed.now = std::make_shared<const gate::ComputedNow>(gate::ComputedNow{next_table, {}});
    auto status = [&](std::vector<double>& into) {
        const auto t = WallClock::now();
        const auto info = core::router_info(choice);
        into.push_back(ms_since(t));
        if (!info || info->computed.size() != next_table->decide.size()) std::exit(1);
    };
    for (int i = 0; i < answers / 4; ++i) answer(idle);
    for (int i = 0; i < std::max(answers / 100, 2); ++i) status(status_idle);
    int computations = 0;
    while (static_cast<int>(during.size()) < answers) {
        t0 = WallClock::now();
        auto inputs =
            std::make_shared<const std::pair<control::Definition, control::HeldSets>>(changed, net.held);
        copies.push_back(ms_since(t0));
        std::atomic<bool> done{false};
        std::thread pool([&, inputs] {
            const auto t =
                control::compute_table(inputs->first, inputs->second, net.records, net.me, net.own);
            if (t.decide.empty()) std::fprintf(stderr, "router_install: an empty table\n");
            done = true;
        });
        while (!done) {
            answer(during);
            if (during.size() % 10 == 0) status(status_during);
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        pool.join();
        ++computations;
    }
    std::printf("route answers, idle: p50 %.2f ms, p99 %.2f ms (%zu)\n", percentile(idle, 0.5),
                percentile(idle, 0.99), idle.size());
    std::printf("route answers during %d computations: p50 %.2f ms, p99 %.2f ms, max %.2f ms (%zu)\n",
                computations, percentile(during, 0.5), percentile(during, 0.99), percentile(during, 1.0),
                during.size());
    std::printf("status router record, idle: p50 %.2f ms, p99 %.2f ms (%zu)\n", percentile(status_idle, 0.5),
                percentile(status_idle, 0.99), status_idle.size());
    std::printf("status router record during the computations: p50 %.2f ms, p99 %.2f ms, max %.2f ms (%zu)\n",
                percentile(status_during, 0.5), percentile(status_during, 0.99),
                percentile(status_during, 1.0), status_during.size());
    std::printf("the owner's copy of a computation's inputs: p99 %.2f ms, max %.2f ms\n",
                percentile(copies, 0.99), percentile(copies, 1.0));
    std::printf(
        "resident memory: the router's records (router, plan, computed table) +%ld MiB over the "
        "inputs' %ld MiB\n",
        (rss_router - rss_inputs) / 1024, (rss_inputs - rss_start) / 1024);
    return 0;
}
