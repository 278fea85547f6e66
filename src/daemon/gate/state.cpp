#include "daemon/gate/state.hpp"

#include <exception>

#include <asio/bind_cancellation_slot.hpp>
#include <asio/co_spawn.hpp>
#include <asio/dispatch.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>

#include "base/log.hpp"

namespace qv::daemon::gate {

GateTask GateTask::spawn(asio::any_io_executor ex, asio::awaitable<void> body) {
    GateTask t;
    t.state_ = std::make_shared<State>();
    t.state_->ex = ex;
    auto state = t.state_;
    asio::co_spawn(ex, std::move(body),
                   asio::bind_cancellation_slot(state->signal.slot(), [state](std::exception_ptr e) {
                       state->done.store(true);
                       if (!e) return;
                       try {
                           std::rethrow_exception(e);
                       } catch (const asio::system_error& err) {
                           if (err.code() != asio::error::operation_aborted)
                               log::warn(kTarget, "a task of the gate failed",
                                         {log::field("error", err.what())});
                       } catch (const std::exception& err) {
                           log::warn(kTarget, "a task of the gate failed", {log::field("error", err.what())});
                       }
                   }));
    return t;
}

void GateTask::abort() const {
    if (!state_) return;
    // The signal belongs to the task's executor: emit it there.
    asio::dispatch(state_->ex, [state = state_] {
        if (!state->done.load()) state->signal.emit(asio::cancellation_type::terminal);
    });
}

bool GateTask::done() const { return !state_ || state_->done.load(); }

asio::awaitable<std::optional<std::uint64_t>> StatesChannel::changed(std::uint64_t seen) {
    if (closed_.load()) co_return std::nullopt;
    auto now = co_await watch_.changed(seen);
    if (now.value) co_return std::nullopt;
    co_return now.version;
}

asio::awaitable<void> choice_sleep(const Choice& choice, std::chrono::nanoseconds d) {
    if (choice.sleep) {
        co_await choice.sleep(d);
        co_return;
    }
    asio::steady_timer timer(co_await asio::this_coro::executor, d);
    co_await timer.async_wait(asio::use_awaitable);
}

}  // namespace qv::daemon::gate
