#pragma once
// The peer-to-peer QUIC endpoint. A node is named by its Ed25519 key; both sides of every
// connection prove their key in the TLS 1.3 handshake (raw public keys), the dialler checks it
// against the id it dialled and the listener learns the dialler's id. A connection is handed
// out only once both ids are proven and the handshake is confirmed.
//
// Threading: an endpoint and all its connections and streams live on one executor (give it a
// strand or a single-threaded io_context). Every call on them must be made from that executor.

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include "base/bytes.hpp"
#include "base/error.hpp"
#include "base/resolver.hpp"
#include "crypto/ed25519.hpp"
#include "p2p/types.hpp"
#include "proto/buffer.hpp"

namespace qv::relay {
class TlsClientCredentials;
}

namespace qv::p2p {

namespace detail {
struct EndpointImpl;
struct ConnImpl;
struct StreamImpl;
struct Access;
}  // namespace detail

// Where a node can be reached: direct addresses, and the relay (its home relay) through which
// its packets pass when no direct path works.
struct NodeAddr {
    NodeId id{};
    std::vector<SocketAddr> direct;
    std::optional<std::string> relay_url;
};

// One line for logs: `NodeAddr { id: <64 hex digits>, relay_url: Some("…"), direct: [a:p, …] }`,
// the URL escaped.
std::string node_addr_text(const NodeAddr& addr);

// The relays an endpoint gets when its configuration names none: we ship none, so "default" and
// "no relays" behave alike until an operator lists some.
std::vector<std::string> default_relays();
// What relays' certificates are checked against (RelayConfig::roots): the system's roots plus
// the authorities of each PEM file; the failure names the file.
Result<std::shared_ptr<relay::TlsClientCredentials>> relay_roots(
    const std::vector<std::string>& extra_ca_files);

// Known addresses of other nodes, consulted by dials. Thread-safe.
class AddressBook {
public:
    void set(const NodeAddr& addr);
    // Adds direct addresses to a node's entry (creating it), keeping the first of duplicates.
    void add_direct(const NodeId& id, std::span<const SocketAddr> direct);
    void remove(const NodeId& id);
    std::optional<NodeAddr> get(const NodeId& id) const;

private:
    mutable std::mutex mutex_;
    std::map<NodeId, NodeAddr> entries_;  // guarded by mutex_
};

class Connection;

// What the listener knows of a connection when its admission is decided.
struct HandshakeInfo {
    NodeId remote_id{};
    Bytes alpn;
    SocketAddr remote;
};

// Admission checks. Each returns a refusal or nothing (admit). They run on the endpoint's
// executor and must not block.
class AdmissionHooks {
public:
    virtual ~AdmissionHooks() = default;
    // Before this node dials out.
    virtual std::optional<Refusal> before_connect(const NodeId& /*id*/, ByteView /*alpn*/) { return {}; }
    // When a new incoming connection's first packet arrives, before any handshake work. Once
    // the listener has many handshakes in progress, only first packets whose address a Retry
    // proved get here, so each dial is asked about once, from an address that answers.
    virtual std::optional<Refusal> before_handshake(const SocketAddr& /*remote*/) { return {}; }
    // After the handshake of an incoming connection proved the peer's id.
    virtual std::optional<Refusal> after_handshake(const HandshakeInfo& /*info*/,
                                                   const std::shared_ptr<Connection>& /*conn*/) {
        return {};
    }
};

struct EndpointConfig {
    crypto::SecretKey secret_key;
    // Addresses to bind (at most one per family); empty: 0.0.0.0:`port` and [::]:`port`.
    std::vector<SocketAddr> bind;
    std::uint16_t port = 0;
    // SO_MARK for every socket (needs CAP_NET_ADMIN).
    std::optional<std::uint32_t> mark;
    // Protocol labels this endpoint accepts; a connection asking for none of them is refused
    // in the handshake (no_application_protocol).
    std::vector<Bytes> alpns;
    // Settings of accepted connections and default of dialled ones. The library fixes the
    // congestion controller when a connection is created, before its label is known, so an
    // accepted connection keeps this controller whatever label it turns out to carry, unless
    // `label_congestion` names the label.
    TransportSettings transport;
    std::shared_ptr<AdmissionHooks> hooks;
    // Controllers of accepted connections by label: the label is the one the dialler's hello in
    // its first packet offers first among `alpns` (the one the handshake selects). A hello that
    // does not fit in the first packet keeps `transport`'s controller.
    std::vector<std::pair<Bytes, CongestionControl>> label_congestion = {};
};

// The endpoint's relays, apart from EndpointConfig.
struct RelayConfig {
    // Relay servers (http:// or https:// URLs): absent, the defaults (default_relays()); empty,
    // none at all (relayed paths are neither dialled nor accepted); else exactly these. The home
    // relay is the one that answers first; each is also asked for our public address on its
    // address-discovery port.
    std::optional<std::vector<std::string>> relays;
    // The roots an https relay's certificate is checked against; null: the system's.
    std::shared_ptr<relay::TlsClientCredentials> roots;
    // The relays' address-discovery port (the protocol's; tests that share a host move it).
    std::uint16_t discovery_port = 7842;
    // How long a connection on a relayed path tries to punch a direct one before it stays.
    std::chrono::milliseconds punch_timeout{5000};
    // How long this side waits before its first probe (tests give one side a head start).
    std::chrono::milliseconds punch_delay{0};
    // The relays' names through this resolver; null: the system's.
    std::shared_ptr<SharedResolver> resolver;
    // The relays' TCP through this HTTP proxy (its URL holds a secret; never logged).
    std::optional<std::string> proxy;
};

// The endpoint's address lookup services, apart from EndpointConfig. For each URL (http:// or
// https://) the endpoint publishes its own signed address record there (its id, direct
// addresses and home relay), again before the record could expire and as soon as its addresses
// change; and a dial of a node whose relay is not known asks each service for that node's record
// first. A record is used only when it verifies under the id dialled and is fresh.
struct LookupConfig {
    std::vector<std::string> urls;
    // The roots an https service's certificate is checked against; null: the system's.
    std::shared_ptr<relay::TlsClientCredentials> roots;
    // How often the record is signed anew and published again while nothing changes.
    std::chrono::milliseconds republish = std::chrono::minutes(5);
    // The limit of one request to a service.
    std::chrono::milliseconds timeout{5000};
    // Multicast DNS on the local network as well: the record is announced there (and again when
    // asked for), and nodes no service knows are asked for there; an answer counts only when its
    // record verifies under the id it is for.
    bool mdns = false;
    std::uint16_t mdns_port = 5353;
};

// Hole punching so far: attempts begun (on either side), moved to a direct path, given up,
// and the longest attempt that gave up (by the endpoint's clock).
struct PunchStats {
    std::uint64_t started = 0;
    std::uint64_t succeeded = 0;
    std::uint64_t gave_up = 0;
    std::uint64_t longest_ms = 0;
};

// The endpoint's network check, from what it measures through its relays: whether a relay
// answered address discovery over each family, whether the public address depends on the
// destination (two relays, or two addresses of one, saw the same socket at different
// addresses: a NAT that maps each destination apart), and the round trips: each relay
// session's (our proof of the key to the relay's ready) and each discovery's.
struct NetReport {
    struct Latency {
        std::string relay;  // its URL
        std::chrono::nanoseconds rtt{};
    };
    bool udp_v4 = false;
    bool udp_v6 = false;
    // Unknown until two destinations answered the same socket of that family.
    std::optional<bool> mapping_varies_v4;
    std::optional<bool> mapping_varies_v6;
    std::optional<bool> captive_portal;          // never probed: unknown
    std::optional<std::string> preferred_relay;  // the home relay
    std::vector<Latency> session;                // in the order of the configured relays
    std::vector<Latency> discovery_v4, discovery_v6;
    // The public addresses, as the home relay saw them where it answered.
    std::optional<SocketAddr> global_v4, global_v6;
};

// One bidirectional stream. Data written stays buffered until the peer acknowledges it.
class Stream {
public:
    explicit Stream(std::shared_ptr<detail::StreamImpl> impl);
    ~Stream();
    std::int64_t id() const;

    // Queues all of `data`, waiting while the send buffer is full (flow control).
    asio::awaitable<Status> write(ByteView data);
    // Half-close: no more data from this side; the peer reads the end.
    Status finish();
    // Reads up to buf.size() bytes; 0 at the end of the peer's data.
    asio::awaitable<Result<std::size_t>> read(std::span<std::uint8_t> buf);
    // Waits until read() answers at once, so that a reader needs no buffer while it waits.
    asio::awaitable<void> readable();
    // Reads until the end; fails when more than `limit` bytes come.
    asio::awaitable<Result<Bytes>> read_to_end(std::size_t limit);
    // Abandons sending (RESET_STREAM) / reading (STOP_SENDING) with an application code.
    void reset(std::uint64_t code);
    void stop(std::uint64_t code);

private:
    friend struct detail::Access;
    std::shared_ptr<detail::StreamImpl> impl_;
};

class Connection {
public:
    explicit Connection(std::shared_ptr<detail::ConnImpl> impl);
    // Dropping the last handle of an open connection closes it with code 0.
    ~Connection();
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    const NodeId& remote_id() const;
    const Bytes& alpn() const;
    bool dialled() const;  // true when this node dialled it

    // Datagrams (unreliable). Returns the datagram's id for datagram_fate(). The endpoint
    // keeps a reference to `data` until it is written (so the caller must not write to it
    // again); the ByteView form copies.
    std::expected<std::uint64_t, DatagramError> send_datagram(proto::PacketBuffer data);
    std::expected<std::uint64_t, DatagramError> send_datagram(ByteView data);
    // The next received datagram, in a buffer of exactly its size that no one else holds;
    // an error once the connection is closed and drained.
    asio::awaitable<Result<proto::PacketBuffer>> read_datagram();
    // The next received datagram if one is waiting; none without waiting otherwise.
    std::optional<proto::PacketBuffer> try_read_datagram();
    // The largest datagram that fits one packet on the current path; 0 without datagrams.
    std::size_t max_datagram_size() const;
    // Datagrams queued and not yet sent (congestion window or pacing).
    std::size_t queued_datagrams() const;
    // Waits until the peer acknowledges datagram `id` or it is declared lost; `unknown` for a
    // datagram older than the connection remembers.
    asio::awaitable<DatagramFate> datagram_fate(std::uint64_t id);

    asio::awaitable<Result<std::shared_ptr<Stream>>> open_stream();
    asio::awaitable<Result<std::shared_ptr<Stream>>> accept_stream();

    void close(std::uint64_t code, std::string_view reason);
    std::optional<CloseReason> close_reason() const;
    asio::awaitable<CloseReason> closed();

    std::optional<PathInfo> path() const;
    std::optional<std::chrono::microseconds> rtt() const;
    // The current path at once when its generation differs from `seen`, else waits for the
    // next change. None when the connection closed.
    asio::awaitable<std::optional<PathInfo>> path_event(std::uint64_t seen);

    const TransportSettings& settings() const;
    CongestionControl congestion() const;  // the controller that runs

private:
    friend struct detail::Access;
    std::shared_ptr<detail::ConnImpl> impl_;
};

struct Incoming {
    std::shared_ptr<Connection> connection;
};

class Endpoint {
public:
    // Binds the sockets and starts receiving on `ex`.
    static Result<std::shared_ptr<Endpoint>> bind(asio::any_io_executor ex, EndpointConfig config,
                                                  RelayConfig relays = {}, LookupConfig lookups = {});
    ~Endpoint();
    Endpoint(const Endpoint&) = delete;
    Endpoint& operator=(const Endpoint&) = delete;

    const NodeId& id() const;
    std::vector<SocketAddr> bound_sockets() const;
    AddressBook& address_book();
    asio::any_io_executor executor() const;

    // Dials `addr.id` on its direct addresses (and those the address book knows), one attempt
    // per address, staggered, within `limit`. The first label is the one asked for; the extra
    // ones are offered after it.
    //
    // Pass `addr` as a named value, never as a braced temporary inside the co_await
    // (`co_await ep->connect(NodeAddr{id, addrs, {}}, ...)`): g++ 12 destroys such an aggregate
    // temporary twice when it is moved into a coroutine's frame, which frees `direct` twice.
    asio::awaitable<Result<std::shared_ptr<Connection>>> connect(
        NodeAddr addr, Bytes alpn, std::vector<Bytes> extra_alpns = {},
        std::optional<TransportSettings> settings = {},
        std::chrono::milliseconds limit = std::chrono::seconds(15));

    // Why the last dial of `id` failed ("no address known for node …", "timed out", …), until
    // one of it succeeds; none when it was never dialled or the last dial worked. Kept for the
    // most recent failures of a bounded number of nodes.
    std::optional<std::string> dial_failure(const NodeId& id) const;

    // The next admitted incoming connection; an error once the endpoint is closed.
    asio::awaitable<Result<Incoming>> accept();

    // Closes every connection (code 0, `reason`) and the sockets.
    void close(std::string_view reason = "endpoint closed");

    // Counters of packets that reached no connection (garbage, stale, refused).
    std::uint64_t dropped_packets() const;

    // The relay this endpoint chose as its own, while it is connected.
    std::optional<std::string> home_relay() const;
    // This node's address as peers should dial it: its id, the public addresses the home relay
    // saw (address discovery) and the home relay.
    NodeAddr node_addr() const;
    // Waits until the endpoint is connected to a home relay; its address then. None once the
    // endpoint is closed, or at once when it has no relays.
    asio::awaitable<std::optional<NodeAddr>> wait_home_relay();
    // Packets that went out through relays and came in through them.
    std::uint64_t relayed_packets_out() const;
    std::uint64_t relayed_packets_in() const;
    PunchStats punch_stats() const;
    // The latest network check: made after each round of address discovery through the relays
    // (every 30 s once a home relay is chosen); none before the first, and none without relays.
    std::optional<NetReport> net_report() const;
    // Address records this endpoint published (each service's acceptance counts once).
    std::uint64_t records_published() const;

    explicit Endpoint(std::shared_ptr<detail::EndpointImpl> impl);

private:
    std::shared_ptr<detail::EndpointImpl> impl_;
};

}  // namespace qv::p2p
