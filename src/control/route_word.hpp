#pragma once
// The packed words of the route computation. Internal to the computation.

#include <cstdint>

namespace qv::control::route_impl {

// Candidate words sort in preference order: specificity (descending), then place (this node,
// then name, then node order), and whether a set lets it out in the lowest bit.
inline std::uint64_t candidate_word(std::uint8_t len, std::uint32_t place, bool by_set) {
    return std::uint64_t(255 - len) << 33 | std::uint64_t{place} << 1 | (by_set ? 1 : 0);
}
inline std::uint32_t place_of(std::uint64_t w) { return static_cast<std::uint32_t>(w >> 1); }
inline std::uint8_t specificity_of(std::uint64_t w) { return static_cast<std::uint8_t>(255 - (w >> 33)); }
inline bool by_set_of(std::uint64_t w) { return w & 1; }

inline constexpr std::uint8_t top = 255;  // the length a top group's words carry
inline bool in_top(std::uint64_t w) { return specificity_of(w) == top; }
inline std::uint64_t with_len(std::uint64_t w, std::uint8_t len) {
    return in_top(w) ? w | std::uint64_t(255 - len) << 33 : w;
}


// A route's grouping key, a list of (rank, via), as words that compare as the key does: one per
// candidate, its via (routers by the place of their id in byte order, the uplink after every
// router) under a top bit set where its rank goes up. Where two keys first differ, equal ranks
// before give the larger rank to the one whose rank goes up there, so the bit orders as the rank
// does. Keys order as their words do, a key that begins another first. Places stay below
// 2^31 - 1: no definition that fits in memory names that many nodes.
inline constexpr std::uint32_t uplink_via = 0x7fffffff;
inline constexpr std::uint32_t rank_up = 0x80000000;
// The word of a candidate with via `via`, whose rank goes up from the one before it when `up`.
inline std::uint32_t route_key_word(bool up, std::uint32_t via) { return (up ? rank_up : 0) | via; }

}  // namespace qv::control::route_impl
