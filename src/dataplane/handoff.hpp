#pragma once
// A bounded first-in, first-out queue between one plain thread and the coroutines of one
// executor: the thread blocks (push while full, pop_wait while empty), the coroutines never do
// (try_push, try_pop) or wait by suspending (pop). Once closed, pushes fail, the thread's
// waits return, and pops drain what is left before they return none.
//
//   waiter   the one suspended pop, resumed on its own executor by whichever side makes an
//            item available or closes the queue; a cancellable pop ends with
//            operation_aborted when its cancellation slot is emitted
//
// Everything is under one mutex: the queue moves whole batches (a device read, a batch of
// writes), so it is taken a few times per batch, not per packet.

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <utility>

#include <asio/associated_cancellation_slot.hpp>
#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/awaitable.hpp>
#include <asio/error.hpp>
#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>

namespace qv::dataplane {

template <class T>
class Handoff {
public:
    explicit Handoff(std::size_t capacity) : capacity_(capacity == 0 ? 1 : capacity) {}
    Handoff(const Handoff&) = delete;
    Handoff& operator=(const Handoff&) = delete;

    // Thread side: waits while the queue is full; false (and `v` dropped) once closed.
    bool push(T v) {
        std::unique_lock lock(mutex_);
        room_.wait(lock, [&] { return closed_ || items_.size() < capacity_; });
        if (closed_) return false;
        items_.push_back(std::move(v));
        wake(std::move(lock));
        return true;
    }
    // Thread side: the oldest item, waiting for one; none once closed and empty.
    std::optional<T> pop_wait() {
        std::unique_lock lock(mutex_);
        ready_.wait(lock, [&] { return closed_ || !items_.empty(); });
        return take(lock);
    }
    // Either side, never waiting: false when full or closed.
    bool try_push(T v) {
        std::unique_lock lock(mutex_);
        if (closed_ || items_.size() >= capacity_) return false;
        items_.push_back(std::move(v));
        ready_.notify_one();
        wake(std::move(lock));
        return true;
    }
    std::optional<T> try_pop() {
        std::unique_lock lock(mutex_);
        return take(lock);
    }
    // Coroutine side: the oldest item, suspending until there is one; none once closed and
    // empty. Only one pop waits at a time. `cancellable`: the wait ends with operation_aborted
    // when the coroutine is cancelled (for a caller that owns nothing the other side uses).
    asio::awaitable<std::optional<T>> pop(bool cancellable = true) {
        for (;;) {
            if (auto v = try_pop()) co_return v;
            co_await wait_ready(cancellable);
            std::unique_lock lock(mutex_);
            if (closed_ && items_.empty()) co_return std::nullopt;
        }
    }
    void close() {
        std::unique_lock lock(mutex_);
        closed_ = true;
        room_.notify_all();
        ready_.notify_all();
        wake(std::move(lock));
    }
    bool closed() const {
        std::lock_guard lock(mutex_);
        return closed_;
    }
    std::size_t size() const {
        std::lock_guard lock(mutex_);
        return items_.size();
    }

private:
    using Waiter = std::move_only_function<void(asio::error_code)>;

    std::optional<T> take(std::unique_lock<std::mutex>&) {
        if (items_.empty()) return std::nullopt;
        std::optional<T> v;
        v.emplace(std::move(items_.front()));
        items_.pop_front();
        room_.notify_one();
        return v;
    }
    // Resumes the suspended pop, if any, outside the lock.
    void wake(std::unique_lock<std::mutex> lock) {
        Waiter w = std::exchange(waiter_, nullptr);
        lock.unlock();
        if (w) w(asio::error_code{});
    }
    auto wait_ready(bool cancellable) {
        return asio::async_initiate<const asio::use_awaitable_t<>, void(asio::error_code)>(
            [this, cancellable](auto handler) {
                auto slot = asio::get_associated_cancellation_slot(handler);
                auto ex = asio::get_associated_executor(handler);
                // Resumes on the coroutine's executor, whichever thread completes the wait.
                Waiter resume = [h = std::move(handler), ex, slot, cancellable](asio::error_code ec) mutable {
                    asio::post(ex, [h = std::move(h), slot, cancellable, ec]() mutable {
                        if (cancellable && slot.is_connected()) slot.clear();
                        std::move(h)(ec);
                    });
                };
                std::unique_lock lock(mutex_);
                if (closed_ || !items_.empty()) {
                    lock.unlock();
                    resume(asio::error_code{});
                    return;
                }
                waiter_ = std::move(resume);
                lock.unlock();
                if (cancellable && slot.is_connected()) {
                    slot.assign([this](asio::cancellation_type) {
                        std::unique_lock l(mutex_);
                        Waiter w = std::exchange(waiter_, nullptr);
                        l.unlock();
                        if (w) w(asio::error::operation_aborted);
                    });
                }
            },
            asio::use_awaitable);
    }

    const std::size_t capacity_;
    mutable std::mutex mutex_;
    std::condition_variable room_;   // the thread's push waits here
    std::condition_variable ready_;  // the thread's pop_wait waits here
    std::deque<T> items_;
    bool closed_ = false;
    Waiter waiter_;
};

}  // namespace qv::dataplane
