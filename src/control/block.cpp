/*
 * Turns blocks into signed record bytes and back. For the owner, block_new picks the format, fills
 * in the header fields and hands over to sign_block, which encodes the body and signs it. For a
 * reader, read_signed_block passes read_signed_record an early format check, the body decoder, the
 * matching encoder and the rules that also yield the verifying key. Writers and readers must take
 * the same fields in the same order, because the encoded body does not name them.
 */
#include "control/block.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "base/overloaded.hpp"
#include "crypto/blake3.hpp"

namespace qv::control {

// Hashes the stored record on each call, not the decoded fields, so editing `block` leaves the id
// as it was.
BlockId SignedBlock::id() const { return block_id(record); }
BlockId block_id(ByteView record) { return crypto::blake3(record); }

void write_transaction(Encoder& e, const Transaction& tx) {
    // The variant index is the tag in the encoding: read_transaction turns 2 back into a
    // RenameNode, so reordering the alternatives of Transaction would change what existing blocks
    // mean.
    e.index(static_cast<std::uint32_t>(tx.index()));
    std::visit(
        overloaded{
            [&](const AddNode& t) {
                // The node's routes, sets and leaves_out are not encoded.
                e.array32(t.node.id).string(t.node.name).optional_ipv4(t.node.ipv4).strings(t.node.tags);
            },
            [&](const RemoveNode& t) { e.array32(t.id); },
            [&](const RenameNode& t) { e.array32(t.id).string(t.name); },
            [&](const SetIpv4& t) { e.array32(t.id).optional_ipv4(t.ipv4); },
            [&](const SetTags& t) { e.array32(t.id).strings(t.tags); },
            [&](const SetPool& t) { e.optional_ipv4_prefix(t.pool); },
            [&](const SetRoutes& t) { e.array32(t.id).ip_prefixes(t.routes); },
            [&](const SetCustomerPool& t) { e.optional_ipv4_prefix(t.pool); },
            [&](const AddCustomer& t) { e.array32(t.id).optional_ipv4(t.ipv4); },
            [&](const RemoveCustomer& t) { e.array32(t.id); },
            [&](const SetPrefixSet& t) {
                // The flag goes first so the reader knows whether a hash follows.
                e.string(t.name).presence(t.hash.has_value());
                if (t.hash) e.array32(*t.hash);
            },
            [&](const SetAnnouncement& t) {
                e.array32(t.id).destinations(t.lets_out).destinations(t.leaves_out);
            },
        },
        tx);
}

void write_block_body(const Block& b, Bytes& out) {
    Encoder e(out);
    // The format leads the body, so block_format_peek can read it without knowing the rest of the
    // layout.
    e.varint(b.format).array32(b.network).varint(b.height).array32(b.prev).array32(b.signer).varint(b.time);
    e.count(b.txs.size());
    for (const auto& tx : b.txs) write_transaction(e, tx);
}

Bytes write_block_body(const Block& block) {
    Bytes out;
    write_block_body(block, out);
    return out;
}

Decoded<Transaction> read_transaction(Decoder& d) {
    QV_TRY(std::uint32_t index, d.index(static_cast<std::uint32_t>(transaction_kinds)));
    switch (index) {
    case 0: {
        AddNode t;
        QV_TRY(t.node.id, d.public_key());
        QV_TRY(t.node.name, d.string());
        QV_TRY(t.node.ipv4, d.optional_ipv4());
        QV_TRY(t.node.tags, d.strings());
        return t;
    }
    case 1: {
        RemoveNode t;
        QV_TRY(t.id, d.public_key());
        return t;
    }
    case 2: {
        RenameNode t;
        QV_TRY(t.id, d.public_key());
        QV_TRY(t.name, d.string());
        return t;
    }
    case 3: {
        SetIpv4 t;
        QV_TRY(t.id, d.public_key());
        QV_TRY(t.ipv4, d.optional_ipv4());
        return t;
    }
    case 4: {
        SetTags t;
        QV_TRY(t.id, d.public_key());
        QV_TRY(t.tags, d.strings());
        return t;
    }
    case 5: {
        SetPool t;
        QV_TRY(t.pool, d.optional_ipv4_prefix());
        return t;
    }
    case 6: {
        SetRoutes t;
        QV_TRY(t.id, d.public_key());
        QV_TRY(t.routes, d.ip_prefixes());
        return t;
    }
    case 7: {
        SetCustomerPool t;
        QV_TRY(t.pool, d.optional_ipv4_prefix());
        return t;
    }
    case 8: {
        AddCustomer t;
        QV_TRY(t.id, d.public_key());
        QV_TRY(t.ipv4, d.optional_ipv4());
        return t;
    }
    case 9: {
        RemoveCustomer t;
        QV_TRY(t.id, d.public_key());
        return t;
    }
    case 10: {
        SetPrefixSet t;
        QV_TRY(t.name, d.string());
        QV_TRY(bool present, d.presence());
        if (present) {
            QV_TRY(t.hash, d.array32());
        }
        return t;
    }
    // Every index above 10 that d.index lets through is read as a SetAnnouncement, so a new
    // transaction kind needs its own case or its bytes would be decoded as this type.
    default: {
        SetAnnouncement t;
        QV_TRY(t.id, d.public_key());
        QV_TRY(t.lets_out, d.destinations());
        QV_TRY(t.leaves_out, d.destinations());
        return t;
    }
    }
}

Decoded<Block> read_block_body(Decoder& d) {
    Block b;
    QV_TRY(b.format, d.u16());
    QV_TRY(b.network, d.array32());
    QV_TRY(b.height, d.u64());
    QV_TRY(b.prev, d.array32());
    // The signer is read as a public key but the network as plain bytes, so a network that is no
    // key gets as far as block_check_signer and is reported as not_an_owner, not as a decoding
    // error.
    QV_TRY(b.signer, d.public_key());
    QV_TRY(b.time, d.u64());
    QV_TRY(b.txs, d.list<Transaction>([](Decoder& x) { return read_transaction(x); }, 2));
    return b;
}

namespace {

std::string format_range_text(std::uint16_t format) {
    return fmt::format("block format {} (this node reads 1 to {}): upgrade it", format, block_format_max);
}

bool all_zero(const BlockId& h) {
    return std::all_of(h.begin(), h.end(), [](std::uint8_t b) { return b == 0; });
}

}  // namespace

std::optional<std::string> check_block_format(const Block& b) {
    if (b.format == 0 || b.format > block_format_max) return format_range_text(b.format);
    for (const auto& tx : b.txs) {
        // A format 2 block holding a transaction that needs 3 is refused; one that needs 1 is
        // fine, since formats only add up.
        std::uint16_t need = transaction_min_format(tx);
        if (need > b.format)
            return fmt::format("a format {} block cannot carry a transaction of format {}", b.format, need);
    }
    if (b.height == 0 && !all_zero(b.prev)) return std::string("a genesis block has no previous");
    // An empty genesis passes, as height 0 is exempt; an empty block at height 5 does not.
    if (b.height > 0 && b.txs.empty()) return std::string("a block changes something");
    return std::nullopt;
}

RecordResult<crypto::PublicKey> block_check_signer(const Block& b) {
    // Tested before the signer, so a network that is no key gives not_an_owner even when the
    // signer differs too.
    if (!crypto::is_point(b.network)) return std::unexpected(RecordError::not_an_owner());
    if (b.signer != b.network) return std::unexpected(RecordError::invalid("only the owner signs blocks"));
    return b.network;
}

std::optional<std::uint16_t> block_format_peek(ByteView record) {
    // At least one body byte must follow the signature; this also keeps the subspan offset inside
    // the record.
    if (record.size() <= signature_size) return std::nullopt;
    Decoder d(record.subspan(signature_size));
    auto f = d.u16();
    if (!f) return std::nullopt;
    return *f;
}

RecordResult<SignedBlock> read_signed_block(ByteView record) {
    // Runs before the body is decoded: with a maximum of 4, a format 5 block gets the upgrade
    // message instead of an error from a layout this code cannot read.
    auto early = [](ByteView body) -> std::optional<RecordError> {
        Decoder d(body);
        auto f = d.u16();
        if (f && (*f == 0 || *f > block_format_max)) return RecordError::invalid(format_range_text(*f));
        return std::nullopt;  // a malformed varint is the decoder's to report
    };
    auto rules = [](const Block& b) -> RecordResult<crypto::PublicKey> {
        if (auto broken = check_block_format(b))
            return std::unexpected(RecordError::invalid(std::move(*broken)));
        // `signer` decoded as a point, so a network equal to it is one: skip the second
        // point decoding (it costs as much as half a verification).
        if (b.network == b.signer) return b.network;
        return block_check_signer(b);
    };
    auto block = read_signed_record<Block>(
        record, RecordBounds{block_min_size, block_max_size}, block_context, early,
        [](Decoder& d) { return read_block_body(d); },
        [](const Block& b, Bytes& out) { write_block_body(b, out); }, rules);
    if (!block) return std::unexpected(std::move(block).error());
    return SignedBlock{std::move(*block), Bytes(record.begin(), record.end())};
}

std::uint16_t lowest_block_format(const std::vector<Transaction>& txs) {
    // Starts at 1 because format 0 is refused; minimums of 1, 3 and 2 give 3.
    std::uint16_t f = 1;
    for (const auto& tx : txs) f = std::max(f, transaction_min_format(tx));
    return f;
}

SignedBlock sign_block(const Block& block, const crypto::SecretKey& owner) {
    Bytes body = write_block_body(block);
    SignedBlock out{block, sign_record(owner, block_context, body)};
    // Hold what a reader of these bytes gets: an AddNode's announcement does not travel.
    for (auto& tx : out.block.txs) {
        // SignedBlock equality compares the decoded block as well as the record. With these fields
        // kept, BasicChain::merge_blocks would take the block read back from its own bytes for a
        // different one. Clearing them after signing is harmless, as the body never held them.
        if (auto* add = std::get_if<AddNode>(&tx)) {
            add->node.routes.clear();
            add->node.sets.clear();
            add->node.leaves_out.clear();
        }
    }
    return out;
}

SignedBlock block_new(const crypto::SecretKey& owner, std::uint64_t height, const BlockId& prev,
                      std::uint64_t time_ms, std::vector<Transaction> txs) {
    Block b;
    // Must come before txs is moved into the block below, or it could see an emptied list and pick
    // format 1.
    b.format = lowest_block_format(txs);
    b.network = owner.public_key();
    b.height = height;
    b.prev = prev;
    b.signer = b.network;
    b.time = time_ms;
    b.txs = std::move(txs);
    return sign_block(b, owner);
}

}  // namespace qv::control
