#pragma once
// Computed routes: from the members' announcements, the sets this node holds and the paths of
// the links view, which router (or this node's own uplink) each destination leaves by. Pure
// functions: no I/O, no clock, no errors.
//
// Terms the code uses:
//   entry        one distinct prefix of all the nodes' tables (their routes, left-out prefixes
//                and the prefixes of the held sets they name), met once however many hold it.
//   holders      who holds an entry exactly: nodes by a direct route, nodes by a direct
//                left-out prefix, and held sets; interned, so equal holders share one id.
//   cover        an entry that contains another; the innermost cover of an entry decides where
//                its evaluation starts (longest-prefix match, walked downwards). A default route
//                (length 0) covers only prefixes whose two ends are public.
//   place        a node's rank in the order of preference on equal match length: this node
//                first, then by name, then in node order.
//   word         one candidate packed into 64 bits: match length, place, by-set bit
//                (route_word.hpp).
//   top group    the candidates that hold an entry itself: the longest matches, kept without
//                their length until a child or a route needs it.
//   shape        a candidate list (top group without length, then the rest), interned; a state
//                is a shape with its entry's length.
//   step         making a child's shape from its cover's state and its holders: the nodes the
//                holders touch leave the cover's list, and those that let it out form the top.
//   run          a stretch of one held set's list that no other source interrupts, taken
//                without the heap.
//   stretch      the part of a run under the same covers: one step, one evaluation and one
//                route for all its prefixes.
//   decide/carry the two evaluations: where this node's own traffic leaves (every node's sets
//                resolved), and where traffic it carries for others leaves (only its own).
//
// The algorithm, for one node:
//   1. Paths over the wires (links view).
//   2. Index the inputs: places, the named held sets, every node's direct entries in prefix
//      order; the destinations; which nodes resolve each set when deciding and when carrying.
//   3. One k-way merge of the direct entries and every held set in prefix order (a binary heap
//      of cursors, a set's run taken in one loop) yields each entry once with a stack of its
//      covers; each entry is evaluated for deciding as it comes, by a step from its cover,
//      steps and candidate lists interned (hash consing) so that equal work is done once.
//   4. A walk over the entries that carrying tables hold evaluates them for carrying.
//   5. Each evaluation's destinations give rows (prefixes grouped by equal ways) and routes
//      (prefixes grouped by candidate key, the keys ordered by a multikey quicksort).

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "base/ip.hpp"
#include "control/definition.hpp"
#include "control/links.hpp"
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

// For every node with a non-empty announcement, in node order, what it does with `p`. An entry
// of length 0 covers `p` only when `p` has length 0 or both its ends are public.
std::vector<PrefixVerdict> prefix_verdicts(std::span<const Node> nodes, const HeldSets& held,
                                           const IpPrefix& p);

// The row and prefix with the longest prefix containing `addr` (the later one on equal
// length), or none.
std::optional<std::pair<const Row*, IpPrefix>> row_lookup(std::span<const Row> rows, const IpAddr& addr);

}  // namespace qv::control
