#pragma once
// Runs one coroutine to its end on a context of the test's own.

#include <chrono>
#include <future>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>

namespace qv::dns::testing {

template <class T>
T run_on(asio::io_context& io, asio::awaitable<T> task) {
    auto f = asio::co_spawn(io, std::move(task), asio::use_future);
    io.restart();
    while (f.wait_for(std::chrono::seconds(0)) != std::future_status::ready) io.run_one();
    return f.get();
}

template <class T>
T run(asio::awaitable<T> task) {
    asio::io_context io;
    return run_on(io, std::move(task));
}

}  // namespace qv::dns::testing
