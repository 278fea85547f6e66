#pragma once
// The daemon's change lock: join, publish, leave and the reload (on request and on SIGHUP) run
// one at a time and hold it across their waits; the reports never take it.

#include <utility>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/experimental/concurrent_channel.hpp>
#include <asio/use_awaitable.hpp>

namespace qv::daemon {

class ChangeLock {
public:
    explicit ChangeLock(asio::any_io_executor ex) : slot_(std::move(ex), 1) {}

    // Released when it goes.
    class Held {
    public:
        explicit Held(ChangeLock* lock) : lock_(lock) {}
        Held(Held&& o) noexcept : lock_(std::exchange(o.lock_, nullptr)) {}
        Held& operator=(Held&&) = delete;
        ~Held() {
            if (lock_) lock_->slot_.try_receive([](asio::error_code, bool) {});
        }

    private:
        ChangeLock* lock_;
    };

    // Waits until no one holds it. The one free place of the channel is the lock: a send
    // takes it, and waits while it is taken; the holder's receive frees it.
    asio::awaitable<Held> lock() {
        co_await slot_.async_send(asio::error_code{}, true, asio::use_awaitable);
        co_return Held(this);
    }

private:
    // asio 1.22 cannot tell apart its channel traits for a signature of an error code alone.
    asio::experimental::concurrent_channel<void(asio::error_code, bool)> slot_;
};

}  // namespace qv::daemon
