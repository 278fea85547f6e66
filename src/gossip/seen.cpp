#include "gossip/seen.hpp"

#include <algorithm>

namespace qv::gossip {

bool SeenCache::insert(const crypto::Hash& hash, Instant now) {
    expire(now);
    if (!hashes_.insert(hash).second) return false;
    order_.push_back(Entry{hash, now});
    if (order_.size() > capacity_) {
        hashes_.erase(order_.front().hash);
        order_.pop_front();
    }
    return true;
}

void SeenCache::expire(Instant now) {
    while (!order_.empty() && now - order_.front().at >= retention_) {
        hashes_.erase(order_.front().hash);
        order_.pop_front();
    }
}

bool RateLimit::take(Instant now) {
    if (now > last_) {
        const double secs = std::chrono::duration<double>(now - last_).count();
        tokens_ = std::min(burst_, tokens_ + secs * rate_);
        last_ = now;
    }
    if (tokens_ < 1.0) return false;
    tokens_ -= 1.0;
    return true;
}

}  // namespace qv::gossip
