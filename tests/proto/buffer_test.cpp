#include "proto/buffer.hpp"

#include <mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace qv::proto {
namespace {

TEST(PacketBuffer, CopiesShareOneBlock) {
    PacketBuffer none;
    EXPECT_FALSE(none);
    EXPECT_EQ(none.size(), 0u);
    EXPECT_EQ(none.data(), nullptr);
    EXPECT_TRUE(none.view().empty());

    auto a = PacketBuffer::copy_of(Bytes{1, 2, 3});
    EXPECT_TRUE(a.unique());
    PacketBuffer b = a;
    EXPECT_TRUE(b.same_as(a));
    EXPECT_EQ(a.use_count(), 2u);
    EXPECT_FALSE(a.unique());
    PacketBuffer c = std::move(b);
    EXPECT_FALSE(b);
    EXPECT_EQ(a.use_count(), 2u);
    c = PacketBuffer();
    EXPECT_TRUE(a.unique());
    a = a;  // self-assignment keeps the block
    EXPECT_EQ(a.size(), 3u);
    EXPECT_EQ(a[2], 3);
    EXPECT_FALSE(PacketBuffer::copy_of(Bytes{1}).same_as(PacketBuffer::copy_of(Bytes{1})));
}

// Handles copied and dropped on many threads at once leave the count exact.
TEST(PacketBuffer, CountsAcrossThreads) {
    auto a = PacketBuffer::copy_of(Bytes(100, 7));
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([a] {
            for (int i = 0; i < 20000; ++i) {
                PacketBuffer x = a;
                PacketBuffer y = x;
                (void)y;
            }
        });
    for (auto& t : threads) t.join();
    EXPECT_TRUE(a.unique());
}

// A block of a packet's size freed on a thread is the next one that thread allocates, whatever
// the size asked within the pooled range; others come from the allocator. Each reports the
// capacity asked for, not the block's.
// As buffer.cpp pools them.
constexpr std::size_t kPooledMin = 1024, kPooledMax = 2048 - 16, kPooledPerThread = 256;

TEST(PacketBuffer, ReusesPacketSizedBlocksOfItsThread) {
    auto a = PacketBuffer::allocate(1300);
    EXPECT_EQ(a.capacity(), 1300u);
    const std::uint8_t* bytes = a.data();
    a = PacketBuffer();
    auto b = PacketBuffer::allocate(kPooledMin);
    EXPECT_EQ(b.capacity(), kPooledMin);
    EXPECT_EQ(b.size(), kPooledMin);
#if !defined(__SANITIZE_ADDRESS__)
    EXPECT_EQ(b.data(), bytes);
#endif
    b = PacketBuffer();
    auto small = PacketBuffer::allocate(kPooledMin - 1);
    auto big = PacketBuffer::allocate(kPooledMax + 1);
    EXPECT_NE(small.data(), bytes);
    EXPECT_NE(big.data(), bytes);
    // More freed at once than a list keeps: the rest go back to the allocator.
    std::vector<PacketBuffer> many;
    for (std::size_t i = 0; i < 2 * kPooledPerThread; ++i) many.push_back(PacketBuffer::allocate(1400));
    many.clear();
    EXPECT_EQ(PacketBuffer::allocate(1400).capacity(), 1400u);
}

// Buffers made on one thread and let go on others: each thread's list takes what it frees,
// and a reused block's bytes are its new owner's alone.
TEST(PacketBuffer, MovesBetweenThreadsFreeLists) {
    std::mutex m;
    std::vector<PacketBuffer> handed;
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < 3000; ++i) {
                auto b = PacketBuffer::allocate(1200 + static_cast<std::size_t>(t));
                std::fill(b.room().begin(), b.room().end(), static_cast<std::uint8_t>(t));
                PacketBuffer other;
                {
                    std::lock_guard lock(m);
                    handed.push_back(b);
                    if (handed.size() > 8) {
                        other = std::move(handed.front());
                        handed.erase(handed.begin());
                    }
                }
                for (std::uint8_t v : b.view()) ASSERT_EQ(v, static_cast<std::uint8_t>(t));
                if (other) {
                    const std::uint8_t first = other[0];
                    for (std::uint8_t v : other.view()) ASSERT_EQ(v, first);
                }
            }
        });
    for (auto& t : threads) t.join();
}

}  // namespace
}  // namespace qv::proto
