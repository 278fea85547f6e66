#include "proto/buffer.hpp"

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

}  // namespace
}  // namespace qv::proto
