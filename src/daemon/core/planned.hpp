#pragma once
// The planned routes of an access router's first installation: each computed route with the
// kernel table its way gets, the name of its next hop and whether the uplink is among its
// candidates. Table numbers are handed out in planning order, across the lists one installation
// plans, 64 at most.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "control/routes.hpp"

namespace qv::daemon::core {

inline constexpr std::uint32_t kPlannedTablesMost = 64;

struct Planned {
    control::Route route;
    std::optional<std::uint32_t> table;
    std::optional<std::string> next_hop;
    bool uplink = false;
    friend bool operator==(const Planned&, const Planned&) = default;
};

// Shared by every list of one installation.
struct PlanContext {
    std::uint32_t handed_out = 0;  // table numbers used up so far
    std::uint32_t base = 0;        // the installation's base table number
    const std::map<control::NodeId, std::string>* names = nullptr;
};

// One Planned per route, in order. A route whose first candidate is a router gets the table
// base + n + 2 while n (the numbers handed out) is below 64; none where that sum wraps past the
// 32-bit range, though the number is used up all the same.
std::vector<Planned> planned_routes(const std::vector<control::Route>& routes, PlanContext& ctx);

}  // namespace qv::daemon::core
