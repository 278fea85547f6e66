#pragma once
// The network's DNS front: the shared object that answers the members' and devices' questions
// from its cache or by asking its views, and what it answers. A question runs in its own task;
// locks are held only around one table operation or copy, never across a wait for the network.
// Identical questions in progress share one resolution: one asker fills the question's slot, the
// others wait on it, and when the filler goes away before it is full one of them takes over.

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <variant>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include "base/bytes.hpp"
#include "base/error.hpp"
#include "base/ip.hpp"
#include "base/socket_addr.hpp"
#include "control/definition.hpp"
#include "control/types.hpp"
#include "dns/cache.hpp"
#include "dns/forward.hpp"

namespace qv::dns {

inline constexpr std::uint16_t kFrontPort = 53;
// The name that asks web browsers to keep to the network's resolver rather than their own DNS
// over HTTPS; answered NXDOMAIN whatever its type.
inline constexpr std::string_view kCanaryName = "\x13use-application-dns\x03net";  // + the root's 0
bool canary_question(const Key& key);

// A place that answers: this place's own resolver, or a router's view service.
struct View {
    std::optional<std::string> router;  // none: `Here`
    static View here() { return {}; }
    friend bool operator==(const View&, const View&) = default;
};
// "Here" or "Router(\"r1\")".
std::string view_debug(const View& v);
// "here" or "r1's view".
std::string view_name(const View& v);

struct SetEntry {
    std::vector<IpPrefix> prefixes;
    std::vector<View> views;
};

struct Settings {
    SocketAddr here;
    View abroad;
    std::vector<SetEntry> sets;
};

// For each set, its views' names.
std::vector<std::vector<std::string>> resolver_view_names(const std::vector<SetEntry>& sets);

// An inclusive range of addresses of one family.
struct AddrRange {
    IpAddr first;
    IpAddr last;
    friend bool operator==(const AddrRange&, const AddrRange&) = default;
};

// One set as questions are matched against it: its prefixes as sorted ranges that never overlap
// (ranges that only touch stay apart), per family, and its views.
struct SetRanges {
    std::vector<AddrRange> v4;
    std::vector<AddrRange> v6;
    std::vector<View> views;
    bool contains(const IpAddr& a) const;
};
using Sets = std::vector<SetRanges>;

// One record per entry, in order (also for an entry without prefixes); none for no entries.
// Host bits of a prefix do not matter.
std::shared_ptr<const Sets> prefix_lists_to_ranges(const std::vector<SetEntry>& sets);

// One question being resolved: it ends up holding the chosen answer's wire.
struct Slot {
    std::mutex mutex;
    std::optional<Bytes> answer;  // guarded by mutex
    bool filling = false;         // guarded by mutex: an asker works to fill it
    std::size_t holders = 0;      // guarded by mutex
    // Waiting askers, each woken by a post to its own executor.
    std::vector<std::function<void()>> wake;  // guarded by mutex
};

struct KeyHash {
    std::size_t operator()(const Key& k) const;
};

using Forwarder = std::function<asio::awaitable<Result<Bytes>>(Bytes, Target, std::uint16_t, Transport)>;

struct Front {
    control::NetworkId network{};  // the routers' overlay addresses derive from it
    std::string device;
    SocketAddr here;
    std::shared_mutex abroad_lock;
    View abroad;  // guarded by abroad_lock
    // Immutable once built: a question keeps the list it started with across a replacement.
    std::shared_mutex sets_lock;
    std::shared_ptr<const Sets> sets;  // guarded by sets_lock; none: no sets
    std::shared_mutex routers_lock;
    std::map<std::string, SocketAddr> routers;  // guarded by routers_lock
    std::function<bool(std::string_view)> given_up;
    std::mutex cache_lock;
    Cache cache;  // guarded by cache_lock
    std::mutex in_flight_lock;
    std::unordered_map<Key, std::shared_ptr<Slot>, KeyHash> in_flight;  // guarded by in_flight_lock
    // How a question reaches a view; empty: dns_forward_query (the fuzz target answers from its
    // input instead).
    Forwarder forward;
    // Time limits of asking one view (`Here` for abroad; tests shorten them).
    std::chrono::milliseconds abroad_limit{4000};
};

class Upstreams;

// The view service: other routers' questions passed unchanged to this place's resolver, for the
// routers in `askers` only. Identical questions at once (same transport, same bytes after the id)
// are passed on once.
struct ViewService {
    using Question = std::pair<Transport, Bytes>;
    SocketAddr here;
    std::shared_mutex askers_lock;
    std::set<IpAddr> askers;  // guarded by askers_lock
    std::mutex in_flight_lock;
    std::map<Question, std::shared_ptr<Slot>> in_flight;  // guarded by in_flight_lock
    Forwarder forward;                                    // empty: dns_forward_query
    std::chrono::milliseconds limit{4000};
    bool may_ask(const IpAddr& a);
};

// The resolver's answer with the asker's id, or none: for what does not decode, a response, an
// opcode other than QUERY, other than one question, or when the resolver gives nothing within
// the limit. No size bound, no TTL or TC change.
// UDP questions go through `upstreams` when given (the reply's id is the asker's again).
asio::awaitable<std::optional<Bytes>> view_service_answer(std::shared_ptr<ViewService> service,
                                                          Bytes question, bool over_udp,
                                                          Upstreams* upstreams = nullptr);

// The view-service port of every router.
inline constexpr std::uint16_t kViewServicePort = 5053;

// Rebuilds the front's `routers` from the definition: each router its views name (abroad's, then
// each set's in order) that is a member, at its overlay IPv6 address and the view-service port. A
// name no member bears is left out. Holds one of the front's locks at a time.
void view_service_addresses(Front& front, const control::Definition& definition);
// Replaces the front's sets with the ranges of `sets`, whole, for the next question.
void shared_snapshot_replace(Front& front, const std::vector<SetEntry>& sets);

enum class Kind : std::uint8_t { front = 0, view_service = 1 };

// The view's answer: from the cache under `origin`, else asked (over UDP, then TCP when the
// reply is truncated), checked against the key and stored with its lifetime.
// UDP questions go through `upstreams` when given, else each on a socket of its own.
asio::awaitable<Result<Message>> front_ask_view(std::shared_ptr<Front> front, Origin origin, View view,
                                                Key key, Upstreams* upstreams = nullptr);

// The answer to a decoded query, shaped for the asker.
asio::awaitable<Message> front_lookup(std::shared_ptr<Front> front, const Message& request,
                                      Upstreams* upstreams = nullptr);

// The bytes to send back for the received bytes, or none (then nothing is sent). Over UDP the
// answer is bounded (512 without EDNS, else the asker's payload within 512..1232) and sent as
// its truncated copy when longer.
asio::awaitable<std::optional<Bytes>> dns_answer_question(std::shared_ptr<Front> front, Bytes question,
                                                          bool over_udp, Upstreams* upstreams = nullptr);

// FORMERR with the first two bytes of `question` (at least two) as its id, and nothing else.
Bytes formerr_of(ByteView question);

// The same for a plain question whose chosen answer is cached, straight from the stored wire:
// none when the question or the entry is out of the ordinary, expired, or the answer must be
// truncated (then dns_answer_question answers). Takes no wait: the server's loop calls it.
std::optional<Bytes> front_answer_cached(Front& front, ByteView question, bool over_udp,
                                         Clock::time_point now = Clock::now());

// The answer `answer` as the asker of `request` gets it: its id, flags, question and EDNS.
void shape_answer(Message& answer, const Message& request);
// The answer encoded within `bound` bytes, as its truncated copy when longer.
std::optional<Bytes> encode_bounded(Message& answer, std::optional<std::size_t> bound);

}  // namespace qv::dns
