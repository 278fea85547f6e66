#include "daemon/gate/refresh.hpp"

#include "base/log.hpp"

namespace qv::daemon::gate {

void refresh(const std::shared_ptr<Choice>& choice) {
    (void)choice;
    log::error(kTarget, "the trackers' refresh is not built yet");
}

void compute_table(Choice& choice) { (void)choice; }

asio::awaitable<void> compute_table_blocking(std::shared_ptr<Choice> choice) {
    compute_table(*choice);
    co_return;
}

asio::awaitable<void> recompute_task(std::shared_ptr<Choice> choice) {
    (void)choice;
    co_return;
}

}  // namespace qv::daemon::gate
