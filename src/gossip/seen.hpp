#pragma once
// A bounded memory of the flooding: which messages were seen, by content hash. It takes the time
// from the caller, so tests move it by hand.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <set>

#include "base/clock.hpp"
#include "crypto/blake3.hpp"

namespace qv::gossip {

// Hashes of the messages seen in the last `retention`, at most `capacity` of them (the oldest
// go first when it is full). A message whose hash was forgotten would be taken again, so the
// retention must outlast the time a message takes to cross the network.
class SeenCache {
public:
    SeenCache(std::size_t capacity, std::chrono::milliseconds retention)
        : capacity_(capacity), retention_(retention) {}

    // True when `hash` is new (and is now remembered); false when it was seen.
    bool insert(const crypto::Hash& hash, Instant now);
    // Forgets what is older than the retention.
    void expire(Instant now);
    std::size_t size() const { return order_.size(); }

private:
    struct Entry {
        crypto::Hash hash;
        Instant at;
    };
    std::size_t capacity_;
    std::chrono::milliseconds retention_;
    std::deque<Entry> order_;  // oldest first
    std::set<crypto::Hash> hashes_;
};

}  // namespace qv::gossip
