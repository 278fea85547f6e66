#pragma once
// Links view: which wires between routers count (both ends report them) and, over the counting
// wires, the path from this node to every member it can reach.

#include <compare>
#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "control/types.hpp"

namespace qv::control {

// What each member's link record says: the members it holds a wire to. Keyed by publisher.
using LinkRecords = std::map<NodeId, std::set<NodeId>>;

struct Link {
    NodeId a{};           // the lesser end
    NodeId b{};           // the greater end
    bool counts = false;  // both ends report the wire

    friend bool operator==(const Link&, const Link&) = default;
    friend std::strong_ordering operator<=>(const Link&, const Link&) = default;
};

struct Path {
    NodeId next_hop{};       // the first member on the way; for a neighbour, itself
    std::uint32_t hops = 0;  // wires on the way, at least 1

    friend bool operator==(const Path&, const Path&) = default;
};

using Paths = std::map<NodeId, Path>;

// Every wire any record (or this node's own wires, which replace a gossiped record of this
// node) reports, ascending, each once.
std::vector<Link> wire_list(const LinkRecords& records, const NodeId& me, const std::set<NodeId>& own_wires);

// Breadth-first paths over the counting wires. `names` gives members' names: this node's
// neighbours are visited in name order (unnamed ones first), which decides the next hop
// among equally short ways.
Paths compute_paths(const LinkRecords& records, const NodeId& me, const std::set<NodeId>& own_wires,
                    const std::map<NodeId, std::string>& names);

}  // namespace qv::control
