#pragma once
// Chain blocks: signed records (64 to 61504 bytes) whose body holds the block format, the
// network, the height, the previous block's id, the signer, the time and the transactions.
// Only the network's owner signs. A block is named by the BLAKE3 hash of its complete stored
// record and is kept, written and passed on as those bytes, never re-encoded.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/bytes.hpp"
#include "control/encoding.hpp"
#include "control/record.hpp"
#include "control/transaction.hpp"
#include "control/types.hpp"
#include "crypto/ed25519.hpp"

namespace qv::control {

inline constexpr std::size_t block_min_size = 64;
inline constexpr std::size_t block_max_size = 61504;
inline constexpr std::uint16_t block_format_max = 4;

struct Block {
    std::uint16_t format = 1;
    NetworkId network{};
    std::uint64_t height = 0;
    BlockId prev{};          // all zero in the genesis
    NodeId signer{};         // must equal network
    std::uint64_t time = 0;  // milliseconds since the Unix epoch; no rule reads it
    std::vector<Transaction> txs;

    friend bool operator==(const Block&, const Block&) = default;
};

// A block as read or signed: the value and its complete record bytes (signature and body).
struct SignedBlock {
    Block block;
    Bytes record;

    BlockId id() const;
    friend bool operator==(const SignedBlock&, const SignedBlock&) = default;
};

// The canonical body. Used by the reader's canonical check and by the owner tools' signer.
void write_block_body(const Block& block, Bytes& out);
Bytes write_block_body(const Block& block);
void write_transaction(Encoder& e, const Transaction& tx);

Decoded<Transaction> read_transaction(Decoder& d);
Decoded<Block> read_block_body(Decoder& d);

// The first rule broken among: format range, each transaction's minimum format, the genesis
// rule, the "changes something" rule. Its text goes into RecordError::invalid.
std::optional<std::string> check_block_format(const Block& block);
// The network's verifying key; NotAnOwner when `network` is not a public key, Invalid when
// `signer` is not `network`.
RecordResult<crypto::PublicKey> block_check_signer(const Block& block);

// Reads and checks one block record: length, early format, decoding, canonical form, format
// rules, owner, signature.
RecordResult<SignedBlock> read_signed_block(ByteView record);

BlockId block_id(ByteView record);

// The block format from the varint right after the signature, decoding nothing else; none
// when there is no body, the varint is cut off, or it is too long for 16 bits.
std::optional<std::uint16_t> block_format_peek(ByteView record);

// ---- The owner's side ----

// The lowest format that carries every transaction (the highest minimum among them; 1 for none).
std::uint16_t lowest_block_format(const std::vector<Transaction>& txs);
// Encodes the body and signs it with the owner key. The block is taken as it is; callers that
// build blocks should use block_new.
SignedBlock sign_block(const Block& block, const crypto::SecretKey& owner);
// A block of the owner's network in the lowest format its transactions need, signed.
SignedBlock block_new(const crypto::SecretKey& owner, std::uint64_t height, const BlockId& prev,
                      std::uint64_t time_ms, std::vector<Transaction> txs);

}  // namespace qv::control
