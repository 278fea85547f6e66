/*
 * Stores 16- and 32-bit values at offset 1 of a buffer filled with 0xff, so a wrong byte order, a
 * write outside the value or a sign-extended load shows as a mismatch.
 */
#include <array>

#include <gtest/gtest.h>

#include "base/endian.hpp"

namespace qv {
namespace {

TEST(Endian, NetworkOrderBothWays) {
    std::array<std::uint8_t, 6> b{0xff, 0xff, 0xff, 0xff, 0xff, 0xff};
    store_be16(&b[1], 0x8001);
    EXPECT_EQ(b, (std::array<std::uint8_t, 6>{0xff, 0x80, 0x01, 0xff, 0xff, 0xff}));
    EXPECT_EQ(load_be16(&b[1]), 0x8001);
    store_be32(&b[1], 0xfe0100a5);
    EXPECT_EQ(b, (std::array<std::uint8_t, 6>{0xff, 0xfe, 0x01, 0x00, 0xa5, 0xff}));
    EXPECT_EQ(load_be32(&b[1]), 0xfe0100a5u);
    EXPECT_EQ(load_be16(&b[0]), 0xfffe);  // the top bit does not sign-extend
}

}  // namespace
}  // namespace qv
