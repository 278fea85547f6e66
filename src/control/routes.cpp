#include "control/routes.hpp"

#include <algorithm>
#include <cstring>
#include <queue>
#include <unordered_map>

#include "control/prefix_key.hpp"

// How the evaluation stays linear in the input. Every prefix that gets evaluated is itself an
// entry of some node's table, so a sweep over all entries in prefix order (a merge of the
// sorted sets and the sorted direct entries) visits each distinct prefix once, with a stack
// holding the entries that cover it. What a prefix evaluates to depends only on the chain of
// covering entries: their lengths and who holds each (direct entries of nodes, sets). Chains
// are interned as (parent chain, length, holders), and each distinct chain is evaluated once,
// so a set of 100000 prefixes that nothing else overlaps costs a handful of evaluations.

namespace qv::control {

namespace {
constexpr std::uint32_t none = UINT32_MAX;

// One entry of a node's own lists: a route (lets out) or a left-out prefix.
struct Direct {
    PrefixKey key;
    IpPrefix prefix;
    std::uint32_t node;
    bool leave;
};

// Who holds one exact prefix: nodes by a direct entry, and held sets (by index).
struct Holders {
    std::vector<std::uint32_t> lets, leaves, sets;
};

struct Chain {
    std::uint32_t parent;
    std::uint32_t holders;
    std::uint8_t len;
};

// What both evaluations share: the nodes, the held sets by index, the paths, the direct
// entries in prefix order and each set's prefixes in prefix order.
struct Context {
    std::span<const Node> nodes;
    std::uint32_t me = none;        // the first node that is this node
    std::vector<bool> is_me;        // per node: its id is this node's
    std::vector<std::uint32_t> name_rank;  // per node: its name's place in byte order
    std::vector<std::uint32_t> tie_rank;   // per node: place among nodes, this node first, by name
    std::vector<std::uint32_t> by_tie;     // the node at each tie_rank
    std::vector<std::uint32_t> first_with_id;  // per node: the first node with its id
    std::vector<std::string> set_names;  // held sets by index
    std::vector<const HeldSet*> set_data;
    std::map<std::string, std::uint32_t, std::less<>> set_index;
    std::vector<const Path*> path_of;    // per node
    std::vector<Direct> direct;
    std::vector<std::vector<std::uint32_t>> order;  // per set: positions in prefix order; empty: as listed
};

std::uint32_t set_position(const Context& cx, std::uint32_t s, std::uint32_t i) {
    return cx.order[s].empty() ? i : cx.order[s][i];
}

// One evaluation map with what its rows need: per direct entry and per set position, the
// evaluation and the holders of that prefix.
struct Evaluated {
    EvaluationMap map;
    std::vector<Holders> holders;
    std::vector<std::uint32_t> direct_result, direct_holders;
    std::vector<std::vector<std::uint32_t>> set_result, set_holders;
    std::vector<std::uint32_t> ways_id;  // per evaluation
    std::vector<bool> set_is_dest;
};

struct ChainKey {
    std::uint32_t parent, holders;
    std::uint8_t len;
    friend bool operator==(const ChainKey&, const ChainKey&) = default;
};
struct ChainKeyHash {
    std::size_t operator()(const ChainKey& k) const {
        std::uint64_t h = (std::uint64_t{k.parent} << 32 | k.holders) + std::uint64_t{k.len} * 0x9e3779b97f4a7c15ULL;
        h = (h ^ (h >> 30)) * 0xbf58476d1ce4e5b9ULL;
        h = (h ^ (h >> 27)) * 0x94d049bb133111ebULL;
        return h ^ (h >> 31);
    }
};

// Interns sequences of words: ids are handed out in order of first sight. Keys live end to end
// in one buffer and the table holds (hash, id) pairs, so an insert allocates nothing of its own
// and a probe compares a hash before it touches a key.
template <class Word>
class SeqInterner {
public:
    // The id of `key`, and whether it is new.
    std::pair<std::uint32_t, bool> intern(const Word* key, std::size_t n) {
        if ((size() + 1) * 2 > slots_.size()) grow();
        const std::uint64_t h = hash(key, n);
        const std::size_t mask = slots_.size() - 1;
        for (std::size_t at = h & mask;; at = (at + 1) & mask) {
            Slot& slot = slots_[at];
            if (slot.id == none) {
                slot = Slot{h, size()};
                words_.insert(words_.end(), key, key + n);
                ends_.push_back(words_.size());
                return {slot.id, true};
            }
            if (slot.hash == h) {
                const std::size_t b = ends_[slot.id], e = ends_[slot.id + 1];
                if (e - b == n && std::equal(key, key + n, words_.begin() + b)) return {slot.id, false};
            }
        }
    }
    std::uint32_t size() const { return static_cast<std::uint32_t>(ends_.size() - 1); }

private:
    struct Slot {
        std::uint64_t hash = 0;
        std::uint32_t id = none;
    };
    static std::uint64_t hash(const Word* key, std::size_t n) {
        std::uint64_t h = 0x9e3779b97f4a7c15ULL ^ n;
        for (std::size_t i = 0; i < n; ++i) {
            h = (h ^ std::uint64_t{key[i]}) * 0xbf58476d1ce4e5b9ULL;
            h ^= h >> 29;
        }
        h = (h ^ (h >> 27)) * 0x94d049bb133111ebULL;
        return h ^ (h >> 31);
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
    std::vector<Word> words_;
    std::vector<std::size_t> ends_{0};  // key i is words_[ends_[i], ends_[i + 1])
};

class Evaluator {
public:
    // `let_namers[s]` / `leave_namers[s]`: the nodes whose tables resolve held set s.
    Evaluator(const Context& cx, std::vector<std::vector<std::uint32_t>> let_namers,
              std::vector<std::vector<std::uint32_t>> leave_namers)
        : cx_(cx), let_namers_(std::move(let_namers)), leave_namers_(std::move(leave_namers)),
          let_len_(cx.nodes.size(), -1), leave_len_(cx.nodes.size(), -1),
          let_by_set_(cx.nodes.size(), false), seen_(cx.nodes.size(), false) {
    }

    Evaluated run(std::vector<bool> set_is_dest) {
        const std::size_t n_sets = cx_.set_names.size();
        out_.set_is_dest = std::move(set_is_dest);
        out_.direct_result.assign(cx_.direct.size(), none);
        out_.direct_holders.assign(cx_.direct.size(), none);
        out_.set_result.assign(n_sets, {});
        out_.set_holders.assign(n_sets, {});
        single_set_holders_.assign(n_sets, none);
        std::size_t entries = cx_.direct.size();

        struct Cursor {
            PrefixKey key;
            std::uint32_t src;  // 0: direct entries, s + 1: held set s
            std::uint32_t at;
        };
        auto before = [](const Cursor& a, const Cursor& b) {
            if (a.key == b.key) return a.src < b.src;
            return a.key < b.key;
        };
        // A binary min-heap of cursors. Advancing the top cursor replaces it in place and sifts
        // it down once: a set's next prefix usually still comes first, so that costs a compare
        // or two instead of a pop and a push.
        std::vector<Cursor> heap;
        auto sift_down = [&](std::size_t i) {
            const Cursor moving = heap[i];
            for (;;) {
                std::size_t child = 2 * i + 1;
                if (child >= heap.size()) break;
                if (child + 1 < heap.size() && before(heap[child + 1], heap[child])) ++child;
                if (!before(heap[child], moving)) break;
                heap[i] = heap[child];
                i = child;
            }
            heap[i] = moving;
        };
        auto key_at = [&](std::uint32_t src, std::uint32_t at) {
            if (src == 0) return cx_.direct[at].key;
            const std::uint32_t s = src - 1;
            return key_of(cx_.set_data[s]->prefixes[set_position(cx_, s, at)]);
        };
        auto length_of = [&](std::uint32_t src) -> std::size_t {
            return src == 0 ? cx_.direct.size() : cx_.set_data[src - 1]->prefixes.size();
        };
        auto push_next = [&](std::uint32_t src, std::uint32_t at) {
            if (at < length_of(src)) heap.push_back(Cursor{key_at(src, at), src, at});
        };
        auto advance_top = [&] {
            const Cursor& c = heap[0];
            if (c.at + 1 < length_of(c.src)) {
                heap[0] = Cursor{key_at(c.src, c.at + 1), c.src, c.at + 1};
            } else {
                heap[0] = heap.back();
                heap.pop_back();
                if (heap.empty()) return;
            }
            sift_down(0);
        };
        push_next(0, 0);
        for (std::uint32_t s = 0; s < n_sets; ++s) {
            if (let_namers_[s].empty() && leave_namers_[s].empty()) continue;
            const std::size_t n = cx_.set_data[s]->prefixes.size();
            out_.set_result[s].assign(n, none);
            out_.set_holders[s].assign(n, none);
            entries += n;
            push_next(s + 1, 0);
        }
        for (std::size_t i = heap.size() / 2; i-- > 0;) sift_down(i);
        out_.map.prefixes.reserve(entries);
        out_.map.result.reserve(entries);

        struct Open {
            PrefixKey key;
            std::uint32_t chain;
        };
        std::vector<Open> stack;
        Holders h;
        std::vector<std::pair<std::uint32_t, std::uint32_t>> here;  // (src, position) of this prefix
        while (!heap.empty()) {
            const PrefixKey key = heap[0].key;
            const IpPrefix* first = nullptr;
            bool is_dest = false;
            h.lets.clear();
            h.leaves.clear();
            h.sets.clear();
            here.clear();
            while (!heap.empty() && heap[0].key == key) {
                const Cursor c = heap[0];
                if (c.src == 0) {
                    const Direct& d = cx_.direct[c.at];
                    (d.leave ? h.leaves : h.lets).push_back(d.node);
                    is_dest = true;
                    here.emplace_back(0, c.at);
                    if (!first) first = &d.prefix;
                } else {
                    const std::uint32_t s = c.src - 1;
                    const std::uint32_t pos = set_position(cx_, s, c.at);
                    h.sets.push_back(s);
                    is_dest = is_dest || out_.set_is_dest[s];
                    here.emplace_back(c.src, pos);
                    if (!first) first = &cx_.set_data[s]->prefixes[pos];
                }
                advance_top();
            }
            const std::uint32_t holders = intern_holders(h);
            while (!stack.empty() && !key_covers(stack.back().key, key)) stack.pop_back();
            const std::uint32_t parent = stack.empty() ? none : stack.back().chain;
            const std::uint32_t chain = intern_chain(parent, holders, key.len);
            stack.push_back(Open{key, chain});
            const std::uint32_t result = result_of(chain);
            for (auto [src, pos] : here) {
                if (src == 0) {
                    out_.direct_result[pos] = result;
                    out_.direct_holders[pos] = holders;
                } else {
                    out_.set_result[src - 1][pos] = result;
                    out_.set_holders[src - 1][pos] = holders;
                }
            }
            if (is_dest) {
                out_.map.prefixes.push_back(*first);
                out_.map.result.push_back(result);
            }
        }
        return std::move(out_);
    }

private:
    std::uint32_t intern_holders(Holders& h) {
        if (h.lets.empty() && h.leaves.empty() && h.sets.size() == 1) {
            std::uint32_t& slot = single_set_holders_[h.sets[0]];
            if (slot == none) {
                slot = static_cast<std::uint32_t>(out_.holders.size());
                out_.holders.push_back(h);
            }
            return slot;
        }
        for (auto* v : {&h.lets, &h.leaves, &h.sets}) {
            std::sort(v->begin(), v->end());
            v->erase(std::unique(v->begin(), v->end()), v->end());
        }
        std::vector<std::uint32_t>& key = scratch_holders_;
        key.clear();
        for (auto* v : {&h.lets, &h.leaves, &h.sets}) {
            key.push_back(static_cast<std::uint32_t>(v->size()));
            key.insert(key.end(), v->begin(), v->end());
        }
        auto [id, fresh] = holders_index_.intern(key.data(), key.size());
        if (fresh) {
            holders_of_key_.push_back(static_cast<std::uint32_t>(out_.holders.size()));
            out_.holders.push_back(h);
        }
        return holders_of_key_[id];
    }

    // Chains live in an open-addressed table: one probe in the common case, where a node-based
    // map costs a cache miss per prefix.
    std::uint32_t intern_chain(std::uint32_t parent, std::uint32_t holders, std::uint8_t len) {
        if ((chains_.size() + 1) * 2 > chain_slots_.size()) grow_chain_slots();
        const std::size_t mask = chain_slots_.size() - 1;
        for (std::size_t at = ChainKeyHash{}(ChainKey{parent, holders, len}) & mask;; at = (at + 1) & mask) {
            ChainSlot& slot = chain_slots_[at];
            if (slot.chain == none) {
                slot = ChainSlot{parent, holders, static_cast<std::uint32_t>(chains_.size()), len};
                chains_.push_back(Chain{parent, holders, len});
                chain_result_.push_back(none);
                return slot.chain;
            }
            if (slot.parent == parent && slot.holders == holders && slot.len == len) return slot.chain;
        }
    }
    void grow_chain_slots() {
        chain_slots_.assign(std::max<std::size_t>(1024, chain_slots_.size() * 2), ChainSlot{});
        const std::size_t mask = chain_slots_.size() - 1;
        for (std::uint32_t c = 0; c < chains_.size(); ++c) {
            const Chain& ch = chains_[c];
            std::size_t at = ChainKeyHash{}(ChainKey{ch.parent, ch.holders, ch.len}) & mask;
            while (chain_slots_[at].chain != none) at = (at + 1) & mask;
            chain_slots_[at] = ChainSlot{ch.parent, ch.holders, c, ch.len};
        }
    }

    void let(std::uint32_t n, int len, bool by_set) {
        touch(n);
        if (len > let_len_[n]) {
            let_len_[n] = static_cast<std::int16_t>(len);
            let_by_set_[n] = by_set;
        } else if (len == let_len_[n] && !by_set) {
            let_by_set_[n] = false;  // a route comes before the sets in a node's table
        }
    }
    void leave(std::uint32_t n, int len) {
        touch(n);
        if (len > leave_len_[n]) leave_len_[n] = static_cast<std::int16_t>(len);
    }
    void touch(std::uint32_t n) {
        if (!seen_[n]) {
            seen_[n] = true;
            touched_.push_back(n);
        }
    }

    std::uint32_t result_of(std::uint32_t chain) {
        if (chain_result_[chain] != none) return chain_result_[chain];
        touched_.clear();
        for (std::uint32_t c = chain; c != none; c = chains_[c].parent) {
            const int len = chains_[c].len;
            const Holders& h = out_.holders[chains_[c].holders];
            for (std::uint32_t s : h.sets) {
                for (std::uint32_t n : let_namers_[s]) let(n, len, true);
                for (std::uint32_t n : leave_namers_[s]) leave(n, len);
            }
            for (std::uint32_t n : h.lets) let(n, len, false);
            for (std::uint32_t n : h.leaves) leave(n, len);
        }
        // Each candidate packs into one word that sorts in preference order: specificity
        // (descending), then this node, then name, then node order (what a stable sort of the
        // node-ordered list gave), and whether a set lets it out in the lowest bit.
        std::vector<std::uint64_t>& cands = cands_;
        cands.clear();
        for (std::uint32_t n : touched_) {
            if (let_len_[n] >= 0 && let_len_[n] > leave_len_[n])
                cands.push_back(std::uint64_t(255 - let_len_[n]) << 33 | std::uint64_t{cx_.tie_rank[n]} << 1 |
                                (let_by_set_[n] ? 1 : 0));
            let_len_[n] = leave_len_[n] = -1;
            let_by_set_[n] = false;
            seen_[n] = false;
        }
        std::sort(cands.begin(), cands.end());
        auto node_of = [&](std::uint64_t c) { return cx_.by_tie[(c >> 1) & 0xffffffffu]; };
        // Nothing after this node's own uplink counts.
        std::size_t used = 0;
        while (used < cands.size() && !cx_.is_me[node_of(cands[used++])]) {
        }
        // Chains that differ often evaluate alike (a /24 under a /18 of the same set, say):
        // evaluations are interned by their sorted candidates, so each is built once.
        const auto [result, is_new] = result_index_.intern(cands.data(), used);
        chain_result_[chain] = result;
        if (!is_new) return result;

        Evaluation e;
        e.candidates.reserve(used);
        // Ways are interned by who they lead to: one id is one path, so equal lists of ids
        // are equal lists of ways.
        std::vector<std::uint32_t>& ways_key = scratch_ways_;
        ways_key.clear();
        auto way_to = [&](std::uint32_t n) { ways_key.push_back(n); };
        for (std::size_t k = 0; k < used; ++k) {
            const std::uint32_t node = node_of(cands[k]);
            const auto specificity = static_cast<std::uint8_t>(255 - (cands[k] >> 33));
            const bool by_set = cands[k] & 1;
            if (cx_.is_me[node]) {
                e.candidates.emplace_back(specificity, Via::uplink());
                e.ways.push_back(Way::uplink());
                way_to(none);
                break;
            }
            const NodeId& id = cx_.nodes[node].id;
            e.candidates.emplace_back(specificity, Via::router(id));
            const Path* p = cx_.path_of[node];
            if (!p) {
                e.passed.emplace_back(id, PassReason::NoPath);
            } else if (by_set && p->hops > 1) {
                e.passed.emplace_back(id, PassReason::SetBeyondWire);
            } else {
                e.ways.push_back(Way::router(id, p->next_hop, p->hops));
                way_to(cx_.first_with_id[node]);
            }
        }
        out_.ways_id.push_back(ways_index_.intern(ways_key.data(), ways_key.size()).first);
        out_.map.results.push_back(std::move(e));
        return result;
    }

    const Context& cx_;
    std::vector<std::vector<std::uint32_t>> let_namers_, leave_namers_;
    Evaluated out_;
    std::vector<std::uint32_t> single_set_holders_;
    SeqInterner<std::uint32_t> holders_index_;
    std::vector<std::uint32_t> holders_of_key_;  // per holders_index_ id: its place in out_.holders
    std::vector<std::uint32_t> scratch_holders_;
    std::vector<Chain> chains_;
    std::vector<std::uint32_t> chain_result_;
    // The key beside the index, so that a probe touches one line.
    struct ChainSlot {
        std::uint32_t parent = none, holders = none, chain = none;
        std::uint8_t len = 0;
    };
    std::vector<ChainSlot> chain_slots_;  // by hash; chain none: free
    SeqInterner<std::uint32_t> ways_index_;
    SeqInterner<std::uint64_t> result_index_;
    std::vector<std::int16_t> let_len_, leave_len_;
    std::vector<bool> let_by_set_, seen_;
    std::vector<std::uint32_t> touched_;
    std::vector<std::uint64_t> cands_;
    std::vector<std::uint32_t> scratch_ways_;
};

struct Dest {
    Destination to;
    std::uint32_t set = none;     // held set index of a Set destination, none when not held
    std::uint32_t direct = none;  // a direct entry with the prefix of a Prefix destination
};

std::vector<Row> build_rows(const Context& cx, const Evaluated& ev, const std::vector<Dest>& dests) {
    struct Built {
        Row row;
        std::uint32_t ways = none;
        std::uint32_t dest = 0;
        bool single = false;
        bool drop = false;
        std::size_t count = 0;
    };
    std::vector<Built> rows;
    std::vector<std::uint32_t> dest_first(dests.size() + 1, 0);
    std::vector<std::uint32_t> row_of_ways(ev.map.results.size() + 1, none);  // ways ids < results
    std::vector<std::uint32_t> used;
    for (std::uint32_t d = 0; d < dests.size(); ++d) {
        dest_first[d] = static_cast<std::uint32_t>(rows.size());
        const Dest& dest = dests[d];
        auto row_for = [&](std::uint32_t result) -> Built& {
            const std::uint32_t w = ev.ways_id[result];
            if (row_of_ways[w] == none) {
                row_of_ways[w] = static_cast<std::uint32_t>(rows.size());
                used.push_back(w);
                const Evaluation& e = ev.map.results[result];
                rows.push_back(Built{Row{dest.to, {}, e.ways, e.passed}, w, d});
            }
            return rows[row_of_ways[w]];
        };
        if (dest.to.is_prefix()) {
            row_for(ev.direct_result[dest.direct]).row.prefixes.push_back(dest.to.as_prefix());
        } else if (dest.set != none) {
            // Set rows hold most of the table: they are counted and sized before being filled.
            const auto& prefixes = cx.set_data[dest.set]->prefixes;
            const auto& results = ev.set_result[dest.set];
            for (std::size_t i = 0; i < prefixes.size(); ++i) ++row_for(results[i]).count;
            for (std::size_t r = dest_first[d]; r < rows.size(); ++r) rows[r].row.prefixes.reserve(rows[r].count);
            for (std::size_t i = 0; i < prefixes.size(); ++i) row_for(results[i]).row.prefixes.push_back(prefixes[i]);
        }
        for (std::uint32_t w : used) row_of_ways[w] = none;
        used.clear();
        if (rows.size() == dest_first[d]) rows.push_back(Built{Row{dest.to, {}, {}, {}}, none, d});
        if (rows.size() == dest_first[d] + 1) rows.back().single = true;
    }
    dest_first[dests.size()] = static_cast<std::uint32_t>(rows.size());

    // Sets that gave one row, by the ways of that row.
    std::unordered_map<std::uint32_t, std::vector<std::uint32_t>> single_sets;
    for (const Built& b : rows)
        if (b.single && dests[b.dest].set != none && !b.row.prefixes.empty())
            single_sets[b.ways].push_back(dests[b.dest].set);

    for (Built& b : rows) {
        const Dest& dest = dests[b.dest];
        if (dest.to.is_prefix()) {
            // Its one prefix lies in every set destination holding it, in the row with its ways.
            const Holders& h = ev.holders[ev.direct_holders[dest.direct]];
            b.drop = std::any_of(h.sets.begin(), h.sets.end(),
                                 [&](std::uint32_t s) { return ev.set_is_dest[s]; });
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
        std::vector<std::uint32_t> row_of(ev.map.results.size() + 1, none);
        for (std::uint32_t r = dest_first[d]; r < dest_first[d + 1]; ++r) row_of[rows[r].ways] = r;
        const auto& results = ev.set_result[dest.set];
        for (std::size_t i = 0; i < results.size(); ++i) {
            auto& cand = others[row_of[ev.ways_id[results[i]]] - dest_first[d]];
            if (cand.empty()) continue;
            const auto& sets = ev.holders[ev.set_holders[dest.set][i]].sets;
            std::erase_if(cand, [&](std::uint32_t s) {
                return !std::binary_search(sets.begin(), sets.end(), s);
            });
        }
        for (std::uint32_t r = dest_first[d]; r < dest_first[d + 1]; ++r)
            rows[r].drop = !others[r - dest_first[d]].empty();
    }

    std::vector<Row> out;
    for (Built& b : rows)
        if (!b.drop) out.push_back(std::move(b.row));
    return out;
}

}  // namespace

std::vector<Route> compute_routes(const EvaluationMap& map) {
    // A route's key is its candidates' (rank, via) list, encoded in fixed-width big-endian
    // fields so that byte order is the list's order: one memcmp per comparison.
    using Key = std::string;
    // Sorted maps (what compute_table builds) are walked as they are; others through an order.
    std::vector<std::size_t> order;
    const bool sorted = std::is_sorted(map.prefixes.begin(), map.prefixes.end());
    if (!sorted) {
        order.resize(map.prefixes.size());
        for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
        std::sort(order.begin(), order.end(),
                  [&](std::size_t a, std::size_t b) { return map.prefixes[a] < map.prefixes[b]; });
    }
    auto in_order = [&](auto&& f) {
        if (sorted)
            for (std::size_t i = 0; i < map.prefixes.size(); ++i) f(i);
        else
            for (std::size_t i : order) f(i);
    };

    // Keys are built once per evaluation, not per prefix, and found by hash; only the distinct
    // keys are sorted at the end. Each route's list is sized before it is filled.
    std::vector<std::uint32_t> key_of_result(map.results.size(), none);
    std::unordered_map<Key, std::uint32_t> keys;
    std::vector<Route> routes;
    std::vector<std::size_t> count;
    Key key;
    in_order([&](std::size_t i) {
        const std::uint32_t r = map.result[i];
        if (key_of_result[r] == none) {
            const Evaluation& e = map.results[r];
            constexpr std::size_t width = 5 + sizeof(NodeId);
            key.resize(e.candidates.size() * width);
            char* at = key.data();
            std::uint32_t rank = 0;
            for (std::size_t c = 0; c < e.candidates.size(); ++c, at += width) {
                if (c > 0 && e.candidates[c].first != e.candidates[c - 1].first) ++rank;
                const Via& v = e.candidates[c].second;
                for (int b = 0; b < 4; ++b) at[b] = static_cast<char>(rank >> (24 - 8 * b));
                at[4] = static_cast<char>(v.kind);
                std::memcpy(at + 5, v.id.data(), v.id.size());
            }
            auto [it, fresh] = keys.try_emplace(key, routes.size());
            if (fresh) {
                routes.push_back(Route{{}, e.candidates, e.ways, e.passed});
                count.push_back(0);
            }
            key_of_result[r] = it->second;
        }
        ++count[key_of_result[r]];
    });
    for (std::size_t k = 0; k < routes.size(); ++k) routes[k].prefixes.reserve(count[k]);
    in_order([&](std::size_t i) { routes[key_of_result[map.result[i]]].prefixes.push_back(map.prefixes[i]); });
    std::vector<const std::pair<const Key, std::uint32_t>*> by_key;
    by_key.reserve(keys.size());
    for (const auto& kv : keys) by_key.push_back(&kv);
    std::sort(by_key.begin(), by_key.end(), [](auto* a, auto* b) { return a->first < b->first; });
    std::vector<Route> out;
    out.reserve(routes.size());
    for (const auto* kv : by_key) out.push_back(std::move(routes[kv->second]));
    return out;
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
        auto p = out.paths.find(nodes[i].id);
        cx.path_of.push_back(p == out.paths.end() ? nullptr : &p->second);
    }

    {
        std::vector<std::uint32_t> by_name(nodes.size());
        for (std::uint32_t i = 0; i < nodes.size(); ++i) by_name[i] = i;
        std::stable_sort(by_name.begin(), by_name.end(),
                         [&](std::uint32_t a, std::uint32_t b) { return nodes[a].name < nodes[b].name; });
        cx.name_rank.assign(nodes.size(), 0);
        for (std::size_t k = 1; k < by_name.size(); ++k)
            cx.name_rank[by_name[k]] = cx.name_rank[by_name[k - 1]] +
                                       (nodes[by_name[k]].name != nodes[by_name[k - 1]].name ? 1 : 0);
        cx.by_tie = by_name;
        std::stable_partition(cx.by_tie.begin(), cx.by_tie.end(), [&](std::uint32_t n) { return cx.is_me[n]; });
        cx.tie_rank.assign(nodes.size(), 0);
        for (std::uint32_t k = 0; k < cx.by_tie.size(); ++k) cx.tie_rank[cx.by_tie[k]] = k;
        std::map<NodeId, std::uint32_t> first;
        cx.first_with_id.resize(nodes.size());
        for (std::uint32_t i = 0; i < nodes.size(); ++i) cx.first_with_id[i] = first.try_emplace(nodes[i].id, i).first->second;
    }

    // Destinations, as every node names them.
    std::set<std::string> set_names;
    std::set<IpPrefix> prefixes;
    for (const Node& n : nodes) {
        set_names.insert(n.sets.begin(), n.sets.end());
        prefixes.insert(n.routes.begin(), n.routes.end());
        for (const Destination& d : n.leaves_out) {
            if (d.is_set()) set_names.insert(d.set_name());
            else prefixes.insert(d.as_prefix());
        }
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
    for (std::uint32_t s = 0; s < n_sets; ++s) {
        const auto& list = cx.set_data[s]->prefixes;
        bool sorted = true;
        for (std::size_t i = 1; i < list.size() && sorted; ++i)
            sorted = !(key_of(list[i]) < key_of(list[i - 1]));
        if (sorted) continue;
        auto& order = cx.order[s];
        order.resize(list.size());
        for (std::uint32_t i = 0; i < list.size(); ++i) order[i] = i;
        std::stable_sort(order.begin(), order.end(), [&](std::uint32_t a, std::uint32_t b) {
            return key_of(list[a]) < key_of(list[b]);
        });
    }
    for (std::uint32_t i = 0; i < nodes.size(); ++i) {
        for (const IpPrefix& p : nodes[i].routes) cx.direct.push_back(Direct{key_of(p), p, i, false});
        for (const Destination& d : nodes[i].leaves_out)
            if (d.is_prefix()) cx.direct.push_back(Direct{key_of(d.as_prefix()), d.as_prefix(), i, true});
    }
    std::stable_sort(cx.direct.begin(), cx.direct.end(),
                     [](const Direct& a, const Direct& b) { return a.key < b.key; });
    auto direct_at = [&](const IpPrefix& p) {
        const PrefixKey k = key_of(p);
        auto it = std::lower_bound(cx.direct.begin(), cx.direct.end(), k,
                                   [](const Direct& d, const PrefixKey& key) { return d.key < key; });
        return static_cast<std::uint32_t>(it - cx.direct.begin());
    };

    // Who resolves each held set: every naming node when deciding, only this node when carrying.
    std::vector<std::vector<std::uint32_t>> lets(n_sets), leaves(n_sets), my_lets(n_sets), my_leaves(n_sets);
    for (std::uint32_t i = 0; i < nodes.size(); ++i) {
        auto name = [&](const std::string& s, auto& all, auto& mine) {
            auto it = cx.set_index.find(s);
            if (it == cx.set_index.end()) return;
            auto& v = all[it->second];
            if (v.empty() || v.back() != i) v.push_back(i);
            auto& m = mine[it->second];
            if (cx.is_me[i] && (m.empty() || m.back() != i)) m.push_back(i);
        };
        for (const std::string& s : nodes[i].sets) name(s, lets, my_lets);
        for (const Destination& d : nodes[i].leaves_out)
            if (d.is_set()) name(d.set_name(), leaves, my_leaves);
    }

    std::vector<Dest> dests;
    for (const std::string& name : set_names) {
        auto it = cx.set_index.find(name);
        dests.push_back(Dest{Destination::set(name), it == cx.set_index.end() ? none : it->second});
    }
    for (int pass = 0; pass < 2; ++pass)
        for (const IpPrefix& p : prefixes)
            if ((p.len() == 0) == (pass == 1))
                dests.push_back(Dest{Destination::prefix(p), none, direct_at(p)});

    std::vector<bool> all_dest(n_sets, true);
    Evaluated decided = Evaluator(cx, lets, leaves).run(all_dest);
    out.decide = build_rows(cx, decided, dests);

    std::set<std::string_view> my_sets;
    if (cx.me != none) my_sets.insert(nodes[cx.me].sets.begin(), nodes[cx.me].sets.end());
    std::vector<bool> carry_dest(n_sets);
    for (std::uint32_t s = 0; s < n_sets; ++s) carry_dest[s] = my_sets.contains(cx.set_names[s]);
    std::vector<Dest> carry_dests;
    for (const Dest& d : dests)
        if (d.to.is_prefix() || my_sets.contains(d.to.set_name())) carry_dests.push_back(d);
    Evaluated carried = Evaluator(cx, my_lets, my_leaves).run(carry_dest);
    out.carry = build_rows(cx, carried, carry_dests);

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
    out.routes = compute_routes(decided.map);
    out.carry_routes = compute_routes(carried.map);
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

// The most specific entry covering `p`; on one key the first source inserted wins.
Match best_match(const std::vector<Source>& table, const IpPrefix& p) {
    const PrefixKey pk = key_of(p);
    for (int len = p.len(); len >= 0; --len) {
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
    std::vector<PrefixVerdict> out;
    for (const Node& n : nodes) {
        if (n.routes.empty() && n.sets.empty() && n.leaves_out.empty()) continue;
        std::vector<Source> lets, leaves;
        for (const IpPrefix& r : n.routes) lets.push_back(Source{&r});
        for (const std::string& s : n.sets) set_source(s, lets);
        for (const Destination& d : n.leaves_out) {
            if (d.is_prefix()) leaves.push_back(Source{&d.as_prefix()});
            else set_source(d.set_name(), leaves);
        }
        PrefixVerdict v;
        v.node = n.id;
        const Match let = best_match(lets, p);
        if (let.len >= 0) {
            const Match leave = best_match(leaves, p);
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

std::optional<std::pair<const Row*, IpPrefix>> row_lookup(std::span<const Row> rows,
                                                          const IpAddr& addr) {
    std::optional<std::pair<const Row*, IpPrefix>> best;
    for (const Row& r : rows)
        for (const IpPrefix& p : r.prefixes)
            if (p.contains(addr) && (!best || p.len() >= best->second.len())) best.emplace(&r, p);
    return best;
}

}  // namespace qv::control
