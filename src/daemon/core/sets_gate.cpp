/*
 * Gives the set keeper access to the TUN gate's shared choice: it updates the kernel's sets, swaps
 * the router and recomputes routes.
 */
#include "daemon/core/sets_gate.hpp"

#include <asio/dispatch.hpp>

#include "daemon/access/sets.hpp"
#include "daemon/access/sets_table.hpp"
#include "daemon/gate/apply.hpp"
#include "daemon/gate/refresh.hpp"

namespace qv::daemon::core {

Status GateSets::update_sets_table(const access::Router& next) {
    // Without the kernel side (no table numbers) there is no sets' table to bring along.
    if (!choice_->router_index) return {};
    const auto plan = access::router_sets_plan(next, choice_->applied.state.nodes, choice_->me);
    return access::update_sets_table(next, plan, gate::choice_kernel_host(*choice_));
}

void GateSets::install(std::shared_ptr<const access::Router> next) {
    // Both places must name the same router, hence the copy before the move.
    choice_->routing.router = next;
    choice_->applied.router = std::move(next);
}

void GateSets::apply_and_compute() {
    gate::apply_network_state(*choice_, nullptr);
    gate::compute_table(*choice_);
}

void KeeperOnGate::network_changed(const control::Definition& definition) {
    // The definition is captured by copy because the handler may run after the caller's reference
    // has ended.
    asio::dispatch(ex_,
                   [keeper = keeper_, definition] { sets::keeper_take_network_state(*keeper, definition); });
}

}  // namespace qv::daemon::core
