#include "base/async/runtime.hpp"

#include <asio/executor_work_guard.hpp>

namespace qv::async {
namespace {

std::size_t processors(std::size_t asked) {
    if (asked != 0) return asked;
    const unsigned n = std::thread::hardware_concurrency();
    return n == 0 ? 1 : n;
}

}  // namespace

Runtime::Runtime(std::size_t threads, std::size_t blocking)
    : threads_(processors(threads)), io_(static_cast<int>(threads_)), pool_(processors(blocking)) {}

Runtime::~Runtime() {
    io_.stop();
    pool_.stop();
    pool_.join();
}

void Runtime::run_threads(const std::function<bool()>& done) {
    // The context may be idle for a moment (everything waiting on the blocking pool): the
    // guard keeps its threads serving until the main task has ended.
    auto guard = asio::make_work_guard(io_);
    io_.restart();
    std::vector<std::thread> others;
    for (std::size_t i = 1; i < threads_; ++i) others.emplace_back([this] { io_.run(); });
    while (!done()) {
        io_.run();
        if (!done()) io_.restart();
    }
    io_.stop();
    for (auto& t : others) t.join();
}

}  // namespace qv::async
