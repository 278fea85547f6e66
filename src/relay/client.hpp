#pragma once
// A relay client: keeps one authenticated connection to a relay (http:// or https:// URL),
// reconnecting with exponential backoff, and passes packets to and from peers through it.
// Everything runs on the one executor it is given; callbacks run there too.
//
//   relay::Client c(ex, key, {.url = "https://relay.example.net/"});
//   c.on_packet = [](const NodeId& from, Bytes packet) { ... };
//   c.start();
//   co_await c.wait_connected(deadline);
//   c.send(peer, bytes);

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/ip/udp.hpp>

#include "base/error.hpp"
#include "base/resolver.hpp"
#include "base/socket_addr.hpp"
#include "crypto/ed25519.hpp"
#include "relay/protocol.hpp"
#include "relay/proxy_tunnel.hpp"
#include "relay/stream.hpp"

namespace qv::relay {

struct ClientOptions {
    std::string url;
    // The roots an https relay is checked against; null: the system's, loaded on first use.
    std::shared_ptr<TlsClientCredentials> tls;
    std::chrono::milliseconds min_backoff{250};
    std::chrono::milliseconds max_backoff{30'000};
    std::chrono::milliseconds connect_timeout{10'000};
    std::chrono::milliseconds keep_alive{20'000};
    std::chrono::milliseconds idle_timeout{60'000};
    std::size_t queue_bytes = 1 << 20;
    // The relay's address-discovery port, on the address its connection reached.
    std::uint16_t discovery_port = kDiscoveryPort;
    // The resolver for the relay's host; null: the system's, through Asio.
    std::shared_ptr<SharedResolver> resolver;
    // An HTTP proxy ("http://user:password@127.0.0.1:port") that the TCP goes through with
    // CONNECT to the resolved address: the relay's address stays known for address discovery,
    // and TLS still checks the relay's name. The URL holds a secret: it is never logged.
    std::optional<std::string> proxy;
};

// What a relay URL names: where to connect and what the proof is bound to.
struct RelayTarget {
    bool tls = false;
    std::string host;  // for the resolver and the certificate check: no brackets
    std::uint16_t port = 0;
    std::string host_header;
    std::string target;  // path and query
    std::string name;    // relay_name_of_host(host)
};
Result<RelayTarget> parse_relay_url(std::string_view url);

class Client {
public:
    using Clock = std::chrono::steady_clock;

    Client(asio::any_io_executor ex, const crypto::SecretKey& key, ClientOptions options);
    ~Client();
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

    std::function<void(const NodeId& from, Bytes packet)> on_packet;
    std::function<void(const NodeId& peer)> on_peer_gone;
    // Each change: true once the relay accepted the key; false with the reason when lost.
    std::function<void(bool connected, const std::string& reason)> on_state;

    // Checks the URL, then connects in the background until stop().
    Status start();
    void stop();

    bool connected() const;
    // Queues a packet for `to`; false (dropped) while not connected, when the packet is over
    // kMaxPacket, or when the queue is full.
    bool send(const NodeId& to, ByteView packet);
    // True once connected, false at the deadline or after stop().
    asio::awaitable<bool> wait_connected(Clock::time_point deadline);
    // The times a connection became ready, and the reason the last attempt or connection ended.
    std::uint64_t sessions() const;
    std::string last_error() const;
    // Where to send address discovery: the relay's address as last connected, with the
    // discovery port; nullopt before a first connection.
    std::optional<SocketAddr> discovery_target() const;
    // The round trip of the last session that became ready: from our proof of the key to the
    // relay's ready, one exchange on the session's stream. None before a first session.
    std::optional<Clock::duration> session_rtt() const;

    struct State;

private:
    std::shared_ptr<State> state_;
};

// One address-discovery exchange from `socket` (the one whose mapping is wanted) to the relay's
// discovery port: the address the relay saw, or the failure when no answer came in `timeout`.
// Sends a few requests spread over the time, as UDP may lose some. Reads the socket meanwhile:
// the caller lends it for the exchange.
asio::awaitable<Result<SocketAddr>> discover_address(asio::ip::udp::socket& socket, SocketAddr relay,
                                                     std::chrono::milliseconds timeout);

}  // namespace qv::relay
