#pragma once
// A deliberately plain model of the route computation: linear prefix tables, an ordered map of
// evaluations, paths by a plain breadth-first search, every step as the rules say it. Slow,
// obvious, for checking the real one.

#include "control/routes.hpp"

namespace qv::control::model {

Computed compute_table(std::span<const Node> nodes, const std::map<std::string, SetHash>& chain_sets,
                       const HeldSets& held, const LinkRecords& records, const NodeId& me,
                       const std::set<NodeId>& own_wires);
std::vector<PrefixVerdict> prefix_verdicts(std::span<const Node> nodes, const HeldSets& held,
                                           const IpPrefix& p);

}  // namespace qv::control::model
