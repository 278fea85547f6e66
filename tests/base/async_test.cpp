// The runtime helpers: the watched value, the task set and the runtime itself.

#include <array>
#include <atomic>
#include <chrono>
#include <memory>
#include <set>
#include <thread>

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/dispatch.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <asio/thread_pool.hpp>
#include <gtest/gtest.h>

#include "base/async/owner.hpp"
#include "base/async/runtime.hpp"
#include "base/async/signal.hpp"
#include "base/async/task_set.hpp"
#include "base/async/watch.hpp"

namespace qv::async {
namespace {

using namespace std::chrono_literals;

// changed() gets the version from before the set, so it has to notice that the value has already
// moved on. A wait for the next set alone would never end, as none follows.
TEST(Watch, AChangeBetweenTheReadAndTheWaitIsNotLost) {
    asio::io_context io;
    Watch<int> w(1);
    std::optional<Versioned<int>> got;
    auto seen = w.get();
    w.set(2);  // after the read, before the wait
    asio::co_spawn(
        io, [&]() -> asio::awaitable<void> { got = co_await w.changed(seen.version); }, asio::detached);
    io.run();
    ASSERT_TRUE(got);
    EXPECT_EQ(got->value, 2);
    EXPECT_NE(got->version, seen.version);
}

// The 3 ends changed() and becomes the first entry. Neither 3 nor 4 meets x >= 5, so the second
// wait sleeps through both and ends with 7.
TEST(Watch, AWaiterSleepsUntilTheNextSetAndSeesTheLatestValue) {
    asio::io_context io;
    Watch<int> w(0);
    std::vector<int> seen;
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
            auto v = w.get();
            v = co_await w.changed(v.version);
            seen.push_back(v.value);
            seen.push_back(co_await w.wait_for([](int x) { return x >= 5; }));
        },
        asio::detached);
    // poll() runs only what is ready and returns, so the test can look at the state while the
    // coroutine is suspended. The coroutine still counts as outstanding work, which keeps the
    // context from stopping between polls.
    io.poll();
    EXPECT_TRUE(seen.empty());
    w.set(3);
    io.poll();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0], 3);
    w.set(4);
    io.poll();
    EXPECT_EQ(seen.size(), 1u);
    w.set(7);
    io.poll();
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[1], 7);
}

// The slot is bound to the completion token; through it co_spawn passes a cancellation on to the
// operation the coroutine is suspended in.
TEST(Watch, AWaitIsCancellable) {
    asio::io_context io;
    Watch<int> w(0);
    asio::cancellation_signal cancel;
    bool aborted = false;
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
            try {
                co_await w.changed(w.get().version);
            } catch (const asio::system_error& e) {
                aborted = e.code() == asio::error::operation_aborted;
            }
        },
        asio::bind_cancellation_slot(cancel.slot(), asio::detached));
    io.poll();
    // Terminal is the one type that a coroutine started by co_spawn lets through by default; a
    // total or partial cancellation would be filtered out before it reached the wait.
    cancel.emit(asio::cancellation_type::terminal);
    io.poll();
    EXPECT_TRUE(aborted);
    w.set(1);  // no waiter is left to wake
    io.poll();
}

// The version starts at 0. Writing 1 over 1 leaves it there and the waiter asleep; writing 2 takes
// it to 1 and ends moved(), which yields the version and not the value.
TEST(Watch, SetIfChangedMovesTheVersionAndWakesOnlyForADifferentValue) {
    asio::io_context io;
    Watch<int> w(1);
    std::optional<std::uint64_t> woke;
    asio::co_spawn(
        io, [&]() -> asio::awaitable<void> { woke = co_await w.moved(w.version()); }, asio::detached);
    io.poll();
    EXPECT_FALSE(w.set_if_changed(1));
    io.poll();
    EXPECT_FALSE(woke);
    EXPECT_EQ(w.version(), 0u);
    EXPECT_TRUE(w.set_if_changed(2));
    io.poll();
    ASSERT_TRUE(woke);
    EXPECT_EQ(*woke, 1u);
    EXPECT_EQ(w.get().value, 2);
}

// The setter races the waiter, which may miss values in between; only the last has to arrive. A
// wake lost on that one would leave the coroutine asleep for good, since no set follows.
TEST(Watch, SettersOnOtherThreadsWakeAWaiterEveryTime) {
    asio::io_context io;
    Watch<int> w(0);
    constexpr int kLast = 2000;
    int last = -1;
    asio::co_spawn(
        io, [&]() -> asio::awaitable<void> { last = co_await w.wait_for([](int v) { return v == kLast; }); },
        asio::detached);
    std::thread setter([&] {
        for (int i = 1; i <= kLast; ++i) w.set(i);
    });
    io.run();
    // run() can return while the thread is still inside its last set(), so the join has to come
    // before w goes out of scope.
    setter.join();
    EXPECT_EQ(last, kLast);
}

// The timer never fires, so the coroutine ends only by cancellation or by the destruction of its
// frame. Counting in a destructor catches both, since a destroyed frame runs no further
// statements.
asio::awaitable<void> sleep_forever(std::atomic<int>& ended) {
    asio::steady_timer t(co_await asio::this_coro::executor, asio::steady_timer::time_point::max());
    struct Count {
        std::atomic<int>& n;
        ~Count() { ++n; }
    } count{ended};
    co_await t.async_wait(asio::use_awaitable);
}

// Each waiter counts its wakes and, woken, waits again: one notify wakes each once, never the
// wait that the wake itself started.
TEST(Signal, ANotifyWakesEveryWaiterOnceAndAWaitStartedOnWakingSleepsOn) {
    Signal sig;  // outlives the context, whose end destroys the tasks still waiting
    asio::io_context io;
    // Each task's n is bound to an element of this array, not to the loop's own reference, so it
    // stays valid after the loop.
    std::array<int, 3> wakes{};
    for (auto& n : wakes)
        asio::co_spawn(
            io,
            [&]() -> asio::awaitable<void> {
                for (;;)
                    if (co_await sig.wait_until(Signal::Clock::time_point::max())) ++n;
            },
            asio::detached);
    // Suspends all three, so that the notify meets each of them as a waiter.
    io.poll();
    sig.notify_all();
    io.poll();
    EXPECT_EQ(wakes, (std::array<int, 3>{1, 1, 1}));
    sig.notify_all();
    io.poll();
    EXPECT_EQ(wakes, (std::array<int, 3>{2, 2, 2}));
}

// A waiter whose task is cancelled leaves the list: the next notify touches only the live ones.
TEST(Signal, ACancelledWaiterIsForgottenAndADeadlineEndsTheWaitUnwoken) {
    Signal sig;
    asio::io_context io;
    asio::cancellation_signal cancel;
    bool cancelled_ended = false;
    std::optional<bool> live;
    std::optional<bool> timed;
    // The completion handler takes the exception_ptr itself, so the end of the cancelled wait is
    // seen here rather than dropped as with detached.
    asio::co_spawn(io, sig.wait(), asio::bind_cancellation_slot(cancel.slot(), [&](std::exception_ptr) {
                       cancelled_ended = true;
                   }));
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> { live = co_await sig.wait_until(Signal::Clock::time_point::max()); },
        asio::detached);
    // This deadline needs real time to pass, so the loop below uses run_one(), which blocks until
    // a handler is ready, where poll() could return too early. An expired wait yields false, a
    // notified one true.
    asio::co_spawn(
        io, [&]() -> asio::awaitable<void> { timed = co_await sig.wait_until(Signal::Clock::now() + 1ms); },
        asio::detached);
    io.poll();
    cancel.emit(asio::cancellation_type::terminal);
    io.poll();
    ASSERT_TRUE(cancelled_ended);
    while (!timed) io.run_one();
    EXPECT_FALSE(*timed);
    // Neither the cancellation nor the deadline of its neighbours has woken the third waiter.
    EXPECT_FALSE(live);
    sig.notify_all();
    io.poll();
    ASSERT_TRUE(live);
    EXPECT_TRUE(*live);
}

// Five sleepers that cannot end by themselves are stopped together. One missed by the stop would
// keep both stop_and_wait() and run() from returning. The count of 5 comes from their destructors,
// and size() going to 0 shows that the set has let go of them.
TEST(TaskSet, StopCancelsEveryTaskAndEndedResumesOnceAllHaveEnded) {
    asio::io_context io;
    auto strand = asio::make_strand(io);
    TaskSet set(strand);
    std::atomic<int> ended{0};
    for (int i = 0; i < 5; ++i) ASSERT_TRUE(set.spawn(sleep_forever(ended)));
    io.poll();
    EXPECT_EQ(set.size(), 5u);
    bool waited = false;
    asio::co_spawn(
        strand,
        [&]() -> asio::awaitable<void> {
            co_await set.stop_and_wait();
            waited = true;
        },
        asio::detached);
    io.run();
    EXPECT_TRUE(waited);
    EXPECT_EQ(ended.load(), 5);
    EXPECT_EQ(set.size(), 0u);
    EXPECT_FALSE(set.spawn(sleep_forever(ended)));  // a stopped set starts nothing
}

// The counting object exists only once the body of sleep_forever() has begun, so a count of 1
// means that the task was started and then cancelled, not dropped unstarted.
TEST(TaskSet, ATaskStoppedBeforeItFirstRanStillEnds) {
    asio::io_context io;
    auto strand = asio::make_strand(io);
    TaskSet set(strand);
    std::atomic<int> ended{0};
    set.spawn(sleep_forever(ended));
    set.stop();
    io.run();  // returns only when the task has ended
    EXPECT_EQ(ended.load(), 1);
}

TEST(TaskSet, AThrowingTaskEndsAloneAndTheOthersRunOn) {
    asio::io_context io;
    TaskSet set(asio::make_strand(io));
    std::atomic<int> ended{0};
    // The closure dies with this statement while its coroutine lives on, so it must stay free of
    // captures. The capturing closures passed through block_on() last until that call returns.
    set.spawn([]() -> asio::awaitable<void> {
        throw std::runtime_error("boom");
        // Never reached, but it makes the lambda a coroutine. Without it the exception would leave
        // the call itself and no task would be spawned.
        co_return;
    }());
    set.spawn(sleep_forever(ended));
    io.poll();
    // Only the thrower has left: its exception neither escaped poll() nor cancelled the sleeper.
    EXPECT_EQ(set.size(), 1u);
    EXPECT_EQ(ended.load(), 0);
    set.stop();
    io.run();
    EXPECT_EQ(ended.load(), 1);
}

// Nothing was ever spawned, so no task's end will come to wake this wait; ended() has to see for
// itself that the set is empty.
TEST(TaskSet, EndedReturnsAtOnceWhenNothingRuns) {
    asio::io_context io;
    TaskSet set(io.get_executor());
    bool done = false;
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
            co_await set.ended();
            done = true;
        },
        asio::detached);
    io.run();
    EXPECT_TRUE(done);
}

// block_on() follows only the task it was given. The sleeper does not end by itself, so waiting
// for it too would hang instead of returning 42.
TEST(Runtime, BlockOnReturnsTheResultWhileTasksStillRun) {
    Runtime rt(4, 2);
    EXPECT_EQ(rt.threads(), 4u);
    std::atomic<int> ended{0};
    int r = rt.block_on([&]() -> asio::awaitable<int> {
        // Left running: the runtime stops under it.
        asio::co_spawn(rt.executor(), sleep_forever(ended), asio::detached);
        co_return 42;
    }());
    EXPECT_EQ(r, 42);
}

TEST(Runtime, BlockingWorkRunsOffTheIoThreadsAndResumesOnTheCallersStrand) {
    Runtime rt(2, 1);
    auto strand = rt.make_strand();
    // The closure is named so that it outlives the coroutine, which reaches strand and rt through
    // it.
    auto work = [&]() -> asio::awaitable<std::pair<std::thread::id, bool>> {
        auto pool_thread =
            co_await run_blocking(rt.blocking_pool(), [] { return std::this_thread::get_id(); });
        // Asked after the await and inside the coroutine, so it tells where the coroutine was
        // resumed, not where the function ran.
        co_return std::pair{pool_thread, strand.running_in_this_thread()};
    };
    auto [pool_thread, on_strand] = rt.block_on(asio::co_spawn(strand, work(), asio::use_awaitable));
    EXPECT_NE(pool_thread, std::this_thread::get_id());
    EXPECT_TRUE(on_strand);
}

// A function that owns memory and returns a value: each of its captures is destroyed once.
TEST(Runtime, BlockingWorkThatOwnsItsCapturesFreesThemOnce) {
    Runtime rt(2, 2);
    auto total = rt.block_on([&]() -> asio::awaitable<std::size_t> {
        std::size_t sum = 0;
        for (int i = 0; i < 50; ++i) {
            // Both captures own heap memory, so destroying one twice would free the same block
            // twice. Every round adds 200 + 64 = 264, which comes out right only if the captures
            // arrive intact.
            auto work = [text = std::string(200, 'x'), n = std::vector<int>(64, i)] {
                return text.size() + n.size();
            };
            sum += co_await run_blocking(rt.blocking_pool(), std::move(work));
        }
        co_return sum;
    }());
    EXPECT_EQ(total, 50u * 264u);
}

// Each of the 50 tasks is awaited before the next starts, so the set needs no lock although
// another thread fills it. One distinct id shows that the context stays on its thread; its absence
// from the outer coroutine's thread shows that the two are not shared.
TEST(Runtime, ThePacketContextIsServedByOneThreadOfItsOwn) {
    Runtime rt(2, 1);
    std::set<std::thread::id> packet_threads;
    const auto main_thread = rt.block_on([&]() -> asio::awaitable<std::thread::id> {
        for (int i = 0; i < 50; ++i) {
            co_await asio::co_spawn(
                rt.packet_executor(),
                [&]() -> asio::awaitable<void> {
                    packet_threads.insert(std::this_thread::get_id());
                    co_return;
                },
                asio::use_awaitable);
        }
        co_return std::this_thread::get_id();
    }());
    EXPECT_EQ(packet_threads.size(), 1u);
    EXPECT_FALSE(packet_threads.contains(main_thread));
}

TEST(Runtime, RunOnRunsTheFunctionOnTheOtherExecutorAndResumesTheCaller) {
    Runtime rt(2, 1);
    auto strand = rt.make_strand();
    auto work = [&]() -> asio::awaitable<std::array<bool, 3>> {
        std::thread::id packet_thread;
        // The coroutine spawned here runs on the packet executor itself, which gives the id that
        // the later steps are compared with.
        co_await asio::co_spawn(
            rt.packet_executor(),
            [&]() -> asio::awaitable<void> {
                packet_thread = std::this_thread::get_id();
                co_return;
            },
            asio::use_awaitable);
        // A dispatch to the other executor comes straight back: nothing after it runs there.
        co_await asio::dispatch(rt.packet_executor(), asio::use_awaitable);
        // The await's handler belongs to the coroutine's own executor, and dispatch resumes it
        // there, so this id is not the packet thread's.
        const bool dispatch_stayed = std::this_thread::get_id() != packet_thread;
        // Here the function itself runs on the other executor and only its result comes back; the
        // coroutine is on its strand again for the check that follows.
        const auto ran_on = co_await run_on(rt.packet_executor(), [] { return std::this_thread::get_id(); });
        co_return std::array{dispatch_stayed, ran_on == packet_thread, strand.running_in_this_thread()};
    };
    const auto [dispatch_stayed, ran_on_packets, back_on_strand] =
        rt.block_on(asio::co_spawn(strand, work(), asio::use_awaitable));
    EXPECT_TRUE(dispatch_stayed);
    EXPECT_TRUE(ran_on_packets);
    EXPECT_TRUE(back_on_strand);
}

// Owns `held` until it ends.
asio::awaitable<void> sleep_holding([[maybe_unused]] std::shared_ptr<asio::steady_timer> held,
                                    std::atomic<int>& ended) {
    co_await sleep_forever(ended);
}

// Tasks left waiting on each context, each owning a timer of the other: the runtime's end
// destroys them all, and no timer outlives the context it belongs to.
TEST(Runtime, TasksLeftOnBothContextsEndWithTheRuntime) {
    // Declared outside the block so that it still exists when the runtime's end destroys the
    // tasks, which count themselves then.
    std::atomic<int> ended{0};
    {
        Runtime rt(2, 1);
        rt.block_on([&]() -> asio::awaitable<void> {
            auto on_main = std::make_shared<asio::steady_timer>(rt.executor());
            auto on_packets = std::make_shared<asio::steady_timer>(rt.packet_executor());
            asio::co_spawn(rt.packet_executor(), sleep_holding(on_main, ended), asio::detached);
            asio::co_spawn(rt.executor(), sleep_holding(on_packets, ended), asio::detached);
            // With the local copies dropped, each timer belongs to its task alone and is destroyed
            // with it, while the other context's tasks are being torn down.
            on_main.reset();
            on_packets.reset();
            // Both tasks wait once a round trip through each context is done.
            for (int i = 0; i < 2; ++i) {
                co_await asio::post(rt.packet_executor(), asio::use_awaitable);
                co_await asio::post(rt.executor(), asio::use_awaitable);
            }
        }());
        // Both tasks are still asleep, so the 2 checked after the block is due to the runtime's
        // destruction alone.
        EXPECT_EQ(ended.load(), 0);
    }
    EXPECT_EQ(ended.load(), 2);
}

// The exception crosses from the task to the thread that called block_on() and is rethrown there
// with its type kept.
TEST(Runtime, AnExceptionOfTheMainTaskReachesTheCaller) {
    Runtime rt(2, 1);
    EXPECT_THROW(rt.block_on([]() -> asio::awaitable<void> {
        throw std::runtime_error("main failed");
        co_return;
    }()),
                 std::runtime_error);
}

}  // namespace

// The owner check tells the owner's own handlers from every other caller, for each kind of
// executor the node may own; an executor it cannot read passes.
TEST(Owner, OnlyTheOwnersHandlersRunOnIt) {
    asio::io_context io;
    auto strand = asio::make_strand(io);
    asio::thread_pool pool(1);
    const asio::any_io_executor plain = io.get_executor();
    const asio::any_io_executor serial = strand;
    const asio::any_io_executor blocking = pool.get_executor();
    // The context is not running yet and the pool has its own thread, so the test's thread is
    // inside none of the three.
    EXPECT_FALSE(async::running_in_this_thread(plain));
    EXPECT_FALSE(async::running_in_this_thread(serial));
    EXPECT_FALSE(async::running_in_this_thread(blocking));
    EXPECT_TRUE(async::running_in_this_thread(asio::any_io_executor{}));

    std::array<bool, 3> seen{};
    asio::post(plain, [&] { seen[0] = async::running_in_this_thread(plain); });
    asio::post(serial, [&] { seen[1] = async::running_in_this_thread(serial); });
    // Checked both ways: inside its own pool, yet outside the context that another thread runs.
    asio::post(blocking, [&] {
        seen[2] = async::running_in_this_thread(blocking) && !async::running_in_this_thread(plain);
    });
    // run() executes the first two handlers on this thread and join() waits for the pool's, so all
    // three results are written before they are read.
    io.run();
    pool.join();
    EXPECT_TRUE(seen[0]);
    EXPECT_TRUE(seen[1]);
    EXPECT_TRUE(seen[2]);
}

}  // namespace qv::async
