#pragma once
// Internals of the endpoint. Only src/p2p includes this: it is where ngtcp2 and GnuTLS live.

#include <array>
#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <gnutls/gnutls.h>
#include <ngtcp2/ngtcp2.h>
#include <ngtcp2/ngtcp2_crypto.h>
#include <ngtcp2/ngtcp2_crypto_gnutls.h>

#include <asio/any_io_executor.hpp>
#include <asio/steady_timer.hpp>

#include "base/async/signal.hpp"
#include "p2p/detail/clock.hpp"
#include "p2p/detail/datagram_queues.hpp"
#include "p2p/detail/lookups.hpp"
#include "p2p/detail/relay_path.hpp"
#include "p2p/detail/send_buffer.hpp"
#include "p2p/detail/udp.hpp"
#include "p2p/endpoint.hpp"

namespace qv::p2p::detail {

constexpr std::size_t kCidLen = 16;
// How long a Retry token stays good: the dialler answers a Retry at once.
constexpr ngtcp2_duration kRetryTokenLife = 10 * NGTCP2_SECONDS;
// The largest UDP payload the endpoint sends or accepts: IPv4 on a 1500-byte link.
constexpr std::size_t kMaxUdpPayload = 1472;
// A short-header packet around its frames: the flags byte, up to 4 bytes of packet number
// and the 16-byte AEAD tag, plus the peer's connection id. A DATAGRAM frame: its type and a
// 2-byte length.
constexpr std::size_t kShortHeaderOverhead = 1 + 4 + 16;
constexpr std::size_t kDatagramFrameOverhead = 3;

struct EndpointImpl;
struct ConnImpl;

// The probe stream's id before it is a stream's: not opened yet, or none to be had (the peer
// allows no unidirectional stream, or stopped ours).
enum ProbeStreamId : std::int64_t { kProbeNotOpen = -1, kProbeRefused = -2 };

// A connection id (or a peer's stateless reset token) as a key of the endpoint's tables: its
// bytes in place, looked up by a view of the packet's bytes (a string_view of them) without
// building anything. Its hash is keyed per process, since a dialler picks its first id.
struct CidKey {
    std::uint8_t len = 0;
    std::array<std::uint8_t, NGTCP2_MAX_CIDLEN> bytes{};  // zero past `len`

    std::string_view view() const { return {reinterpret_cast<const char*>(bytes.data()), len}; }
    friend bool operator==(const CidKey& a, const CidKey& b) = default;
    friend bool operator==(const CidKey& a, std::string_view b) { return a.view() == b; }
};
struct CidHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view k) const noexcept;
    std::size_t operator()(const CidKey& k) const noexcept { return (*this)(k.view()); }
};
template <class T>
using CidMap = std::unordered_map<CidKey, T, CidHash, std::equal_to<>>;

// The endpoint's TLS identity: one credential shared by every session.
class TlsIdentity {
public:
    static Result<std::unique_ptr<TlsIdentity>> create(const crypto::SecretKey& key);
    // Takes over credentials whose key is loaded already; tests load keys that no seed gives.
    static Result<std::unique_ptr<TlsIdentity>> adopt(gnutls_certificate_credentials_t cred);
    ~TlsIdentity();
    gnutls_certificate_credentials_t cred() const { return cred_; }
    // Parsed once: parsing the priority string costs more than the rest of a session's setup.
    gnutls_priority_t priority() const { return priority_; }

private:
    gnutls_certificate_credentials_t cred_ = nullptr;
    gnutls_priority_t priority_ = nullptr;
};

struct StreamImpl {
    std::shared_ptr<ConnImpl> conn;
    std::int64_t id = -1;
    bool remote = false;  // opened by the peer

    // Sending.
    SendBuffer send;
    std::optional<std::uint64_t> stopped_by_peer;  // STOP_SENDING code
    bool blocked = false;                          // flow control, until extend_max_stream_data

    // Receiving.
    Bytes rbuf;
    std::size_t rpos = 0;
    bool rfin = false;
    std::optional<std::uint64_t> reset_by_peer;

    bool closed = false;   // the library closed the stream both ways
    bool waiting = false;  // in the incoming queue, not accepted yet
    bool dropped = false;  // its handle is gone: what still arrives is discarded

    async::Signal sig;

    bool has_pending() const { return !stopped_by_peer && send.has_unsent(); }
    // From the library: data for the reader.
    void deliver(const std::uint8_t* data, std::size_t len, bool fin);
    // Copies out up to buf.size() received bytes; returns how many.
    std::size_t take_received(std::span<std::uint8_t> buf);
    // Forgets what was received and not read; returns how much that was.
    std::size_t discard_received();
    // The peer acknowledged `len` bytes from `offset`: they leave the send buffer.
    void acknowledged(std::uint64_t offset, std::uint64_t len);
    void clear_send();
    std::size_t unread() const { return rbuf.size() - rpos; }
};

struct ConnImpl : std::enable_shared_from_this<ConnImpl> {
    enum class State { handshaking, up, closing, draining, closed };

    ConnImpl(std::shared_ptr<EndpointImpl> ep, UdpSocket* sock, bool server);
    ~ConnImpl();

    // Setup.
    Status init_client(const NodeId& expected, const SocketAddr& remote, const std::vector<Bytes>& alpns,
                       const TransportSettings& settings, std::chrono::milliseconds limit);
    // `odcid`: the first destination id of a dialler whose address a Retry token proved.
    Status init_server(const ngtcp2_pkt_hd& hd, const SocketAddr& remote, const TransportSettings& settings,
                       const ngtcp2_cid* odcid);

    // Packet in, packets out.
    void on_packet(const std::uint8_t* data, std::size_t len, const sockaddr* from, socklen_t from_len);
    void after_read();    // runs what callbacks deferred, then writes
    void settle_fates();  // datagrams the library left without a fate, once nothing is in flight
    // Wakes the waiters once for everything a batch of packets brought (datagrams, fates).
    void flush_notify();
    void write();
    void schedule_write();
    void arm_timer();
    void on_deadline();  // the timer fired, perhaps early
    void on_timer();

    // Ending.
    void close_app(std::uint64_t code, std::string_view reason);
    void close_liberr(int liberr);
    void send_close(const ngtcp2_connection_close_error& ccerr, CloseReason reason);
    void enter_closed(CloseReason why);
    void destroy();  // frees ngtcp2 and TLS state; the object may live on in handles
    void add_reset_token(const std::uint8_t* token);
    void remove_reset_token(const std::uint8_t* token);

    std::size_t max_datagram_size() const;
    std::expected<std::uint64_t, DatagramError> send_datagram(proto::PacketBuffer data);
    std::optional<proto::PacketBuffer> take_datagram() { return dgram_in.pop(); }
    // The fate of datagram `id` when known; none while it is pending.
    std::optional<DatagramFate> fate_of(std::uint64_t id) const;

    // Streams: opening one (none while the peer's limit is reached), taking the next one the
    // peer opened, and returning a closed stream's credit to the peer.
    Result<std::shared_ptr<StreamImpl>> open_stream();
    std::shared_ptr<StreamImpl> take_incoming();
    void on_stream_closed(StreamImpl& s);
    void give_back_stream(StreamImpl& s);
    // Bytes stream `s` may still queue before it must wait for acknowledgements: its own
    // window's room, within the connection's.
    std::size_t stream_room(const StreamImpl& s) const;
    bool streams_full() const;  // the connection's window is held by unacknowledged bytes
    // Bytes of some stream acknowledged or dropped: room for the writers of every stream.
    void release_stream_bytes(std::uint64_t n);

    // What the handles (connection.cpp) call: they see the connection and its streams through
    // these alone, never the library.
    const NodeId& peer_id() const { return remote_id; }
    const Bytes& label() const { return alpn; }
    bool dialled() const { return !server; }
    const TransportSettings& transport() const { return settings; }
    bool is_up() const { return state == State::up; }
    const std::optional<CloseReason>& close_reason() const { return reason; }
    std::uint64_t path_generation() const { return path_gen; }
    std::size_t queued_datagrams() const { return dgram_out.size(); }
    // Returns after any change: datagrams, streams, close, path.
    asio::awaitable<void> changed() { return sig.wait(); }
    // Queues what fits of `data` on `s` now: how much (0: full, wait_for_room()); an error
    // once the stream takes no more data.
    Result<std::size_t> write_stream(StreamImpl& s, ByteView data);
    asio::awaitable<void> wait_for_room(StreamImpl& s);
    Status finish_stream(StreamImpl& s);
    // Received bytes copied to `buf` (their credit goes back to the peer), 0 at the end of the
    // peer's data, or an error; none while there is nothing yet (wait_for_data()).
    std::optional<Result<std::size_t>> read_stream(StreamImpl& s, std::span<std::uint8_t> buf);
    asio::awaitable<void> wait_for_data(StreamImpl& s) { return s.sig.wait(); }
    // Whether read_stream() would answer now (data, the end or an error).
    bool stream_readable(const StreamImpl& s) const {
        return s.unread() > 0 || s.rfin || s.reset_by_peer || s.closed || state != State::up;
    }
    void reset_stream(StreamImpl& s, std::uint64_t code);
    void stop_stream(StreamImpl& s, std::uint64_t code);
    // The handle is gone: stop both directions, give back the credit of unread data.
    void drop_stream(StreamImpl& s);

    std::uint64_t now() const;
    // Follows the library's current path (a move by path validation, or the peer's migration):
    // where packets go, what path() reports, and a path event.
    void sync_path();
    void note_congestion();  // counts a new recovery period, after each write
    void fill_path(PathInfo& out) const;
    std::string failure_text() const;

    std::shared_ptr<EndpointImpl> ep;
    UdpSocket* sock;
    bool server;
    asio::steady_timer timer;
    std::uint64_t deadline = UINT64_MAX;  // when the connection's timers are due next
    std::uint64_t armed_at = UINT64_MAX;  // when the timer fires
    std::uint64_t timer_sets = 0;         // times the timer was set (each a system call)
    bool due_posted = false;
    std::uint64_t close_deadline = UINT64_MAX;  // the end of the closing or draining period

    ngtcp2_conn* conn = nullptr;
    gnutls_session_t tls = nullptr;
    ngtcp2_crypto_conn_ref conn_ref{};
    State state = State::handshaking;

    NodeId expected_id{};
    NodeId remote_id{};
    bool id_proven = false;
    bool validated = false;  // a listener's: the dialler's address was proven by a Retry token
    bool wrong_key = false;
    bool got_reset = false;  // the peer answered with a stateless reset
    Bytes alpn;
    std::vector<Bytes> offered;
    std::vector<gnutls_datum_t> offered_datums;
    TransportSettings settings;

    // The library moves a dialler's connection only to a path with another local address, and
    // knows paths by their addresses alone: a relayed path's local address is a label of ours
    // (relay_local_ss), a direct one's the socket's. Packets go out of the one socket either way.
    sockaddr_storage local_ss{}, relay_local_ss{}, remote_ss{};
    void set_locals();
    ngtcp2_addr local_for(const sockaddr* remote_addr);
    ngtcp2_path path{};
    SocketAddr remote;
    std::uint64_t path_gen = 1;

    std::vector<CidKey> cids;          // every id registered in the endpoint's table
    std::vector<CidKey> reset_tokens;  // the peer's, for the ids this side sends to

    // Deferred from callbacks.
    bool completed_pending = false;
    bool write_scheduled = false;
    bool notify_pending = false;

    // Datagrams.
    DatagramOutQueue dgram_out;
    FateRing fates;
    DatagramInQueue dgram_in;
    std::uint64_t max_remote_dgram = 0;

    // The probe stream: a unidirectional stream of ours that carries one byte after the newest
    // packets of datagrams. The QUIC library arms its probe timeout for stream data but not for
    // packets of datagrams alone, so without it a lost window of datagrams would be followed by
    // silence for good. The byte goes in a packet of its own: the library takes the frames of
    // such a packet back when its probe timeout fires, and then reports no datagram of that
    // packet lost if it is. The peer discards the bytes.
    std::int64_t probe_stream = kProbeNotOpen;  // its id once open
    std::uint64_t probe_sent = 0, probe_acked = 0;
    bool dgrams_unprobed = false;  // packets of datagrams went out after the last probe byte

    // A stalled path (conn_stall.cpp): data waits for acknowledgement, the congestion window
    // is full, and nothing that asks for an acknowledgement went out for the stalled-probe
    // interval. A path probe (a small message of ours, outside QUIC) then goes every interval;
    // once the path is heard again (the probe's answer, or any packet) the library's probe
    // timeout is run at once instead of at its backed-off time.
    std::optional<std::uint64_t> stall_due() const;  // the next path probe; none: not stalled
    void send_path_probe(std::uint64_t ts);          // when it is due
    void path_heard(std::uint64_t ts);
    void ping_now();                      // a PING, for a peer that probes its path to us
    std::uint64_t idle_deadline() const;  // the earliest the library may close it as idle
    std::uint64_t last_rx = 0;            // when a packet of the peer was last read
    std::uint64_t last_path_probe = 0;
    std::uint64_t last_stall_run = 0;  // when the library's probe timeout was last run early
    std::uint64_t path_probes = 0;     // path probes sent
    std::uint64_t stall_probes = 0;    // the library's probe timeout run early
    bool heard = false;                // a packet of the peer was read

    // Streams.
    std::map<std::int64_t, std::shared_ptr<StreamImpl>> streams;
    std::deque<std::shared_ptr<StreamImpl>> incoming_streams;
    std::uint64_t stream_bytes_held = 0;  // over every stream: written, not acknowledged

    // Ending.
    std::optional<CloseReason> reason;
    Bytes close_pkt;

    // Counters for PathStats.
    std::uint64_t sent_packets = 0;
    std::uint64_t lost_packets = 0;         // that carried datagrams
    std::uint64_t closed_streams_lost = 0;  // packets with stream data lost, of streams now closed
    std::uint64_t congestion_events = 0;
    std::uint64_t last_recovery_ts = 0;

    std::weak_ptr<Connection> handle;
    std::shared_ptr<async::Signal> dial_sig;  // wakes the dial that made this connection
    async::Signal sig;                        // any change: datagrams, streams, close, path
};

struct EndpointImpl : std::enable_shared_from_this<EndpointImpl> {
    EndpointImpl(asio::any_io_executor ex, EndpointConfig cfg);

    Status start();
    void receive_loop(UdpSocket* s);
    void on_datagram(UdpSocket* s, const std::uint8_t* data, std::size_t len, const sockaddr* from,
                     socklen_t fromlen, std::vector<std::shared_ptr<ConnImpl>>& touched);
    void register_cid(const CidKey& cid, const std::shared_ptr<ConnImpl>& c);
    void unregister_cid(const CidKey& cid);
    UdpSocket* socket_for(const SocketAddr& to);
    UdpSocket* relay_socket();
    void admit(const std::shared_ptr<ConnImpl>& c);
    void drop_dead_accepted();
    void send_retry(UdpSocket* s, const ngtcp2_pkt_hd& hd, const sockaddr* to, socklen_t tolen);
    // The settings of a connection accepted from a first packet with this plaintext payload.
    TransportSettings accepted_transport(std::span<const std::uint8_t> payload) const;
    void evict_half_open();
    void prune_half_open();
    void send_stateless_reset(UdpSocket* s, const ngtcp2_version_cid& vc, std::size_t len, const sockaddr* to,
                              socklen_t tolen);
    // Path probes of stalled connections (conn_stall.cpp): answered at once; an answer tells
    // the connections that probed its sender that the path is back.
    void on_path_probe(UdpSocket* s, const std::uint8_t* data, std::size_t len, const sockaddr* from,
                       socklen_t fromlen);
    std::vector<std::weak_ptr<ConnImpl>> probing;  // connections whose path probe awaits an answer
    std::uint64_t answers_second = 0;              // the start of the second whose answers are counted
    std::uint64_t answers = 0;

    asio::any_io_executor ex;
    EndpointConfig cfg;
    NodeId id{};
    std::unique_ptr<TlsIdentity> tls;
    std::vector<std::unique_ptr<UdpSocket>> sockets;
    // Looked up by a view of the packet's bytes: no key is built per packet.
    CidMap<std::shared_ptr<ConnImpl>> by_cid;
    // A stateless reset carries no id of ours, only the token the peer gave for its id.
    CidMap<std::weak_ptr<ConnImpl>> by_reset_token;
    std::deque<std::shared_ptr<Connection>> accepted;
    async::Signal accept_sig;
    AddressBook book;
    bool closed = false;
    // The last failure of a dial, per node, until one succeeds (Endpoint::dial_failure).
    std::map<NodeId, std::string> dial_failures;
    static constexpr std::size_t kMaxDialFailures = 1024;
    void note_dial(const NodeId& peer, const Status& outcome);
    // Handshakes of incoming connections. Past `retry_threshold` of them a first packet must
    // carry a Retry token (a proven address); at `max_half_open` the oldest one makes room,
    // the unproven first. The unproven ones have a short handshake timeout.
    std::size_t handshaking = 0;
    std::size_t retry_threshold = 128;
    std::size_t max_half_open = 1024;
    std::deque<std::weak_ptr<ConnImpl>> half_open;  // in arrival order; may hold finished ones
    std::array<std::uint8_t, 32> token_secret{};    // random per endpoint: tokens die with it
    // Stateless reset tokens are derived from this key and each connection id. It comes from
    // the node key, so a restarted node answers its old connections' packets with the tokens
    // their peers hold and they end at once, not at their idle timeout.
    std::array<std::uint8_t, 32> reset_secret{};
    std::uint64_t dropped = 0;
    std::uint64_t retries_sent = 0;
    std::uint64_t evicted = 0;
    std::uint64_t resets_sent = 0;
    std::vector<RecvSlot> slots;
    std::vector<std::uint8_t> scratch;
    std::shared_ptr<const QuicClock> clock = std::make_shared<QuicClock>();
    // One send buffer for every connection: writes run one at a time on the executor.
    std::vector<std::uint8_t> txbuf;

    // Relays: null when the configuration gives none.
    RelayConfig relay_cfg;
    std::unique_ptr<RelayPaths> relays;
    // Address lookups: null when the configuration gives no service.
    LookupConfig lookup_cfg;
    std::unique_ptr<Lookups> lookups;

    // Runs the timers of every connection that are due by the endpoint's clock (tests call
    // it after moving the clock forward).
    void run_due_timers();
};

// The internals behind a public handle.
struct Access {
    static const std::shared_ptr<ConnImpl>& of(const Connection& c) { return c.impl_; }
    static const std::shared_ptr<StreamImpl>& of(const Stream& s) { return s.impl_; }
};
inline std::shared_ptr<ConnImpl> conn_impl_of(const Connection& c) { return Access::of(c); }
inline std::shared_ptr<StreamImpl> stream_impl_of(const Stream& s) { return Access::of(s); }

CidKey cid_key(const ngtcp2_cid& cid);
// At most NGTCP2_MAX_CIDLEN bytes of `data`: an id, or a reset token.
CidKey cid_key(const std::uint8_t* data, std::size_t len);

// The library's callbacks for a connection of ours (conn_callbacks.cpp).
ngtcp2_callbacks make_callbacks(bool server);

// A path probe or its answer: not QUIC (the fixed bit is clear), nor a punching message.
bool is_path_probe(const std::uint8_t* data, std::size_t len);

// True when the first packet of a client (accepted by ngtcp2_accept as `hd`) is an Initial of
// version 1 whose header and payload protection check out. `scratch` then ends with the
// plaintext payload, which starts at `*payload` when that is given.
bool first_packet_protection_ok(const std::uint8_t* data, std::size_t len, const ngtcp2_pkt_hd& hd,
                                std::vector<std::uint8_t>& scratch, std::size_t* payload = nullptr);

// The protocol labels that the ClientHello in a first Initial's plaintext `payload` offers, in
// its order; empty when the hello does not lie whole in it or is malformed.
std::vector<Bytes> first_packet_alpns(std::span<const std::uint8_t> payload);

}  // namespace qv::p2p::detail
