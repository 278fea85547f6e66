#pragma once
// Computed routes: from the members' announcements, the sets this node holds and the paths of
// the links view, which router (or this node's own uplink) each destination leaves by. Pure
// functions: no I/O, no clock, no errors.

#include <algorithm>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <iterator>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/ip.hpp"
#include "base/shared_list.hpp"
#include "control/links.hpp"
#include "control/definition.hpp"
#include "control/node.hpp"
#include "control/prefix_set.hpp"
#include "control/route_lists.hpp"
#include "control/types.hpp"

namespace qv::control {

// The versions of named sets that this node holds, by name: canonical prefix list and hash.
using HeldSet = PrefixSet;
using HeldSets = std::map<std::string, HeldSet>;

struct Row {
    Destination to;
    PrefixList prefixes;
    WayList ways;
    PassedList passed;
    friend bool operator==(const Row&, const Row&) = default;
};

struct Route {
    PrefixList prefixes;
    CandidateList candidates;
    WayList ways;
    PassedList passed;
    friend bool operator==(const Route&, const Route&) = default;
};

struct SetState {
    enum class Kind : std::uint8_t { ChainsVersion, Other, NotHeld };
    Kind kind = Kind::NotHeld;
    SetHash held{};  // only for Other
    friend bool operator==(const SetState&, const SetState&) = default;
};

struct Computed {
    std::vector<Row> decide;
    std::vector<Row> carry;
    std::vector<Route> routes;
    std::vector<Route> carry_routes;
    std::map<std::string, SetState> sets;
    Paths paths;
    friend bool operator==(const Computed&, const Computed&) = default;
};

// The whole table as seen from node `me`. `nodes` and `chain_sets` are the definition's
// `nodes` and `sets`.
Computed compute_table(std::span<const Node> nodes, const std::map<std::string, SetHash>& chain_sets,
                       const HeldSets& held, const LinkRecords& records, const NodeId& me,
                       const std::set<NodeId>& own_wires);
Computed compute_table(const Definition& definition, const HeldSets& held, const LinkRecords& records,
                       const NodeId& me, const std::set<NodeId>& own_wires);

struct PrefixVerdict {
    enum class Kind : std::uint8_t { lets_out, leaves_out, neither };
    NodeId node{};
    Kind verdict = Kind::neither;
    std::optional<std::string> by_set;  // the set of the deciding entry; none when direct
    std::optional<IpPrefix> entry;      // the deciding entry's own prefix
    friend bool operator==(const PrefixVerdict&, const PrefixVerdict&) = default;
};

// For every node with a non-empty announcement, in node order, what it does with `p`.
std::vector<PrefixVerdict> prefix_verdicts(std::span<const Node> nodes, const HeldSets& held,
                                           const IpPrefix& p);

// The row and prefix with the longest prefix containing `addr` (the later one on equal
// length), or none.
std::optional<std::pair<const Row*, IpPrefix>> row_lookup(std::span<const Row> rows,
                                                          const IpAddr& addr);

}  // namespace qv::control
