#pragma once
// The process's asynchronous runtime: a main io_context run by a few threads, a second one
// for the packet path run by exactly one thread (the one that calls block_on), and a pool for
// blocking work (file reads, route computations) that must hold up neither.
//
// The packet path (the peer-to-peer endpoint and what shares its objects) gets a context to
// itself rather than a strand of the main one: a strand on a context with several threads
// hands each of its handlers to whichever thread is free, so every packet pays a wake-up of
// another thread and its cold caches. On a context of one thread (concurrency hint 1) a handler
// posted from that thread stays in its private queue and nothing is woken.

#include <atomic>
#include <cstddef>
#include <exception>
#include <functional>
#include <optional>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>
#include <asio/dispatch.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/strand.hpp>
#include <asio/thread_pool.hpp>
#include <asio/use_awaitable.hpp>

namespace qv::async {

// An io_context whose queued handlers can be destroyed before the context itself.
class Context : public asio::io_context {
public:
    using asio::io_context::io_context;
    using asio::io_context::shutdown;
};

class Runtime {
public:
    // `threads` threads for the main context (0: one per processor) and `blocking` pool
    // threads (0: as many). The packet context always has one.
    explicit Runtime(std::size_t threads = 0, std::size_t blocking = 0);
    ~Runtime();
    Runtime(const Runtime&) = delete;
    Runtime& operator=(const Runtime&) = delete;

    asio::io_context& context() { return io_; }
    asio::any_io_executor executor() { return io_.get_executor(); }
    asio::strand<asio::io_context::executor_type> make_strand() { return asio::make_strand(io_); }
    // The packet context's executor: one thread runs it, so its handlers never run at once.
    asio::any_io_executor packet_executor() { return packets_.get_executor(); }
    asio::thread_pool& blocking_pool() { return pool_; }
    std::size_t threads() const { return threads_; }

    // Runs `main` on a strand of the main context with every I/O thread serving the contexts,
    // and returns its result (or rethrows its exception) once it ends. Tasks still running then
    // are left as they are: both contexts stop, and they end with the process.
    template <class T>
    T block_on(asio::awaitable<T> main);

private:
    void run_threads(const std::function<bool()>& done);

    std::size_t threads_;
    Context io_;
    Context packets_{1};
    asio::thread_pool pool_;
};

// Runs `fn` on `ex` and resumes the caller on its own executor with fn's result. A coroutine
// always resumes on its own executor: `co_await asio::dispatch(ex, asio::use_awaitable)` comes
// straight back to it, and what follows runs there, not on `ex`.
//
// The function given to co_spawn captures `fn` by reference only: g++ 12 destroys a by-value
// function object of a co_spawn that returns a value twice, so it must own nothing.
template <class F>
asio::awaitable<std::invoke_result_t<F&>> run_on(asio::any_io_executor ex, F fn) {
    using R = std::invoke_result_t<F&>;
    F* call = &fn;
    if constexpr (std::is_void_v<R>) {
        co_await asio::co_spawn(
            ex,
            [call]() -> asio::awaitable<void> {
                (*call)();
                co_return;
            },
            asio::use_awaitable);
    } else {
        auto r = co_await asio::co_spawn(
            ex, [call]() -> asio::awaitable<R> { co_return (*call)(); }, asio::use_awaitable);
        co_return r;
    }
}

// Runs `fn` on `pool` and resumes the caller on its own executor with fn's result.
template <class F>
asio::awaitable<std::invoke_result_t<F&>> run_blocking(asio::thread_pool& pool, F fn) {
    return run_on(pool.get_executor(), std::move(fn));
}

template <class T>
T Runtime::block_on(asio::awaitable<T> main) {
    std::optional<std::conditional_t<std::is_void_v<T>, bool, T>> result;
    std::exception_ptr error;
    std::atomic<bool> done{false};
    auto finish = [&](std::exception_ptr e, auto... value) {
        error = e;
        if constexpr (sizeof...(value) == 1) {
            if (!e) result.emplace(std::move(value)...);
        }
        done.store(true, std::memory_order_release);
        io_.stop();
        packets_.stop();
    };
    if constexpr (std::is_void_v<T>) {
        asio::co_spawn(make_strand(), std::move(main), [&](std::exception_ptr e) { finish(e); });
    } else {
        asio::co_spawn(make_strand(), std::move(main),
                       [&](std::exception_ptr e, T v) { finish(e, std::move(v)); });
    }
    run_threads([&] { return done.load(std::memory_order_acquire); });
    if (error) std::rethrow_exception(error);
    if constexpr (!std::is_void_v<T>) return std::move(*result);
}

}  // namespace qv::async
