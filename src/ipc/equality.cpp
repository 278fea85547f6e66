/*
 * Defines the equality rules for keys and routing records. Lists go through list_equal and records
 * through fields_equal, which call back into `equal` for each item or field until they reach a key
 * or a plain `==`.
 */
#include "ipc/equality.hpp"

namespace qv::ipc {

bool key_equal(const std::array<std::uint8_t, 32>& a, const std::array<std::uint8_t, 32>& b) {
    // Every byte is read whatever the first difference; the compiler may not cut the loop short
    // through a volatile sum.
    volatile std::uint8_t diff = 0;
    // XOR leaves a bit wherever two bytes differ and OR keeps it: 0x0F against 0x0E leaves 1, and
    // no later byte can clear it.
    for (std::size_t i = 0; i < a.size(); ++i) diff = static_cast<std::uint8_t>(diff | (a[i] ^ b[i]));
    return diff == 0;
}

bool equal(const control::Way& a, const control::Way& b) {
    // The uplink equals only the uplink; its other fields are unused.
    if (a.kind != b.kind) return false;
    // The kinds already match, so testing one side is enough.
    if (a.is_uplink()) return true;
    return key_equal(a.id, b.id) && key_equal(a.next_hop, b.next_hop) && a.hops == b.hops;
}

bool equal(const control::Via& a, const control::Via& b) {
    if (a.kind != b.kind) return false;
    return a.is_uplink() || key_equal(a.id, b.id);
}

// Without these overloads the list types would fall to the generic template and its `==`.
bool equal(const control::PrefixList& a, const control::PrefixList& b) { return list_equal(a, b); }
bool equal(const control::WayList& a, const control::WayList& b) { return list_equal(a, b); }
bool equal(const control::PassedList& a, const control::PassedList& b) { return list_equal(a, b); }
bool equal(const control::CandidateList& a, const control::CandidateList& b) { return list_equal(a, b); }

// A field added to Row counts only once it is listed here.
bool equal(const control::Row& a, const control::Row& b) {
    return fields_equal(a, b, &control::Row::to, &control::Row::prefixes, &control::Row::ways,
                        &control::Row::passed);
}

bool equal(const control::Route& a, const control::Route& b) {
    return fields_equal(a, b, &control::Route::prefixes, &control::Route::candidates, &control::Route::ways,
                        &control::Route::passed);
}

bool equal(const control::PrefixSet& a, const control::PrefixSet& b) {
    return list_equal(a.prefixes, b.prefixes) && key_equal(a.hash, b.hash);
}

}  // namespace qv::ipc
