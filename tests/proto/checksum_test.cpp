#include "proto/checksum.hpp"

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
    Bytes big(65535, 0xff);
    EXPECT_EQ(fold(ones_sum(big)), reference(big, 0));
}

// The example of RFC 1071 section 3: the words 0001 f203 f4f5 f6f7 sum to ddf2.
TEST(Checksum, TheStandardsExample) {
    const Bytes b{0x00, 0x01, 0xf2, 0x03, 0xf4, 0xf5, 0xf6, 0xf7};
    EXPECT_EQ(fold(ones_sum(b)), static_cast<std::uint16_t>(~0xddf2));
}

}  // namespace
}  // namespace qv::proto
