// The route table of a large network: 1000 members with 16 announcements each, 64 held sets
// of up to 100000 prefixes, a wire graph of 200 meshed routers with the other members hanging
// off one or two of them. Prints the time per computation, the peak memory, a digest of the
// whole table (equal digests: equal tables, so a faster build can be checked against an older
// one) and the time a copy of the finished table takes: what keeping one more costs a caller,
// small as long as copies share the table's lists. It links the daemon's allocator, as the
// daemon is where tables are computed.
//
//   bench_compute_table [set size: max|spread] [runs] [shared: 1 in N]
//   max:    every set holds 100000 prefixes drawn (6.4 million in all, before duplicates)
//   spread: set sizes spread evenly between 1000 and 100000
//   shared: one prefix in N is drawn from a pool of 50000 that all sets share (default 100;
//           10 makes a dense case where a typical prefix lies in several sets)

#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>

#include "build_info.hpp"
#include "control/routes.hpp"
#include "large_network.hpp"

using namespace qv;
using namespace qv::control;

namespace {

// A digest of every field of the table, so that two builds can be shown to compute the same.
struct Digest {
    std::uint64_t h = 0xcbf29ce484222325ULL;
    void bytes(const void* p, std::size_t n) {
        for (std::size_t i = 0; i < n; ++i)
            h = (h ^ static_cast<const std::uint8_t*>(p)[i]) * 0x100000001b3ULL;
    }
    void word(std::uint64_t v) { bytes(&v, sizeof v); }
    void prefix(const IpPrefix& p) {
        bytes(p.addr().data(), p.family() == Family::v4 ? 4 : 16);
        word(p.len());
    }
    void ways(const WayList& ws, const PassedList& ps) {
        word(ws.size());
        for (const Way& w : ws) {
            word(static_cast<std::uint64_t>(w.kind));
            bytes(w.id.data(), w.id.size());
            bytes(w.next_hop.data(), w.next_hop.size());
            word(w.hops);
        }
        word(ps.size());
        for (const auto& [id, reason] : ps) {
            bytes(id.data(), id.size());
            word(static_cast<std::uint64_t>(reason));
        }
    }
    void rows(const std::vector<Row>& rs) {
        word(rs.size());
        for (const Row& r : rs) {
            word(r.to.is_set());
            if (r.to.is_set()) bytes(r.to.set_name().data(), r.to.set_name().size());
            else prefix(r.to.as_prefix());
            word(r.prefixes.size());
            for (const IpPrefix& p : r.prefixes) prefix(p);
            ways(r.ways, r.passed);
        }
    }
    void routes(const std::vector<Route>& rs) {
        word(rs.size());
        for (const Route& r : rs) {
            word(r.prefixes.size());
            for (const IpPrefix& p : r.prefixes) prefix(p);
            word(r.candidates.size());
            for (const auto& [specificity, via] : r.candidates) {
                word(specificity);
                word(static_cast<std::uint64_t>(via.kind));
                bytes(via.id.data(), via.id.size());
            }
            ways(r.ways, r.passed);
        }
    }
    std::uint64_t of(const Computed& c) {
        rows(c.decide);
        rows(c.carry);
        routes(c.routes);
        routes(c.carry_routes);
        for (const auto& [name, st] : c.sets) {
            bytes(name.data(), name.size());
            word(static_cast<std::uint64_t>(st.kind));
            bytes(st.held.data(), st.held.size());
        }
        for (const auto& [id, path] : c.paths) {
            bytes(id.data(), id.size());
            bytes(path.next_hop.data(), path.next_hop.size());
            word(path.hops);
        }
        return h;
    }
};

long peak_kib() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return u.ru_maxrss;
}

}  // namespace

int main(int argc, char** argv) {
    qv::bench::print_build_info();
    const bool spread = argc > 1 && std::strcmp(argv[1], "spread") == 0;
    const int runs = argc > 2 ? std::atoi(argv[2]) : 5;
    const std::uint32_t shared_one_in = argc > 3 ? static_cast<std::uint32_t>(std::atoi(argv[3])) : 100;
    const long before = peak_kib();

    qv::bench::LargeNetwork net = qv::bench::large_network(spread, shared_one_in);
    auto& [nodes, chain, held, records, me, own, set_prefixes] = net;
    const long inputs = peak_kib();
    std::printf(
        "inputs: %zu members, %zu set prefixes in 64 sets (%s drawn, 1 in %u shared), %zu link records\n",
        nodes.size(), set_prefixes, spread ? "1000..100000" : "100000 each", shared_one_in, records.size());
    std::printf("peak memory after building the inputs: %ld MiB (+%ld MiB)\n", inputs / 1024,
                (inputs - before) / 1024);

    double best = 1e9, total = 0;
    std::size_t rows = 0, routes = 0, row_prefixes = 0;
    std::uint64_t digest = 0;
    for (int run = 0; run < runs; ++run) {
        const auto t0 = std::chrono::steady_clock::now();
        const Computed c = compute_table(nodes, chain, held, records, me, own);
        const double ms =
            std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
        best = std::min(best, ms);
        total += ms;
        rows = c.decide.size() + c.carry.size();
        routes = c.routes.size() + c.carry_routes.size();
        row_prefixes = 0;
        for (const Row& r : c.decide) row_prefixes += r.prefixes.size();
        for (const Row& r : c.carry) row_prefixes += r.prefixes.size();
        if (run == 0) digest = Digest{}.of(c);
    }
    const long after = peak_kib();
    // Callers pass tables around: a copy should share the table's lists, not repeat them.
    double copy_best = 1e9;
    {
        const Computed c = compute_table(nodes, chain, held, records, me, own);
        for (int run = 0; run < runs; ++run) {
            const auto t0 = std::chrono::steady_clock::now();
            const Computed copy = c;
            copy_best = std::min(
                copy_best,
                std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
        }
    }
    std::printf("table: %zu rows (%zu prefixes), %zu routes, digest %016llx\n", rows, row_prefixes, routes,
                static_cast<unsigned long long>(digest));
    std::printf("compute_table: best %.1f ms, mean %.1f ms over %d runs (one core)\n", best, total / runs,
                runs);
    std::printf("peak memory during the computation: %ld MiB (+%ld MiB over the inputs)\n", after / 1024,
                (after - inputs) / 1024);
    std::printf("copying a finished table: best %.1f ms\n", copy_best);
}
