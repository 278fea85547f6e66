#pragma once
// A node's signed address record: what a lookup service stores and hands out, and what the local
// network's announcements carry. It names the node, the direct addresses it is reached at and its
// home relay, with the time it was signed, and is signed with the node's own key, so a service or
// a neighbour on the LAN can pass it on but not change it. Every reader checks it whole.
//
// Wire form (big-endian), at most kMaxRecordSize bytes:
//   magic "QVAR" | version 1 | node id (32) | signed at, ms since the Unix epoch (8)
//   | relay URL length (2) | relay URL (printable ASCII, at most kMaxRecordRelayUrl; 0: none)
//   | address count (1, at most kMaxRecordAddrs) | per address: family 4 or 6 (1) | address (4 or
//   16) | port (2) | Ed25519 signature (64) over kRecordContext followed by every byte before it.

#include <chrono>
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

inline constexpr std::size_t kMaxRecordSize = 1024;
inline constexpr std::size_t kMaxRecordAddrs = 16;
inline constexpr std::size_t kMaxRecordRelayUrl = 512;
inline constexpr std::string_view kRecordContext = "quorvanet address record v1";
// How long a record counts after it was signed; nodes sign a fresh one well before.
inline constexpr std::chrono::milliseconds kRecordLifetime = std::chrono::minutes(15);
// How far ahead of the reader's clock a record may be signed (clocks differ a little).
inline constexpr std::chrono::milliseconds kRecordClockSkew = std::chrono::minutes(5);

struct AddressRecord {
    crypto::PublicKey id{};
    std::vector<SocketAddr> direct;
    std::optional<std::string> relay_url;
    std::uint64_t signed_at_ms = 0;

    friend bool operator==(const AddressRecord&, const AddressRecord&) = default;
};

// The signed wire bytes; the error names what does not fit (too many addresses, a relay URL too
// long or not printable ASCII, an address with port 0). `key` must be the record's node key.
Result<Bytes> address_record_sign(const AddressRecord& record, const crypto::SecretKey& key);

// Reads and checks a record: its form, its size, its node id (a prime-order point) and its
// signature under that id. The error says what is wrong, for a refusal the sender can read.
Result<AddressRecord> address_record_read(ByteView bytes);

// Whether a record read at `now_ms` (ms since the epoch) still counts: signed no more than
// kRecordLifetime before it and no more than kRecordClockSkew after it.
Status address_record_fresh(const AddressRecord& record, std::uint64_t now_ms);

// Reads, checks and requires freshness and the node id asked for: what a client trusts.
Result<AddressRecord> address_record_accept(ByteView bytes, const crypto::PublicKey& expected,
                                            std::uint64_t now_ms);

}  // namespace qv::relay
