/*
 * Carries a network state, new or already held, through to the engine and, on a router, the
 * kernel's routes. apply_network_state runs the steps in a fixed order: find the unreachable
 * names, plan the routes, build the settings, write the narrowed kernel plan, swap the engine's
 * settings, write the full plan. `applied` is both input and result, since the old values in it
 * are compared with the new ones for the logs and for connecting ahead, and each is replaced only
 * after its last use.
 */
#include "daemon/gate/apply.hpp"

#include <fmt/format.h>

#include "base/log.hpp"
#include "base/text.hpp"
#include "daemon/access/ways.hpp"
#include "daemon/gate/addresses.hpp"
#include "daemon/gate/forwarding_report.hpp"
#include "daemon/gate/route_choices.hpp"

namespace qv::daemon::gate {

namespace {

std::string via_text(const access::RouteHop& hop) { return hop.router ? *hop.router : "uplink"; }

}  // namespace

void log_way_changes(const Router& router, const std::vector<access::KernelWay>& before,
                     const std::vector<access::KernelWay>& after) {
    // Ways and routes are matched by index, so the loop stops at the shorter list.
    for (std::size_t i = 0; i < after.size() && i < router.routes.size(); ++i) {
        // With no earlier ways at all, as on a first call, every route is logged.
        if (i < before.size() && before[i] == after[i]) continue;
        const auto& route = router.routes[i];
        std::vector<std::string> via;
        for (const auto& hop : route.via) via.push_back(via_text(hop));
        const auto fields = {log::field("to", route.to.to_string()), log::field("via", quoted_list(via))};
        if (after[i].kind == access::KernelWay::Kind::unreachable)
            log::warn(kTarget, "way: unreachable, none of its ways can carry it now", fields);
        else log::info(kTarget, fmt::format("way: {}", access::fmt_carry_way(after[i])), fields);
    }
}

std::set<std::string> followed_names(const Choice& choice, const std::vector<control::Node>& nodes) {
    // Without a choosing configuration the names are fixed. Otherwise they are derived anew from
    // the given nodes, so a new state can change which members are followed.
    if (!choice.routing.choose) return choice.tracked;
    std::set<std::string> out;
    for (const auto& r : base_route_choices(choice.routing, nodes)) {
        if (r.via.size() >= 2) out.insert(r.via.begin(), r.via.end());
    }
    return out;
}

std::set<std::string> unreachable_names(const std::set<std::string>& followed,
                                        const control::Definition& state, const std::set<p2p::NodeId>& up) {
    std::set<std::string> out;
    for (const auto& name : followed) {
        const control::Node* node = control::definition_node_by_name(state, name);
        // `followed` is iterated in sorted order, so each name belongs at the end and the hint
        // spares a search.
        if (!node || !up.contains(node->id)) out.insert(out.end(), name);
    }
    return out;
}

// A null `state` is how a change in reachability alone is applied: `applied.up` is read again
// against the definition already held.
void apply_network_state(Choice& choice, const control::Definition* state) {
    Applied& applied = choice.applied;
    if (state) {
        applied.state = *state;
        choice.states.mark_changed();
    }
    const auto followed = followed_names(choice, applied.state.nodes);
    // Must follow the assignment of the new state and precede the plan, because names are resolved
    // to ids in that state and the routes depend on the result.
    applied.unreachable = unreachable_names(followed, applied.state, applied.up);

    const std::optional<std::string> first = choice.device.first;
    // The applied state is read in place: nothing else runs on the owner meanwhile.
    const control::Definition& now = applied.state;
    const RoutePlan plan = router_compute_route_choices(choice, applied.router, now, choice.me, first);
    auto computed = overlay_addresses(now, choice.me, choice.side, choice.ipv4, plan, applied.unreachable);
    if (!computed) {
        log::warn(kTarget, fmt::format("cannot apply the network's state: {}", computed.error().text()));
        // The new definition and unreachable names stay in `applied`, while the engine, the
        // kernel's routes and `in_effect` remain as they were.
        return;
    }
    auto& [settings, in_effect] = *computed;

    // A router writes the narrowed plan first: what both plans hold, and every discard route of
    // either, so that the engine's new settings never meet a route only the old plan holds.
    std::optional<Kernel> new_plan;
    const std::shared_ptr<const Router> router = applied.router;
    const access::KernelHost host =
        router && choice.router_index ? choice_kernel_host(choice) : access::KernelHost{};
    if (router && choice.router_index) {
        std::vector<access::EngineRoute> engine_routes;
        engine_routes.reserve(in_effect.routes.size());
        // Routes without a member are passed on as well, with an empty via.
        for (const auto& r : in_effect.routes) engine_routes.push_back({r.choice.prefix, r.via});
        new_plan = access::router_compute_ways(*router, now, choice.me, applied.unreachable, engine_routes);
        for (const auto& [member, set] : new_plan->unheld) {
            // The earlier plan's unheld pairs are remembered, so a member and set are logged once
            // and not on each call.
            if (applied.kernel.unheld.contains({member, set})) continue;
            log::info(
                kTarget,
                "an announcement names a set this router does not hold: it counts for nothing here, what it "
                "leaves out included, until it is fetched by its hash",
                {log::field("member", member), log::field("set", set)});
        }
        // From here the record describes the narrowed plan. If the swap below fails, the next call
        // starts from what was written here and not from the plan before it.
        applied.kernel = access::write_kernel_routes(*router, *choice.router_index, applied.kernel,
                                                     access::narrowed_plan(applied.kernel, *new_plan), host);
    }

    if (choice.engine) {
        // `settings` is moved away here; the code below uses only `in_effect` and the swap's
        // result.
        auto swapped = choice.engine->swap_settings(std::move(settings));
        if (!swapped) {
            log::warn(kTarget, fmt::format("cannot apply the network's state: {}", swapped.error().text()));
            return;
        }
        if (!swapped->added.empty() || !swapped->removed.empty()) {
            log::info(kTarget, "members changed",
                      {log::field("added", quoted_list(swapped->added)),
                       log::field("removed", quoted_list(swapped->removed))});
        }
    }
    // The report and the tracking compare old with new, so both must run before
    // `applied.in_effect` is replaced.
    report_forwarding(applied.in_effect, in_effect, followed);
    track_route_members(choice.engine, choice.ex, applied.in_effect.routes, in_effect.routes, now.nodes);
    if (new_plan) {
        Kernel written =
            access::write_kernel_routes(*router, *choice.router_index, applied.kernel, *new_plan, host);
        // The old ways are still in `applied.kernel` at this point; logging after the assignment
        // would compare the new ways with themselves.
        log_way_changes(*router, applied.kernel.ways, written.ways);
        applied.kernel = std::move(written);
    }
    applied.in_effect = std::move(in_effect);
}

}  // namespace qv::daemon::gate
