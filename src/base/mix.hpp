#pragma once
// A 64-bit finaliser (MurmurHash3's fmix64): every input bit reaches every output bit, so a table
// keyed by words that differ in a few bits only still spreads them over its buckets.

#include <cstdint>

namespace qv {

constexpr std::uint64_t mix64(std::uint64_t x) {
    x ^= x >> 33;
    x *= 0xff51afd7ed558ccdULL;
    x ^= x >> 33;
    x *= 0xc4ceb9fe1a85ec53ULL;
    x ^= x >> 33;
    return x;
}

}  // namespace qv
