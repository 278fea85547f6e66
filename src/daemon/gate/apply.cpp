#include "daemon/gate/apply.hpp"

#include <fmt/format.h>

#include "base/log.hpp"
#include "base/text.hpp"
#include "daemon/gate/addresses.hpp"
#include "daemon/gate/forwarding_report.hpp"
#include "daemon/gate/route_choices.hpp"

namespace qv::daemon::gate {

std::set<std::string> followed_names(const Choice& choice, const std::vector<control::Node>& nodes) {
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
        if (!node || !up.contains(node->id)) out.insert(out.end(), name);
    }
    return out;
}

void apply_network_state(Choice& choice, const control::Definition* state) {
    Applied& applied = choice.applied;
    if (state) {
        applied.state = *state;
        choice.states.mark_changed();
    }
    const auto followed = followed_names(choice, applied.state.nodes);
    applied.unreachable = unreachable_names(followed, applied.state, applied.up);

    const std::optional<std::string> first = choice.device.first;
    // The applied state is read in place: nothing else runs on the owner meanwhile.
    const control::Definition& now = applied.state;
    const RoutePlan plan = router_compute_route_choices(choice, applied.router, now, choice.me, first);
    auto computed = overlay_addresses(now, choice.me, choice.side, choice.ipv4, plan, applied.unreachable);
    if (!computed) {
        log::warn(kTarget, fmt::format("cannot apply the network's state: {}", computed.error().text()));
        return;
    }
    auto& [settings, in_effect] = *computed;

    // A router's kernel tables come with the access router; a member writes none.
    if (choice.engine) {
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
    report_forwarding(applied.in_effect, in_effect, followed);
    track_route_members(choice.engine, choice.ex, applied.in_effect.routes, in_effect.routes, now.nodes);
    applied.in_effect = std::move(in_effect);
}

}  // namespace qv::daemon::gate
