#pragma once
// A computed table turned into a router's plan: each computed route with the kernel table its
// way gets, the name of its next hop and whether the uplink is among its candidates. Table
// numbers are handed out in planning order, across the lists one installation plans, 64 at most.

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "control/definition.hpp"
#include "control/routes.hpp"
#include "daemon/access/router.hpp"

namespace qv::daemon::access {

inline constexpr std::uint32_t kPlannedTablesMost = 64;

// Shared by every list of one installation.
struct PlanContext {
    std::uint32_t handed_out = 0;  // table numbers used up so far
    std::uint32_t base = 0;        // the installation's base table number
    const std::map<control::NodeId, std::string>* names = nullptr;
};

// One Planned per route, in order. A route whose first candidate is a router gets the table
// base + n + 2 while n (the numbers handed out) is below 64; none where that sum passes the
// 32-bit range, though the number is used up all the same.
std::vector<Planned> planned_routes(const std::vector<control::Route>& routes, PlanContext& ctx);

// The router's plan for a table computed over `state`: the routes, then the carry routes, with
// their ways' tables after `tables`; the rows, the members' names and the chain's set hashes.
Computing computing_from_table(const control::Computed& table, const control::Definition& state,
                               std::uint32_t tables);

}  // namespace qv::daemon::access
