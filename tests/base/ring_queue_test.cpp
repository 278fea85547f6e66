// The ring queue against std::deque as its model.

#include "base/ring_queue.hpp"

#include <deque>
#include <memory>
#include <random>

#include <gtest/gtest.h>

namespace qv {
namespace {

// Random pushes and pops across many wrap-arounds and growths agree with a deque, element by
// element and by index.
TEST(RingQueue, AgreesWithADeque) {
    std::mt19937 rng(7);
    RingQueue<int> q;
    std::deque<int> model;
    int next = 0;
    for (int step = 0; step < 20000; ++step) {
        // Phases of growth and of draining, so that the array wraps at every size.
        const bool grow_phase = (step / 500) % 2 == 0;
        if (rng() % 4 < (grow_phase ? 3u : 1u)) {
            q.push_back(next);
            model.push_back(next++);
        } else if (!model.empty()) {
            ASSERT_EQ(q.take_front(), model.front());
            model.pop_front();
        }
        ASSERT_EQ(q.size(), model.size());
        ASSERT_EQ(q.empty(), model.empty());
        if (!model.empty()) {
            ASSERT_EQ(q.front(), model.front());
            const std::size_t i = rng() % model.size();
            ASSERT_EQ(q[i], model[i]) << "step " << step;
        }
    }
    q.clear();
    EXPECT_TRUE(q.empty());
    q.push_back(1);
    EXPECT_EQ(q.front(), 1);
}

// What leaves the queue is released at once, not when its slot is reused.
TEST(RingQueue, ReleasesWhatLeaves) {
    RingQueue<std::shared_ptr<int>> q;
    auto a = std::make_shared<int>(1), b = std::make_shared<int>(2);
    q.push_back(a);
    q.push_back(b);
    EXPECT_EQ(a.use_count(), 2);
    q.pop_front();
    EXPECT_EQ(a.use_count(), 1);
    auto got = q.take_front();
    EXPECT_EQ(got, b);
    EXPECT_EQ(b.use_count(), 2);
    q.push_back(a);
    q.clear();
    EXPECT_EQ(a.use_count(), 1);
    EXPECT_EQ(q.capacity(), 16u);  // kept for the next pushes
}

}  // namespace
}  // namespace qv
