#pragma once
// The Internet checksum (RFC 1071): a ones'-complement sum of big-endian 16-bit words, an odd
// last byte counting as a high byte.

#include <cstdint>

#include "base/bytes.hpp"

namespace qv::proto {

// Adds `bytes` as 16-bit words to `sum`; fold() turns the total into the stored checksum.
inline std::uint64_t ones_sum(ByteView bytes, std::uint64_t sum = 0) {
    std::size_t i = 0;
    for (; i + 1 < bytes.size(); i += 2) sum += std::uint64_t{bytes[i]} << 8 | bytes[i + 1];
    if (i < bytes.size()) sum += std::uint64_t{bytes[i]} << 8;
    return sum;
}

// The ones' complement of the sum folded to 16 bits.
inline std::uint16_t fold(std::uint64_t sum) {
    while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
    return static_cast<std::uint16_t>(~sum);
}

}  // namespace qv::proto
