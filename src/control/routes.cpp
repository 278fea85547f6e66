#include "control/routes.hpp"

#include <algorithm>
#include <array>
#include <cstring>
#include <memory>
#include <unordered_map>

#include "control/prefix_key.hpp"
#include "control/rules.hpp"

// How the computation stays linear in the input.
//
// Every prefix that gets evaluated is itself an entry of some node's table. One merge of the
// sorted direct entries with every held set, in prefix order, gives each distinct prefix once
// (an entry), who holds it exactly (direct entries of nodes, sets), and a stack of the entries
// that cover it. Deciding evaluates each entry as the merge yields it; carrying, where only
// this node resolves sets, walks again over the few entries its tables hold.
//
// What a prefix evaluates to depends only on the covering entries. Walking down, the full
// candidate list of an entry is the list of the entry that covers it, with the nodes that this
// entry's holders touch taken out and those that let it out here put in front (their match is
// the longest). Those in front are kept without their length, which shows only in routes'
// candidates, so that each (covering list, holders) is worked out once whatever the lengths:
// a set of 100000 prefixes that nothing else overlaps costs a handful of steps, and a run of
// its prefixes under one cover a compare per prefix. Routes are gathered as the entries come,
// in prefix order, as runs of neighbouring prefixes; rows are cut per set from the runs of
// equal evaluation that the merge notes. Rows and routes name their prefixes as those runs,
// where the held sets keep them, read their candidates and passed routers from the words the
// evaluation keeps, and share one list of ways where their ways are equal.
//
// A default route (an entry of length 0) covers only prefixes whose two ends are public. The
// merge meets the special-use ranges as marks among the entries: inside a range, the covering
// list is the one around it without the candidates by a default route, and so is everything
// under it; a prefix around a range that shares an end with it is evaluated without them too,
// while what lies inside it starts again from its full list. A candidate by a default route has
// the shortest match there is, so taking those out is cutting the list's tail.

namespace qv::control {

namespace {
constexpr std::uint32_t none = UINT32_MAX;
// The holders of a special-use range's mark, which no entry has.
constexpr std::uint32_t range_mark = UINT32_MAX - 1;

// Where a default route stops covering, in prefix order: each special-use range (`range`:
// nothing inside it is public), and each prefix around one that shares its first or last
// address (not public itself; what lies inside it may be). A few hundred in all.
struct Mark {
    PrefixKey key;
    IpPrefix prefix;
    bool range;
};
const std::vector<Mark>& special_marks() {
    static const std::vector<Mark> marks = [] {
        std::vector<Mark> out;
        for (const Family f : {Family::v4, Family::v6}) {
            const std::span<const IpPrefix> ranges = special_ranges(f);
            for (const IpPrefix& r : ranges) out.push_back(Mark{key_of(r), r, true});
            for (const IpPrefix& r : ranges)
                for (std::uint8_t len = 1; len < r.len(); ++len) {
                    const IpPrefix around = IpPrefix(r.addr(), len).masked();
                    const bool shares_an_end = prefix_network_address(around) == prefix_network_address(r) ||
                                               prefix_last_address(around) == prefix_last_address(r);
                    const bool in_a_range = std::any_of(ranges.begin(), ranges.end(), [&](const IpPrefix& q) {
                        return prefix_contains(q, around);
                    });
                    if (shares_an_end && !in_a_range) out.push_back(Mark{key_of(around), around, false});
                }
        }
        std::sort(out.begin(), out.end(), [](const Mark& a, const Mark& b) { return a.key < b.key; });
        out.erase(std::unique(out.begin(), out.end(), [](const Mark& a, const Mark& b) { return a.key == b.key; }),
                  out.end());
        return out;
    }();
    return marks;
}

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

// Who holds one exact prefix: nodes by a direct entry, and held sets (by index); each sorted.
struct Holders {
    std::vector<std::uint32_t> lets, leaves, sets;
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
    std::uint32_t me = none;               // the first node that is this node
    std::vector<std::uint8_t> is_me;       // per node: its id is this node's
    std::vector<std::uint32_t> place_of;   // per node: its place among nodes, this node first, by name
    std::vector<std::string> set_names;    // held sets by index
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
    std::shared_ptr<std::vector<Way>> way_of = std::make_shared<std::vector<Way>>();  // this node's: the uplink
    std::shared_ptr<std::vector<Via>> via_of = std::make_shared<std::vector<Via>>();
    std::vector<Direct> direct;  // their prefixes are the sources'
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
Wide wide(const PrefixKey& k) { return Wide{k.hi} << 64 | k.lo; }
// Per length, the host bits of an address as one number: an entry's last address is its
// network with these set.
constexpr auto host_bits = [] {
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

std::uint64_t mix(std::uint64_t h) {
    h = (h ^ (h >> 30)) * 0xbf58476d1ce4e5b9ULL;
    h = (h ^ (h >> 27)) * 0x94d049bb133111ebULL;
    return h ^ (h >> 31);
}

// Sequences of words by their ids in order of adding, end to end in blocks that never move:
// a computation adds millions of words, which one growing buffer would copy again and again.
// Blocks grow with use, so that a small table takes little.
template <class Word>
class SeqList {
public:
    std::uint32_t add(const Word* key, std::size_t n) {
        std::copy(key, key + n, begin_seq(n));
        return end_seq(n);
    }
    // Adds the n words at `key` where they lie, which must outlive this list's reading of them.
    std::uint32_t refer(const Word* key, std::size_t n) {
        seqs_.push_back({key, static_cast<std::uint32_t>(n)});
        return size() - 1;
    }
    // Room for a sequence of up to `most` words, to be written from the pointer returned.
    Word* begin_seq(std::size_t most) {
        if (static_cast<std::size_t>(end_ - free_) < most) {
            next_ = std::min<std::size_t>(next_ * 2, 16384);
            const std::size_t words = std::max(most, next_);
            blocks_.push_back(std::make_unique_for_overwrite<Word[]>(words));
            free_ = blocks_.back().get();
            end_ = free_ + words;
        }
        return free_;
    }
    // The id of the `n` words written since begin_seq.
    std::uint32_t end_seq(std::size_t n) {
        seqs_.push_back({free_, static_cast<std::uint32_t>(n)});
        free_ += n;
        // The next sequence goes here: its lines are fetched while the caller works on.
        const char* next = reinterpret_cast<const char*>(free_);
        const char* stop = std::min(next + 512, reinterpret_cast<const char*>(end_));
        for (; next < stop; next += 64) __builtin_prefetch(next, 1);
        return size() - 1;
    }
    std::span<const Word> at(std::uint32_t id) const { return {seqs_[id].first, seqs_[id].second}; }
    // Fetches where sequence `id` lies.
    void prefetch_place(std::uint32_t id) const { __builtin_prefetch(&seqs_[id]); }
    std::uint32_t size() const { return static_cast<std::uint32_t>(seqs_.size()); }

private:
    std::size_t next_ = 128;  // words in the next block
    std::vector<std::unique_ptr<Word[]>> blocks_;
    Word* free_ = nullptr;
    Word* end_ = nullptr;
    std::vector<std::pair<const Word*, std::uint32_t>> seqs_;
};

// Interns sequences of words: ids are handed out in order of first sight. Keys live in a
// SeqList and the table holds (hash, id) pairs of 32 bits each, so an insert allocates nothing
// of its own, a probe compares a hash before it touches a key, and the table stays small: a
// look in it misses the caches more often than it does any other work.
template <class Word>
class SeqInterner {
public:
    // The id of `key`, and whether it is new.
    std::pair<std::uint32_t, bool> intern(const Word* key, std::size_t n) {
        return find_or_add(key, n, hash_of(key, n), [&] { return keys_.add(key, n); });
    }
    // A key where it lies, with its hash_of.
    struct Hashed {
        std::span<const Word> words;
        std::uint32_t hash;
    };
    // The ids that interning each of `keys` in turn gives. A look in a table of many keys
    // misses the caches: each key's slot is fetched a few keys ahead. New keys are kept where
    // they lie, not copied: they must stay there while the interner is read.
    std::vector<std::uint32_t> intern_all(std::span<const Hashed> keys) {
        while ((size() + keys.size() + 1) * 2 > slots_.size()) grow();
        const std::size_t mask = slots_.size() - 1;
        constexpr std::size_t ahead = 8;
        std::vector<std::uint32_t> ids(keys.size());
        for (std::size_t k = 0; k < keys.size(); ++k) {
            if (k + ahead < keys.size()) __builtin_prefetch(&slots_[keys[k + ahead].hash & mask]);
            const auto [words, hash] = keys[k];
            const auto keep = [&] { return keys_.refer(words.data(), words.size()); };
            ids[k] = find_or_add(words.data(), words.size(), hash, keep).first;
        }
        return ids;
    }
    static std::uint32_t hash_of(const Word* key, std::size_t n) {
        return static_cast<std::uint32_t>(hash(key, n));
    }
    std::span<const Word> at(std::uint32_t id) const { return keys_.at(id); }
    std::uint32_t size() const { return keys_.size(); }

private:
    struct Slot {
        std::uint32_t hash = 0;
        std::uint32_t id = none;
    };
    // The id of `key`, whose hash_of is `h`, and whether it is new; `add()` keeps a new key.
    template <class Add>
    std::pair<std::uint32_t, bool> find_or_add(const Word* key, std::size_t n, std::uint32_t h, Add&& add) {
        if ((size() + 1) * 2 > slots_.size()) grow();
        const std::size_t mask = slots_.size() - 1;
        for (std::size_t at = h & mask;; at = (at + 1) & mask) {
            Slot& slot = slots_[at];
            if (slot.id == none) {
                slot = Slot{h, add()};
                return {slot.id, true};
            }
            if (slot.hash == h) {
                const auto known = keys_.at(slot.id);
                if (known.size() == n && std::equal(key, key + n, known.begin())) return {slot.id, false};
            }
        }
    }
    // Two words at a time into each of two lanes: a multiply's latency per word would
    // otherwise bound the hashing of long keys.
    static std::uint64_t hash(const Word* key, std::size_t n) {
        static_assert(sizeof(Word) == 4);
        std::uint64_t a = 0x9e3779b97f4a7c15ULL ^ n, b = 0x6a09e667f3bcc909ULL;
        auto pair = [&](std::size_t i) { return std::uint64_t{key[i]} << 32 | key[i + 1]; };
        std::size_t i = 0;
        for (; i + 4 <= n; i += 4) {
            a = (a ^ pair(i)) * 0xbf58476d1ce4e5b9ULL;
            b = (b ^ pair(i + 2)) * 0x94d049bb133111ebULL;
            a ^= a >> 29;
            b ^= b >> 32;
        }
        for (; i < n; ++i) {
            a = (a ^ std::uint64_t{key[i]}) * 0xbf58476d1ce4e5b9ULL;
            a ^= a >> 29;
        }
        return mix(a ^ mix(b));
    }
    void grow() {
        std::vector<Slot> old(std::max<std::size_t>(1024, slots_.size() * 2));
        old.swap(slots_);
        const std::size_t mask = slots_.size() - 1;
        for (const Slot& s : old) {
            if (s.id == none) continue;
            std::size_t at = s.hash & mask;
            while (slots_[at].id != none) at = (at + 1) & mask;
            slots_[at] = s;
        }
    }
    std::vector<Slot> slots_;
    SeqList<Word> keys_;
};

// Every distinct holders value by id. Each is kept as the words it was interned by (each list
// after its length), and read in place: tens of thousands of them would cost three
// allocations each as values.
struct HoldersOf {
    std::span<const std::uint32_t> lets, leaves, sets;
};
class HoldersIndex {
public:
    // The id of `h`, whose lists this puts in order, and whether it is new.
    std::pair<std::uint32_t, bool> intern(Holders& h) {
        key_.clear();
        for (auto* v : {&h.lets, &h.leaves, &h.sets}) {
            std::sort(v->begin(), v->end());
            v->erase(std::unique(v->begin(), v->end()), v->end());
            key_.push_back(static_cast<std::uint32_t>(v->size()));
            key_.insert(key_.end(), v->begin(), v->end());
        }
        return index_.intern(key_.data(), key_.size());
    }
    HoldersOf operator[](std::uint32_t id) const {
        std::span<const std::uint32_t> key = index_.at(id);
        auto take = [&key] {
            const std::span<const std::uint32_t> list = key.subspan(1, key[0]);
            key = key.subspan(1 + list.size());
            return list;
        };
        HoldersOf h;
        h.lets = take();
        h.leaves = take();
        h.sets = take();
        return h;
    }
    std::uint32_t size() const { return index_.size(); }

private:
    SeqInterner<std::uint32_t> index_;
    std::vector<std::uint32_t> key_;
};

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
std::size_t covering(const IpPrefix* list, std::uint32_t first, std::uint32_t end, std::uint8_t shortest,
                     const PrefixKey& key, std::uint32_t* found) {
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

// An evaluation's lists of words, which its rows and routes read their candidates, ways and
// passed routers from, and what the words name by place: the vias and the ways.
struct EvaluationLists {
    SeqList<std::uint64_t> words;  // evaluation ids are its ids
    std::shared_ptr<const std::vector<Via>> vias;
    std::shared_ptr<const std::vector<Way>> ways;
};

// One evaluation: the evaluation of each entry that a table of it holds, kept as the merge or
// the walk that made it could keep it most cheaply (see `merged`). An evaluation is kept as its
// full candidate list, in preference order; its words are those up to this node's own, where
// its rows and routes read their candidates, ways and passed routers. Two evaluations
// may have equal words: rows go by equal ways and routes by equal keys, so nothing needs them
// told apart, and a table of them would cost a miss each.
struct Evaluated {
    // Evaluated as the merge ran: the results of the entries that several sources hold (or a
    // direct one) in `shared_result`, parallel to Merged::shared, and each held set's in runs,
    // in `set_runs`. Evaluated after it: those of the carried entries, parallel to
    // Merged::carried, in `result`.
    bool merged = false;
    std::vector<std::uint32_t> shared_result;
    std::vector<std::vector<SetRun>> set_runs;
    PerEntry result;
    std::vector<Route> routes;           // the evaluation's destinations grouped into routes
    std::shared_ptr<EvaluationLists> lists = std::make_shared<EvaluationLists>();
    // Per evaluation: how many of its list's words count, the ways and the routers passed over
    // that they give, and an id of its ways (equal ids, equal ways). Kept together, as rows and
    // routes read them together, in no order.
    struct Counts {
        std::uint32_t used, ways, passed, ways_id;
    };
    std::vector<Counts> counts;

    std::span<const std::uint64_t> words(std::uint32_t r) const {
        return lists->words.at(r).first(counts[r].used);
    }
    // Fetches what rows and routes read of evaluation r.
    void prefetch(std::uint32_t r) const {
        lists->words.prefetch_place(r);
        __builtin_prefetch(&counts[r]);
    }
    // The evaluation of direct entry d.
    std::uint32_t direct_result(const Merged& m, std::uint32_t d) const {
        return merged ? shared_result[m.direct_at[d].shared] : result[m.direct_at[d].carried];
    }
};

std::uint32_t set_position(const Context& cx, std::uint32_t s, std::uint32_t i) {
    return cx.order[s].empty() ? i : cx.order[s][i];
}

// Candidate words sort in preference order: specificity (descending), then place (this node,
// then name, then node order), and whether a set lets it out in the lowest bit.
std::uint64_t candidate_word(std::uint8_t len, std::uint32_t place, bool by_set) {
    return std::uint64_t(255 - len) << 33 | std::uint64_t{place} << 1 | (by_set ? 1 : 0);
}
std::uint32_t place_of(std::uint64_t w) { return static_cast<std::uint32_t>(w >> 1); }
std::uint8_t specificity_of(std::uint64_t w) { return static_cast<std::uint8_t>(255 - (w >> 33)); }
bool by_set_of(std::uint64_t w) { return w & 1; }

// A candidate list keeps the words of its entry's own holders (its top group: the longest
// matches, all of the entry's length) without their length. Entries held alike under one cover
// then share one list whatever their lengths, and so one step, one evaluation and one route;
// the length is given back only where it shows: in a child's list and in a route's candidates.
// A state is such a list (a shape) with the length of its entry.
using State = std::uint64_t;
constexpr std::uint8_t top = 255;  // the length a top group's words carry
State state_of(std::uint32_t shape, std::uint8_t len) { return std::uint64_t{shape} << 8 | len; }
std::uint32_t shape_of(State s) { return static_cast<std::uint32_t>(s >> 8); }
std::uint8_t len_of(State s) { return static_cast<std::uint8_t>(s); }
bool in_top(std::uint64_t w) { return specificity_of(w) == top; }
std::uint64_t with_len(std::uint64_t w, std::uint8_t len) {
    return in_top(w) ? w | std::uint64_t(255 - len) << 33 : w;
}

// The candidates, the ways out and the routers passed over of evaluation r of `ev`: read from
// its words where they lie.
CandidateList candidates_of(const Evaluated& ev, std::uint32_t r, std::uint8_t top_len) {
    const auto words = ev.words(r);
    return CandidateList(ev.lists, words.data(), words.size(), ev.lists->vias->data(), top_len);
}
WayList ways_of(const Evaluated& ev, std::uint32_t r) {
    const auto words = ev.words(r);
    return WayList(ev.lists, words.data(), words.size(), ev.counts[r].ways, ev.lists->ways->data());
}
PassedList passed_of(const Evaluated& ev, std::uint32_t r) {
    const auto words = ev.words(r);
    return PassedList(ev.lists, words.data(), words.size(), ev.counts[r].passed, ev.lists->ways->data());
}

// A route's grouping key, a list of (rank, via), as words that compare as the key does: one per
// candidate, its via (routers by the place of their id in byte order, the uplink after every
// router) under a top bit set where its rank goes up. Where two keys first differ, equal ranks
// before give the larger rank to the one whose rank goes up there, so the bit orders as the rank
// does. Keys order as their words do, a key that begins another first. Places stay below
// 2^31 - 1: no definition that fits in memory names that many nodes.
constexpr std::uint32_t uplink_via = 0x7fffffff;
constexpr std::uint32_t rank_up = 0x80000000;
// The word of a candidate with via `via`, whose rank goes up from the one before it when `up`.
std::uint32_t route_key_word(bool up, std::uint32_t via) { return (up ? rank_up : 0) | via; }
template <class Specificity, class Via>
void route_key(std::size_t n, Specificity specificity, Via via, std::vector<std::uint32_t>& key) {
    key.resize(n);
    for (std::size_t c = 0; c < n; ++c)
        key[c] = route_key_word(c > 0 && specificity(c) != specificity(c - 1), via(c));
}

// A run of prefixes that lie side by side, for the `list`th list being made.
struct ListRun {
    const IpPrefix* first;
    std::uint32_t length, list;
};

// The `lists` lists made of `runs` (a list's runs in the order given), all in one block that
// also keeps `sources` alive: what the runs lie in.
std::vector<PrefixList> prefix_lists(std::span<const ListRun> runs, std::size_t lists,
                                     std::shared_ptr<const void> sources) {
    struct Block {
        std::shared_ptr<const void> sources;
        std::vector<PrefixList::Run> runs;
    };
    std::vector<std::uint32_t> first(lists + 1, 0);
    std::vector<std::size_t> size(lists, 0);
    for (const ListRun& r : runs) {
        if (r.length == 0) continue;
        ++first[r.list + 1];
        size[r.list] += r.length;
    }
    for (std::size_t k = 0; k < lists; ++k) first[k + 1] += first[k];
    auto block = std::make_shared<Block>(Block{std::move(sources), std::vector<PrefixList::Run>(first[lists])});
    std::vector<std::uint32_t> next(first.begin(), first.end() - 1);
    for (const ListRun& r : runs)
        if (r.length != 0) block->runs[next[r.list]++] = PrefixList::Run(r.first, r.length);
    std::vector<PrefixList> out(lists);
    for (std::size_t k = 0; k < lists; ++k)
        if (size[k] != 0)
            out[k] = PrefixList(SharedList<PrefixList::Run>(std::shared_ptr<const PrefixList::Run>(
                                                                block, block->runs.data() + first[k]),
                                                            first[k + 1] - first[k]),
                                size[k]);
    return out;
}

// Groups prefixes, given in ascending order, into routes by their keys. Neighbours in one route
// usually lie side by side in one list, so the prefixes are noted as runs, which the routes
// name where they lie. `key_of(r)` gives evaluation r's key, which stays where it lies until the
// routes are made, and its hash. Keys are interned once all are known, a few at a time (see
// SeqInterner::intern_all), and a route is made once the order of the routes is known, where it
// stays, from the evaluation and the length of its first prefix. Until then, prefixes are noted
// by the evaluation they were first asked about.
class RouteGrouper {
public:
    template <class KeyOf>
    [[gnu::always_inline]] void add(const IpPrefix& p, std::uint32_t r, KeyOf&& key_of) {
        add_to(p, route_for(r, p.len(), key_of));
    }
    // Where evaluation r, whose prefix of length `len` is asked about, is noted.
    template <class KeyOf>
    [[gnu::always_inline]] std::uint32_t route_for(std::uint32_t r, std::uint8_t len, KeyOf&& key_of) {
        return r < asked_of_.size() && asked_of_[r] != none ? asked_of_[r] : ask(r, len, key_of);
    }
    [[gnu::always_inline]] void add_to(const IpPrefix& p, std::uint32_t route) {
        if (!runs_.empty()) {
            ListRun& last = runs_.back();
            if (last.list == route && &p == last.first + last.length) {
                ++last.length;
                return;
            }
        }
        runs_.push_back(ListRun{&p, 1, route});
    }
    // Adds the n prefixes that follow the last one added to its route.
    void extend_last(std::uint32_t n) { runs_.back().length += n; }

    // The routes in key order, each made by `make(r, len)` without its prefixes; `sources`
    // keeps alive what the prefixes lie in. Key order is no order of the evaluations:
    // `fetch(r)` is called a few routes ahead of `make(r, len)`.
    template <class Make, class Fetch>
    std::vector<Route> finish(std::shared_ptr<const void> sources, Make&& make, Fetch&& fetch) {
        // Route ids come in order of first sight, so a route's first evaluation is the first
        // one that gives its id.
        const std::vector<std::uint32_t> route_of = keys_.intern_all(asked_keys_);
        for (std::uint32_t a = 0; a < route_of.size(); ++a)
            if (route_of[a] == first_.size()) first_.push_back(asked_[a]);
        // Runs of one route that lie side by side were noted apart if asked about apart.
        std::size_t kept = 0;
        for (std::size_t k = 0; k < runs_.size(); ++k) {
            ListRun run = runs_[k];
            run.list = route_of[run.list];
            ListRun* last = kept > 0 ? &runs_[kept - 1] : nullptr;
            if (last && last->list == run.list && last->first + last->length == run.first)
                last->length += run.length;
            else
                runs_[kept++] = run;
        }
        runs_.resize(kept);
        std::vector<PrefixList> lists = prefix_lists(runs_, first_.size(), std::move(sources));
        std::vector<SortedKey> order(first_.size());
        for (std::uint32_t k = 0; k < order.size(); ++k) {
            const auto words = keys_.at(k);
            order[k] = SortedKey{words.data(), words.size(), k, 0};
            order[k].word = order[k].at(0);
        }
        sort_keys(order.data(), order.size(), 0);
        std::vector<Route> out;
        out.reserve(first_.size());
        for (std::size_t k = 0; k < order.size(); ++k) {
            if (k + 8 < order.size()) fetch(first_[order[k + 8].route].r);
            const SortedKey& key = order[k];
            out.push_back(make(first_[key.route].r, first_[key.route].len));
            out.back().prefixes = std::move(lists[key.route]);
        }
        return out;
    }

private:
    struct SortedKey {
        const std::uint32_t* words;
        std::size_t size;
        std::uint32_t route;
        std::uint64_t word;  // word d of the sort, as `at(d)`
        // Word d, one up, or 0 past the end: a key that begins another comes first.
        std::uint64_t at(std::size_t d) const { return d < size ? std::uint64_t{words[d]} + 1 : 0; }
    };
    // Sorts keys [0, n), equal in their first d words and each holding its word d, by a
    // three-way partition on word d: keys of a route table share long beginnings, which a
    // comparison sort would read again on every look. Each key's word is read once per depth
    // and kept by it, as the keys lie far apart.
    static void sort_keys(SortedKey* keys, std::size_t n, std::size_t d) {
        while (n > 1) {
            if (n < 16) {
                for (std::size_t i = 1; i < n; ++i)
                    for (std::size_t j = i; j > 0 && before(keys[j], keys[j - 1], d); --j)
                        std::swap(keys[j], keys[j - 1]);
                return;
            }
            const std::uint64_t a = keys[0].word, b = keys[n / 2].word, c = keys[n - 1].word;
            const std::uint64_t pivot = std::max(std::min(a, b), std::min(std::max(a, b), c));
            // [0, lt) below the pivot, [lt, i) equal to it, (gt, n) above it.
            std::size_t lt = 0, i = 0, gt = n;
            while (i < gt) {
                const std::uint64_t v = keys[i].word;
                if (v < pivot)
                    std::swap(keys[lt++], keys[i++]);
                else if (v > pivot)
                    std::swap(keys[i], keys[--gt]);
                else
                    ++i;
            }
            sort_keys(keys, lt, d);
            sort_keys(keys + gt, n - gt, d);
            if (pivot == 0) return;  // the keys that end here are one key
            keys += lt;
            n = gt - lt;
            ++d;
            for (std::size_t k = 0; k < n; ++k) keys[k].word = keys[k].at(d);
        }
    }
    // Whether key a comes before key b, both equal in their first d words.
    static bool before(const SortedKey& a, const SortedKey& b, std::size_t d) {
        const std::size_t common = std::min(a.size, b.size);
        for (; d < common; ++d)
            if (a.words[d] != b.words[d]) return a.words[d] < b.words[d];
        return a.size < b.size;
    }

    template <class KeyOf>
    [[gnu::noinline]] std::uint32_t ask(std::uint32_t r, std::uint8_t len, KeyOf&& key_of) {
        if (r >= asked_of_.size()) asked_of_.resize(std::max<std::size_t>(r + 1, 2 * asked_of_.size()), none);
        asked_keys_.push_back(key_of(r));
        asked_.push_back(First{r, len});
        return asked_of_[r] = static_cast<std::uint32_t>(asked_.size() - 1);
    }

    // An evaluation and the length of the first prefix it was asked about for.
    struct First {
        std::uint32_t r;
        std::uint8_t len;
    };
    std::vector<std::uint32_t> asked_of_;  // per evaluation: where it is noted, once asked about
    std::vector<First> asked_;
    std::vector<SeqInterner<std::uint32_t>::Hashed> asked_keys_;  // per asked evaluation
    SeqInterner<std::uint32_t> keys_;  // route ids are its ids
    std::vector<First> first_;         // per route: its first evaluation
    std::vector<ListRun> runs_;        // lists are asked evaluations, then routes
};

// One evaluation over the merged entries.
class Evaluator {
public:
    // `holders` grows while a merge runs; the evaluator only reads what entries name.
    Evaluator(const Context& cx, const HoldersIndex& holders, const Mode& mode)
        : cx_(cx), holders_(holders), mode_(mode), mark_(cx.places.size(), 0), touched_(cx.places.size()),
          top_bits_((cx.places.size() + 63) / 64, 0) {
        out_.lists->vias = cx.via_of;
        out_.lists->ways = cx.way_of;
        add_shape(lists_.end_seq(0), nullptr, 0, false, Origin{0, none});  // state 0: no candidates at all
    }

    // The state that an entry held by `holders` under the entry whose state is `parent` is
    // made from. The same holders again, one level down (a set's /24 under its own /20, say),
    // touch the same nodes again: what they did above is undone, so the step starts from the
    // state that state was made from. Nested entries of one set therefore share one base.
    State base_of(State parent, std::uint32_t holders) const {
        while (origin_[shape_of(parent)].holders == holders) parent = origin_[shape_of(parent)].parent;
        return parent;
    }

    // What every entry held by `holders` with base `base` shares: its list, which is its
    // evaluation, and (once an entry asked for it) its route.
    struct Fixed {
        State base = 0;
        std::uint32_t holders = none, result = none, route = none;
        bool has_top = false;
        State state(std::uint8_t len) const { return state_of(result, has_top ? len : 0); }
    };
    // A run of a set's prefixes under one cover has one base and one list: the last few
    // (base, holders) are kept, so such a run costs a compare per prefix.
    [[gnu::always_inline]] Fixed& fixed(State base, std::uint32_t holders) {
        Fixed& m = recent_[mix(base ^ std::uint64_t{holders} << 40) & (recent_.size() - 1)];
        if (m.base != base || m.holders != holders) {
            const std::uint32_t shape = step(base, holders);
            m = Fixed{base, holders, shape, none, has_top_[shape] != 0};
        }
        return m;
    }
    // How the routes read evaluation r's key: where it lies, and its hash.
    auto route_key() {
        return [this](std::uint32_t r) {
            return SeqInterner<std::uint32_t>::Hashed{route_keys_.at(r), route_hashes_[r]};
        };
    }

    // Adds destination `p`, of length `len`, to the routes.
    [[gnu::always_inline]] void add_route(Fixed& m, const IpPrefix& p, std::uint8_t len) {
        if (m.route == none) m.route = routes_.route_for(m.result, len, route_key());
        routes_.add_to(p, m.route);
    }

    // State `s` without the candidates by a default route, which cover no prefix that is not
    // public; `s` itself where it has none. They have the shortest match, so they are the
    // list's tail. Made once per state: ranges are few.
    State without_defaults(State s) {
        const std::span<const std::uint64_t> list = lists_.at(shape_of(s));
        const std::uint8_t len = len_of(s);
        auto by_default = [len](std::uint64_t w) { return specificity_of(with_len(w, len)) == 0; };
        if (list.empty() || !by_default(list.back())) return s;
        if (auto known = without_defaults_.find(s); known != without_defaults_.end()) return known->second;
        std::size_t keep = 0;
        while (!by_default(list[keep])) ++keep;
        std::uint64_t* const out = lists_.begin_seq(keep);
        for (std::size_t k = 0; k < keep; ++k) out[k] = with_len(list[k], len);
        const State made = state_of(add_shape(lists_.end_seq(keep), out, keep, false, Origin{s, range_mark}), 0);
        without_defaults_.emplace(s, made);
        return made;
    }
    // The evaluation of an entry with a special-use end whose state is `s`: what lies inside it
    // is evaluated from `s`, the entry itself without what only a default route gives it.
    std::uint32_t special_end_result(State s) { return shape_of(without_defaults(s)); }
    // Adds destination `p`, whose evaluation `r` is its own, to the routes.
    void add_route_of(std::uint32_t r, const IpPrefix& p) { routes_.add(p, r, route_key()); }
    void extend_last_route(std::uint32_t n) { routes_.extend_last(n); }

    // The evaluation of an entry of length `len` held by `holders`, whose base is `base`;
    // `state` receives the entry's own. Entries that are destinations come with their prefix,
    // for the routes; they come in prefix order.
    [[gnu::always_inline]] std::uint32_t visit_from(State base, std::uint32_t holders, std::uint8_t len,
                                                    State& state, const IpPrefix* destination) {
        Fixed& m = fixed(base, holders);
        state = m.state(len);
        if (destination) add_route(m, *destination, len);
        return m.result;
    }
    // As visit_from, for an entry with a special-use end.
    std::uint32_t visit_special_end(State base, std::uint32_t holders, std::uint8_t len, State& state,
                                    const IpPrefix* destination) {
        Fixed& m = fixed(base, holders);
        state = m.state(len);
        const std::uint32_t r = special_end_result(state);
        if (r == m.result) {
            if (destination) add_route(m, *destination, len);
        } else if (destination) {
            add_route_of(r, *destination);
        }
        return r;
    }

    // Evaluates the entries of `m` that this evaluation's tables hold.
    Evaluated walk(const Merged& m) {
        // Which entries are destinations, by their holders.
        std::vector<std::uint8_t> is_dest(m.holders.size());
        for (std::size_t k = 0; k < m.holders.size(); ++k) {
            const HoldersOf h = m.holders[k];
            is_dest[k] = !h.lets.empty() || !h.leaves.empty() ||
                         std::any_of(h.sets.begin(), h.sets.end(),
                                     [&](std::uint32_t s) { return mode_.set_is_dest[s]; });
        }
        PerEntry result(m.carried.size());
        // Those covering this one, each as its family and last address, and its state.
        struct Cover {
            Wide last;
            std::uint8_t family;
            State state;
        };
        std::vector<Cover> open;
        for (std::size_t k = 0; k < m.carried.size(); ++k) {
            const Carried& c = m.carried[k];
            const PrefixKey key = key_of(*c.prefix);
            const Wide at = wide(key);
            while (!open.empty() && (open.back().family != key.family || open.back().last < at)) open.pop_back();
            if (c.holders == range_mark) {  // no result: nothing reads a mark's
                open.push_back(Cover{at | host_bits[key.len], key.family,
                                     without_defaults(open.empty() ? 0 : open.back().state)});
                continue;
            }
            // A stretch's entries nest only in one another, which share their holders, and so
            // share one base and one evaluation.
            Fixed& f = fixed(base_of(open.empty() ? 0 : open.back().state, c.holders), c.holders);
            const std::uint32_t r = c.special_end ? special_end_result(f.state(key.len)) : f.result;
            result[k] = r;
            if (is_dest[c.holders]) {
                if (r != f.result) {
                    add_route_of(r, *c.prefix);  // alone: an entry with a special-use end
                } else {
                    add_route(f, *c.prefix, key.len);
                    if (c.count > 1) extend_last_route(c.count - 1);
                }
            }
            // Of the stretch, only entries that cover its last prefix can cover what follows.
            std::uint32_t found[129];
            std::size_t n = covering(c.prefix, 0, c.count, c.shortest, key_of(c.prefix[c.count - 1]), found);
            while (n > 0) {
                const PrefixKey ki = key_of(c.prefix[found[--n]]);
                open.push_back(Cover{wide(ki) | host_bits[ki.len], ki.family, f.state(ki.len)});
            }
        }
        return finish(std::move(result));
    }

    // The evaluation, given each entry's result.
    Evaluated finish(PerEntry result) {
        out_.result = std::move(result);
        out_.routes = routes_.finish(
            cx_.sources, [this](std::uint32_t r, std::uint8_t len) { return route_of(r, len); },
            [this](std::uint32_t r) { out_.prefetch(r); });
        return std::move(out_);
    }

private:
    static constexpr std::uint8_t lets = 1, direct = 2, leaves = 4;

    // The shape of the list of an entry held by `holders` under the entry whose state is
    // `parent`.
    [[gnu::always_inline]] std::uint32_t step(State parent, std::uint32_t holders) {
        // Few steps recur most of the time: a small cache, one slot per hash, catches them. A
        // step that misses it is worked out again, to a shape of its own: a table of every step
        // would outgrow the caches and miss on nearly every look, for the few that come back.
        StepSlot& near = near_steps_[step_hash(parent, holders) & (near_steps_.size() - 1)];
        if (!(near.parent == parent && near.holders == holders))
            near = StepSlot{parent, holders, new_step(parent, holders)};
        return near.shape;
    }
    [[gnu::noinline]] std::uint32_t new_step(State parent, std::uint32_t holders) {
        const HoldersOf h = holders_[holders];
        // Each place is touched once at most: the list of them needs no checks as it grows.
        std::uint32_t* const touched = touched_.data();
        std::size_t n_touched = 0;
        auto mark = [&](std::uint32_t at, std::uint8_t bits) {
            if (!mark_[at]) touched[n_touched++] = at;
            mark_[at] |= bits;
        };
        for (std::uint32_t s : h.sets) {
            for (std::uint32_t at : mode_.let_namers[s]) mark(at, lets);
            for (std::uint32_t at : mode_.leave_namers[s]) mark(at, leaves);
        }
        for (std::uint32_t n : h.lets) mark(cx_.place_of[n], lets | direct);
        for (std::uint32_t n : h.leaves) mark(cx_.place_of[n], leaves);
        // Here the match is longer than any above, and on equal length leaving out wins.
        // Written where the shape's list is kept (the list above stays where it is: room is
        // made before it is read).
        std::uint64_t* const list = lists_.begin_seq(n_touched + lists_.at(shape_of(parent)).size());
        const std::span<const std::uint64_t> above = lists_.at(shape_of(parent));
        std::uint64_t* out = list;
        // The top group goes by place. Its places are few and near one another, as a handful
        // of sets' namers are: they are put in order as bits, unless they lie too far apart.
        std::uint32_t lo = UINT32_MAX, hi = 0, n_top = 0;
        for (std::uint32_t at : std::span(touched, n_touched))
            if ((mark_[at] & (lets | leaves)) == lets) {
                top_bits_[at >> 6] |= std::uint64_t{1} << (at & 63);
                lo = std::min(lo, at);
                hi = std::max(hi, at);
                ++n_top;
            }
        if (n_top > 0 && (hi >> 6) - (lo >> 6) <= 2 * n_top + 8) {
            for (std::uint32_t k = lo >> 6; k <= hi >> 6; ++k) {
                for (std::uint64_t bits = top_bits_[k]; bits != 0; bits &= bits - 1) {
                    const std::uint32_t at = k * 64 + static_cast<std::uint32_t>(__builtin_ctzll(bits));
                    *out++ = candidate_word(top, at, !(mark_[at] & direct));
                }
                top_bits_[k] = 0;
            }
        } else if (n_top > 0) {
            for (std::uint32_t at : std::span(touched, n_touched))
                if ((mark_[at] & (lets | leaves)) == lets) {
                    *out++ = candidate_word(top, at, !(mark_[at] & direct));
                    top_bits_[at >> 6] = 0;
                }
            std::sort(list, out);
        }
        const bool has_top = out != list;
        // Whether a place is dropped follows no pattern a branch could learn: each word is
        // written, and kept by moving on past it.
        for (std::uint64_t w : above) {
            *out = with_len(w, len_of(parent));
            out += !mark_[place_of(w)];
        }
        for (std::uint32_t at : std::span(touched, n_touched)) mark_[at] = 0;

        const auto n = static_cast<std::size_t>(out - list);
        return add_shape(lists_.end_seq(n), list, n, has_top, Origin{parent, holders});
    }

    struct StepSlot {
        State parent = 0;
        std::uint32_t holders = none, shape = none;
    };
    static std::uint64_t step_hash(State parent, std::uint32_t holders) {
        return mix(parent * 0x9e3779b97f4a7c15ULL + holders);
    }

    // Evaluation r's route, with its top group at `len`: the length of the route's first prefix.
    Route route_of(std::uint32_t r, std::uint8_t len) {
        return Route{{}, candidates_of(out_, r, len), ways_of(out_, r), passed_of(out_, r)};
    }

    // Per shape: the state and holders of the step that made it.
    struct Origin {
        State parent;
        std::uint32_t holders;
    };
    // Adds `shape`, whose list is `full`, and so the evaluation it gives.
    std::uint32_t add_shape(std::uint32_t shape, const std::uint64_t* full, std::size_t n, bool has_top,
                            Origin origin) {
        has_top_.push_back(has_top);
        origin_.push_back(origin);
        // Nothing after this node's own uplink counts. Ways are interned by who they lead to:
        // one id is one path, so equal lists of ids are equal lists of ways. The route key is
        // written alongside (see route_key); a top group's words rank alike and above every
        // other, so its length does not change the key.
        ways_key_.resize(n + 1);
        std::uint32_t* key = ways_key_.data();
        std::uint32_t* const route_key = route_keys_.begin_seq(n);
        std::size_t used = n, passed = 0;
        for (std::size_t k = 0; k < n; ++k) {
            const Context::Place& place = cx_.places[place_of(full[k])];
            route_key[k] =
                route_key_word(k > 0 && specificity_of(full[k]) != specificity_of(full[k - 1]), place.key);
            if (place.is_me) {
                *key++ = none;
                used = k + 1;
                break;
            }
            if (place.hops != 0 && !(by_set_of(full[k]) && place.hops > 1))
                *key++ = place.key;
            else
                ++passed;
        }
        route_hashes_.push_back(SeqInterner<std::uint32_t>::hash_of(route_key, used));
        route_keys_.end_seq(used);
        const auto size = static_cast<std::size_t>(key - ways_key_.data());
        out_.counts.push_back(Evaluated::Counts{
            static_cast<std::uint32_t>(used), static_cast<std::uint32_t>(size),
            static_cast<std::uint32_t>(passed), ways_index_.intern(ways_key_.data(), size).first});
        return shape;
    }

    const Context& cx_;
    const HoldersIndex& holders_;
    const Mode& mode_;
    Evaluated out_;
    SeqList<std::uint64_t>& lists_ = out_.lists->words;
    // Shapes are the lists of out_, top groups without length. Equal lists made by two steps
    // are two shapes: telling them apart costs less than a table of lists would.
    std::vector<std::uint8_t> has_top_;  // per shape: whether it has a top group
    std::vector<Origin> origin_;
    std::vector<StepSlot> near_steps_ = std::vector<StepSlot>(4096);
    std::array<Fixed, 64> recent_{};
    SeqInterner<std::uint32_t> ways_index_;
    SeqList<std::uint32_t> route_keys_;  // per shape
    std::vector<std::uint32_t> route_hashes_;
    RouteGrouper routes_;
    std::vector<std::uint8_t> mark_;  // per place, while a step runs
    std::vector<std::uint32_t> touched_;  // places, while a step runs
    std::vector<std::uint64_t> top_bits_;  // per place, while a step runs: in its top group
    std::vector<std::uint32_t> ways_key_;
    std::unordered_map<State, State> without_defaults_;
};

// The one merge of every source in prefix order.
class Merger {
public:
    // `deciding` evaluates each entry as it is added, over out_.holders; its results go to
    // `decided()`.
    Merger(const Context& cx, const Mode& deciding, const Mode& carrying)
        : cx_(cx),
          carrying_(carrying),
          single_(cx.set_data.size(), none),
          deciding_(cx, out_.holders, deciding) {}

    // The merged entries, or none when a held set turns out not to be in prefix order (the
    // caller then orders the sets and merges again).
    std::optional<Merged> run() {
        const auto n_sets = static_cast<std::uint32_t>(cx_.set_data.size());
        out_.set_entry.resize(n_sets);
        set_runs_.resize(n_sets);
        out_.direct_at.resize(cx_.direct.size());
        push_next(marks_src, 0);
        push_next(direct_src, 0);
        for (std::uint32_t s = 0; s < n_sets; ++s) {
            out_.set_entry[s].resize(cx_.set_data[s]->prefixes.size());
            push_next(first_set_src + s, 0);
        }
        for (std::size_t i = heap_.size() / 2; i-- > 0;) sift_down(i);

        while (!heap_.empty()) {
            if (heap_[0].src == marks_src) {
                take_mark();
                continue;
            }
            // An entry with a special-use end is taken alone, even where one set alone lists it.
            if (heap_[0].src >= first_set_src && (heap_.size() == 1 || heap_[0].key < least_other()) &&
                !(heap_[0].key == special_end_)) {
                if (!run_of_one_set()) return std::nullopt;
                continue;
            }
            // A prefix that several sources hold, or a direct entry.
            const PrefixKey key = heap_[0].key;
            const auto e = static_cast<std::uint32_t>(n_entries_);
            // Gathered in one reused value: only holders not seen before are kept.
            Holders& h = pending_;
            for (auto* v : {&h.lets, &h.leaves, &h.sets}) v->clear();
            taken_.clear();
            const IpPrefix* first = take(heap_[0], h, e);
            if (!advance_top()) return std::nullopt;
            while (!heap_.empty() && heap_[0].key == key) {
                take(heap_[0], h, e);
                if (!advance_top()) return std::nullopt;
            }
            const std::uint32_t holders = holders_of(h);
            add(key, first, holders, carried_[holders], key == special_end_);
            const std::uint32_t result = shared_result_.back();
            for (auto [s, pos] : taken_) {
                if (cx_.order[s].empty())
                    note(s, pos, result);
                else
                    reordered_results(s)[pos] = result;
            }
        }
        out_.size = n_entries_;
        return std::move(out_);
    }
    // The deciding evaluation of what run() gave.
    Evaluated decided() {
        Evaluated ev = deciding_.finish({});
        ev.merged = true;
        ev.shared_result = std::move(shared_result_);
        // A set out of prefix order has its runs made from each prefix's result.
        for (std::uint32_t s = 0; s < reordered_.size(); ++s)
            for (std::uint32_t pos = 0; pos < reordered_[s].size(); ++pos) note(s, pos, reordered_[s][pos]);
        ev.set_runs = std::move(set_runs_);
        return ev;
    }

private:
    // Sources: the special-use marks, which come first among equal keys (an entry at a range's
    // own prefix lies inside it), the direct entries, and held set s as first_set_src + s.
    static constexpr std::uint32_t marks_src = 0, direct_src = 1, first_set_src = 2;
    struct Cursor {
        PrefixKey key;
        std::uint32_t src;
        std::uint32_t at;
    };
    static bool before(const Cursor& a, const Cursor& b) {
        if (a.key == b.key) return a.src < b.src;
        return a.key < b.key;
    }
    std::size_t length_of(std::uint32_t src) const {
        if (src == marks_src) return cx_.marks.size();
        return src == direct_src ? cx_.direct.size() : cx_.set_data[src - first_set_src]->prefixes.size();
    }
    PrefixKey key_at(std::uint32_t src, std::uint32_t at) const {
        if (src == marks_src) return cx_.marks[at].key;
        if (src == direct_src) return cx_.direct[at].key;
        const std::uint32_t s = src - first_set_src;
        return key_of(cx_.set_data[s]->prefixes[set_position(cx_, s, at)]);
    }

    // A special-use range opens as a cover whose list is the one around it without the
    // candidates by a default route; an end mark makes the entry at its key, if any, one of a
    // special-use end.
    void take_mark() {
        const Cursor& c = heap_[0];
        const Mark& mark = cx_.marks[c.at];
        if (mark.range) {
            close_to(c.key, depth_);
            const State inside = deciding_.without_defaults(depth_ > 0 ? open_[depth_ - 1].state : 0);
            Open& o = open_[depth_++];
            o.last = wide(c.key) | host_bits[c.key.len];
            o.state = inside;
            o.base = inside;
            o.holders = range_mark;
            o.family = c.key.family;
            out_.carried.push_back(
                Carried{&mark.prefix, static_cast<std::uint32_t>(n_entries_), range_mark, 0, c.key.len});
        } else {
            special_end_ = c.key;
        }
        advance_top();
    }
    void push_next(std::uint32_t src, std::uint32_t at) {
        if (at < length_of(src)) heap_.push_back(Cursor{key_at(src, at), src, at});
    }
    // A binary min-heap of cursors. Advancing the top cursor replaces it in place and sifts it
    // down once: a set's next prefix usually still comes first, so that costs a compare or two.
    void sift_down(std::size_t i) {
        const Cursor moving = heap_[i];
        for (;;) {
            std::size_t child = 2 * i + 1;
            if (child >= heap_.size()) break;
            if (child + 1 < heap_.size() && before(heap_[child + 1], heap_[child])) ++child;
            if (!before(heap_[child], moving)) break;
            heap_[i] = heap_[child];
            i = child;
        }
        heap_[i] = moving;
    }
    PrefixKey least_other() const {
        if (heap_.size() == 2 || heap_[1].key < heap_[2].key) return heap_[1].key;
        return heap_[2].key;
    }
    // Moves the top cursor on; false when its set goes backwards.
    bool advance_top() {
        Cursor& c = heap_[0];
        if (c.at + 1 < length_of(c.src)) {
            const PrefixKey next = key_at(c.src, c.at + 1);
            if (next < c.key) return false;
            c = Cursor{next, c.src, c.at + 1};
        } else {
            heap_[0] = heap_.back();
            heap_.pop_back();
            if (heap_.empty()) return true;
        }
        sift_down(0);
        return true;
    }

    // Notes that from `pos` on, set s (which is in prefix order) evaluates to `result`.
    void note(std::uint32_t s, std::uint32_t pos, std::uint32_t result) {
        auto& runs = set_runs_[s];
        if (runs.empty() || runs.back().result != result) runs.push_back(SetRun{pos, result});
    }

    // The deciding results of the prefixes of set s, which is out of prefix order, by position.
    std::uint32_t* reordered_results(std::uint32_t s) {
        if (reordered_.size() <= s) reordered_.resize(cx_.set_data.size());
        if (reordered_[s].empty()) reordered_[s].resize(cx_.set_data[s]->prefixes.size());
        return reordered_[s].data();
    }

    // The top cursor's set alone holds its prefixes up to the least key of the other cursors:
    // they are taken in one loop, without touching the heap.
    bool run_of_one_set() {
        return cx_.order[heap_[0].src - first_set_src].empty() ? run_in_order() : run_reordered();
    }
    std::uint32_t single_holders(std::uint32_t s) {
        return single_[s] != none ? single_[s] : (single_[s] = intern_single(s));
    }

    // A run of a set in prefix order. Its entries are read again only as covers of what comes
    // after the run (and, where a carrying table holds them, when carrying): they are taken a
    // stretch at a time, each stretch up to the next key that leaves the entry covering it or
    // reaches another source, with a compare per key, and opened only where they still cover
    // the key that comes next.
    bool run_in_order() {
        Cursor& c = heap_[0];
        const std::uint32_t s = c.src - first_set_src;
        const IpPrefix* list = cx_.set_data[s]->prefixes.data();
        const auto size = static_cast<std::uint32_t>(cx_.set_data[s]->prefixes.size());
        std::uint32_t* entry_of = out_.set_entry[s].data();
        const bool limited = heap_.size() > 1;
        const PrefixKey limit = limited ? least_other() : PrefixKey{};
        const std::uint32_t holders = single_holders(s);
        PrefixKey key = c.key;
        std::uint32_t at = c.at;
        std::size_t depth = depth_;
        auto e = static_cast<std::uint32_t>(n_entries_);
        for (;;) {
            // A stretch: the keys from `key` on that the same open entries cover.
            close_to(key, depth);
            Evaluator::Fixed& f = deciding_.fixed(base_here(holders, depth), holders);
            note(s, at, f.result);
            // The first key past the stretch is at least `bound`: the limit, or the first
            // address after the covering entry's (its family's end when that is the last).
            PrefixKey bound = limited ? limit : PrefixKey{0, 0, 255, 0};
            if (depth > 0) {
                const Open& o = open_[depth - 1];
                const Wide after = o.last + 1;
                const PrefixKey past = after == 0 ? PrefixKey{0, 0, std::uint8_t(o.family + 1), 0}
                                                  : PrefixKey{std::uint64_t(after >> 64), std::uint64_t(after),
                                                              o.family, 0};
                if (past < bound) bound = past;
            }
            const std::uint32_t first = at;
            std::uint32_t chunk = at;  // the stretch's prefixes since the last one listed twice
            std::uint8_t shortest = key.len;
            PrefixKey last = key;
            PrefixKey next{};
            bool ended = false;
            entry_of[at] = e++;
            for (;;) {
                if (last.family == 0) {
                    const std::uint32_t from = at;
                    take_v4(list, size, bound, at, e, shortest, entry_of, last);
                    if (at != from) last = key_of(list[at]);
                }
                if (++at == size) {
                    ended = true;
                    break;
                }
                next = key_of(list[at]);
                if (!(last < next)) {
                    if (next < last) return false;
                    // Listed twice: one entry, and the prefix once in the routes.
                    entry_of[at] = e - 1;
                    add_chunk(f, list, chunk, at, entry_of, holders);
                    chunk = at + 1;
                    continue;
                }
                if (!(next < bound)) break;
                entry_of[at] = e++;
                shortest = std::min(shortest, next.len);
                last = next;
            }
            add_chunk(f, list, chunk, at, entry_of, holders);
            if (!ended && !(limited && !(next < limit))) {
                key = next;  // the covering entry closes: a new stretch
                continue;
            }
            // The run ends: the limit comes next. Of the stretch's entries, those that cover it
            // stay open; each lies after the one it is in, and is shorter than all after it.
            if (limited) open_covering(list, first, at, shortest, limit, f, holders, depth);
            if (ended) {
                heap_[0] = heap_.back();
                heap_.pop_back();
            } else {
                c = Cursor{next, c.src, at};
            }
            if (!heap_.empty()) sift_down(0);
            depth_ = depth;
            n_entries_ = e;
            return true;
        }
    }
    // Takes the IPv4 prefixes after `at` in strict order and before `bound`, the bulk of most
    // sets, with each key as one number; stops before anything else, for the caller to look at.
    // `last` is the key at `at`.
    static void take_v4(const IpPrefix* list, std::uint32_t size, const PrefixKey& bound, std::uint32_t& at,
                        std::uint32_t& e, std::uint8_t& shortest, std::uint32_t* entry_of, const PrefixKey& last) {
        // (address bits, length): orders as the keys do.
        auto number = [](const PrefixKey& k) { return k.hi >> 24 | k.len; };
        const std::uint64_t below = bound.family == 0 ? number(bound) : UINT64_MAX;
        std::uint64_t before = number(last);
        // In locals: the stores into entry_of could otherwise alias them.
        std::uint32_t i = at + 1, next = e;
        std::uint8_t least = shortest;
        for (; i < size; ++i) {
            // Sets are far larger than the caches and read once, in runs too short for the
            // hardware to see coming.
            __builtin_prefetch(reinterpret_cast<const char*>(&list[i]) + 1024);
            const IpPrefix& p = list[i];
            if (p.family() != Family::v4) break;
            std::uint32_t v;
            std::memcpy(&v, p.addr().data(), 4);
            const std::uint8_t len = p.len();
            const std::uint64_t k = ((std::uint64_t{__builtin_bswap32(v)} << 32) & prefix_masks.hi[len]) >> 24 | len;
            if (k <= before || k >= below) break;
            entry_of[i] = next++;
            least = std::min(least, len);
            before = k;
        }
        at = i - 1;
        e = next;
        shortest = least;
    }
    // Adds the set's prefixes [from, to), entries `entry_of` held by `holders`, to the routes
    // of `f` and, where a carrying table holds them, to the carried entries as one stretch.
    void add_chunk(Evaluator::Fixed& f, const IpPrefix* list, std::uint32_t from, std::uint32_t to,
                   const std::uint32_t* entry_of, std::uint32_t holders) {
        if (from >= to) return;
        deciding_.add_route(f, list[from], list[from].len());
        if (to - from > 1) deciding_.extend_last_route(to - from - 1);
        if (carried_[holders]) {
            std::uint8_t shortest = 255;
            for (std::uint32_t p = from; p < to; ++p) shortest = std::min(shortest, list[p].len());
            out_.carried.push_back(Carried{&list[from], entry_of[from], holders, to - from, shortest});
        }
    }
    // Opens those of the set's entries [first, end), a stretch of one evaluation `f` whose
    // shortest is `shortest` long, that cover `key`, which comes after them.
    void open_covering(const IpPrefix* list, std::uint32_t first, std::uint32_t end, std::uint8_t shortest,
                       const PrefixKey& key, const Evaluator::Fixed& f, std::uint32_t holders,
                       std::size_t& depth) {
        std::uint32_t found[129];
        std::size_t n = covering(list, first, end, shortest, key, found);
        while (n > 0) {
            const PrefixKey k = key_of(list[found[--n]]);
            Open& o = open_[depth++];
            o.last = wide(k) | host_bits[k.len];
            o.state = f.state(k.len);
            o.base = f.base;
            o.holders = holders;
            o.family = k.family;
        }
    }
    // A run of a set that is not in prefix order, taken through its order, one key at a time.
    // The run's own entries are kept apart from the open entries while it lasts, as no more than
    // what closes them: they share their holders and their base, and each key closes one or two.
    // Those still open when the run ends join the open entries then.
    bool run_reordered() {
        Cursor& c = heap_[0];
        const std::uint32_t s = c.src - first_set_src;
        const IpPrefix* list = cx_.set_data[s]->prefixes.data();
        const auto size = static_cast<std::uint32_t>(cx_.set_data[s]->prefixes.size());
        std::uint32_t* entry_of = out_.set_entry[s].data();
        std::uint32_t* result_at = reordered_results(s);  // by position
        const bool limited = heap_.size() > 1;
        const PrefixKey limit = limited ? least_other() : PrefixKey{};
        const std::uint32_t holders = single_holders(s);
        const std::uint32_t* order = cx_.order[s].data();
        const bool carried = carried_[holders];
        PrefixKey key = c.key;
        std::uint32_t at = c.at;
        std::uint32_t pos = order[at];
        std::size_t depth = depth_;
        auto e = static_cast<std::uint32_t>(n_entries_);
        // The run's entries still open, each as the last address it covers and its length; all
        // of one family.
        Own* own = own_.data();
        std::size_t n_own = 0;
        std::uint8_t own_family = key.family;
        auto close_own = [&](std::size_t to) { n_own = to; };
        // While the entries that cover the run stay open, its entries share one base, list and
        // evaluation; only their lengths differ.
        std::size_t cover = SIZE_MAX;  // how many open entries cover the run
        Evaluator::Fixed* f = nullptr;
        // Prefixes side by side in the list join the route of the one before them, counted here.
        const IpPrefix* joins = nullptr;
        std::uint32_t joined = 0;
        auto done = [&] {
            if (joined) deciding_.extend_last_route(joined);
            for (std::size_t k = 0; k < n_own; ++k) {
                Open& o = open_[depth++];
                o.last = own[k].last;
                o.state = f->state(own[k].len);
                o.base = f->base;
                o.holders = holders;
                o.family = own_family;
            }
            depth_ = depth;
            n_entries_ = e;
            return true;
        };
        for (;; ++e) {
            entry_of[pos] = e;
            const Wide here = wide(key);
            if (key.family != own_family) {
                close_own(0);
                own_family = key.family;
            }
            std::size_t to = n_own;
            while (to > 0 && own[to - 1].last < here) --to;
            if (to < n_own) close_own(to);
            // Only once the run's own entries have all closed can one that covers the run close.
            if (n_own == 0) {
                close_to(key, depth);
                if (depth < cover) {
                    cover = depth;
                    f = &deciding_.fixed(base_here(holders, depth), holders);
                    joins = nullptr;
                }
            }
            result_at[pos] = f->result;
            if (&list[pos] == joins) {
                ++joined;
                ++joins;
            } else {
                if (joined) deciding_.extend_last_route(joined);
                joined = 0;
                deciding_.add_route(*f, list[pos], key.len);
                joins = &list[pos] + 1;
            }
            Own& o = own[n_own++];
            o.last = here | host_bits[key.len];
            o.len = key.len;
            if (carried) out_.carried.push_back(Carried{&list[pos], e, holders, 1, key.len});
            PrefixKey next;
            do {  // a prefix listed twice is one entry
                if (++at == size) {
                    heap_[0] = heap_.back();
                    heap_.pop_back();
                    if (!heap_.empty()) sift_down(0);
                    ++e;
                    return done();
                }
                pos = order[at];
                next = key_of(list[pos]);
                if (next == key) {
                    entry_of[pos] = e;
                    result_at[pos] = f->result;
                }
            } while (next == key);
            key = next;
            if (limited && !(key < limit)) {
                c = Cursor{key, c.src, at};
                sift_down(0);
                ++e;
                return done();
            }
        }
    }

    // Closes the open entries that do not cover `key`. An open entry is kept
    // as the last key it covers: keys come in order, so a key is covered when it is of the
    // same family and not past that.
    [[gnu::always_inline]] void close_to(const PrefixKey& key, std::size_t& depth) {
        const Wide at = wide(key);
        while (depth > 0) {
            const Open& o = open_[depth - 1];
            if (o.family == key.family && at <= o.last) break;
            --depth;
        }
    }

    // The base of an entry held by `holders` on top of the `depth` open entries.
    State base_here(std::uint32_t holders, std::size_t depth) const {
        if (depth == 0) return deciding_.base_of(0, holders);
        const Open& top = open_[depth - 1];
        return top.holders == holders ? top.base : deciding_.base_of(top.state, holders);
    }

    // Appends the entry for `key`, under the open entries that cover it.
    [[gnu::always_inline]] void add(const PrefixKey& key, const IpPrefix* first, std::uint32_t holders,
                                    bool carried, bool special_end) {
        const auto e = static_cast<std::uint32_t>(n_entries_++);
        out_.shared.emplace_back(e, holders);
        close_to(key, depth_);
        const State base = base_here(holders, depth_);
        State state;
        // Deciding, every entry is a destination: the named held sets and the nodes' own lists.
        shared_result_.push_back(special_end ? deciding_.visit_special_end(base, holders, key.len, state, first)
                                             : deciding_.visit_from(base, holders, key.len, state, first));
        open(key, first, holders, carried, state, base, e, depth_);
        if (carried && special_end) out_.carried.back().special_end = true;
    }

    // Opens entry `e` on top of the `depth` open entries.
    [[gnu::always_inline]] void open(const PrefixKey& key, const IpPrefix* first, std::uint32_t holders,
                                     bool carried, State state, State base, std::uint32_t e,
                                     std::size_t& depth) {
        // Written in place, field by field: a whole value built first costs a copy per entry.
        Open& o = open_[depth++];
        o.last = wide(key) | host_bits[key.len];
        o.state = state;
        o.base = base;
        o.holders = holders;
        o.family = key.family;
        if (carried) out_.carried.push_back(Carried{first, e, holders, 1, key.len});
    }

    // Records that cursor `c` lists entry `e`; the prefix as it lists it.
    const IpPrefix* take(const Cursor& c, Holders& h, std::uint32_t e) {
        if (c.src == direct_src) {
            const Direct& d = cx_.direct[c.at];
            (d.leave ? h.leaves : h.lets).push_back(d.node);
            // Its entry is added next, to both lists.
            out_.direct_at[c.at] = {static_cast<std::uint32_t>(out_.shared.size()),
                                    static_cast<std::uint32_t>(out_.carried.size())};
            return d.prefix;
        }
        const std::uint32_t s = c.src - first_set_src;
        const std::uint32_t pos = set_position(cx_, s, c.at);
        h.sets.push_back(s);
        out_.set_entry[s][pos] = e;
        taken_.emplace_back(s, pos);
        return &cx_.set_data[s]->prefixes[pos];
    }

    // The id of `h`, whose lists this puts in order.
    std::uint32_t intern_holders(Holders& h) {
        auto [id, fresh] = out_.holders.intern(h);
        if (fresh) {
            // Carrying, only this node resolves sets: most entries are in no carrying table.
            carried_.push_back(!h.lets.empty() || !h.leaves.empty() ||
                               std::any_of(h.sets.begin(), h.sets.end(), [&](std::uint32_t s) {
                                   return !carrying_.let_namers[s].empty() ||
                                          !carrying_.leave_namers[s].empty();
                               }));
        }
        return id;
    }

    // The id of `h`; most are one node's own entry alone, whose ids are kept by node.
    std::uint32_t holders_of(Holders& h) {
        if (h.sets.empty() && h.lets.size() + h.leaves.size() == 1) {
            const bool leave = h.lets.empty();
            const std::uint32_t n = leave ? h.leaves[0] : h.lets[0];
            auto& known = leave ? single_leave_ : single_let_;
            if (known.empty()) known.assign(cx_.nodes.size(), none);
            return known[n] != none ? known[n] : (known[n] = intern_holders(h));
        }
        return intern_holders(h);
    }

    std::uint32_t intern_single(std::uint32_t s) {
        Holders h{{}, {}, {s}};
        return intern_holders(h);
    }

    const Context& cx_;
    const Mode& carrying_;
    Merged out_;
    Holders pending_;
    std::vector<std::uint8_t> carried_;  // per holders: some carrying table holds the entry
    std::vector<Cursor> heap_;
    std::vector<std::uint32_t> single_;  // per set: the holders id of that set alone
    std::vector<std::uint32_t> single_let_, single_leave_;  // per node: of its own entry alone
    struct Open {
        Wide last;
        State state, base;          // its own, and the one it was made from
        std::uint32_t holders;
        std::uint8_t family;
    };
    // The entries covering the next one. Each is longer than the one below but for an entry at
    // a special-use range's own prefix, which lies on the range's mark (ranges do not nest), and
    // the stack empties when the family changes: no deeper than the longest prefix and one.
    std::array<Open, 130> open_;
    std::size_t depth_ = 0;
    struct Own {
        Wide last;
        std::uint8_t len;
    };
    std::array<Own, 129> own_;  // a run's own entries, while it lasts
    Evaluator deciding_;
    // The deciding evaluations: per shared entry here, per set in prefix order as its runs.
    std::vector<std::uint32_t> shared_result_;
    // Per held set out of prefix order: each prefix's deciding result, by position.
    std::vector<PerEntry> reordered_;
    std::vector<std::vector<SetRun>> set_runs_;
    std::vector<std::pair<std::uint32_t, std::uint32_t>> taken_;  // (set, position) of this entry
    std::size_t n_entries_ = 0;
    PrefixKey special_end_{0, 0, 255, 0};  // the key of the last end mark met
};

struct Dest {
    Destination to;
    std::uint32_t set = none;     // held set index of a Set destination, none when not held
    std::uint32_t direct = none;  // a direct entry with the prefix of a Prefix destination
};

// The runs of held set s under `ev`: as noted while the merge evaluated it, or else made from
// the result of each prefix's entry, into `scratch`.
std::span<const SetRun> runs_of(const Merged& m, const Evaluated& ev, std::uint32_t s,
                                std::vector<SetRun>& scratch) {
    if (ev.merged) return ev.set_runs[s];
    scratch.clear();
    // The set is a destination of the walk's tables, so all its entries are carried.
    const auto& entries = m.set_entry[s];
    std::uint32_t at = 0;
    for (std::uint32_t i = 0; i < entries.size(); ++i) {
        at = m.carried_at(entries[i], at);
        const std::uint32_t r = ev.result[at];
        if (scratch.empty() || scratch.back().result != r) scratch.push_back(SetRun{i, r});
    }
    return scratch;
}

std::vector<Row> build_rows(const Context& cx, const Merged& m, Evaluated& ev, const Mode& mode,
                            const std::vector<Dest>& dests) {
    struct Built {
        Row row;
        std::uint32_t ways = none;
        std::uint32_t dest = 0;
        bool single = false;
        bool drop = false;
        std::uint32_t count = 0;  // prefixes
    };
    const HoldersIndex& holders = m.holders;
    std::vector<Built> rows;
    std::vector<std::uint32_t> dest_first(dests.size() + 1, 0);
    std::vector<std::uint32_t> row_of_ways(ev.lists->words.size(), none);  // ways ids < evaluations
    std::vector<std::uint32_t> used;
    std::vector<ListRun> runs;  // lists are rows
    std::vector<SetRun> scratch;
    for (std::uint32_t d = 0; d < dests.size(); ++d) {
        dest_first[d] = static_cast<std::uint32_t>(rows.size());
        const Dest& dest = dests[d];
        auto row_for = [&](std::uint32_t result) {
            const std::uint32_t w = ev.counts[result].ways_id;
            if (row_of_ways[w] == none) {
                row_of_ways[w] = static_cast<std::uint32_t>(rows.size());
                used.push_back(w);
                rows.push_back(Built{Row{dest.to, {}, ways_of(ev, result), passed_of(ev, result)}, w, d});
            }
            return row_of_ways[w];
        };
        auto add_run = [&](const IpPrefix* first, std::uint32_t length, std::uint32_t row) {
            runs.push_back(ListRun{first, length, row});
            rows[row].count += length;
        };
        if (dest.to.is_prefix()) {
            add_run(cx.direct[dest.direct].prefix, 1, row_for(ev.direct_result(m, dest.direct)));
        } else if (dest.set != none) {
            // Set rows hold most of the table. Prefixes of one row come in runs of the set's list.
            const auto& prefixes = cx.set_data[dest.set]->prefixes;
            std::uint32_t last_ways = none, from = 0, row = none;
            const std::span<const SetRun> set_runs = runs_of(m, ev, dest.set, scratch);
            for (std::size_t k = 0; k < set_runs.size(); ++k) {
                // Runs go by prefix, not by evaluation: each one's counts are fetched ahead.
                if (k + 8 < set_runs.size()) __builtin_prefetch(&ev.counts[set_runs[k + 8].result]);
                const SetRun& run = set_runs[k];
                const std::uint32_t w = ev.counts[run.result].ways_id;
                if (w == last_ways) continue;
                if (row != none) add_run(prefixes.data() + from, run.first - from, row);
                last_ways = w;
                from = run.first;
                row = row_for(run.result);
            }
            if (row != none) add_run(prefixes.data() + from, static_cast<std::uint32_t>(prefixes.size()) - from, row);
        }
        for (std::uint32_t w : used) row_of_ways[w] = none;
        used.clear();
        if (rows.size() == dest_first[d]) rows.push_back(Built{Row{dest.to, {}, {}, {}}, none, d});
        if (rows.size() == dest_first[d] + 1) rows.back().single = true;
    }
    dest_first[dests.size()] = static_cast<std::uint32_t>(rows.size());
    std::vector<PrefixList> lists = prefix_lists(runs, rows.size(), cx.sources);
    for (std::size_t r = 0; r < rows.size(); ++r) rows[r].row.prefixes = std::move(lists[r]);

    // Sets that gave one row, by the ways of that row.
    std::unordered_map<std::uint32_t, std::vector<std::uint32_t>> single_sets;
    for (const Built& b : rows)
        if (b.single && dests[b.dest].set != none && b.count != 0)
            single_sets[b.ways].push_back(dests[b.dest].set);

    for (Built& b : rows) {
        const Dest& dest = dests[b.dest];
        if (dest.to.is_prefix()) {
            // Its one prefix lies in every set destination holding it, in the row with its ways.
            const HoldersOf h = holders[m.shared[m.direct_at[dest.direct].shared].second];
            b.drop = std::any_of(h.sets.begin(), h.sets.end(),
                                 [&](std::uint32_t s) { return mode.set_is_dest[s]; });
        }
    }
    for (std::uint32_t d = 0; d < dests.size(); ++d) {
        const Dest& dest = dests[d];
        if (dest.to.is_prefix() || dest.set == none || dest_first[d + 1] - dest_first[d] < 2) continue;
        // Per row of this set: the single sets with equal ways that hold every prefix so far.
        std::vector<std::vector<std::uint32_t>> others(dest_first[d + 1] - dest_first[d]);
        for (std::uint32_t r = dest_first[d]; r < dest_first[d + 1]; ++r) {
            auto it = single_sets.find(rows[r].ways);
            if (it == single_sets.end()) continue;
            for (std::uint32_t s : it->second)
                if (s != dest.set) others[r - dest_first[d]].push_back(s);
            std::sort(others[r - dest_first[d]].begin(), others[r - dest_first[d]].end());
        }
        // Usually no row has another set to fall to, and the set's prefixes need no look.
        if (std::all_of(others.begin(), others.end(), [](const auto& o) { return o.empty(); })) continue;
        for (std::uint32_t r = dest_first[d]; r < dest_first[d + 1]; ++r) row_of_ways[rows[r].ways] = r;
        const auto& entries = m.set_entry[dest.set];
        const std::span<const SetRun> set_runs = runs_of(m, ev, dest.set, scratch);
        for (std::size_t k = 0; k < set_runs.size(); ++k) {
            auto& cand = others[row_of_ways[ev.counts[set_runs[k].result].ways_id] - dest_first[d]];
            const std::size_t end = k + 1 < set_runs.size() ? set_runs[k + 1].first : entries.size();
            for (std::size_t pos = set_runs[k].first; pos < end && !cand.empty(); ++pos) {
                const std::uint32_t h = m.shared_holders(entries[pos]);
                if (h == none) {
                    cand.clear();  // this set's alone
                    break;
                }
                const auto& sets = holders[h].sets;
                std::erase_if(
                    cand, [&](std::uint32_t s) { return !std::binary_search(sets.begin(), sets.end(), s); });
            }
        }
        for (std::uint32_t r = dest_first[d]; r < dest_first[d + 1]; ++r) {
            row_of_ways[rows[r].ways] = none;
            rows[r].drop = !others[r - dest_first[d]].empty();
        }
    }

    std::vector<Row> out;
    out.reserve(rows.size());
    for (Built& b : rows)
        if (!b.drop) out.push_back(std::move(b.row));
    return out;
}

}  // namespace

PrefixList::PrefixList(std::vector<IpPrefix> items) : size_(items.size()) {
    if (items.empty()) return;
    struct Own {
        std::vector<IpPrefix> items;
        Run run;
    };
    auto own = std::make_shared<Own>(Own{std::move(items), {}});
    own->run = Run(own->items);
    runs_ = SharedList<Run>(std::shared_ptr<const Run>(own, &own->run), 1);
}

CandidateList::CandidateList(const std::vector<Candidate>& items) : size_(items.size()), top_(255) {
    if (items.empty()) return;
    struct Own {
        std::vector<std::uint64_t> words;
        std::vector<Via> vias;
    };
    auto own = std::make_shared<Own>();
    for (std::size_t k = 0; k < items.size(); ++k) {
        own->words.push_back(std::uint64_t(255 - items[k].first) << 33 | std::uint64_t{k} << 1);
        own->vias.push_back(items[k].second);
    }
    words_ = own->words.data();
    vias_ = own->vias.data();
    keep_ = std::move(own);
}

PassedList::PassedList(const std::vector<Passed>& items) {
    if (items.empty()) return;
    n_ = size_ = items.size();
    // A router of its own per item: without a path, or two wires away and letting out by a set.
    struct Own {
        std::vector<std::uint64_t> words;
        std::vector<Way> ways;
    };
    auto own = std::make_shared<Own>();
    for (std::size_t k = 0; k < items.size(); ++k) {
        const bool beyond = items[k].second == PassReason::SetBeyondWire;
        own->words.push_back(std::uint64_t{k} << 1 | (beyond ? 1 : 0));
        own->ways.push_back(Way::router(items[k].first, NodeId{}, beyond ? 2 : 0));
    }
    words_ = own->words.data();
    ways_ = own->ways.data();
    keep_ = std::move(own);
}

WayList::WayList(const std::vector<Way>& items) : all_(true) {
    if (items.empty()) return;
    n_ = size_ = items.size();
    struct Own {
        std::vector<std::uint64_t> words;
        std::vector<Way> ways;
    };
    auto own = std::make_shared<Own>(Own{std::vector<std::uint64_t>(items.size()), items});
    for (std::size_t k = 0; k < items.size(); ++k) own->words[k] = std::uint64_t{k} << 1;
    words_ = own->words.data();
    ways_ = own->ways.data();
    keep_ = std::move(own);
}

std::vector<Route> compute_routes(const EvaluationMap& map) {
    // Routers are keyed by the place of their id among all ids named, which orders as the ids.
    std::vector<NodeId> ids;
    for (const Evaluation& e : map.results)
        for (const Candidate& c : e.candidates)
            if (!c.second.is_uplink()) ids.push_back(c.second.id);
    std::sort(ids.begin(), ids.end());
    ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
    SeqList<std::uint32_t> keys;
    std::vector<std::uint32_t> key;
    auto key_of = [&](std::uint32_t r) {
        const auto& cands = map.results[r].candidates;
        route_key(
            cands.size(), [&](std::size_t c) { return cands[c].first; },
            [&](std::size_t c) {
                const Via& v = cands[c].second;
                if (v.is_uplink()) return uplink_via;
                return static_cast<std::uint32_t>(std::lower_bound(ids.begin(), ids.end(), v.id) -
                                                  ids.begin());
            },
            key);
        const auto words = keys.at(keys.add(key.data(), key.size()));
        return SeqInterner<std::uint32_t>::Hashed{
            words, SeqInterner<std::uint32_t>::hash_of(words.data(), words.size())};
    };
    auto make = [&](std::uint32_t r, std::uint8_t) {
        const Evaluation& e = map.results[r];
        return Route{{}, e.candidates, e.ways, e.passed};
    };
    std::vector<std::size_t> order(map.prefixes.size());
    for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
    if (!std::is_sorted(map.prefixes.begin(), map.prefixes.end()))
        std::sort(order.begin(), order.end(),
                  [&](std::size_t a, std::size_t b) { return map.prefixes[a] < map.prefixes[b]; });
    // The routes keep their prefixes in a sorted copy of the map's, where neighbours lie side by side.
    auto sorted = std::make_shared<std::vector<IpPrefix>>();
    sorted->reserve(order.size());
    for (std::size_t i : order) sorted->push_back(map.prefixes[i]);
    RouteGrouper routes;
    for (std::size_t k = 0; k < order.size(); ++k) routes.add((*sorted)[k], map.result[order[k]], key_of);
    return routes.finish(std::move(sorted), make, [](std::uint32_t) {});
}

Computed compute_table(std::span<const Node> nodes, const std::map<std::string, SetHash>& chain_sets,
                       const HeldSets& held, const LinkRecords& records, const NodeId& me,
                       const std::set<NodeId>& own_wires) {
    Computed out;
    std::map<NodeId, std::string> names;
    for (const Node& n : nodes) names.emplace(n.id, n.name);
    out.paths = compute_paths(records, me, own_wires, names);

    Context cx;
    cx.nodes = nodes;
    for (std::uint32_t i = 0; i < nodes.size(); ++i) {
        cx.is_me.push_back(nodes[i].id == me);
        if (cx.me == none && cx.is_me[i]) cx.me = i;
    }
    {
        // Places: this node first, then by name, then in node order (what a stable sort of
        // the node-ordered list gives).
        std::vector<std::uint32_t> by_place(nodes.size());
        for (std::uint32_t i = 0; i < nodes.size(); ++i) by_place[i] = i;
        std::stable_sort(by_place.begin(), by_place.end(),
                         [&](std::uint32_t a, std::uint32_t b) { return nodes[a].name < nodes[b].name; });
        std::stable_partition(by_place.begin(), by_place.end(), [&](std::uint32_t n) { return cx.is_me[n]; });
        std::map<NodeId, std::uint32_t> id_key;  // ids in byte order, numbered below
        for (const Node& n : nodes) id_key.emplace(n.id, 0);
        std::uint32_t next = 0;
        for (auto& entry : id_key) entry.second = next++;
        cx.place_of.resize(nodes.size());
        for (std::uint32_t at = 0; at < nodes.size(); ++at) {
            const std::uint32_t i = by_place[at];
            const Node& n = nodes[i];
            cx.place_of[i] = at;
            auto p = out.paths.find(n.id);
            const bool reached = p != out.paths.end();
            const bool is_me = cx.is_me[i] != 0;
            cx.places.push_back(Context::Place{reached ? p->second.hops : 0,
                                               is_me ? uplink_via : id_key.at(n.id), is_me});
            cx.way_of->push_back(is_me ? Way::uplink() : reached ? Way::router(n.id, p->second.next_hop, p->second.hops)
                                        : Way::router(n.id, NodeId{}, 0));
            cx.via_of->push_back(is_me ? Via::uplink() : Via::router(n.id));
        }
    }

    // Destinations, as every node names them.
    std::set<std::string> set_names;
    for (const Node& n : nodes) {
        set_names.insert(n.sets.begin(), n.sets.end());
        for (const Destination& d : n.leaves_out)
            if (d.is_set()) set_names.insert(d.set_name());
    }
    for (const std::string& name : set_names) {
        auto h = held.find(name);
        if (h == held.end()) continue;
        cx.set_index.emplace(name, static_cast<std::uint32_t>(cx.set_names.size()));
        cx.set_names.push_back(name);
        cx.set_data.push_back(&h->second);
    }
    const std::size_t n_sets = cx.set_names.size();
    cx.order.resize(n_sets);
    for (std::uint32_t i = 0; i < nodes.size(); ++i) {
        for (const IpPrefix& p : nodes[i].routes) cx.direct.push_back(Direct{key_of(p), &p, i, false});
        for (const Destination& d : nodes[i].leaves_out)
            if (d.is_prefix()) cx.direct.push_back(Direct{key_of(d.as_prefix()), &d.as_prefix(), i, true});
    }
    std::stable_sort(cx.direct.begin(), cx.direct.end(),
                     [](const Direct& a, const Direct& b) { return a.key < b.key; });
    {
        auto sources = std::make_shared<PrefixSources>();
        for (const HeldSet* h : cx.set_data) sources->sets.push_back(h->prefixes);
        sources->direct.reserve(cx.direct.size());
        for (const Direct& d : cx.direct) sources->direct.push_back(*d.prefix);
        for (std::size_t i = 0; i < cx.direct.size(); ++i) cx.direct[i].prefix = &sources->direct[i];
        cx.sources = std::move(sources);
    }
    // Prefix destinations: every prefix a node names, once, in order (keys order as prefixes
    // do), each as the first direct entry of it.
    std::vector<std::uint32_t> prefix_dests;
    for (std::uint32_t i = 0; i < cx.direct.size(); ++i)
        if (i == 0 || !(cx.direct[i].key == cx.direct[i - 1].key)) prefix_dests.push_back(i);

    // Who resolves each held set: every naming node when deciding, only this node when carrying.
    Mode deciding, carrying;
    for (Mode* mode : {&deciding, &carrying}) {
        mode->let_namers.resize(n_sets);
        mode->leave_namers.resize(n_sets);
    }
    for (std::uint32_t i = 0; i < nodes.size(); ++i) {
        auto name = [&](const std::string& s, auto namers) {
            auto it = cx.set_index.find(s);
            if (it == cx.set_index.end()) return;
            for (Mode* mode : {&deciding, &carrying}) {
                if (mode == &carrying && !cx.is_me[i]) continue;
                (mode->*namers)[it->second].push_back(cx.place_of[i]);
            }
        };
        for (const std::string& s : nodes[i].sets) name(s, &Mode::let_namers);
        for (const Destination& d : nodes[i].leaves_out)
            if (d.is_set()) name(d.set_name(), &Mode::leave_namers);
    }
    for (Mode* mode : {&deciding, &carrying})
        for (auto* namers : {&mode->let_namers, &mode->leave_namers})
            for (auto& v : *namers) {
                std::sort(v.begin(), v.end());
                v.erase(std::unique(v.begin(), v.end()), v.end());
            }
    std::set<std::string_view> my_sets;
    if (cx.me != none) my_sets.insert(nodes[cx.me].sets.begin(), nodes[cx.me].sets.end());
    deciding.set_is_dest.assign(n_sets, true);
    carrying.set_is_dest.resize(n_sets);
    for (std::uint32_t s = 0; s < n_sets; ++s) carrying.set_is_dest[s] = my_sets.contains(cx.set_names[s]);

    std::vector<Dest> dests, carry_dests;
    for (const std::string& name : set_names) {
        auto it = cx.set_index.find(name);
        dests.push_back(Dest{Destination::set(name), it == cx.set_index.end() ? none : it->second});
    }
    for (int pass = 0; pass < 2; ++pass)
        for (std::uint32_t i : prefix_dests)
            if ((cx.direct[i].key.len == 0) == (pass == 1))
                dests.push_back(Dest{Destination::prefix(*cx.direct[i].prefix), none, i});
    for (const Dest& d : dests)
        if (d.to.is_prefix() || my_sets.contains(d.to.set_name())) carry_dests.push_back(d);

    // Held sets come in prefix order; one that does not is merged through an order of its own.
    auto merger = std::make_unique<Merger>(cx, deciding, carrying);
    std::optional<Merged> merged = merger->run();
    if (!merged) {
        for (std::uint32_t s = 0; s < n_sets; ++s) {
            const auto& list = cx.set_data[s]->prefixes;
            auto before = [&](std::uint32_t a, std::uint32_t b) { return key_of(list[a]) < key_of(list[b]); };
            auto& order = cx.order[s];
            order.resize(list.size());
            for (std::uint32_t i = 0; i < list.size(); ++i) order[i] = i;
            if (std::is_sorted(order.begin(), order.end(), before))
                order.clear();
            else
                std::stable_sort(order.begin(), order.end(), before);
        }
        merger = std::make_unique<Merger>(cx, deciding, carrying);
        merged = merger->run();
    }
    Evaluated decided = merger->decided();
    merger.reset();  // what it kept to merge and evaluate is not needed again
    Evaluated carried = Evaluator(cx, merged->holders, carrying).walk(*merged);
    out.decide = build_rows(cx, *merged, decided, deciding, dests);
    out.carry = build_rows(cx, *merged, carried, carrying, carry_dests);
    out.routes = std::move(decided.routes);
    out.carry_routes = std::move(carried.routes);

    for (const std::string& name : set_names) {
        auto h = held.find(name);
        SetState st;
        if (h == held.end()) {
            st.kind = SetState::Kind::NotHeld;
        } else {
            auto c = chain_sets.find(name);
            if (c != chain_sets.end() && c->second == h->second.hash) {
                st.kind = SetState::Kind::ChainsVersion;
            } else {
                st.kind = SetState::Kind::Other;
                st.held = h->second.hash;
            }
        }
        out.sets.emplace(name, st);
    }
    return out;
}

Computed compute_table(const Definition& definition, const HeldSets& held, const LinkRecords& records,
                       const NodeId& me, const std::set<NodeId>& own_wires) {
    return compute_table(definition.nodes, definition.sets, held, records, me, own_wires);
}

namespace {

// One source of a node's table, in insertion order: a direct prefix, or a held set.
struct Source {
    const IpPrefix* direct = nullptr;
    const std::string* set_name = nullptr;
    const HeldSet* set = nullptr;
    bool sorted = true;
};

struct Match {
    int len = -1;
    const std::string* set = nullptr;
    IpPrefix entry;
};

const IpPrefix* find_in(const Source& s, const PrefixKey& k) {
    const auto& list = s.set->prefixes;
    if (s.sorted) {
        auto it = std::lower_bound(list.begin(), list.end(), k,
                                   [](const IpPrefix& a, const PrefixKey& b) { return key_of(a) < b; });
        return it != list.end() && key_of(*it) == k ? &*it : nullptr;
    }
    auto it = std::find_if(list.begin(), list.end(), [&](const IpPrefix& q) { return key_of(q) == k; });
    return it != list.end() ? &*it : nullptr;
}

// The most specific entry covering `p` and no shorter than `shortest`; on one key the first
// source inserted wins.
Match best_match(const std::vector<Source>& table, const IpPrefix& p, int shortest) {
    const PrefixKey pk = key_of(p);
    for (int len = p.len(); len >= shortest; --len) {
        const PrefixKey k = key_masked(pk, static_cast<std::uint8_t>(len));
        for (const Source& s : table) {
            if (s.direct) {
                if (key_of(*s.direct) == k) return Match{len, nullptr, *s.direct};
            } else if (const IpPrefix* q = find_in(s, k)) {
                return Match{len, s.set_name, *q};
            }
        }
    }
    return Match{};
}

}  // namespace

std::vector<PrefixVerdict> prefix_verdicts(std::span<const Node> nodes, const HeldSets& held,
                                           const IpPrefix& p) {
    std::map<const HeldSet*, bool> sorted;
    auto set_source = [&](const std::string& name, std::vector<Source>& table) {
        auto h = held.find(name);
        if (h == held.end()) return;  // a set not held counts for nothing
        auto [it, fresh] = sorted.try_emplace(&h->second, true);
        if (fresh) {
            const auto& list = h->second.prefixes;
            for (std::size_t i = 1; i < list.size() && it->second; ++i)
                it->second = !(key_of(list[i]) < key_of(list[i - 1]));
        }
        table.push_back(Source{nullptr, &h->first, &h->second, it->second});
    };
    // An entry of length 0 covers only a prefix of length 0 or one whose two ends are public.
    const int shortest = p.len() == 0 || (ip_is_public(prefix_network_address(p)) &&
                                          ip_is_public(prefix_last_address(p)))
                             ? 0
                             : 1;
    std::vector<PrefixVerdict> out;
    for (const Node& n : nodes) {
        if (n.routes.empty() && n.sets.empty() && n.leaves_out.empty()) continue;
        std::vector<Source> lets, leaves;
        for (const IpPrefix& r : n.routes) lets.push_back(Source{&r});
        for (const std::string& s : n.sets) set_source(s, lets);
        for (const Destination& d : n.leaves_out) {
            if (d.is_prefix())
                leaves.push_back(Source{&d.as_prefix()});
            else
                set_source(d.set_name(), leaves);
        }
        PrefixVerdict v;
        v.node = n.id;
        const Match let = best_match(lets, p, shortest);
        if (let.len >= 0) {
            const Match leave = best_match(leaves, p, shortest);
            const bool left_out = leave.len >= let.len;
            const Match& deciding = left_out ? leave : let;
            v.verdict = left_out ? PrefixVerdict::Kind::leaves_out : PrefixVerdict::Kind::lets_out;
            if (deciding.set) v.by_set = *deciding.set;
            v.entry = deciding.entry;
        }
        out.push_back(std::move(v));
    }
    return out;
}

std::optional<std::pair<const Row*, IpPrefix>> row_lookup(std::span<const Row> rows, const IpAddr& addr) {
    std::optional<std::pair<const Row*, IpPrefix>> best;
    for (const Row& r : rows)
        for (const IpPrefix& p : r.prefixes)
            if (p.contains(addr) && (!best || p.len() >= best->second.len())) best.emplace(&r, p);
    return best;
}

}  // namespace qv::control
