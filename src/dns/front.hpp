#pragma once
// The network's DNS front: the shared object that answers the members' and devices' questions
// from its cache or by asking its views, and what it answers. A question runs in its own task;
// locks are held only around one table operation or copy, never across a wait for the network.
// Identical questions in progress share one resolution: one asker fills the question's slot, the
// others wait on it, and when the filler goes away before it is full one of them takes over.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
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
#include "dns/cache.hpp"
#include "dns/forward.hpp"

namespace qv::dns {

inline constexpr std::uint16_t kFrontPort = 53;
// The name that asks web browsers to keep to the network's resolver rather than their own DNS
// over HTTPS; answered NXDOMAIN whatever its type.
inline constexpr std::string_view kCanaryName = "\x13use-application-dns\x03net";  // + the root's 0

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
    std::string device;
    SocketAddr here;
    std::shared_mutex abroad_lock;
    View abroad;  // guarded by abroad_lock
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

enum class Kind : std::uint8_t { front = 0, view_service = 1 };

// The view's answer: from the cache under `origin`, else asked (over UDP, then TCP when the
// reply is truncated), checked against the key and stored with its lifetime.
asio::awaitable<Result<Message>> front_ask_view(std::shared_ptr<Front> front, Origin origin, View view,
                                                Key key);

// The answer to a decoded query, shaped for the asker.
asio::awaitable<Message> front_lookup(std::shared_ptr<Front> front, const Message& request);

// The bytes to send back for the received bytes, or none (then nothing is sent). Over UDP the
// answer is bounded (512 without EDNS, else the asker's payload within 512..1232) and sent as
// its truncated copy when longer.
asio::awaitable<std::optional<Bytes>> dns_answer_question(std::shared_ptr<Front> front, Bytes question,
                                                          bool over_udp);

// The answer `answer` as the asker of `request` gets it: its id, flags, question and EDNS.
void shape_answer(Message& answer, const Message& request);
// The answer encoded within `bound` bytes, as its truncated copy when longer.
std::optional<Bytes> encode_bounded(Message& answer, std::optional<std::size_t> bound);

}  // namespace qv::dns
