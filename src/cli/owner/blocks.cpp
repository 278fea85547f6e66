/*
 * Builds, checks and signs an owner's blocks and puts them on a chain. Both the genesis and the
 * next-block function fill in a block with fill_block and pass it through owner_sign_block, so a
 * block that fails a check there never gets a signature. The chain code then judges the signed
 * block by its own rules. Failures of the two stages stay apart in the ChainLoadError: line for
 * checking and signing, build for the chain.
 */
#include "cli/owner/blocks.hpp"

#include <utility>

namespace qv::cli {
namespace {

using control::ChainLoadError;
using control::RecordError;

// Constant time, as a key is compared.
bool same_key(const crypto::PublicKey& a, const crypto::PublicKey& b) {
    std::uint8_t diff = 0;
    // Collects the differences of all bytes with no early exit, so the time taken does not tell
    // where two keys first differ. One differing bit anywhere leaves diff nonzero.
    for (std::size_t i = 0; i < a.size(); ++i) diff |= static_cast<std::uint8_t>(a[i] ^ b[i]);
    return diff == 0;
}

control::Block fill_block(const crypto::SecretKey& owner, const control::NetworkId& network,
                          std::uint64_t height, const control::BlockId& prev, std::uint64_t time_ms,
                          std::vector<control::Transaction> txs) {
    control::Block b;
    // Has to come before txs is moved into the block below; afterwards the format would be chosen
    // from a moved-from list.
    b.format = control::lowest_block_format(txs);
    b.network = network;
    b.height = height;
    b.prev = prev;
    b.signer = owner.public_key();
    b.time = time_ms;
    b.txs = std::move(txs);
    return b;
}

}  // namespace

control::RecordResult<control::SignedBlock> owner_sign_block(control::Block block,
                                                             const crypto::SecretKey& owner) {
    // A value here is the complaint, so a true condition means the block is broken.
    if (auto broken = control::check_block_format(block))
        return std::unexpected(RecordError::invalid(std::move(*broken)));
    if (auto key = control::block_check_signer(block); !key) return std::unexpected(std::move(key).error());
    // The network's id is its owner's public key, as the genesis sets it, so no other key may
    // sign.
    if (!same_key(owner.public_key(), block.network)) return std::unexpected(RecordError::wrong_signer());
    if (control::write_block_body(block).size() > block_body_max_size)
        return std::unexpected(RecordError::length());
    return control::sign_block(block, owner);
}

std::expected<control::Chain, ChainLoadError> owner_chain_genesis(const crypto::SecretKey& owner,
                                                                  std::uint64_t time_ms,
                                                                  std::vector<control::Transaction> txs) {
    auto signed_block = owner_sign_block(fill_block(owner, owner.public_key(), 0, control::BlockId{}, time_ms,
                                                    std::move(txs)),
                                         owner);
    if (!signed_block) return std::unexpected(ChainLoadError::line(std::move(signed_block).error()));
    std::vector<control::SignedBlock> blocks;
    blocks.push_back(std::move(*signed_block));
    auto chain = control::chain_from_blocks<control::Definition>(std::move(blocks));
    if (!chain) return std::unexpected(ChainLoadError::build(std::move(chain).error()));
    return std::move(*chain);
}

std::expected<std::uint64_t, ChainLoadError> owner_chain_sign_next(control::Chain& chain,
                                                                   const crypto::SecretKey& owner,
                                                                   std::uint64_t time_ms,
                                                                   std::vector<control::Transaction> txs) {
    // With the head at height 4, the new block gets height 5 and the hash of block 4 as its prev.
    const control::HeadRef head = chain.head();
    auto signed_block = owner_sign_block(fill_block(owner, chain.network(), head.height + 1, head.hash,
                                                    time_ms, std::move(txs)),
                                         owner);
    if (!signed_block) return std::unexpected(ChainLoadError::line(std::move(signed_block).error()));
    if (auto r = control::chain_append_block(chain, std::move(*signed_block)); !r)
        return std::unexpected(ChainLoadError::build(std::move(r).error()));
    // Read after the append, so this is the new block's height.
    return chain.state().height;
}

}  // namespace qv::cli
