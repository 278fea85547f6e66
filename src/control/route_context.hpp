#pragma once
// What the parts of one route computation share: its inputs by index (nodes and their places,
// held sets, direct entries), what sets up each of its two evaluations, and the entries that
// the merge gives. Internal to the computation.

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "control/prefix_key.hpp"
#include "control/route_intern.hpp"
#include "control/routes.hpp"

namespace qv::control::route_impl {

// The holders of a special-use range's mark, which no entry has.
inline constexpr std::uint32_t range_mark = UINT32_MAX - 1;

// Where a default route stops covering, in prefix order: each special-use range (`range`:
// nothing inside it is public), and each prefix around one that shares its first or last
// address (not public itself; what lies inside it may be). A few hundred in all.
struct Mark {
    PrefixKey key;
    IpPrefix prefix;
    bool range;
};
const std::vector<Mark>& special_marks();

// An allocator whose resize leaves new items unset: the merge's per-entry arrays hold millions
// of items, each written before it is read, and filling them first would cost a pass of its own.
template <class T>
struct LeftUnset : std::allocator<T> {
    template <class U>
    struct rebind {
        using other = LeftUnset<U>;
    };
    using std::allocator<T>::allocator;
    template <class U>
    void construct(U* p) noexcept {
        ::new (static_cast<void*>(p)) U;
    }
    template <class U, class... Args>
    void construct(U* p, Args&&... args) {
        ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
    }
};
// Per entry of the merge (or per listed prefix of a set): an item is written before anything
// reads it, and one that nothing reads may stay unset.
using PerEntry = std::vector<std::uint32_t, LeftUnset<std::uint32_t>>;

// One entry of a node's own lists: a route (lets out) or a left-out prefix.
struct Direct {
    PrefixKey key;
    const IpPrefix* prefix;
    std::uint32_t node;
    bool leave;
};

// What a table's prefix lists lie in: the held sets' lists, and the direct prefixes copied, as
// the caller's nodes may go before the table does.
struct PrefixSources {
    std::vector<SharedList<IpPrefix>> sets;
    std::vector<IpPrefix> direct;  // those of `Context::direct`, in its order
};

// What both evaluations share: the nodes, the held sets by index, the paths, the direct
// entries in prefix order and each set's prefixes in prefix order.
struct Context {
    std::span<const Node> nodes;
    std::uint32_t me = none;              // the first node that is this node
    std::vector<std::uint8_t> is_me;      // per node: its id is this node's
    std::vector<std::uint32_t> place_of;  // per node: its place among nodes, this node first, by name
    std::vector<std::string> set_names;   // held sets by index
    std::vector<const HeldSet*> set_data;
    std::map<std::string, std::uint32_t, std::less<>> set_index;
    // Per place, which is what a candidate word names, ready to read or copy: whether it is
    // this node, its hops (0: no path), its key (the place of its id in byte order, or
    // `uplink_via` for this node), its way and its via. Rows and routes read these by the
    // million, and a node's own fields lie far apart.
    struct Place {
        std::uint32_t hops, key;
        bool is_me;
    };
    std::vector<Place> places;
    std::shared_ptr<std::vector<Way>> way_of =
        std::make_shared<std::vector<Way>>();  // this node's: the uplink
    std::shared_ptr<std::vector<Via>> via_of = std::make_shared<std::vector<Via>>();
    std::vector<Direct> direct;                     // their prefixes are the sources'
    std::vector<std::vector<std::uint32_t>> order;  // per set: positions in prefix order; empty: as listed
    std::shared_ptr<const PrefixSources> sources;
    std::span<const Mark> marks = special_marks();
};

// The merged entries: every distinct prefix of all the tables, in prefix order, by its index.
// Deciding evaluates them as they are merged; the few that a carrying table holds are kept
// whole, to be walked again. A stretch of one set's list that the merge evaluated as one, under
// the same covering entries, is kept as one: `count` entries from `entry` on, whose prefixes
// lie side by side from `prefix` on, the shortest of them `shortest` long. A special-use range's
// mark is kept among them with no entries (`count` 0, holders `range_mark`), and an entry with a
// special-use end is kept alone, so that the walk covers as the merge did.
struct Carried {
    const IpPrefix* prefix;  // as the first source lists it
    std::uint32_t entry;
    std::uint32_t holders;
    std::uint32_t count = 1;
    std::uint8_t shortest = 0;
    bool special_end = false;
};

// An address of either family as one number, where the open entries' covering test wants it.
__extension__ using Wide = unsigned __int128;
inline Wide wide(const PrefixKey& k) { return Wide{k.hi} << 64 | k.lo; }
// Per length, the host bits of an address as one number: an entry's last address is its
// network with these set.
inline constexpr auto host_bits = [] {
    std::array<Wide, 129> bits{};
    for (int len = 0; len < 128; ++len) bits[len] = ~Wide{0} >> len;
    return bits;
}();

// What sets up one evaluation: the nodes whose tables resolve each held set, by their places in
// ascending order, and the sets whose prefixes are destinations.
struct Mode {
    std::vector<std::vector<std::uint32_t>> let_namers, leave_namers;
    std::vector<bool> set_is_dest;
};

inline std::uint32_t set_position(const Context& cx, std::uint32_t s, std::uint32_t i) {
    return cx.order[s].empty() ? i : cx.order[s][i];
}

struct Merged {
    std::size_t size = 0;          // entries
    std::vector<Carried> carried;  // in entry order
    HoldersIndex holders;
    // The holders of each entry that is not a prefix of one set alone (a direct entry, or one
    // that several sources list), as (entry, holders) in entry order. The others, most of them,
    // are known by their set.
    std::vector<std::pair<std::uint32_t, std::uint32_t>> shared;
    std::vector<PerEntry> set_entry;  // per held set: the entry of each listed prefix
    // Per direct entry, where its entry stands in `shared` and in `carried`: it is in both, as
    // a node's own entry is never one set's alone and every table holds it.
    struct DirectAt {
        std::uint32_t shared, carried;
    };
    std::vector<DirectAt> direct_at;

    // The place of entry e in `shared`, or none for a prefix of one set alone.
    std::uint32_t shared_at(std::uint32_t e) const {
        auto it = std::lower_bound(shared.begin(), shared.end(), e,
                                   [](const auto& entry, std::uint32_t at) { return entry.first < at; });
        return it != shared.end() && it->first == e ? static_cast<std::uint32_t>(it - shared.begin()) : none;
    }
    // The holders of entry e, or none for a prefix of one set alone.
    std::uint32_t shared_holders(std::uint32_t e) const {
        const std::uint32_t at = shared_at(e);
        return at != none ? shared[at].second : none;
    }
    // The place in `carried` of what holds carried entry e. Lookups mostly come in entry
    // order: the next few places from `hint` on are looked at first.
    std::uint32_t carried_at(std::uint32_t e, std::uint32_t hint) const {
        auto from = carried.begin();
        if (hint < carried.size() && carried[hint].entry <= e) {
            const std::size_t stop = std::min<std::size_t>(carried.size(), hint + 8);
            for (std::size_t k = hint; k < stop && carried[k].entry <= e; ++k)
                if (e - carried[k].entry < carried[k].count) return static_cast<std::uint32_t>(k);
            from += static_cast<std::ptrdiff_t>(hint);
        }
        auto it = std::upper_bound(from, carried.end(), e,
                                   [](std::uint32_t at, const Carried& c) { return at < c.entry; });
        return static_cast<std::uint32_t>(it - carried.begin()) - 1;
    }
};

// Writes to `found`, innermost first, the positions of those of list[first, end), which are in
// prefix order, that cover `key`, which comes after them; returns how many. Scanning back, an
// entry can cover it only when shorter than every entry after it, and none can once one of
// length `shortest`, the least of them, is passed. Nested entries are strictly longer: no more
// than 129 are found.
inline std::size_t covering(const IpPrefix* list, std::uint32_t first, std::uint32_t end,
                            std::uint8_t shortest, const PrefixKey& key, std::uint32_t* found) {
    std::size_t n = 0;
    std::uint8_t below = 255;
    const Wide at = wide(key);
    for (std::uint32_t p = end; p-- > first;) {
        const PrefixKey k = key_of(list[p]);
        if (k.len < below) {
            if (k.family == key.family && at <= (wide(k) | host_bits[k.len])) found[n++] = p;
            below = k.len;
        }
        if (k.len == shortest) break;
    }
    return n;
}

// From position `first` of a held set on, its prefixes evaluate to `result`.
struct SetRun {
    std::uint32_t first, result;
};

}  // namespace qv::control::route_impl
