/*
 * Puts a bounded queue between threads and an asio coroutine, and checks order, the full queue,
 * closing and cancelling. Items go in by try_push or by a push that blocks for room, and come out
 * by try_pop, pop_wait or an awaited pop run on the test's own io_context. Where a wait is under
 * test, the waiting side first gets 10 or 20 ms to block or suspend; then the test pushes, pops,
 * closes or cancels and looks at how the wait ended.
 */
#include "dataplane/handoff.hpp"

#include <chrono>
#include <future>
#include <optional>
#include <thread>
#include <vector>

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <gtest/gtest.h>

namespace qv::dataplane {
namespace {

using namespace std::chrono_literals;

TEST(Handoff, KeepsOrderAcrossThreads) {
    Handoff<int> q(8);
    std::thread producer([&] {
        for (int i = 0; i < 10000; ++i) ASSERT_TRUE(q.push(i));
        // Closing is what ends the coroutine's loop: once the queue is drained, pop gives nullopt.
        // Without it, io.run() would not return.
        q.close();
    });
    asio::io_context io;
    std::vector<int> got;
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
            while (auto v = co_await q.pop()) got.push_back(*v);
        },
        asio::detached);
    io.run();
    producer.join();
    ASSERT_EQ(got.size(), 10000u);
    for (int i = 0; i < 10000; ++i) ASSERT_EQ(got[static_cast<std::size_t>(i)], i);
}

TEST(Handoff, FullQueueHoldsTheProducerAndRefusesTryPush) {
    Handoff<int> q(2);
    EXPECT_TRUE(q.try_push(1));
    EXPECT_TRUE(q.try_push(2));
    EXPECT_FALSE(q.try_push(3));  // full: nothing dropped, nothing added
    auto producer = std::async(std::launch::async, [&] { return q.push(3); });
    // The producer waits for room; one pop makes it.
    ASSERT_EQ(producer.wait_for(20ms), std::future_status::timeout);
    // The 3 that is still waiting is not counted.
    EXPECT_EQ(q.size(), 2u);
    EXPECT_EQ(q.try_pop(), std::optional(1));
    // get() returns after the push has finished, so 3 is surely queued when the pops below look
    // for it.
    EXPECT_TRUE(producer.get());
    EXPECT_EQ(q.try_pop(), std::optional(2));
    EXPECT_EQ(q.try_pop(), std::optional(3));
    EXPECT_EQ(q.try_pop(), std::nullopt);
}

TEST(Handoff, CloseReleasesABlockedProducerAndConsumer) {
    Handoff<int> full(1);
    ASSERT_TRUE(full.try_push(1));
    auto producer = std::async(std::launch::async, [&] { return full.push(2); });
    Handoff<int> empty(1);
    auto consumer = std::async(std::launch::async, [&] { return empty.pop_wait(); });
    // Both sides must be waiting before the close; a push begun afterwards would test a different
    // path.
    ASSERT_EQ(producer.wait_for(20ms), std::future_status::timeout);
    ASSERT_EQ(consumer.wait_for(20ms), std::future_status::timeout);
    full.close();
    empty.close();
    EXPECT_FALSE(producer.get());  // refused: the queue closed while it waited
    EXPECT_EQ(consumer.get(), std::nullopt);
    // What was queued before the close still comes out, then nothing.
    EXPECT_EQ(full.pop_wait(), std::optional(1));
    EXPECT_EQ(full.pop_wait(), std::nullopt);
    EXPECT_FALSE(full.try_push(3));
}

TEST(Handoff, CloseEndsASuspendedPop) {
    Handoff<int> q(4);
    asio::io_context io;
    // The outer optional says whether the coroutine has finished, the inner one what pop gave. A
    // single one could not tell a suspended pop from one ended by the close.
    std::optional<std::optional<int>> got;
    asio::co_spawn(
        io, [&]() -> asio::awaitable<void> { got = co_await q.pop(); }, asio::detached);
    io.run_for(10ms);
    ASSERT_FALSE(got);
    std::thread closer([&] { q.close(); });
    io.restart();
    io.run();
    closer.join();
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, std::nullopt);
}

TEST(Handoff, CancelledPopEndsAndLeavesTheItemForTheNext) {
    Handoff<int> q(4);
    asio::io_context io;
    asio::cancellation_signal cancel;
    bool aborted = false;
    asio::co_spawn(io, q.pop(),
                   asio::bind_cancellation_slot(cancel.slot(), [&](std::exception_ptr e, std::optional<int>) {
                       aborted = e != nullptr;
                   }));
    io.run_for(10ms);
    // A coroutine started by co_spawn reacts by default to terminal cancellation alone, so a
    // weaker type would not reach the wait.
    cancel.emit(asio::cancellation_type::terminal);
    io.restart();
    io.run();
    EXPECT_TRUE(aborted);
    // The item pushed afterwards is not lost to the cancelled wait.
    ASSERT_TRUE(q.try_push(7));
    std::optional<int> next;
    asio::co_spawn(
        io, [&]() -> asio::awaitable<void> { next = *co_await q.pop(); }, asio::detached);
    // The last run() ended for lack of work and left the context stopped; without a restart the
    // next would return at once.
    io.restart();
    io.run();
    EXPECT_EQ(next, std::optional(7));
}

TEST(Handoff, UncancellablePopWaitsForItsItem) {
    Handoff<int> q(1);
    asio::io_context io;
    asio::cancellation_signal cancel;
    std::optional<int> got;
    asio::co_spawn(io, q.pop(false),
                   asio::bind_cancellation_slot(cancel.slot(),
                                                [&](std::exception_ptr, std::optional<int> v) { got = v; }));
    io.run_for(10ms);
    cancel.emit(asio::cancellation_type::terminal);
    io.restart();
    io.run_for(10ms);
    // An aborted pop would leave got empty too. The 5 arriving at the end is what shows that the
    // wait outlived the signal.
    EXPECT_FALSE(got);
    std::thread producer([&] { q.push(5); });
    io.restart();
    io.run();
    producer.join();
    EXPECT_EQ(got, std::optional(5));
}

}  // namespace
}  // namespace qv::dataplane
