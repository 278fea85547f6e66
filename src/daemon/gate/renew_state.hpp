#pragma once
// The access ticket's renewal state on a customer device, shared by the renewal task, the
// router choice (which signals `wake` and `carried`), the customer role and the status report.
// It belongs to the gate's executor, the node's owner: read and written there only (the status
// report asks that executor for its copy).

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include <asio/awaitable.hpp>

#include "base/async/signal.hpp"

namespace qv::daemon::gate {

// A wake-up that keeps one pending signal when nobody waits: a signal given while the waiter is
// busy ends its next wait at once; two such signals count as one. One executor only.
class Notice {
public:
    void notify() {
        pending_ = true;
        signal_.notify_all();
    }
    // True when signalled (the pending signal is taken), false at `deadline`.
    asio::awaitable<bool> wait_until(async::Signal::Clock::time_point deadline) {
        if (!pending_) co_await signal_.wait_until(deadline);
        co_return std::exchange(pending_, false);
    }
    bool pending() const { return pending_; }

private:
    bool pending_ = false;
    async::Signal signal_;
};

// Times are wall-clock milliseconds since the Unix epoch.
struct RenewStatus {
    std::optional<std::string> registrar;
    std::optional<std::uint64_t> fetched;
    std::optional<std::uint64_t> next;
    std::optional<std::pair<std::uint64_t, std::string>> failed;
    std::optional<std::string> refused;
    bool waiting = false;
    friend bool operator==(const RenewStatus&, const RenewStatus&) = default;
};

// On the gate's executor only.
struct Renew {
    RenewStatus status;
    Notice wake;     // a router held has been out for the window
    Notice carried;  // the device holds a router again
};

}  // namespace qv::daemon::gate
