/*
 * Encodes, decodes, checks and signs gossip messages. A body is network, sender, time, payload
 * index and payload, the payload being an Announce, Blocks or Wires. Reading passes a signed
 * record through read_signed_record with callbacks to the body reader, the body writer and the
 * payload rules; signing applies the same rules before it writes the body and signs it. The
 * payload rules live apart from the decoder so that both directions share them.
 */
#include "control/gossip.hpp"

#include <algorithm>

namespace qv::control {
namespace {

constexpr DecodeError refused{DecodeError::Kind::refused};

void write_payload(Encoder& e, const Announce& a) {
    e.count(a.locator.size());
    for (const auto& h : a.locator) write_head_ref(e, h);
    e.string(a.software).varint(a.uptime_secs);
}

// Each block goes out as its stored record bytes behind a length, not encoded anew, so its
// signature still covers exactly what is sent.
void write_payload(Encoder& e, const Blocks& b) {
    write_head_ref(e, b.head);
    e.count(b.blocks.size());
    for (const auto& blk : b.blocks) e.bytes(blk.record);
}

void write_payload(Encoder& e, const Wires& w) {
    e.count(w.wires.size());
    for (const auto& id : w.wires) e.array32(id);
    e.boolean(w.asks);
}

// The case numbers must follow the order of the alternatives in GossipPayload, because the writer
// sends the variant's own index.
Decoded<GossipPayload> read_payload(Decoder& d) {
    auto index = d.index(3);
    if (!index) return std::unexpected(index.error());
    switch (*index) {
    case 0: {
        Announce a;
        // 33 guides only the reservation: with 330 bytes left, a claimed count of 11 reserves
        // nothing. The length limit is tested later, in gossip_payload_check.
        auto locator = d.list<HeadRef>([](Decoder& d) { return read_head_ref(d); }, 33);
        if (!locator) return std::unexpected(locator.error());
        a.locator = std::move(*locator);
        auto software = d.string();
        if (!software) return std::unexpected(software.error());
        a.software = std::move(*software);
        auto uptime = d.u64();
        if (!uptime) return std::unexpected(uptime.error());
        a.uptime_secs = *uptime;
        return a;
    }
    case 1: {
        Blocks b;
        auto head = read_head_ref(d);
        if (!head) return std::unexpected(head.error());
        b.head = *head;
        // Each embedded block is read in full as it comes; its own error is not passed on.
        auto blocks = d.list<SignedBlock>(
            [](Decoder& d) -> Decoded<SignedBlock> {
                auto record = d.bytes();
                if (!record) return std::unexpected(record.error());
                auto block = read_signed_block(*record);
                // Whatever was wrong inside the block, the outer reader sees plain refused,
                // because the block reader's error is not a DecodeError kind.
                if (!block) return std::unexpected(refused);
                return std::move(*block);
            },
            1 + block_min_size);
        if (!blocks) return std::unexpected(blocks.error());
        b.blocks = std::move(*blocks);
        return b;
    }
    // Only index 2 arrives here, since d.index(3) has refused anything larger.
    default: {
        Wires w;
        auto wires = d.list<NodeId>([](Decoder& d) { return d.public_key(); }, 32);
        if (!wires) return std::unexpected(wires.error());
        w.wires = std::move(*wires);
        auto asks = d.boolean();
        if (!asks) return std::unexpected(asks.error());
        w.asks = *asks;
        return w;
    }
    }
}

}  // namespace

// The index must precede the payload, as the reader picks the payload type from it.
void write_gossip_body(const GossipMessage& m, Bytes& out) {
    Encoder e(out);
    e.array32(m.network).array32(m.sender).varint(m.time).index(
        static_cast<std::uint32_t>(m.payload.index()));
    std::visit([&](const auto& p) { write_payload(e, p); }, m.payload);
}

// Reads structure only: bytes left over in d are not looked at, and size and order limits are not
// applied.
Decoded<GossipMessage> read_gossip_body(Decoder& d) {
    GossipMessage m;
    auto network = d.array32();
    if (!network) return std::unexpected(network.error());
    m.network = *network;
    auto sender = d.public_key();
    if (!sender) return std::unexpected(sender.error());
    m.sender = *sender;
    auto time = d.u64();
    if (!time) return std::unexpected(time.error());
    m.time = *time;
    auto payload = read_payload(d);
    if (!payload) return std::unexpected(payload.error());
    m.payload = std::move(*payload);
    return m;
}

// Gives the reason of the first broken rule, or nothing when all hold. Blocks has no rule here and
// always passes.
std::optional<std::string> gossip_payload_check(const GossipPayload& payload, const NodeId& sender) {
    if (const auto* a = std::get_if<Announce>(&payload)) {
        if (a->software.size() > gossip_software_max) return "software string too long";
        if (a->locator.size() > gossip_locator_max) return "locator too long";
    } else if (const auto* w = std::get_if<Wires>(&payload)) {
        if (w->wires.size() > gossip_wires_max) return "too many wires";
        // Strict order rules out duplicates as well: for A, B, B the pair at i = 2 fails. Starting
        // at 1 lets empty and one-element lists through.
        for (std::size_t i = 1; i < w->wires.size(); ++i)
            if (!(w->wires[i - 1] < w->wires[i])) return "wires not sorted, or listed twice";
        if (std::find(w->wires.begin(), w->wires.end(), sender) != w->wires.end())
            return "a wire to the sender itself";
    }
    return std::nullopt;
}

RecordResult<SignedGossipMessage> read_gossip_message(ByteView record) {
    auto m = read_signed_record<GossipMessage>(
        record, RecordBounds{gossip_min_size, gossip_max_size}, gossip_context,
        [](ByteView) { return std::optional<RecordError>(); }, [](Decoder& d) { return read_gossip_body(d); },
        [](const GossipMessage& m, Bytes& out) { write_gossip_body(m, out); },
        [](const GossipMessage& m) -> RecordResult<crypto::PublicKey> {
            // The sender is handed back as the signer's key only once the payload rules hold; a
            // broken rule becomes an invalid error with its reason.
            if (auto broken = gossip_payload_check(m.payload, m.sender))
                return std::unexpected(RecordError::invalid(std::move(*broken)));
            return m.sender;
        });
    if (!m) return std::unexpected(std::move(m).error());
    // The message keeps its own copy of the signed bytes, so the caller's buffer may go away.
    return SignedGossipMessage{std::move(*m), Bytes(record.begin(), record.end())};
}

RecordResult<Bytes> sign_gossip_message(const GossipMessage& m, const crypto::SecretKey& key) {
    // A message must be signed by the key it names as sender; anything else stops here before any
    // encoding work.
    if (key.public_key() != m.sender) return std::unexpected(RecordError::wrong_signer());
    if (auto broken = gossip_payload_check(m.payload, m.sender))
        return std::unexpected(RecordError::invalid(std::move(*broken)));
    Bytes body;
    write_gossip_body(m, body);
    // The limit covers signature and body together, so a body of exactly gossip_max_size minus
    // signature_size still passes.
    if (signature_size + body.size() > gossip_max_size) return std::unexpected(RecordError::length());
    return sign_record(key, gossip_context, body);
}

crypto::Hash gossip_topic(const NetworkId& network) {
    // The same network key always gives the same topic, so members find each other without
    // exchanging it. Changing the context string would move nodes to a different topic, cut off
    // from those using the old one.
    return crypto::blake3_derive_key("quorvanet gossip topic v3", network);
}

}  // namespace qv::control
