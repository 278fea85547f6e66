#pragma once
// Grouping evaluated prefixes into routes by their candidate keys, and the lists of prefixes
// that rows and routes name. Internal to the computation.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <utility>
#include <vector>

#include "control/route_intern.hpp"
#include "control/routes.hpp"

namespace qv::control::route_impl {

// A run of prefixes that lie side by side, for the `list`th list being made.
struct ListRun {
    const IpPrefix* first;
    std::uint32_t length, list;
};

// The `lists` lists made of `runs` (a list's runs in the order given), all in one block that
// also keeps `sources` alive: what the runs lie in.
inline std::vector<PrefixList> prefix_lists(std::span<const ListRun> runs, std::size_t lists,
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
    auto block =
        std::make_shared<Block>(Block{std::move(sources), std::vector<PrefixList::Run>(first[lists])});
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
            else runs_[kept++] = run;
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
                if (v < pivot) std::swap(keys[lt++], keys[i++]);
                else if (v > pivot) std::swap(keys[i], keys[--gt]);
                else ++i;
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
    SeqInterner<std::uint32_t> keys_;                             // route ids are its ids
    std::vector<First> first_;                                    // per route: its first evaluation
    std::vector<ListRun> runs_;                                   // lists are asked evaluations, then routes
};

}  // namespace qv::control::route_impl
