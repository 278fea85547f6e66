#pragma once
// One evaluation of the merged entries: each entry's full candidate list worked out from the
// list of the entry that covers it (a step), kept as interned shapes, with the routes gathered
// as the entries come. Internal to the computation.

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <unordered_map>
#include <vector>

#include "control/route_context.hpp"
#include "control/route_group.hpp"
#include "control/route_intern.hpp"
#include "control/route_word.hpp"
#include "control/routes.hpp"

namespace qv::control::route_impl {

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
    std::vector<Route> routes;  // the evaluation's destinations grouped into routes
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

// A candidate list keeps the words of its entry's own holders (its top group: the longest
// matches, all of the entry's length) without their length. Entries held alike under one cover
// then share one list whatever their lengths, and so one step, one evaluation and one route;
// the length is given back only where it shows: in a child's list and in a route's candidates.
// A state is such a list (a shape) with the length of its entry.
using State = std::uint64_t;
inline State state_of(std::uint32_t shape, std::uint8_t len) { return std::uint64_t{shape} << 8 | len; }
inline std::uint32_t shape_of(State s) { return static_cast<std::uint32_t>(s >> 8); }
inline std::uint8_t len_of(State s) { return static_cast<std::uint8_t>(s); }

// The candidates, the ways out and the routers passed over of evaluation r of `ev`: read from
// its words where they lie.
inline CandidateList candidates_of(const Evaluated& ev, std::uint32_t r, std::uint8_t top_len) {
    const auto words = ev.words(r);
    return MakeList::candidates(ev.lists, words.data(), words.size(), ev.lists->vias->data(), top_len);
}
inline WayList ways_of(const Evaluated& ev, std::uint32_t r) {
    const auto words = ev.words(r);
    return MakeList::ways(ev.lists, words.data(), words.size(), ev.counts[r].ways, ev.lists->ways->data());
}
inline PassedList passed_of(const Evaluated& ev, std::uint32_t r) {
    const auto words = ev.words(r);
    return MakeList::passed(ev.lists, words.data(), words.size(), ev.counts[r].passed,
                            ev.lists->ways->data());
}

// One evaluation over the merged entries.
class Evaluator {
public:
    // `holders` grows while a merge runs; the evaluator only reads what entries name.
    Evaluator(const Context& cx, const HoldersIndex& holders, const Mode& mode)
        : cx_(cx),
          holders_(holders),
          mode_(mode),
          mark_(cx.places.size(), 0),
          touched_(cx.places.size()),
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
        const std::uint32_t shape = add_shape(lists_.end_seq(keep), out, keep, false, Origin{s, range_mark});
        const State made = state_of(shape, 0);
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
            while (!open.empty() && (open.back().family != key.family || open.back().last < at))
                open.pop_back();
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
        // written alongside (see route_key_word); a top group's words rank alike and above every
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
            if (is_way(false, place.hops, by_set_of(full[k]))) *key++ = place.key;
            else ++passed;
        }
        route_hashes_.push_back(SeqInterner<std::uint32_t>::hash_of(route_key, used));
        route_keys_.end_seq(used);
        const auto size = static_cast<std::size_t>(key - ways_key_.data());
        out_.counts.push_back(Evaluated::Counts{static_cast<std::uint32_t>(used),
                                                static_cast<std::uint32_t>(size),
                                                static_cast<std::uint32_t>(passed),
                                                ways_index_.intern(ways_key_.data(), size).first});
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
    std::vector<std::uint8_t> mark_;       // per place, while a step runs
    std::vector<std::uint32_t> touched_;   // places, while a step runs
    std::vector<std::uint64_t> top_bits_;  // per place, while a step runs: in its top group
    std::vector<std::uint32_t> ways_key_;
    std::unordered_map<State, State> without_defaults_;
};

}  // namespace qv::control::route_impl
