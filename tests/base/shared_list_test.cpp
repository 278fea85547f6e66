/*
 * Checks a list whose copies share one block of items: a copy points at the same data, while
 * equality goes by content and length, whatever the block.
 */
#include "base/shared_list.hpp"

#include <cstdint>
#include <memory>
#include <numeric>
#include <vector>

#include <gtest/gtest.h>

namespace qv {
namespace {

TEST(SharedList, CopiesShareItemsAndListsEqualByContent) {
    std::vector<std::uint32_t> items(5000);
    std::iota(items.begin(), items.end(), 7u);
    const SharedList<std::uint32_t> list(items);
    const SharedList<std::uint32_t> copy = list;
    EXPECT_EQ(copy.data(), list.data());
    EXPECT_EQ(list, SharedList<std::uint32_t>(items));  // apart, equal items
    EXPECT_TRUE(std::equal(list.begin(), list.end(), items.begin(), items.end()));
    EXPECT_EQ(list.front(), 7u);
    EXPECT_EQ(list.back(), 5006u);
    // The list holds items of its own, so it still ends in 5006 (7 + 4999) where the vector now
    // ends in 1.
    items.back() = 1;
    EXPECT_FALSE(list == SharedList<std::uint32_t>(items));
    items.pop_back();
    EXPECT_FALSE(list == SharedList<std::uint32_t>(items));
    EXPECT_TRUE(SharedList<std::uint32_t>{}.empty());
    EXPECT_EQ(SharedList<std::uint32_t>(std::vector<std::uint32_t>{}), SharedList<std::uint32_t>{});
}

TEST(SharedList, AShareOfABlockKeepsTheBlockAlive) {
    SharedList<std::uint32_t> middle;
    {
        auto block = std::make_shared<std::vector<std::uint32_t>>(std::vector<std::uint32_t>{1, 2, 3, 4, 5});
        // The pointer shares ownership of the whole vector but points at its second item, so
        // `middle` alone keeps the vector once `block` goes.
        middle = SharedList<std::uint32_t>(std::shared_ptr<const std::uint32_t>(block, block->data() + 1), 3);
    }
    EXPECT_EQ(middle, (SharedList<std::uint32_t>{2, 3, 4}));
}

}  // namespace
}  // namespace qv
