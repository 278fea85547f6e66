/*
 * Prints the route computation's values as short text through PrintTo overloads, which GoogleTest
 * finds by the argument's type when an expectation fails. Rows and routes pass their lists to
 * print_list, which calls the overload for the item type. Rows, routes and verdicts begin with a
 * line break, so a list of them prints one below the other.
 */
#pragma once
// Readable test failures for the route computation's values.

#include <ostream>

#include <fmt/format.h>

#include "control/routes.hpp"

namespace qv {
inline void PrintTo(const IpPrefix& p, std::ostream* os) { *os << p.to_string(); }
}  // namespace qv

namespace qv::control {

// Declared ahead because print_list uses these for its items before their definitions appear.
inline void PrintTo(const Passed& p, std::ostream* os);
inline void PrintTo(const Candidate& c, std::ostream* os);

// Shows the first byte alone, so an id starting with byte 40 prints as "#28". Ids that share their
// first byte look the same.
inline std::string short_id(const NodeId& id) { return fmt::format("#{:02x}", id[0]); }

// A router prints as target, next hop and hop count, as in "#28 by #29 x2".
inline void PrintTo(const Way& w, std::ostream* os) {
    if (w.is_uplink()) *os << "uplink";
    else *os << short_id(w.id) << " by " << short_id(w.next_hop) << " x" << w.hops;
}
inline void PrintTo(const Via& v, std::ostream* os) { *os << (v.is_uplink() ? "uplink" : short_id(v.id)); }
inline void PrintTo(const Destination& d, std::ostream* os) {
    *os << (d.is_set() ? "set " : "") << d.to_string();
}

template <class List>
void print_list(const List& v, std::ostream* os) {
    *os << "[";
    bool first = true;
    for (const auto& item : v) {
        if (!first) *os << ", ";
        first = false;
        using qv::PrintTo;
        // The using declaration brings in the overload for IpPrefix; the others are found through
        // the item's own type.
        PrintTo(item, os);
    }
    *os << "]";
}
inline void PrintTo(const Passed& p, std::ostream* os) {
    *os << short_id(p.first) << (p.second == PassReason::NoPath ? " no path" : " set beyond wire");
}
// The length is cast to int because an 8-bit value would be streamed as a character. The result
// reads like "24:uplink".
inline void PrintTo(const Candidate& c, std::ostream* os) {
    *os << int(c.first) << ":";
    PrintTo(c.second, os);
}
inline void PrintTo(const Row& r, std::ostream* os) {
    *os << "\n  Row{";
    PrintTo(r.to, os);
    *os << " ";
    print_list(r.prefixes, os);
    *os << " ways ";
    print_list(r.ways, os);
    *os << " passed ";
    print_list(r.passed, os);
    *os << "}";
}
inline void PrintTo(const PrefixVerdict& v, std::ostream* os) {
    using K = PrefixVerdict::Kind;
    *os << "\n  " << short_id(v.node) << " "
        << (v.verdict == K::lets_out     ? "lets out"
            : v.verdict == K::leaves_out ? "leaves out"
                                         : "neither");
    // The set and the entry are optional, and are left out of the text when absent.
    if (v.by_set) *os << " by set " << *v.by_set;
    if (v.entry) *os << " at " << v.entry->to_string();
}
inline void PrintTo(const Route& r, std::ostream* os) {
    *os << "\n  Route{";
    print_list(r.prefixes, os);
    *os << " cands ";
    print_list(r.candidates, os);
    *os << " ways ";
    print_list(r.ways, os);
    *os << " passed ";
    print_list(r.passed, os);
    *os << "}";
}

}  // namespace qv::control
