#include "daemon/gate/apply.hpp"

#include "base/log.hpp"

namespace qv::daemon::gate {

std::set<std::string> followed_names(const Choice& choice, const std::vector<control::Node>& nodes) {
    (void)nodes;
    return choice.tracked;
}

std::set<std::string> unreachable_names(const std::set<std::string>& followed,
                                        const control::Definition& state, const std::set<p2p::NodeId>& up) {
    (void)followed, (void)state, (void)up;
    return {};
}

void apply_network_state(Choice& choice, const control::Definition* state) {
    (void)choice, (void)state;
    log::error(kTarget, "applying a network state is not built yet");
}

}  // namespace qv::daemon::gate
