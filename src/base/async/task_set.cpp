/*
 * Keeps a registry of running coroutines, each with its own cancellation signal, in a state block
 * shared with their completion handlers. A spawn registers its entry before the coroutine starts;
 * the completion handler removes it and publishes the new count, which the waiters in ended()
 * watch. Because handlers hold the state and not the set, tasks may finish after the set is gone.
 */
#include "base/async/task_set.hpp"

#include <exception>
#include <optional>
#include <vector>

#include <asio/bind_cancellation_slot.hpp>
#include <asio/co_spawn.hpp>
#include <asio/dispatch.hpp>
#include <asio/system_error.hpp>

#include "base/log.hpp"

namespace qv::async {
namespace {

// The text of an exception that ended a task; none for a cancelled wait, a task's ordinary end.
std::optional<std::string> exception_text(const std::exception_ptr& e) {
    try {
        std::rethrow_exception(e);
    } catch (const asio::system_error& x) {
        // Caught before std::exception, its base, so that the code can be examined: a timer wait
        // cut short by stop() lands here and is not logged.
        if (x.code() == asio::error::operation_aborted) return std::nullopt;
        return x.what();
    } catch (const std::exception& x) {
        return x.what();
    } catch (...) {
        return "an exception of an unknown type";
    }
}

}  // namespace

TaskSet::TaskSet(asio::any_io_executor ex) : ex_(std::move(ex)), state_(std::make_shared<State>()) {}

TaskSet::~TaskSet() { stop(); }

bool TaskSet::spawn(asio::awaitable<void> task, std::string name) {
    auto entry = std::make_shared<Entry>();
    std::uint64_t id = 0;
    std::size_t count = 0;
    {
        // The stopped check and the insertion share one lock, so a task is either refused or
        // already listed when stop() sets the flag.
        std::lock_guard lock(state_->mutex);
        if (state_->stopped) return false;
        id = state_->next++;
        state_->running.emplace(id, entry);
        count = state_->running.size();
    }
    state_->count.set(count);
    auto on_end = [state = state_, id, name = std::move(name)](std::exception_ptr e) {
        if (e) {
            if (auto what = exception_text(e))
                log::error("quorvanetd", "a task ended by an exception",
                           {log::field("task", name), log::field("err", *what)});
        }
        std::size_t left = 0;
        {
            std::lock_guard lock(state->mutex);
            state->running.erase(id);
            left = state->running.size();
        }
        state->count.set(left);
    };
    asio::co_spawn(ex_, std::move(task),
                   asio::bind_cancellation_slot(entry->cancel.slot(), std::move(on_end)));
    return true;
}

void TaskSet::stop() {
    {
        std::lock_guard lock(state_->mutex);
        // A repeated call returns here, so the signals are emitted by the first stop() only.
        if (state_->stopped) return;
        state_->stopped = true;
    }
    // Emitted on the tasks' executor, after the spawns queued before it have started.
    asio::dispatch(ex_, [state = state_] {
        // Emitting runs cancellation handlers inline, so it works on a copy with the mutex
        // released. The shared pointers keep each signal alive even if its task is erased
        // meanwhile.
        std::vector<std::shared_ptr<Entry>> entries;
        {
            std::lock_guard lock(state->mutex);
            for (auto& [id, e] : state->running) entries.push_back(e);
        }
        for (auto& e : entries) e->cancel.emit(asio::cancellation_type::terminal);
    });
}

asio::awaitable<void> TaskSet::ended() {
    // Held in the coroutine frame, so the watched count outlives the set if that is destroyed
    // during the wait.
    auto state = state_;
    co_await state->count.wait_for([](std::size_t n) { return n == 0; });
}

asio::awaitable<void> TaskSet::stop_and_wait() {
    stop();
    co_await ended();
}

std::size_t TaskSet::size() const {
    std::lock_guard lock(state_->mutex);
    return state_->running.size();
}

bool TaskSet::stopped() const {
    std::lock_guard lock(state_->mutex);
    return state_->stopped;
}

}  // namespace qv::async
