#pragma once
// The front's answer cache: answers kept encoded (at most 1232 bytes each) under (origin, key),
// bounded by the sum of their charges, evicted least recently used first by a use stamp that
// every store and every hit moves on. It has no lock: the front holds its mutex for one call.

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <unordered_map>

#include "base/bytes.hpp"
#include "dns/message.hpp"

namespace qv::dns {

using Clock = std::chrono::steady_clock;

// A question as the front resolves it. `name` is the question's name in wire form with its
// letters in lower case, so keys compare without regard to case.
struct Key {
    std::string name;
    std::uint16_t query_type = 0;
    std::uint16_t query_class = 0;
    bool dnssec_ok = false;
    friend bool operator==(const Key&, const Key&) = default;
};

// The key of the single question of `m`, none when it holds another number of questions.
std::optional<Key> key_of(const Message& m);
// The name in DNS text form with its final dot, as the logs show it.
std::string key_name_text(const Key& key);

// Where a cached answer came from: the abroad view, a set's view (set, view), or the front's
// own chosen answer.
struct Origin {
    enum class Kind : std::uint8_t { abroad, set, chosen };
    Kind kind = Kind::chosen;
    std::uint32_t set = 0;
    std::uint32_t view = 0;
    static Origin abroad() { return {Kind::abroad, 0, 0}; }
    static Origin of_set(std::uint32_t s, std::uint32_t v) { return {Kind::set, s, v}; }
    static Origin chosen() { return {Kind::chosen, 0, 0}; }
    friend bool operator==(const Origin&, const Origin&) = default;
};

struct CacheKey {
    Origin origin;
    Key key;
    friend bool operator==(const CacheKey&, const CacheKey&) = default;
};

struct CacheKeyHash {
    std::uint64_t seed;  // per map, random
    std::size_t operator()(const CacheKey& k) const;
};

struct Entry {
    Bytes wire;
    Clock::time_point since;
    std::uint32_t ttl = 0;
    std::uint64_t used = 0;
};

inline constexpr std::size_t kCacheLimit = 4 * 1024 * 1024;
inline constexpr std::size_t kEntryOverhead = 304;

struct Cache {
    Cache();
    std::unordered_map<CacheKey, Entry, CacheKeyHash> entries;
    std::map<std::uint64_t, CacheKey> by_use;
    std::uint64_t uses = 0;
    std::size_t bytes = 0;
    std::size_t limit = kCacheLimit;
};

// What one entry counts against the bound: its wire, twice its name's text length, 304.
std::size_t entry_charge(const Key& key, const Bytes& wire);

// Whole seconds since the entry was stored (0 when the clock reads earlier).
std::uint32_t entry_age(const Entry& e, Clock::time_point now);
// A hit on the entry at `it`: it becomes the most recently used.
void cache_touch(Cache& cache, std::unordered_map<CacheKey, Entry, CacheKeyHash>::iterator it);

std::optional<Message> front_cache_get(Cache& cache, const Origin& origin, const Key& key,
                                       Clock::time_point now);
void front_cache_put(Cache& cache, const Origin& origin, Key key, const Message& answer,
                     std::uint32_t lifetime, Clock::time_point now);
void front_cache_remove(Cache& cache, const Origin& origin, const Key& key);

}  // namespace qv::dns
