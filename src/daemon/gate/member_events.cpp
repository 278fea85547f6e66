#include "daemon/gate/member_events.hpp"

#include "base/log.hpp"

namespace qv::daemon::gate {

asio::awaitable<void> member_events_task(p2p::NodeId id, std::shared_ptr<Choice> choice) {
    (void)id, (void)choice;
    log::error(kTarget, "member events are not built yet");
    co_return;
}

}  // namespace qv::daemon::gate
