#pragma once
// The tasks an object owns. spawn() starts a coroutine on the set's executor; stop() cancels
// every task (terminal cancellation) and refuses new ones; ended() waits until none runs. A
// task that ends by an exception is logged and counted as ended; it never takes down the
// process.
//
// Give the set a strand (or a single-threaded context): a task's cancellation is emitted on
// the set's executor, which must be the one its coroutine runs on. The calls themselves are
// thread-safe.

#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/cancellation_signal.hpp>

#include "base/async/watch.hpp"

namespace qv::async {

class TaskSet {
public:
    explicit TaskSet(asio::any_io_executor ex);
    // Stops the tasks still running; it does not wait for them.
    ~TaskSet();
    TaskSet(const TaskSet&) = delete;
    TaskSet& operator=(const TaskSet&) = delete;

    // Starts `task` under `name` (for the log); false, and nothing started, once stopped.
    bool spawn(asio::awaitable<void> task, std::string name = "task");
    // Cancels every task and refuses new ones. Idempotent.
    void stop();
    // Resumes once no task runs (at once when none does).
    asio::awaitable<void> ended();
    // stop(), then ended().
    asio::awaitable<void> stop_and_wait();

    std::size_t size() const;
    bool stopped() const;
    const asio::any_io_executor& executor() const { return ex_; }

private:
    struct Entry {
        asio::cancellation_signal cancel;
    };
    struct State {
        std::mutex mutex;
        bool stopped = false;                                     // guarded by mutex
        std::uint64_t next = 0;                                   // guarded by mutex
        std::map<std::uint64_t, std::shared_ptr<Entry>> running;  // guarded by mutex
        Watch<std::size_t> count{0};
    };
    asio::any_io_executor ex_;
    std::shared_ptr<State> state_;
};

}  // namespace qv::async
