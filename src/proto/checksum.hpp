#pragma once
// The Internet checksum (RFC 1071): a ones'-complement sum of big-endian 16-bit words, an odd
// last byte counting as a high byte.
//
//   sum        what ones_sum() returns and takes: a 64-bit total of big-endian 16-bit words,
//              congruent modulo 0xffff to the ones'-complement sum, so that sums of pieces
//              (a pseudo-header, lengths as numbers, the payload) simply add
//   native     the bulk is summed in the host's byte order, 16 bytes at a time into four
//              32-bit lanes: the ones'-complement sum is the same in either byte order but for a swap
//              of its two bytes (RFC 1071 section 2B), so one swap of the folded bulk at the
//              end replaces one per word
//
// This is on the path of every TCP segment the TUN offload cuts or joins; ones_sum_copy()
// copies a packet and sums it in the same pass over its bytes.

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "base/bytes.hpp"

namespace qv::proto {

namespace checksum_detail {

using u32x4 = std::uint32_t __attribute__((vector_size(16)));

// Folds a native-order total to 16 bits, keeping it congruent modulo 0xffff (and nonzero
// when it was), then to the big-endian value.
inline std::uint64_t big_endian_folded(std::uint64_t native) {
    native = (native & 0xffffffffu) + (native >> 32);
    native = (native & 0xffffffffu) + (native >> 32);
    native = (native & 0xffff) + (native >> 16);
    native = (native & 0xffff) + (native >> 16);
    if constexpr (std::endian::native == std::endian::little)
        return __builtin_bswap16(static_cast<std::uint16_t>(native));
    return native;
}

// The native-order sum of `n` bytes at `src`, copied to `dst` on the way when `Copy`.
// Each 32-bit lane takes two 16-bit words per 16 bytes: 8192 of them for 64 KiB, far from
// overflowing. Longer inputs go through in 64 KiB pieces.
template <bool Copy>
inline std::uint64_t native_sum(std::uint8_t* dst, const std::uint8_t* src, std::size_t n) {
    std::uint64_t total = 0;
    while (n >= 16) {
        std::size_t piece = n < 65536 ? n : 65536;
        n -= piece & ~std::size_t{15};
        u32x4 lanes{};
        for (; piece >= 16; piece -= 16, src += 16) {
            u32x4 v;
            std::memcpy(&v, src, 16);
            if constexpr (Copy) {
                std::memcpy(dst, &v, 16);
                dst += 16;
            }
            lanes += (v & 0xffff) + (v >> 16);
        }
        for (int i = 0; i < 4; ++i) total += lanes[i];
    }
    for (; n >= 2; n -= 2, src += 2) {
        std::uint16_t w;
        std::memcpy(&w, src, 2);
        if constexpr (Copy) {
            std::memcpy(dst, &w, 2);
            dst += 2;
        }
        total += w;
    }
    if (n != 0) {
        if constexpr (Copy) *dst = *src;
        // The odd last byte is the high byte of its big-endian word: the low byte of the
        // native word that the swap at the end turns around.
        total += std::endian::native == std::endian::little ? std::uint64_t{*src} : std::uint64_t{*src} << 8;
    }
    return total;
}

}  // namespace checksum_detail

// Adds `bytes` as 16-bit words to `sum`; fold() turns the total into the stored checksum.
inline std::uint64_t ones_sum(ByteView bytes, std::uint64_t sum = 0) {
    if (bytes.empty()) return sum;
    return sum + checksum_detail::big_endian_folded(
                     checksum_detail::native_sum<false>(nullptr, bytes.data(), bytes.size()));
}

// Copies `src` to `dst` (at least as long, not overlapping) and returns ones_sum(src, sum).
inline std::uint64_t ones_sum_copy(std::uint8_t* dst, ByteView src, std::uint64_t sum = 0) {
    if (src.empty()) return sum;
    return sum +
           checksum_detail::big_endian_folded(checksum_detail::native_sum<true>(dst, src.data(), src.size()));
}

// The ones' complement of the sum folded to 16 bits.
inline std::uint16_t fold(std::uint64_t sum) {
    while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
    return static_cast<std::uint16_t>(~sum);
}

}  // namespace qv::proto
