#include "daemon/gate/reachability.hpp"

#include "base/log.hpp"

namespace qv::daemon::gate {

void set_member_reachable(Choice& choice, const p2p::NodeId& id, bool reachable) {
    (void)choice, (void)id, (void)reachable;
    log::error(kTarget, "reachability marks are not built yet");
}

std::optional<std::string> current_router_name(Choice& choice) {
    (void)choice;
    return std::nullopt;
}

}  // namespace qv::daemon::gate
