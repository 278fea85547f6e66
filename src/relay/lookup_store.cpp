/*
 * Answers the lookup service's requests from bounded tables in memory. A publish passes a chain of
 * checks, the size first, and replaces the held record only once they have all passed; a get hands
 * back the stored wire bytes unchanged. The records, the per-address counts and the byte total
 * have to move together, so records enter in publish alone and leave through drop alone. The rate
 * buckets are a separate table, used by admit before a request is handled. The two functions at
 * the end read and build the request targets both sides agree on.
 */
#include "relay/lookup_store.hpp"

#include <fmt/format.h>

#include "base/hex.hpp"

namespace qv::relay {

LookupAnswer LookupStore::refuse(int status, std::string reason) {
    ++stats_.refused;
    return LookupAnswer{status, Bytes(reason.begin(), reason.end())};
}

// A full client table never grows: an unknown client gets in only if a full bucket can be
// forgotten, and is otherwise turned away as rate limited.
bool LookupStore::admit(const IpAddr& client, Steady::time_point now) {
    auto it = clients_.find(client);
    if (it == clients_.end()) {
        if (clients_.size() >= limits_.max_clients) {
            // Room from a client quiet long enough for its bucket to fill: forgetting it gives
            // it nothing it would not have had.
            for (auto c = clients_.begin(); c != clients_.end(); ++c) {
                if (c->second.tokens(now) >= limits_.request_burst) {
                    clients_.erase(c);
                    break;
                }
            }
        }
        if (clients_.size() >= limits_.max_clients) {
            ++stats_.rate_limited;
            return false;
        }
        it = clients_.emplace(client, TokenBucket(limits_.requests_per_second, limits_.request_burst, now))
                 .first;
    }
    if (!it->second.take(1, now)) {
        ++stats_.rate_limited;
        return false;
    }
    return true;
}

// Invalidates `it`. The address's count is lowered first because the address is read from the
// record, and a count reaching zero loses its entry, so published_ lists only addresses with
// records held.
void LookupStore::drop(std::map<crypto::PublicKey, Held>::iterator it) {
    if (auto c = published_.find(it->second.client); c != published_.end() && --c->second == 0)
        published_.erase(c);
    bytes_ -= it->second.wire.size();
    records_.erase(it);
}

void LookupStore::expire(std::uint64_t now_ms) {
    const auto lifetime = static_cast<std::uint64_t>(kRecordLifetime.count());
    for (auto it = records_.begin(); it != records_.end();) {
        // The successor is taken first because drop invalidates the current iterator.
        auto next = std::next(it);
        // A record may be signed ahead of this clock, and the first comparison keeps the unsigned
        // subtraction from wrapping. With a lifetime of 900000 ms, an age of exactly 900000 stays
        // and 900001 goes.
        if (now_ms > it->second.signed_at_ms && now_ms - it->second.signed_at_ms > lifetime) {
            ++stats_.expired;
            drop(it);
        }
        it = next;
    }
}

LookupAnswer LookupStore::refuse_size(std::size_t declared) {
    return refuse(413,
                  fmt::format("an address record is at most {} bytes, not {}", kMaxRecordSize, declared));
}

LookupAnswer LookupStore::publish(const crypto::PublicKey& id, ByteView body, const IpAddr& client,
                                  std::uint64_t now_ms) {
    if (body.size() > kMaxRecordSize) return refuse_size(body.size());
    auto rec = address_record_read(body);
    if (!rec) return refuse(400, rec.error().joined());
    if (rec->id != id)
        return refuse(403, fmt::format("the record is node {}'s, and it was published as node {}'s",
                                       short_id(rec->id), short_id(id)));
    if (auto fresh = address_record_fresh(*rec, now_ms); !fresh) return refuse(400, fresh.error().joined());
    auto held = records_.find(id);
    // Sending the same bytes again succeeds, so a node can retry after a lost answer. Different
    // bytes signed at the same millisecond are a conflict.
    if (held != records_.end() && held->second.signed_at_ms >= rec->signed_at_ms) {
        if (held->second.wire.size() == body.size() &&
            std::equal(body.begin(), body.end(), held->second.wire.begin()))
            return LookupAnswer{204, {}};
        return refuse(409, "a newer record of this node is held");
    }
    // A record replaced from the same address leaves that address's count as it was, so the bound
    // is not applied to it.
    const bool same_client = held != records_.end() && held->second.client == client;
    const auto by_client = published_.find(client);
    if (!same_client && by_client != published_.end() && by_client->second >= limits_.per_client)
        return refuse(429, fmt::format("one address may publish the records of at most {} nodes",
                                       limits_.per_client));
    // Only a new node needs room. As `held` is the end iterator here, expire cannot invalidate it.
    if (held == records_.end() && records_.size() >= limits_.max_records) {
        expire(now_ms);
        if (records_.size() >= limits_.max_records)
            return refuse(503, "the lookup service holds as many records as it may");
    }
    if (held != records_.end()) drop(held);
    ++published_[client];
    bytes_ += body.size();
    records_.emplace(id, Held{Bytes(body.begin(), body.end()), rec->signed_at_ms, client});
    ++stats_.published;
    return LookupAnswer{204, {}};
}

LookupAnswer LookupStore::get(const crypto::PublicKey& id, std::uint64_t now_ms) {
    auto it = records_.find(id);
    if (it != records_.end()) {
        const auto lifetime = static_cast<std::uint64_t>(kRecordLifetime.count());
        // Age is checked on reading too, so a stale record is not served between two calls of
        // expire.
        if (now_ms > it->second.signed_at_ms && now_ms - it->second.signed_at_ms > lifetime) {
            ++stats_.expired;
            drop(it);
            it = records_.end();
        }
    }
    if (it == records_.end()) {
        ++stats_.not_found;
        const std::string reason = fmt::format("no record of node {}", short_id(id));
        return LookupAnswer{404, Bytes(reason.begin(), reason.end())};
    }
    ++stats_.served;
    return LookupAnswer{200, it->second.wire};
}

std::optional<crypto::PublicKey> lookup_target_id(std::string_view target) {
    target = target.substr(0, target.find('?'));
    // The last match counts, so the service may sit under any prefix.
    auto at = target.rfind(kLookupSegment);
    if (at == std::string_view::npos) return std::nullopt;
    crypto::PublicKey id;
    if (!from_hex_into(target.substr(at + kLookupSegment.size()), id)) return std::nullopt;
    return id;
}

std::string lookup_target(std::string_view url_path, const crypto::PublicKey& id) {
    while (url_path.ends_with('/')) url_path.remove_suffix(1);
    return fmt::format("{}{}{}", url_path, kLookupSegment, to_hex(id));
}

}  // namespace qv::relay
