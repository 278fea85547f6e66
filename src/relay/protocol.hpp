#pragma once
// The relay protocol: how a node that cannot be reached directly exchanges packets with its peers
// through a relay server, and how it learns the public address its UDP socket is seen from.
//
// Stream (TCP; TLS when the relay's URL is https, plain for http):
//   1. The client sends an HTTP/1.1 upgrade request on the URL's path, so that the connection
//      passes proxies and load balancers that speak HTTP:
//        GET /path HTTP/1.1 / Host: host[:port] / Connection: Upgrade / Upgrade: quorvanet-relay-1
//      The server answers "101 Switching Protocols" with the same Upgrade header, or an HTTP error
//      with the reason as its body, and closes. The head is bounded (kMaxHttpHead).
//   2. Frames follow in both directions: type (1 byte), payload length (4 bytes, big-endian),
//      payload. A payload over kMaxPayload, an unknown type or a payload of the wrong form closes
//      the connection, with a close frame saying why where the sender is still writable.
//        challenge  server→client  version (1) | random challenge (32)
//        proof      client→server  node key (32) | Ed25519 signature (64) over proof_message()
//        ready      server→client  (empty): the key is proven; packets may flow
//        send       client→server  destination node id (32) | packet
//        recv       server→client  source node id (32) | packet
//        peer_gone  server→client  node id (32) | reason (1): a packet to that node was not
//                                  delivered because it has no connection here
//        keep_alive both           (empty): sent when a side has sent nothing for a while
//        close      both           reason (UTF-8 text, at most kMaxCloseReason bytes)
//      The signed message binds the proof to this session (the challenge) and to the relay the
//      client meant (the host name it dialled) under a context string, so a relay that passes a
//      challenge on cannot have the answer accepted elsewhere. Node keys must be prime-order
//      points: a key plus a torsion point would let one secret hold several ids.
//      Hole punching needs no frame of its own: candidate addresses travel as packets to the peer.
//
// Address discovery (UDP, port kDiscoveryPort unless configured): the client sends a request of
// kDiscoveryRequestSize bytes, magic "QVRD" | version | 1 | nonce (16) | zero padding; the server
// answers magic | version | 2 | the same nonce | family (4 or 6) | port (2) | address (16, IPv4 in
// the first 4 bytes): the source address and port it saw the request come from. The nonce binds
// an answer to its request; the answer is never larger than the request, so the server cannot be
// used to amplify traffic toward a forged source.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/bytes.hpp"
#include "base/error.hpp"
#include "base/socket_addr.hpp"
#include "crypto/ed25519.hpp"

namespace qv::relay {

using NodeId = crypto::PublicKey;
using Challenge = std::array<std::uint8_t, 32>;
using Nonce = std::array<std::uint8_t, 16>;

inline constexpr std::uint8_t kVersion = 1;
inline constexpr std::string_view kUpgradeToken = "quorvanet-relay-1";
inline constexpr std::size_t kMaxHttpHead = 8 * 1024;
inline constexpr std::size_t kMaxPacket = 65535;
inline constexpr std::size_t kMaxPayload = 32 + kMaxPacket;
inline constexpr std::size_t kFrameHeader = 5;
inline constexpr std::size_t kMaxCloseReason = 512;
inline constexpr std::uint16_t kDiscoveryPort = 7842;
inline constexpr std::size_t kDiscoveryRequestSize = 64;
inline constexpr std::size_t kDiscoveryResponseSize = 4 + 1 + 1 + 16 + 1 + 2 + 16;

enum class FrameType : std::uint8_t {
    challenge = 1,
    proof = 2,
    ready = 3,
    send = 4,
    recv = 5,
    peer_gone = 6,
    keep_alive = 7,
    close = 8,
};

enum class GoneReason : std::uint8_t { not_connected = 1 };

struct ChallengeFrame {
    Challenge challenge{};
};
struct ProofFrame {
    NodeId key{};
    crypto::Signature signature{};
};
struct ReadyFrame {};
// A packet with its peer: the destination in a send frame, the source in a recv frame.
struct PacketFrame {
    NodeId peer{};
    Bytes data;
};
struct PeerGoneFrame {
    NodeId peer{};
    GoneReason reason = GoneReason::not_connected;
};
struct KeepAliveFrame {};
struct CloseFrame {
    std::string reason;
};

struct Frame {
    FrameType type = FrameType::keep_alive;
    // The fields of the type's form; the others stay empty.
    ChallengeFrame challenge;
    ProofFrame proof;
    PacketFrame packet;
    PeerGoneFrame gone;
    CloseFrame close;
};

// Encoders append one whole frame to `out`.
void encode_challenge(Bytes& out, const Challenge& challenge);
void encode_proof(Bytes& out, const NodeId& key, const crypto::Signature& signature);
void encode_ready(Bytes& out);
// `type` is send or recv; `data` at most kMaxPacket bytes (checked by the caller).
void encode_packet(Bytes& out, FrameType type, const NodeId& peer, ByteView data);
void encode_peer_gone(Bytes& out, const NodeId& peer, GoneReason reason);
void encode_keep_alive(Bytes& out);
// The reason is cut to kMaxCloseReason bytes on a character boundary.
void encode_close(Bytes& out, std::string_view reason);

// A push parser: fed whatever bytes have arrived, it yields whole frames. It holds at most one
// frame's bytes (kFrameHeader + kMaxPayload). After an error it stays failed.
class FrameReader {
public:
    // Takes bytes; returns how many were used (all of them unless a frame completed first).
    std::size_t feed(ByteView bytes);
    // The next whole frame, nullopt when more bytes are needed, or the error that ends the stream.
    Result<std::optional<Frame>> next();
    // Bytes held for the frame under way.
    std::size_t buffered() const { return buffer_.size(); }

private:
    Bytes buffer_;
    std::size_t pos_ = 0;
    std::optional<Error> failed_;
};

// One frame from exactly its bytes (for the reader and the fuzz target).
Result<Frame> parse_frame(FrameType type, ByteView payload);
std::string_view frame_type_name(FrameType type);

// The host name a proof is bound to: lower-case, without brackets around an IPv6 address and
// without a port.
std::string relay_name_of_host(std::string_view host);
// The bytes a client signs: context string, the relay's name, the challenge.
Bytes proof_message(std::string_view relay_name, const Challenge& challenge);
// Checks a proof against any of the relay's names; the error names what is wrong with it.
Status verify_proof(const ProofFrame& proof, const std::vector<std::string>& relay_names,
                    const Challenge& challenge);

// The HTTP upgrade.
std::string upgrade_request(std::string_view path, std::string_view host_header);
struct UpgradeRequest {
    std::string path;
    std::string host;
};
// Parses a whole request head (through the blank line); the error is the HTTP status and reason
// the server answers with.
struct HttpRefusal {
    int status = 400;
    std::string reason;
};
std::expected<UpgradeRequest, HttpRefusal> parse_upgrade_request(std::string_view head);
std::string upgrade_response();
std::string refusal_response(const HttpRefusal& refusal);
// A plain HTTP/1.1 request's head (the lookup service's): method, target and the body's length.
struct HttpRequestHead {
    std::string method;
    std::string target;
    std::optional<std::size_t> content_length;
};
std::expected<HttpRequestHead, HttpRefusal> parse_request_head(std::string_view head);
// The standard reason phrase of a status ("Not Found"); "Error" for one not listed here.
std::string_view http_status_text(int status);
// A response that closes the connection after `body`.
std::string http_response(int status, std::string_view content_type, ByteView body);
// A response's head: its status and the body's length.
struct HttpResponseHead {
    int status = 0;
    std::optional<std::size_t> content_length;
};
Result<HttpResponseHead> parse_response_head(std::string_view head);

// Checks the server's answer head; the error carries the status line and body when refused.
Status check_upgrade_response(std::string_view head);
// The length of the head in `bytes` through its blank line, nullopt when it is not complete.
std::optional<std::size_t> http_head_length(std::string_view bytes);

// Address discovery.
Bytes discovery_request(const Nonce& nonce);
// nullopt for anything but a well-formed request (the server ignores it).
std::optional<Nonce> parse_discovery_request(ByteView datagram);
Bytes discovery_response(const Nonce& nonce, const SocketAddr& observed);
// nullopt unless it is a well-formed answer to `nonce`.
std::optional<SocketAddr> parse_discovery_response(ByteView datagram, const Nonce& nonce);

}  // namespace qv::relay
