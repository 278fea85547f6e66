#include <gtest/gtest.h>

#include "p2p/detail/impl.hpp"

namespace qv::p2p::detail {
namespace {

std::string_view view_of(const Bytes& b) { return {reinterpret_cast<const char*>(b.data()), b.size()}; }

// Every length an id or token may have; ids that differ only by trailing zero bytes (the key's
// padding) or by their last byte are distinct keys, each found by a view of its packet bytes.
TEST(CidTable, FindsEveryIdByAViewOfItsBytes) {
    CidMap<int> table;
    std::vector<Bytes> ids;
    for (std::size_t len = 0; len <= NGTCP2_MAX_CIDLEN; ++len) {
        Bytes zeros(len, 0), ones(len, 0x11);
        if (len > 0) ones.back() = 0x12;
        ids.push_back(zeros);
        ids.push_back(ones);
    }
    for (std::size_t i = 0; i < ids.size(); ++i) {
        auto [it, added] = table.emplace(cid_key(ids[i].data(), ids[i].size()), static_cast<int>(i));
        EXPECT_TRUE(added || ids[i].empty()) << i;  // the two empty ids are one
    }
    EXPECT_EQ(table.size(), ids.size() - 1);
    for (std::size_t i = 2; i < ids.size(); ++i) {
        auto it = table.find(view_of(ids[i]));
        ASSERT_NE(it, table.end()) << i;
        EXPECT_EQ(it->second, static_cast<int>(i));
        EXPECT_EQ(it->first.view(), view_of(ids[i]));
    }
    const Bytes unknown(16, 0x42);
    EXPECT_EQ(table.find(view_of(unknown)), table.end());
    // Longer input is cut to the longest id, as the packet decoder never gives.
    EXPECT_EQ(cid_key(Bytes(30, 7).data(), 30).len, NGTCP2_MAX_CIDLEN);
}

}  // namespace
}  // namespace qv::p2p::detail
