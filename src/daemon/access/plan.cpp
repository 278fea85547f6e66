/*
 * Assigns kernel table numbers, next-hop names and uplink flags to computed routes.
 * computing_from_table runs planned_routes over the access routes and then the carry routes with
 * one PlanContext, so the second list continues the numbering of the first.
 */
#include "daemon/access/plan.hpp"

#include <algorithm>
#include <limits>

namespace qv::daemon::access {

std::vector<Planned> planned_routes(const std::vector<control::Route>& routes, PlanContext& ctx) {
    std::vector<Planned> out;
    out.reserve(routes.size());
    for (const auto& route : routes) {
        Planned p;
        p.route = route;
        if (!route.candidates.empty() && !route.candidates.front().second.is_uplink() &&
            ctx.handed_out < kPlannedTablesMost) {
            // The offset of 2 skips the base table and the one after it, which the router uses for
            // sets and carry: with base 100 the first number is 102.
            const std::uint64_t table = std::uint64_t(ctx.base) + ctx.handed_out + 2;
            if (table <= std::numeric_limits<std::uint32_t>::max())
                p.table = static_cast<std::uint32_t>(table);
            ++ctx.handed_out;
        }
        if (!route.ways.empty()) {
            const control::Way first = *route.ways.begin();
            if (!first.is_uplink() && ctx.names) {
                if (auto found = ctx.names->find(first.next_hop); found != ctx.names->end())
                    p.next_hop = found->second;
            }
        }
        p.uplink = std::ranges::any_of(route.candidates,
                                       [](const control::Candidate& c) { return c.second.is_uplink(); });
        out.push_back(std::move(p));
    }
    return out;
}

Computing computing_from_table(const control::Computed& table, const control::Definition& state,
                               std::uint32_t tables) {
    Computing out;
    for (const auto& n : state.nodes) out.names.emplace(n.id, n.name);
    // The context points at `out.names`, so the names must be filled in before planning. With
    // `tables` = 100 and three numbered access routes (102 to 104), the first numbered carry route
    // gets 105.
    PlanContext ctx{0, tables, &out.names};
    out.decide = planned_routes(table.routes, ctx);
    out.carry = planned_routes(table.carry_routes, ctx);
    out.rows = table.decide;
    out.chain = state.sets;
    return out;
}

}  // namespace qv::daemon::access
