/*
 * Pairs a set for lookup with a queue in arrival order for forgetting; both change together.
 */
#include "gossip/seen.hpp"

#include <algorithm>

namespace qv::gossip {

bool SeenCache::insert(const crypto::Hash& hash, Instant now) {
    expire(now);
    // A repeat keeps its first time, so it is not remembered longer.
    if (!hashes_.insert(hash).second) return false;
    order_.push_back(Entry{hash, now});
    if (order_.size() > capacity_) {
        hashes_.erase(order_.front().hash);
        order_.pop_front();
    }
    return true;
}

void SeenCache::expire(Instant now) {
    // Stops at the first younger entry, so `now` must not go backwards between inserts.
    while (!order_.empty() && now - order_.front().at >= retention_) {
        hashes_.erase(order_.front().hash);
        order_.pop_front();
    }
}

}  // namespace qv::gossip
