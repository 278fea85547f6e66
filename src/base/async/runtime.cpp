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
    packets_.stop();
    pool_.stop();
    pool_.join();
    // The handlers still queued on either context are destroyed while both contexts' services
    // exist: a handler of one may own objects whose timers or sockets belong to the other.
    packets_.shutdown();
    io_.shutdown();
}

void Runtime::run_threads(const std::function<bool()>& done) {
    // A context may be idle for a moment (everything waiting on the blocking pool, no packet
    // in flight): the guards keep their threads serving until the main task has ended.
    auto guard = asio::make_work_guard(io_);
    auto packets_guard = asio::make_work_guard(packets_);
    io_.restart();
    packets_.restart();
    std::vector<std::thread> others;
    for (std::size_t i = 0; i < threads_; ++i) others.emplace_back([this] { io_.run(); });
    // The packet context on the calling thread: glibc gives the process's first thread the main
    // heap, which grows and shrinks by brk, while a heap of another thread's arena is trimmed by
    // madvise and faulted back in, a cost the packet path paid on every burst.
    while (!done()) {
        packets_.run();
        if (!done()) packets_.restart();
    }
    io_.stop();
    packets_.stop();
    for (auto& t : others) t.join();
}

}  // namespace qv::async
