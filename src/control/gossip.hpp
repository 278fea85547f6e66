#pragma once
// Gossip messages: signed records a member broadcasts on its network's topic, announcing its
// chain head, carrying blocks, or listing the nodes it reaches directly. The reader checks
// size, decoding, canonical form, the payload rules and the sender's signature, in that
// order; what the message means is the membership's business.

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "base/bytes.hpp"
#include "control/block.hpp"
#include "control/chain.hpp"
#include "control/encoding.hpp"
#include "control/record.hpp"
#include "control/types.hpp"
#include "crypto/blake3.hpp"
#include "crypto/ed25519.hpp"

namespace qv::control {

inline constexpr std::size_t gossip_min_size = 64;
inline constexpr std::size_t gossip_max_size = 63552;
inline constexpr std::size_t gossip_software_max = 64;
inline constexpr std::size_t gossip_locator_max = 128;
inline constexpr std::size_t gossip_wires_max = 1000;

struct Announce {
    std::vector<HeadRef> locator;
    std::string software;
    std::uint64_t uptime_secs = 0;
    friend bool operator==(const Announce&, const Announce&) = default;
};

struct Blocks {
    HeadRef head;
    std::vector<SignedBlock> blocks;  // written as their stored records, never re-encoded
    friend bool operator==(const Blocks&, const Blocks&) = default;
};

struct Wires {
    std::vector<NodeId> wires;  // strictly increasing, without the sender
    bool asks = false;
    friend bool operator==(const Wires&, const Wires&) = default;
};

// Variant order is the encoding's index order.
using GossipPayload = std::variant<Announce, Blocks, Wires>;

struct GossipMessage {
    NetworkId network{};
    NodeId sender{};
    std::uint64_t time = 0;  // milliseconds since the Unix epoch
    GossipPayload payload;
    friend bool operator==(const GossipMessage&, const GossipMessage&) = default;
};

// A message as read: the value and a copy of its complete record.
struct SignedGossipMessage {
    GossipMessage message;
    Bytes record;
};

void write_gossip_body(const GossipMessage& m, Bytes& out);
Decoded<GossipMessage> read_gossip_body(Decoder& d);

// The payload rules, in their order; the broken rule's text. The signer applies them too.
std::optional<std::string> gossip_payload_check(const GossipPayload& payload, const NodeId& sender);

RecordResult<SignedGossipMessage> read_gossip_message(ByteView record);

// Checks the payload rules and the size, then signs. `key` must be the sender's key.
RecordResult<Bytes> sign_gossip_message(const GossipMessage& m, const crypto::SecretKey& key);

// The broadcast topic of a network: derive_key("quorvanet gossip topic v3", network id).
crypto::Hash gossip_topic(const NetworkId& network);

}  // namespace qv::control
