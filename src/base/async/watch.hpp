#pragma once
// A watched value: the latest value with a version that every set() advances, and a wait for
// the next change. Thread-safe: setters and waiters may run on any executors.
//
// A waiter that reads the value and then waits loses no change made in between: it waits for a
// version other than the one it read, so a set() that came between its read and its wait ends
// the wait at once. Waiting is cancellable (terminal, partial or total cancellation of the
// awaiting coroutine); the waiter resumes on its own executor.

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <utility>

#include <asio/associated_cancellation_slot.hpp>
#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/awaitable.hpp>
#include <asio/error.hpp>
#include <asio/post.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

namespace qv::async {

template <class T>
struct Versioned {
    T value;
    std::uint64_t version = 0;
};

template <class T>
class Watch {
public:
    explicit Watch(T initial = T{}) : value_(std::move(initial)) {}
    Watch(const Watch&) = delete;
    Watch& operator=(const Watch&) = delete;
    // A waiter still registered would be left hanging; the owner ends its waiters first.
    ~Watch() = default;

    Versioned<T> get() const {
        std::lock_guard lock(mutex_);
        return {value_, version_};
    }
    // The same without waiting: none while another holder has the lock (a debug form, which
    // must never wait).
    std::optional<Versioned<T>> try_get() const {
        std::unique_lock lock(mutex_, std::try_to_lock);
        if (!lock.owns_lock()) return std::nullopt;
        return Versioned<T>{value_, version_};
    }
    // The version alone, without copying the value.
    std::uint64_t version() const {
        std::lock_guard lock(mutex_);
        return version_;
    }

    // Replaces the value and wakes every waiter.
    void set(T value) { replace<false>(std::move(value)); }

    // The same, only when the value differs from the held one (compared under the lock, so that
    // two setters cannot both see the old value); true when it did.
    bool set_if_changed(T value) { return replace<true>(std::move(value)); }

    // The value once its version differs from `seen` (at once when it already does).
    asio::awaitable<Versioned<T>> changed(std::uint64_t seen) {
        co_await moved(seen);
        co_return get();
    }

    // The same wait, giving only the version: for waiters that read the value elsewhere.
    asio::awaitable<std::uint64_t> moved(std::uint64_t seen) {
        co_await asio::async_initiate<decltype(asio::use_awaitable), void(asio::error_code)>(
            [this, seen](auto handler) { start_wait(seen, std::move(handler)); }, asio::use_awaitable);
        co_return version();
    }

    // The first value for which `pred` holds, waiting through the changes until one does.
    template <class Pred>
    asio::awaitable<T> wait_for(Pred pred) {
        auto now = get();
        while (!pred(now.value)) now = co_await changed(now.version);
        co_return std::move(now.value);
    }

private:
    using Waiter = std::move_only_function<void(asio::error_code)>;

    // Only set_if_changed compares: a value without == can still be set.
    // By reference: one move into the held value, no copy of the argument on the way (which
    // g++ 12 under the sanitizers takes for a read of an empty optional's payload).
    template <bool UnlessEqual>
    bool replace(T&& value) {
        std::map<std::uint64_t, Waiter> woken;
        {
            std::lock_guard lock(mutex_);
            if constexpr (UnlessEqual) {
                if (value_ == value) return false;
            }
            value_ = std::move(value);
            ++version_;
            woken.swap(waiters_);
        }
        for (auto& [id, w] : woken) w(asio::error_code{});
        return true;
    }

    template <class Handler>
    void start_wait(std::uint64_t seen, Handler handler) {
        auto ex = asio::get_associated_executor(handler);
        auto slot = asio::get_associated_cancellation_slot(handler);
        // The handler always runs on its own executor, never inside set() or the cancellation.
        auto deliver = [ex, h = std::move(handler)](asio::error_code ec) mutable {
            asio::post(ex, [h = std::move(h), ec]() mutable {
                auto s = asio::get_associated_cancellation_slot(h);
                if (s.is_connected()) s.clear();
                std::move(h)(ec);
            });
        };
        std::unique_lock lock(mutex_);
        if (version_ != seen) {
            lock.unlock();
            deliver(asio::error_code{});
            return;
        }
        const std::uint64_t id = next_id_++;
        if (slot.is_connected()) slot.assign([this, id](asio::cancellation_type) { cancel(id); });
        waiters_.emplace(id, std::move(deliver));
    }

    void cancel(std::uint64_t id) {
        Waiter w;
        {
            std::lock_guard lock(mutex_);
            auto it = waiters_.find(id);
            if (it == waiters_.end()) return;
            w = std::move(it->second);
            waiters_.erase(it);
        }
        w(asio::error::operation_aborted);
    }

    mutable std::mutex mutex_;
    T value_;                                  // guarded by mutex_
    std::uint64_t version_ = 0;                // guarded by mutex_
    std::uint64_t next_id_ = 0;                // guarded by mutex_
    std::map<std::uint64_t, Waiter> waiters_;  // guarded by mutex_
};

}  // namespace qv::async
