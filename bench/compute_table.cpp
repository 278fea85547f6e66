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

NodeId node_id(std::uint32_t i) {
    NodeId id{};
    std::mt19937 g(i * 7919u + 1);
    for (auto& b : id) b = static_cast<std::uint8_t>(g());
    return id;
}

struct Gen {
    std::mt19937 rng{20261215};
    std::uint32_t below(std::uint32_t n) {
        return std::uniform_int_distribution<std::uint32_t>(0, n - 1)(rng);
    }
    IpPrefix v4(std::uint32_t addr, std::uint8_t len) { return IpPrefix(IpAddr::v4(addr), len).masked(); }
    IpPrefix v6(std::uint32_t region, std::uint8_t len) {
        std::array<std::uint8_t, 16> b{0x20, 0x01, 0x0d, 0xb8, std::uint8_t(region)};
        for (int i = 5; i < 16; ++i) b[i] = static_cast<std::uint8_t>(rng());
        return IpPrefix(IpAddr::v6(b), len).masked();
    }
    // A prefix of the kind address lists hold: mostly /18 to /24 inside the set's own three
    // /8 blocks of IPv4, one in eight an IPv6 /40 to /48 of its own region.
    IpPrefix in_region(std::uint32_t region) {
        if (below(8) == 0) return v6(region, static_cast<std::uint8_t>(40 + below(9)));
        const std::uint32_t block = 11 + region * 3 + below(3);
        return v4(block << 24 | (static_cast<std::uint32_t>(rng()) & 0xffffff),
                  static_cast<std::uint8_t>(18 + below(7)));
    }
    // A member's own route: a site's private network, /16 to /24 of 10/8, 172.16/12,
    // 192.168/16 or 100.64/10, or an IPv6 /48 to /64 of fd00::/8.
    IpPrefix route() {
        switch (below(5)) {
        case 0: return v4(0x0a000000u | (rng() & 0xffffff), static_cast<std::uint8_t>(16 + below(9)));
        case 1: return v4(0xac100000u | (rng() & 0x0fffff), static_cast<std::uint8_t>(16 + below(9)));
        case 2: return v4(0xc0a80000u | (rng() & 0xffff), static_cast<std::uint8_t>(20 + below(5)));
        case 3: return v4(0x64400000u | (rng() & 0x3fffff), static_cast<std::uint8_t>(16 + below(9)));
        default: {
            std::array<std::uint8_t, 16> b{0xfd};
            for (int i = 1; i < 16; ++i) b[i] = static_cast<std::uint8_t>(rng());
            return IpPrefix(IpAddr::v6(b), static_cast<std::uint8_t>(48 + below(17))).masked();
        }
        }
    }
    // A public prefix that a router lets out: /12 to /24 anywhere in the sets' regions.
    IpPrefix public_route() {
        return v4((11 + below(192)) << 24 | (static_cast<std::uint32_t>(rng()) & 0xffffff),
                  static_cast<std::uint8_t>(12 + below(13)));
    }
};

}  // namespace

int main(int argc, char** argv) {
    qv::bench::print_build_info();
    const bool spread = argc > 1 && std::strcmp(argv[1], "spread") == 0;
    const int runs = argc > 2 ? std::atoi(argv[2]) : 5;
    const std::uint32_t shared_one_in = argc > 3 ? static_cast<std::uint32_t>(std::atoi(argv[3])) : 100;
    const long before = peak_kib();
    Gen g;

    // Sets: mostly prefixes of their own address region, some taken from a pool they share,
    // so that prefixes nest and repeat across sets.
    std::vector<IpPrefix> shared;
    for (int i = 0; i < 50000; ++i) shared.push_back(g.in_region(g.below(64)));
    HeldSets held;
    std::map<std::string, SetHash> chain;
    std::size_t set_prefixes = 0;
    for (int s = 0; s < 64; ++s) {
        const std::size_t size = spread ? 1000 + (99000u * s) / 63 : 100000;
        std::vector<IpPrefix> ps;
        ps.reserve(size);
        while (ps.size() < size)
            ps.push_back(g.below(shared_one_in) == 0 ? shared[g.below(shared.size())] : g.in_region(s));
        std::sort(ps.begin(), ps.end());
        ps.erase(std::unique(ps.begin(), ps.end()), ps.end());
        set_prefixes += ps.size();
        const std::string name = "set" + std::to_string(s);
        SetHash h{};
        h[0] = static_cast<std::uint8_t>(s);
        chain[name] = h;
        if (s % 16 == 15) h[1] = 1;  // a few held versions differ from the chain's
        held[name] = HeldSet{std::move(ps), h};
    }

    // Members: the first 200 are routers. Routers let out 2 to 4 sets, 4 public prefixes and
    // their sites' networks, the others 16 site networks; a quarter leave something out; one
    // router in forty lets out the default routes.
    std::vector<Node> nodes(1000);
    for (std::uint32_t i = 0; i < nodes.size(); ++i) {
        Node& n = nodes[i];
        n.id = node_id(i);
        n.name = "m" + std::to_string(i);
        std::size_t n_sets = i < 200 ? 2 + g.below(3) : 0;
        for (std::size_t k = 0; k < n_sets; ++k) n.sets.push_back("set" + std::to_string(g.below(64)));
        if (i < 200 && i % 40 == 0) {
            n.routes.push_back(*IpPrefix::parse("0.0.0.0/0"));
            n.routes.push_back(*IpPrefix::parse("::/0"));
        }
        if (i < 200)
            for (int k = 0; k < 4; ++k) n.routes.push_back(g.public_route());
        while (n.routes.size() + n.sets.size() < 16) n.routes.push_back(g.route());
        if (i % 4 == 0) {
            for (int k = 0; k < 4; ++k) n.leaves_out.push_back(Destination::prefix(g.route()));
            if (i < 200) n.leaves_out.push_back(Destination::set("set" + std::to_string(g.below(64))));
        }
    }

    // Wires: a ring of routers plus three random router links each; every other member wired
    // to one or two routers. A few wires are reported by one end only.
    LinkRecords records;
    auto wire = [&](std::uint32_t a, std::uint32_t b) {
        if (a == b) return;
        records[nodes[a].id].insert(nodes[b].id);
        if (g.below(20) != 0) records[nodes[b].id].insert(nodes[a].id);
    };
    for (std::uint32_t r = 0; r < 200; ++r) {
        wire(r, (r + 1) % 200);
        for (int k = 0; k < 3; ++k) wire(r, g.below(200));
    }
    for (std::uint32_t m = 200; m < nodes.size(); ++m) {
        wire(m, g.below(200));
        if (g.below(2)) wire(m, g.below(200));
    }
    const NodeId me = nodes[0].id;
    const std::set<NodeId> own = records[me];
    records.erase(me);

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
