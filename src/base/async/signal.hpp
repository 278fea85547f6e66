#pragma once
// A wake-up for coroutines that share one executor: a waiter sleeps until someone calls
// notify_all() or its deadline passes, then rechecks whatever condition it waits for. Not
// thread-safe: the waiters and the notifier run on the same executor (one strand).

#include <algorithm>
#include <chrono>
#include <vector>

#include <asio/awaitable.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>

namespace qv::async {

class Signal {
public:
    using Clock = std::chrono::steady_clock;

    Signal() = default;
    Signal(const Signal&) = delete;
    Signal& operator=(const Signal&) = delete;

    // Wakes every current waiter.
    // A cancel only queues the waiter's resumption, so the list stays as it is while it is walked.
    void notify_all() {
        for (auto* t : waiters_) t->cancel();
    }

    // Sleeps until notify_all() (true) or `deadline` (false).
    asio::awaitable<bool> wait_until(Clock::time_point deadline) {
        auto ex = co_await asio::this_coro::executor;
        asio::steady_timer timer(ex, deadline);
        // Unregisters also when the coroutine is destroyed while it waits.
        struct Registration {
            std::vector<asio::steady_timer*>& list;
            asio::steady_timer* t;
            ~Registration() { std::erase(list, t); }
        } reg{waiters_, &timer};
        waiters_.push_back(&timer);
        asio::error_code ec;
        co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
        co_return ec == asio::error::operation_aborted;
    }

    asio::awaitable<void> wait() { co_await wait_until(Clock::time_point::max()); }

private:
    std::vector<asio::steady_timer*> waiters_;
};

}  // namespace qv::async
