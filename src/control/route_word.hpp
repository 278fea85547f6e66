#pragma once
// The packed words of the route computation, the one place that knows their layout. Internal
// to the computation.
//
// A candidate word names one candidate of an evaluation: bits 33 and up hold 255 minus its
// specificity (the length of its match), bits 1 to 32 its place (see Context::places), bit 0
// whether a set lets the prefix out. Words compare as candidates are preferred: longer match
// first, then by place (this node, then by name, then in node order). A top group's words hold
// 0 above bit 33 (the length `top`) until their entry's length is given back (with_len).
//
// A route key word names one candidate of a route's grouping key (see route_key_word).

#include <cstddef>
#include <cstdint>
#include <memory>
#include <utility>

#include "control/route_lists.hpp"

namespace qv::control::route_impl {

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

// Whether a candidate is a way out: this node's own uplink, or a router with a path (`hops`
// wires, 0 for none) that is not longer than one wire where a set lets the prefix out. Any
// other candidate is a router passed over, for the reason pass_reason gives.
inline bool is_way(bool uplink, std::uint32_t hops, bool by_set) {
    return uplink || (hops != 0 && !(by_set && hops > 1));
}
inline PassReason pass_reason(std::uint32_t hops) {
    return hops == 0 ? PassReason::NoPath : PassReason::SetBeyondWire;
}
// The hops and the by-set bit of a router passed over for `reason`, which is_way and
// pass_reason read back: how a list of its own keeps the reason.
inline std::pair<std::uint32_t, bool> passed_as(PassReason reason) {
    return reason == PassReason::NoPath ? std::pair{0u, false} : std::pair{2u, true};
}
// Whether candidate word `w`, whose place leads out by `to`, is a way out.
inline bool is_way(std::uint64_t w, const Way& to) { return is_way(to.is_uplink(), to.hops, by_set_of(w)); }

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

// The lists of a row or route, read from candidate words where they lie: `ways` and `vias` are
// what each place leads out by; `keep` keeps the words and those alive.
struct MakeList {
    static WayList ways(std::shared_ptr<const void> keep, const std::uint64_t* words, std::size_t n,
                        std::size_t size, const Way* ways) {
        return WayList(std::move(keep), words, n, size, ways);
    }
    static PassedList passed(std::shared_ptr<const void> keep, const std::uint64_t* words, std::size_t n,
                             std::size_t size, const Way* ways) {
        return PassedList(std::move(keep), words, n, size, ways);
    }
    // The candidates, the top group's at length `top_len`.
    static CandidateList candidates(std::shared_ptr<const void> keep, const std::uint64_t* words,
                                    std::size_t size, const Via* vias, std::uint8_t top_len) {
        return CandidateList(std::move(keep), words, size, vias, top_len);
    }
};

}  // namespace qv::control::route_impl
