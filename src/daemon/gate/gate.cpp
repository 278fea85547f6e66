#include "daemon/gate/gate.hpp"

#include <fmt/format.h>

#include "base/hex.hpp"
#include "base/log.hpp"
#include "daemon/gate/dns_debug.hpp"
#include "daemon/gate/network_changed.hpp"

namespace qv::daemon::gate {
namespace {

std::string side_text(const Side& side) {
    if (side.is_member()) return "Member";
    return side.ipv4 ? fmt::format("Customer {{ ipv4: {} }}", *side.ipv4) : "Customer { ipv4: None }";
}

std::string family_names(const std::vector<Family>& families) {
    std::vector<std::string> names;
    for (Family f : families) names.push_back(f == Family::v4 ? "V4" : "V6");
    return fmt::format("[{}]", fmt::join(names, ", "));
}

}  // namespace

std::string tun_gate_debug_text(const TunGate& gate) {
    const auto ranges = gate.overlay ? gate.overlay->get() : std::nullopt;
    return fmt::format(
        "TunGate {{ me: {}, side: {}, network: {}, engine: {}, interface: {:?}, ipv4: {}, ipv6: {}, overlay: {}, "
        "choice: {}, trackers: {}, exit: ExitRoute {{ families: {}, dns: [{}] }}, resolver: {} }}",
        to_hex(gate.me), side_text(gate.side), to_hex(gate.network),
        gate.engine ? (gate.engine->stopped() ? "Engine(stopped)" : "Engine") : "None", gate.interface,
        gate.ipv4 ? gate.ipv4->to_string() : "None", gate.ipv6, ranges ? "Some(ranges)" : "None",
        gate.choice ? "Choice" : "None", gate.trackers ? "Trackers" : "None",
        family_names(gate.exit.families), fmt::join(gate.exit.dns, ", "),
        gate.resolver.empty() ? std::string("None") : "Some(" + debug::form(gate.resolver).text + ")");
}

void tun_gate_on_network_changed(const TunGate& gate, const control::Definition& state) {
    if (!gate.choice) return;
    GateFacts facts;
    facts.network = gate.network;
    facts.me = gate.me;
    facts.side = gate.side;
    facts.ipv4 = gate.ipv4;
    facts.choice = gate.choice;
    if (state.network == gate.network) gate_resolver_on_network_changed(gate.resolver, state);
    on_network_changed(facts, state);
}

void tun_gate_stop(TunGate& gate) {
    if (gate.trackers) {
        if (gate.trackers->set.stopped) return;
        gate.trackers->set.stopped = true;
        for (auto& [id, task] : gate.trackers->set.each) task.abort();
        if (gate.trackers->set.follower) gate.trackers->set.follower->abort();
    }
    if (gate.choice) gate.choice->states.close();
    gate.resolver = {};
    if (gate.engine) gate.engine->stop();
    if (gate.overlay) gate.overlay->set(std::nullopt);
    if (gate.remove_exit) gate.remove_exit(gate.exit_families);
    else default_route_rules_at_stop(gate.exit_families);
    log::info(kTarget, "the TUN gate stopped", {log::field("interface", gate.interface)});
}

}  // namespace qv::daemon::gate
