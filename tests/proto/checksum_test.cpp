#include "proto/checksum.hpp"

#include <algorithm>
#include <random>

#include <gtest/gtest.h>

namespace qv::proto {
namespace {

// RFC 1071 word by word, as the standard states it.
std::uint16_t reference(ByteView bytes, std::uint64_t start) {
    std::uint64_t sum = start;
    for (std::size_t i = 0; i < bytes.size(); i += 2)
        sum += std::uint64_t{bytes[i]} << 8 | (i + 1 < bytes.size() ? bytes[i + 1] : 0);
    return fold(sum);
}

// Every length around the 8-byte steps, odd tails, all-ones and all-zero data and carried start
// values give the checksum the word-by-word sum gives.
TEST(Checksum, AgreesWithTheWordByWordSum) {
    std::mt19937 rng(7);
    for (std::size_t len = 0; len <= 70; ++len) {
        for (int fill : {-1, 0x00, 0xff}) {
            Bytes data(len);
            for (auto& b : data)
                b = fill < 0 ? static_cast<std::uint8_t>(rng()) : static_cast<std::uint8_t>(fill);
            for (std::uint64_t start : {std::uint64_t{0}, std::uint64_t{0xffff}, std::uint64_t{0x1234567}}) {
                EXPECT_EQ(fold(ones_sum(data, start)), reference(data, start)) << len << " " << fill;
            }
        }
    }
    // Past the 64 KiB pieces the lanes are emptied in, all-ones: the largest lane totals.
    for (std::size_t len : {65535u, 65536u, 65537u, 200003u}) {
        Bytes big(len, 0xff);
        EXPECT_EQ(fold(ones_sum(big)), reference(big, 0)) << len;
    }
}

// The copying sum copies exactly the bytes it sums, from any alignment, and gives the same sum
// as the sum alone; nothing past the end of the destination's piece is written.
TEST(Checksum, CopyingSumCopiesAndAgrees) {
    std::mt19937 rng(11);
    Bytes src(70 + 16);
    for (auto& b : src) b = static_cast<std::uint8_t>(rng());
    for (std::size_t offset = 0; offset < 16; offset += 3) {
        for (std::size_t len = 0; len <= 70; ++len) {
            const ByteView in(src.data() + offset, len);
            Bytes dst(len + 8, 0xaa);
            const std::uint64_t start = len * 977;
            EXPECT_EQ(fold(ones_sum_copy(dst.data() + 1, in, start)), reference(in, start))
                << offset << " " << len;
            EXPECT_EQ(dst[0], 0xaa);
            EXPECT_TRUE(std::equal(in.begin(), in.end(), dst.begin() + 1)) << offset << " " << len;
            EXPECT_TRUE(std::all_of(dst.begin() + 1 + static_cast<std::ptrdiff_t>(len), dst.end(),
                                    [](std::uint8_t b) { return b == 0xaa; }))
                << offset << " " << len;
        }
    }
    Bytes big(131075);
    for (auto& b : big) b = static_cast<std::uint8_t>(rng());
    Bytes copy(big.size());
    EXPECT_EQ(fold(ones_sum_copy(copy.data(), big)), reference(big, 0));
    EXPECT_EQ(copy, big);
}

// The example of RFC 1071 section 3: the words 0001 f203 f4f5 f6f7 sum to ddf2.
TEST(Checksum, TheStandardsExample) {
    const Bytes b{0x00, 0x01, 0xf2, 0x03, 0xf4, 0xf5, 0xf6, 0xf7};
    EXPECT_EQ(fold(ones_sum(b)), static_cast<std::uint16_t>(~0xddf2));
}

}  // namespace
}  // namespace qv::proto
