#pragma once
// Keys, ids and blocks for the control tests; everything from fixed seeds.

#include <cstdint>
#include <vector>

#include "control/block.hpp"
#include "crypto/ed25519.hpp"

namespace qv::control::testing {

// A key from a one-byte seed: key(1) is the fixture network's owner.
crypto::SecretKey key(std::uint8_t seed);
NodeId node_id(std::uint8_t seed);
// 32 bytes that are not an Ed25519 point (y = 2^255 - 1 is not below the field prime).
std::array<std::uint8_t, 32> not_a_point();

// One transaction of each kind, in index order, with ids from seeds 20 upwards.
std::vector<Transaction> one_of_each_kind();

AddNode add_node(std::uint8_t seed, std::string name);

// A block on top of `prev` (or the genesis when `prev` is null) signed by the owner.
SignedBlock next_block(const crypto::SecretKey& owner, const SignedBlock* prev, std::vector<Transaction> txs);

}  // namespace qv::control::testing

namespace qv::control::testing {
// The fixture network's chain: five blocks signed by key(1) at fixed times, valid under the
// definition's rules, using every block format.
std::vector<SignedBlock> fixture_chain();
}  // namespace qv::control::testing
