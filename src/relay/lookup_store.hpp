#pragma once
// The lookup service's records, held in memory: nodes publish their own signed address record and
// look up others' by node id. Everything is bounded: the records (max_records, each at most
// kMaxRecordSize bytes), the records one client address may have published (per_client), the
// clients whose request rate is followed (max_clients), and each client's requests (a token
// bucket). A record is stored only when it reads, verifies under the node id it is published for,
// is fresh, and is newer than the one held; it goes when it expires. Time is passed in.
//
// Not thread-safe: the relay server's one executor owns it.

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include "base/bytes.hpp"
#include "base/ip.hpp"
#include "base/token_bucket.hpp"
#include "relay/lookup_record.hpp"

namespace qv::relay {

struct LookupLimits {
    std::size_t max_records = 100'000;
    std::size_t per_client = 256;
    std::size_t max_clients = 4096;
    double requests_per_second = 10;
    double request_burst = 40;
};

// An HTTP answer: its status and body (the record, or the reason of a refusal).
struct LookupAnswer {
    int status = 200;
    Bytes body;
    std::string reason() const { return std::string(as_chars(body)); }
};

struct LookupStats {
    std::uint64_t published = 0;
    std::uint64_t refused = 0;  // records refused: unreadable, badly signed, stale, too large, over a bound
    std::uint64_t rate_limited = 0;
    std::uint64_t served = 0;
    std::uint64_t not_found = 0;
    std::uint64_t expired = 0;
};

class LookupStore {
public:
    using Steady = TokenBucket::Clock;

    explicit LookupStore(LookupLimits limits = {}) : limits_(limits) {}

    // A client's request, first of all: false when it is over its rate (the answer is then 429).
    bool admit(const IpAddr& client, Steady::time_point now);
    // A PUT of `body` for node `id` by `client`, at wall time `now_ms`.
    LookupAnswer publish(const crypto::PublicKey& id, ByteView body, const IpAddr& client,
                         std::uint64_t now_ms);
    // The refusal of a PUT whose declared length is over kMaxRecordSize, before its body is read.
    LookupAnswer refuse_size(std::size_t declared);
    // A GET of node `id`'s record.
    LookupAnswer get(const crypto::PublicKey& id, std::uint64_t now_ms);
    // Drops the records that have expired.
    void expire(std::uint64_t now_ms);

    std::size_t records() const { return records_.size(); }
    std::size_t clients() const { return clients_.size(); }
    // Bytes held by the records.
    std::size_t bytes() const { return bytes_; }
    const LookupStats& stats() const { return stats_; }

private:
    struct Held {
        Bytes wire;
        std::uint64_t signed_at_ms = 0;
        IpAddr client;
    };
    LookupAnswer refuse(int status, std::string reason);
    void drop(std::map<crypto::PublicKey, Held>::iterator it);

    LookupLimits limits_;
    std::map<crypto::PublicKey, Held> records_;
    std::map<IpAddr, TokenBucket> clients_;    // the request rate of each recent client
    std::map<IpAddr, std::size_t> published_;  // records held per publishing address (none: 0)
    std::size_t bytes_ = 0;
    LookupStats stats_;
};

// HTTP paths of the service: "<prefix>/quorvanet-lookup/v1/<node id in hex>".
inline constexpr std::string_view kLookupSegment = "/quorvanet-lookup/v1/";
// The node id a request target names, when it names one.
std::optional<crypto::PublicKey> lookup_target_id(std::string_view target);
// The request target for node `id` under a service URL's path ("/" or "/some/prefix/").
std::string lookup_target(std::string_view url_path, const crypto::PublicKey& id);

}  // namespace qv::relay
