#pragma once
// A prefix packed into two 64-bit words (address bits from the top), for fast ordering and
// containment tests. Orders exactly as IpPrefix does: family, address, length.

#include <cstdint>
#include <cstring>

#include "base/ip.hpp"

namespace qv::control {

struct PrefixKey {
    std::uint64_t hi = 0;
    std::uint64_t lo = 0;
    std::uint8_t family = 0;  // 0: IPv4, 1: IPv6
    std::uint8_t len = 0;

    friend bool operator==(const PrefixKey&, const PrefixKey&) = default;
};

[[gnu::always_inline]] inline bool operator<(const PrefixKey& a, const PrefixKey& b) {
    if (a.family != b.family) return a.family < b.family;
    if (a.hi != b.hi) return a.hi < b.hi;
    if (a.lo != b.lo) return a.lo < b.lo;
    return a.len < b.len;
}

// The address bits each length keeps, by table rather than by branches: lengths vary from
// prefix to prefix.
struct PrefixMasks {
    std::uint64_t hi[129], lo[129];
};
inline constexpr PrefixMasks prefix_masks = [] {
    PrefixMasks m{};
    for (int len = 0; len <= 128; ++len) {
        m.hi[len] = len == 0 ? 0 : len >= 64 ? ~std::uint64_t{0} : ~std::uint64_t{0} << (64 - len);
        m.lo[len] = len <= 64 ? 0 : len == 128 ? ~std::uint64_t{0} : ~std::uint64_t{0} << (128 - len);
    }
    return m;
}();

// The key with every address bit from `len` on cleared, and that length.
[[gnu::always_inline]] inline PrefixKey key_masked(PrefixKey k, std::uint8_t len) {
    k.len = len;
    const std::uint8_t at = len < 128 ? len : 128;
    k.hi &= prefix_masks.hi[at];
    k.lo &= prefix_masks.lo[at];
    return k;
}

// The network of `p` (host bits cleared) as a key. Loads whole words: this runs once per
// prefix of every set.
[[gnu::always_inline]] inline PrefixKey key_of(const IpPrefix& p) {
    PrefixKey k;
    const std::uint8_t* d = p.addr().data();
    if (p.family() == Family::v4) {
        std::uint32_t v;
        std::memcpy(&v, d, 4);
        k.hi = std::uint64_t{__builtin_bswap32(v)} << 32;
    } else {
        std::uint64_t h, l;
        std::memcpy(&h, d, 8);
        std::memcpy(&l, d + 8, 8);
        k.family = 1;
        k.hi = __builtin_bswap64(h);
        k.lo = __builtin_bswap64(l);
    }
    k.len = p.len();  // at most 128: a prefix's length never exceeds its address's width
    k.hi &= prefix_masks.hi[k.len];
    k.lo &= prefix_masks.lo[k.len];
    return k;
}

// Whether `outer` contains `inner` (same family, no longer, equal under outer's mask).
inline bool key_covers(const PrefixKey& outer, const PrefixKey& inner) {
    if (outer.family != inner.family || outer.len > inner.len) return false;
    const PrefixKey m = key_masked(inner, outer.len);
    return m.hi == outer.hi && m.lo == outer.lo;
}

}  // namespace qv::control
