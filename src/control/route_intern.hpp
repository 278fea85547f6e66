#pragma once
// Interning for the route computation: sequences of 32- or 64-bit words kept end to end, each
// distinct sequence given an id in order of first sight (hash consing), and the holders of an
// entry as one such id. Internal to the computation.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <utility>
#include <vector>

namespace qv::control::route_impl {

// No id, no index.
inline constexpr std::uint32_t none = UINT32_MAX;

inline std::uint64_t mix(std::uint64_t h) {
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

// Who holds one exact prefix: nodes by a direct entry, and held sets (by index); each sorted.
struct Holders {
    std::vector<std::uint32_t> lets, leaves, sets;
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

}  // namespace qv::control::route_impl
