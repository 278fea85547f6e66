#pragma once
// The Internet checksum (RFC 1071): a ones'-complement sum of big-endian 16-bit words, an odd
// last byte counting as a high byte.

#include <bit>
#include <cstdint>
#include <cstring>

#include "base/bytes.hpp"

namespace qv::proto {

// Adds `bytes` as 16-bit words to `sum`; fold() turns the total into the stored checksum. The
// bulk goes 8 bytes at a time as two big-endian 32-bit words: 2^16 is 1 modulo 0xffff, so a
// 32-bit word folds to the sum of its two 16-bit halves, and the 64-bit total cannot overflow
// for any packet. This is on the path of every TCP segment the TUN offload cuts or joins.
inline std::uint64_t ones_sum(ByteView bytes, std::uint64_t sum = 0) {
    const std::uint8_t* p = bytes.data();
    std::size_t n = bytes.size();
    for (; n >= 8; p += 8, n -= 8) {
        std::uint64_t w;
        std::memcpy(&w, p, 8);
        if constexpr (std::endian::native == std::endian::little) w = __builtin_bswap64(w);
        sum += (w >> 32) + (w & 0xffffffffu);
    }
    for (; n >= 2; p += 2, n -= 2) sum += std::uint64_t{p[0]} << 8 | p[1];
    if (n != 0) sum += std::uint64_t{p[0]} << 8;
    return sum;
}

// The ones' complement of the sum folded to 16 bits.
inline std::uint16_t fold(std::uint64_t sum) {
    while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
    return static_cast<std::uint16_t>(~sum);
}

}  // namespace qv::proto
