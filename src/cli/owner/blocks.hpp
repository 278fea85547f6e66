#pragma once
// The owner's side of the chain: blocks filled in from the owner store's transactions, checked
// as every node checks them, signed with the owner key, and added to the owner's copy of the
// chain in memory. Nothing here touches a file.

#include <cstdint>
#include <expected>
#include <vector>

#include "control/network_chain.hpp"
#include "control/record.hpp"
#include "crypto/ed25519.hpp"

namespace qv::cli {

// Largest body a block may have, so that signature and body fit a record.
inline constexpr std::size_t block_body_max_size = control::block_max_size - control::signature_size;

// Checks the block in the readers' order (format rules, signer, the key being the network's, the
// body's size) and signs it. A record it returns reads back into the same block.
control::RecordResult<control::SignedBlock> owner_sign_block(control::Block block,
                                                             const crypto::SecretKey& owner);

// A new chain of one genesis block carrying `txs`, signed by `owner`.
std::expected<control::Chain, control::ChainLoadError> owner_chain_genesis(
    const crypto::SecretKey& owner, std::uint64_t time_ms, std::vector<control::Transaction> txs);

// Signs the block after the head and appends it; returns the new height. On failure the chain
// is as it was.
std::expected<std::uint64_t, control::ChainLoadError> owner_chain_sign_next(
    control::Chain& chain, const crypto::SecretKey& owner, std::uint64_t time_ms,
    std::vector<control::Transaction> txs);

}  // namespace qv::cli
