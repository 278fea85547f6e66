#pragma once
// The multicast DNS messages of the endpoint's lookup on the local network (RFC 6762 framing):
// a node announces its signed address record as the TXT record of
// "<node id in base32>._quorvanet._udp.local", and asks for another node's by a query for that
// name. The reader takes any datagram: it bounds the counts, the names (with compression pointers
// followed iteratively, a bounded number of times) and the TXT data, and keeps only what is ours.
// What it yields is not trusted yet: the record must still verify under the id of its name.

#include <cstddef>
#include <optional>
#include <vector>

#include "base/bytes.hpp"
#include "crypto/ed25519.hpp"

namespace qv::p2p {

inline constexpr std::uint16_t kMdnsPort = 5353;
inline constexpr std::string_view kMdnsService = "_quorvanet._udp.local";

struct MdnsAnswer {
    crypto::PublicKey id{};
    Bytes record;  // the TXT strings joined: the signed address record's wire bytes
};

struct MdnsMessage {
    bool response = false;
    std::vector<crypto::PublicKey> questions;  // ids asked for
    std::vector<MdnsAnswer> answers;
};

// A query for node `id`'s record.
Bytes mdns_query(const crypto::PublicKey& id);
// An answer (also sent unasked, as an announcement) carrying node `id`'s signed record.
Bytes mdns_announcement(const crypto::PublicKey& id, ByteView record);
// The parts of a datagram that concern this service; none when it is not a DNS message.
std::optional<MdnsMessage> mdns_read(ByteView datagram);

}  // namespace qv::p2p
