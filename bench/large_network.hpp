#pragma once
// The inputs of a large network's route table, the same in every bench that computes one: 1000
// members with 16 announcements each, 64 held sets of up to 100000 prefixes, a wire graph of 200
// meshed routers with the other members hanging off one or two of them. Drawn from a fixed seed,
// so that every run and every bench computes the same table.

#include <algorithm>
#include <array>
#include <cstdint>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "control/routes.hpp"

namespace qv::bench {

using namespace qv::control;

inline NodeId node_id(std::uint32_t i) {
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

struct LargeNetwork {
    std::vector<Node> nodes;
    std::map<std::string, SetHash> chain;
    HeldSets held;
    LinkRecords records;  // without the computing member's own
    NodeId me{};          // the first member, a router
    std::set<NodeId> own;
    std::size_t set_prefixes = 0;
};

// spread: set sizes spread evenly between 1000 and 100000, else 100000 each; one prefix in
// `shared_one_in` is drawn from a pool of 50000 that all sets share.
inline LargeNetwork large_network(bool spread, std::uint32_t shared_one_in) {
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
    std::set<NodeId> own = records[me];
    records.erase(me);

    return LargeNetwork{std::move(nodes), std::move(chain), std::move(held), std::move(records), me,
                        std::move(own),   set_prefixes};
}

}  // namespace qv::bench
