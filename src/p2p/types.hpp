#pragma once
// Value types of the peer-to-peer endpoint: node ids, transport settings, path reports, close
// reasons and datagram errors. No QUIC or TLS header is visible from here.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <asio/ip/udp.hpp>

#include "base/bytes.hpp"
#include "crypto/ed25519.hpp"

namespace qv::p2p {

// A node is named by its Ed25519 public key.
using NodeId = crypto::PublicKey;

using SocketAddr = asio::ip::udp::endpoint;

enum class CongestionControl : std::uint8_t { reno, cubic, bbr, bbr2, none };

std::string_view congestion_name(CongestionControl c);

// The controller that really runs for a requested one. The QUIC library has no controller
// without a window, so `none` runs CUBIC: of the loss-based ones it backs off least and grows
// back fastest, and the library's BBR is held by its pacing to under 1 Gbit/s in
// bench/p2p_datagrams, a third of what CUBIC reaches.
CongestionControl applied_congestion(CongestionControl requested);

// Per-connection transport settings. Settings that the QUIC library cannot apply are kept as
// asked (so that reports can show them) and the nearest behaviour is used; see each field.
struct TransportSettings {
    // 0 disables keep-alive PINGs.
    std::chrono::milliseconds keep_alive{0};
    // A connection silent for this long is closed; 0 means no idle timeout.
    std::chrono::milliseconds idle_timeout{30'000};
    CongestionControl congestion = CongestionControl::cubic;
    // Recorded only: the library's loss detection uses the RFC 9002 threshold of 3 packets.
    std::uint32_t packet_threshold = 3;
    // Recorded only: the library runs one path per connection.
    std::uint32_t max_paths = 1;
    // Flow-control windows: what one stream and the whole connection may have in flight.
    std::uint64_t stream_window = 8u << 20;
    std::uint64_t connection_window = 32u << 20;
    std::uint64_t max_bidi_streams = 128;
    // Largest incoming datagram accepted; 0 disables datagrams on this connection. What the
    // endpoint advertises is at most what one packet carries (a 1472-byte UDP payload).
    std::uint64_t max_datagram_frame_size = 65535;
    // Outgoing datagrams waiting for the congestion window; the oldest is dropped beyond this.
    std::size_t datagram_queue = 1024;
    // While data waits for acknowledgement behind a full congestion window and nothing that
    // asks for one has gone out for this long, a path probe goes every this long, and once the
    // path answers the library's probe goes at once, however far its timeout has backed off: a
    // path that comes back after an outage is heard again within this. 0 leaves it to the library.
    std::chrono::milliseconds stalled_probe_interval{1000};
    // A dial attempt that has heard nothing from its direct address for this long is joined by
    // a fresh one there, whose first packet goes at once (the attempt's own retransmission
    // waits twice as long each time). 0: one attempt per address.
    std::chrono::milliseconds dial_race_after{1000};
};

// The seven statistics of a path. The library gives the MTU, the congestion window, the
// packets sent (counted by us), the packets declared lost and the congestion events (counted
// from the library's recovery periods); spurious congestion events and black holes are 0.
// The library reports losses per datagram and per stream, not per packet: `lost_packets`
// counts the lost packets that carried datagrams or stream data (the endpoint's probe bytes
// included; a packet with both counts twice), not those that carried only acknowledgements or
// other control frames, nor one whose frames the library had put into a probe when it found it
// lost. It only grows.
struct PathStats {
    std::uint16_t mtu = 0;
    std::uint64_t cwnd = 0;
    std::uint64_t sent_packets = 0;
    std::uint64_t lost_packets = 0;
    std::uint64_t congestion_events = 0;
    std::uint64_t spurious_congestion_events = 0;
    std::uint64_t black_holes_detected = 0;
};

// The selected path of a connection: direct (the peer's socket address) or relayed (the relay's
// URL; `remote` is then the endpoint's internal address of the route, of the prefix 100::/64).
struct PathInfo {
    SocketAddr remote;
    std::optional<std::string> relay_url;
    PathStats stats;
    std::chrono::microseconds rtt{0};
    std::uint64_t generation = 0;  // advanced at every change of the path
    bool relayed() const { return relay_url.has_value(); }
    std::string_view kind() const { return relay_url ? "relay" : "direct"; }
};

// Why a connection ended.
struct CloseReason {
    enum class Kind : std::uint8_t {
        application,  // CONNECTION_CLOSE with an application code and reason
        transport,    // CONNECTION_CLOSE with a transport error code (TLS alerts included)
        timed_out,    // idle timeout or handshake timeout
        reset,        // stateless reset by the peer
        endpoint_closed,
    };
    Kind kind = Kind::application;
    bool by_peer = false;
    std::uint64_t code = 0;
    std::string reason;

    // One line for logs and error chains, e.g. `closed by the peer: 1 "not a member"`.
    std::string text() const;
    friend bool operator==(const CloseReason&, const CloseReason&) = default;
};

// Why a datagram could not be queued.
enum class DatagramError : std::uint8_t {
    unsupported_by_peer,  // "datagrams not supported by peer"
    disabled,             // "datagram support disabled"
    too_large,            // "datagram too large"
    connection_lost,      // "connection lost"
};
std::string_view datagram_error_text(DatagramError e);

// What became of a datagram whose fate was asked for. `unknown`: the datagram is too old for
// the connection to remember.
enum class DatagramFate : std::uint8_t { acked, lost, connection_lost, unknown };

// A refusal by an admission hook: the connection is closed with this application code and
// reason, which the peer reads.
struct Refusal {
    std::uint64_t code = 0;
    std::string reason;
};

}  // namespace qv::p2p
