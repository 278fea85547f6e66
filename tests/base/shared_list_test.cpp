#include "base/shared_list.hpp"

#include <algorithm>
#include <cstdint>
#include <numeric>
#include <vector>

#include <gtest/gtest.h>

namespace qv {
namespace {

TEST(SharedList, StoredListsOutliveTheirStoreAndEqualByContent) {
    std::vector<std::vector<std::uint32_t>> sources;
    std::vector<SharedList<std::uint32_t>> lists;
    {
        ListStore<std::uint32_t> store;
        // Lengths that leave blocks part full and one longer than any block.
        for (std::uint32_t n : {0u, 1u, 7u, 9u, 3u, 5000u, 2u, 4096u, 1u}) {
            std::vector<std::uint32_t> v(n);
            std::iota(v.begin(), v.end(), n);
            lists.push_back(store.make(v.begin(), v.end()));
            sources.push_back(std::move(v));
        }
    }
    for (std::size_t k = 0; k < lists.size(); ++k) {
        EXPECT_EQ(lists[k], SharedList<std::uint32_t>(sources[k])) << k;
        EXPECT_TRUE(std::equal(lists[k].begin(), lists[k].end(), sources[k].begin(), sources[k].end())) << k;
    }
    EXPECT_TRUE(lists[0].empty());
    EXPECT_EQ(lists[0], SharedList<std::uint32_t>{});
    EXPECT_FALSE(lists[3] == lists[4]);  // one block, lists side by side
}

}  // namespace
}  // namespace qv
