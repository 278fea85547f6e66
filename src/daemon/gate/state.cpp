/*
 * Runs a gate's background coroutines and supplies the waits they share. A task and its handles
 * hold one state block between them, so the body can outlive the handle that started it. Aborting
 * sets a flag for a body not yet started and emits a signal for one already running.
 */
#include "daemon/gate/state.hpp"

#include <exception>

#include <asio/bind_cancellation_slot.hpp>
#include <asio/co_spawn.hpp>
#include <asio/dispatch.hpp>
#include <asio/multiple_exceptions.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>

#include "base/log.hpp"

namespace qv::daemon::gate {

namespace {

// A null pointer means the task ended normally. The handlers go from special to general, since
// both asio types derive from std::exception and would otherwise be caught there.
void log_failure(std::exception_ptr e) {
    if (!e) return;
    try {
        std::rethrow_exception(e);
    } catch (const asio::multiple_exceptions& all) {
        // Every side of an `||` failed, as they do when the task is cancelled: the first tells.
        log_failure(all.first_exception());
    } catch (const asio::system_error& err) {
        // This is how a wait ends after abort(), so it is not reported.
        if (err.code() != asio::error::operation_aborted)
            log::warn(kTarget, "a task of the gate failed", {log::field("error", err.what())});
    } catch (const std::exception& err) {
        log::warn(kTarget, "a task of the gate failed", {log::field("error", err.what())});
    }
}

}  // namespace

GateTask GateTask::spawn(asio::any_io_executor ex, asio::awaitable<void> body) {
    GateTask t;
    t.state_ = std::make_shared<State>();
    t.state_->ex = ex;
    // co_spawn would run the task at once when called on `ex`; post it instead.
    asio::post(ex, [state = t.state_, body = std::move(body)]() mutable {
        // An abort that came before this handler ran: the body never starts, yet done() must still
        // turn true.
        if (state->aborted.load()) {
            state->done.store(true);
            return;
        }
        asio::co_spawn(state->ex, std::move(body),
                       asio::bind_cancellation_slot(state->signal.slot(), [state](std::exception_ptr e) {
                           state->done.store(true);
                           log_failure(e);
                       }));
    });
    return t;
}

void GateTask::abort() const {
    if (!state_) return;
    state_->aborted.store(true);
    // The signal belongs to the task's executor: emit it there.
    asio::dispatch(state_->ex, [state = state_] {
        if (!state->done.load()) state->signal.emit(asio::cancellation_type::terminal);
    });
}

// An empty handle counts as done.
bool GateTask::done() const { return !state_ || state_->done.load(); }

asio::awaitable<std::optional<std::uint64_t>> StatesChannel::changed(std::uint64_t seen) {
    // close() sets this flag before it wakes the watch, so a caller arriving after the close gets
    // none without waiting.
    if (closed_.load()) co_return std::nullopt;
    auto now = co_await watch_.changed(seen);
    if (now.value) co_return std::nullopt;
    co_return now.version;
}

void log_sets_unchanged() { log::info(kTarget, "the sets are as they were: nothing changes"); }

asio::awaitable<void> choice_sleep(const Choice& choice, std::chrono::nanoseconds d) {
    if (choice.sleep) {
        co_await choice.sleep(d);
        co_return;
    }
    asio::steady_timer timer(co_await asio::this_coro::executor, d);
    co_await timer.async_wait(asio::use_awaitable);
}

access::KernelHost choice_kernel_host(const Choice& choice) {
    return choice.kernel_host ? *choice.kernel_host : access::kernel_host_system();
}

}  // namespace qv::daemon::gate
