#pragma once
// The relay server: accepts relay connections (plain or TLS), authenticates each client by its
// node key, forwards packets only between authenticated clients, and answers address discovery
// on UDP. Everything runs on the one executor it is given (a single thread).
//
// Bounds: at most max_clients connections; a client's memory is its frame reader (one frame),
// its read buffer and its outgoing queue (queue_bytes, packets over it are dropped and counted);
// each client's sends pass a token bucket (rate_bytes a second, burst_bytes), and what exceeds it
// is dropped and counted. A connection that has not proven its key within handshake_timeout, or
// that sends nothing for idle_timeout, is closed. A second connection of a node id replaces the
// first. The lookup service's bounds are its store's (relay/lookup_store.hpp); its requests are
// plain HTTP on the relay's listener, one per connection, and share the handshake timeout.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <asio/any_io_executor.hpp>

#include "base/error.hpp"
#include "base/socket_addr.hpp"
#include "relay/lookup_store.hpp"
#include "relay/protocol.hpp"
#include "relay/stream.hpp"

namespace qv::relay {

struct ServerOptions {
    // The host names clients dial this relay by; a proof must be bound to one of them.
    std::vector<std::string> names;
    std::shared_ptr<TlsServerCredentials> tls;  // null: plain TCP
    std::size_t max_clients = 10000;
    std::size_t queue_bytes = 1 << 20;
    double rate_bytes = 64.0 * 1024 * 1024;
    double burst_bytes = 4.0 * 1024 * 1024;
    std::chrono::milliseconds handshake_timeout{10'000};
    std::chrono::milliseconds idle_timeout{60'000};
    std::chrono::milliseconds keep_alive{20'000};
    // The address-lookup service on the same listener (plain HTTP requests under
    // kLookupSegment); none: such requests are answered as any other non-upgrade.
    std::optional<LookupLimits> lookup = LookupLimits{};
};

struct ServerStats {
    std::uint64_t connections = 0;
    std::uint64_t authenticated = 0;
    std::uint64_t refused = 0;  // closed before or at the proof, or for a protocol fault
    std::uint64_t replaced = 0;
    std::uint64_t idle_closed = 0;
    std::uint64_t forwarded_packets = 0;
    std::uint64_t forwarded_bytes = 0;
    std::uint64_t dropped_queue = 0;
    std::uint64_t dropped_rate = 0;
    std::uint64_t unknown_destination = 0;
    std::uint64_t discovery_answers = 0;
};

class Server {
public:
    Server(asio::any_io_executor ex, ServerOptions options);
    ~Server();
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    // Binds and starts serving; port 0 picks one (see address()).
    Status listen(const SocketAddr& address);
    Status listen_discovery(const SocketAddr& address);
    SocketAddr address() const;
    SocketAddr discovery_address() const;
    // Closes the listeners and every connection.
    void stop();

    const ServerStats& stats() const;
    const LookupStore& lookup() const;
    // Authenticated clients now connected.
    std::size_t clients() const;
    // The bytes queued toward a connected node (0 when it is not connected).
    std::size_t queued_bytes(const NodeId& id) const;

    struct Impl;

private:
    std::shared_ptr<Impl> impl_;
};

}  // namespace qv::relay
