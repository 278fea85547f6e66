#include "daemon/gate/network_changed.hpp"

#include "base/log.hpp"

namespace qv::daemon::gate {

std::optional<IpPrefix> state_ipv4(const Side& side, const p2p::NodeId& me,
                                   const control::Definition& state) {
    (void)side, (void)me, (void)state;
    return std::nullopt;
}

std::uint64_t state_digest(const control::Definition& state) {
    (void)state;
    return 0;
}

void on_network_changed(const GateFacts& gate, const control::Definition& state) {
    (void)gate, (void)state;
    log::error(kTarget, "the reaction to a network state is not built yet");
}

std::vector<std::string> member_names(Choice& choice) {
    (void)choice;
    return {};
}

}  // namespace qv::daemon::gate
