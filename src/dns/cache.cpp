/*
 * Turns messages into cache keys and keeps encoded answers in a hash map, with a second map
 * ordered by use stamp that finds the least recently used one. Both maps and the byte sum change
 * together in a store, a removal and an eviction; a hit only moves the entry to a new stamp. A
 * store evicts from the lowest stamp up until the sum is within the limit, while entries past
 * their lifetime go when they are next asked for.
 */
#include "dns/cache.hpp"

#include <algorithm>
#include <functional>
#include <string_view>

#include <ldns/ldns.h>

#include "base/mix.hpp"
#include "crypto/random.hpp"

namespace qv::dns {

std::optional<Key> key_of(const Message& m) {
    const ldns_rr_list* q = ldns_pkt_question(m.get());
    if (!q || ldns_rr_list_rr_count(q) != 1) return std::nullopt;
    const ldns_rr* rr = ldns_rr_list_rr(q, 0);
    const ldns_rdf* owner = ldns_rr_owner(rr);
    Key key;
    key.name.assign(reinterpret_cast<const char*>(ldns_rdf_data(owner)), ldns_rdf_size(owner));
    // Lower case over the whole wire name: a length byte is below 64, so never a capital letter.
    std::transform(key.name.begin(), key.name.end(), key.name.begin(),
                   [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; });
    key.query_type = ldns_rr_get_type(rr);
    key.query_class = ldns_rr_get_class(rr);
    key.dnssec_ok = m.dnssec_ok();
    return key;
}

std::string key_name_text(const Key& key) {
    ldns_rdf* rdf = ldns_rdf_new_frm_data(LDNS_RDF_TYPE_DNAME, key.name.size(), key.name.data());
    if (!rdf) return "?";
    char* text = ldns_rdf2str(rdf);
    std::string out = text ? text : "?";
    // ldns allocates the text with malloc, so it is freed here and not by the string.
    std::free(text);
    ldns_rdf_deep_free(rdf);
    return out;
}

std::size_t CacheKeyHash::operator()(const CacheKey& k) const {
    std::uint64_t h = seed ^ std::hash<std::string_view>{}(k.key.name);
    // The fields take separate bits: type from 32, class from 16, the DNSSEC flag at 8, the
    // origin's kind below it.
    h = mix64(h ^ (std::uint64_t{k.key.query_type} << 32 | std::uint64_t{k.key.query_class} << 16 |
                   std::uint64_t{k.key.dnssec_ok} << 8 | static_cast<std::uint64_t>(k.origin.kind)));
    return mix64(h ^ (std::uint64_t{k.origin.set} << 32 | k.origin.view));
}

Cache::Cache() : entries(16, CacheKeyHash{crypto::random_u64()}) {}

std::size_t entry_charge(const Key& key, const Bytes& wire) {
    // The text form with a dot after every label is one byte shorter than the wire form, whose
    // terminating zero the root's single dot replaces.
    const std::size_t text = key.name.size() > 1 ? key.name.size() - 1 : 1;
    // The name a.bc. is 6 bytes on the wire and 5 as text, so with a 100-byte answer it counts 100
    // + 10 + 304 = 414.
    return wire.size() + 2 * text + kEntryOverhead;
}

void front_cache_remove(Cache& cache, const Origin& origin, const Key& key) {
    auto it = cache.entries.find(CacheKey{origin, key});
    if (it == cache.entries.end()) return;
    // Stamp and wire are read from the entry, so it is erased last.
    cache.by_use.erase(it->second.used);
    cache.bytes -= entry_charge(key, it->second.wire);
    cache.entries.erase(it);
}

std::uint32_t entry_age(const Entry& e, Clock::time_point now) {
    // Keeps a negative difference from turning into a huge unsigned age.
    if (now <= e.since) return 0;
    return static_cast<std::uint32_t>(
        std::min<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(now - e.since).count(),
                                0xFFFFFFFFu));
}

void cache_touch(Cache& cache, std::unordered_map<CacheKey, Entry, CacheKeyHash>::iterator it) {
    Entry& e = it->second;
    cache.by_use.erase(e.used);
    e.used = ++cache.uses;
    cache.by_use.emplace(e.used, it->first);
}

std::optional<Message> front_cache_get(Cache& cache, const Origin& origin, const Key& key,
                                       Clock::time_point now) {
    if (cache.entries.empty()) return std::nullopt;
    auto it = cache.entries.find(CacheKey{origin, key});
    if (it == cache.entries.end()) return std::nullopt;
    Entry& e = it->second;
    const std::uint32_t age = entry_age(e, now);
    // An age equal to the lifetime has expired: with 5 s, an entry is served at 4.9 s (age 4) and
    // dropped at 5 s.
    if (age >= e.ttl) {
        front_cache_remove(cache, origin, key);
        return std::nullopt;
    }
    auto m = Message::decode(e.wire);
    if (!m) {
        front_cache_remove(cache, origin, key);
        return std::nullopt;
    }
    ttls_age(*m, age);
    cache_touch(cache, it);
    return std::move(*m);
}

void front_cache_put(Cache& cache, const Origin& origin, Key key, const Message& answer,
                     std::uint32_t lifetime, Clock::time_point now) {
    // Age 0 would already reach a lifetime of 0.
    if (lifetime == 0) return;
    auto wire = answer.encode();
    if (!wire || wire->size() > kEdnsPayload) return;
    // Without this, emplace would keep the old entry while the sum and `by_use` counted a new one.
    front_cache_remove(cache, origin, key);
    const std::uint64_t stamp = ++cache.uses;
    cache.bytes += entry_charge(key, *wire);
    CacheKey ck{origin, std::move(key)};
    cache.by_use.emplace(stamp, ck);
    cache.entries.emplace(std::move(ck), Entry{std::move(*wire), now, lifetime, stamp});
    while (cache.bytes > cache.limit && !cache.by_use.empty()) {
        auto oldest = cache.by_use.begin();
        auto victim = cache.entries.find(oldest->second);
        if (victim != cache.entries.end()) {
            cache.bytes -= entry_charge(victim->first.key, victim->second.wire);
            cache.entries.erase(victim);
        }
        cache.by_use.erase(oldest);
    }
}

}  // namespace qv::dns
