#include "control/route_merge.hpp"

#include <algorithm>
#include <array>
#include <cstring>
#include <memory>

#include "control/route_evaluate.hpp"
#include "control/rules.hpp"

namespace qv::control::route_impl {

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
        auto same_key = [](const Mark& a, const Mark& b) { return a.key == b.key; };
        out.erase(std::unique(out.begin(), out.end(), same_key), out.end());
        return out;
    }();
    return marks;
}

namespace {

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
                if (cx_.order[s].empty()) note(s, pos, result);
                else reordered_results(s)[pos] = result;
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
                const PrefixKey past =
                    after == 0 ? PrefixKey{0, 0, std::uint8_t(o.family + 1), 0}
                               : PrefixKey{std::uint64_t(after >> 64), std::uint64_t(after), o.family, 0};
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
                        std::uint32_t& e, std::uint8_t& shortest, std::uint32_t* entry_of,
                        const PrefixKey& last) {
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
            const std::uint64_t k =
                ((std::uint64_t{__builtin_bswap32(v)} << 32) & prefix_masks.hi[len]) >> 24 | len;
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
        shared_result_.push_back(special_end
                                     ? deciding_.visit_special_end(base, holders, key.len, state, first)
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
    std::vector<std::uint32_t> single_;                     // per set: the holders id of that set alone
    std::vector<std::uint32_t> single_let_, single_leave_;  // per node: of its own entry alone
    struct Open {
        Wide last;
        State state, base;  // its own, and the one it was made from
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

}  // namespace

std::optional<Decided> merge(const Context& cx, const Mode& deciding, const Mode& carrying) {
    // Its state is freed as it returns, once its evaluation is taken, before rows are built.
    auto merger = std::make_unique<Merger>(cx, deciding, carrying);
    std::optional<Merged> merged = merger->run();
    if (!merged) return std::nullopt;
    return Decided{std::move(*merged), merger->decided()};
}

}  // namespace qv::control::route_impl
