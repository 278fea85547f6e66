// The definition driven by the chain: its rules plugged into the chain's checks.

#include <gtest/gtest.h>

#include "control/apply.hpp"
#include "control/chain.hpp"
#include "control/support/control_values.hpp"

namespace qv::control {
namespace {

using test::A;
using test::P;
using DefinitionChain = BasicChain<Definition>;

crypto::SecretKey owner() {
    crypto::Seed seed;
    seed.fill(0x42);
    return crypto::SecretKey::from_seed(seed);
}

// Sets the first byte only, so ids made from different numbers differ.
NodeId id_of(std::uint8_t b) {
    NodeId id{};
    id[0] = b;
    return id;
}

Transaction add(std::uint8_t id, std::string name, std::optional<IpAddr> ipv4 = {}) {
    Node n;
    n.id = id_of(id);
    n.name = std::move(name);
    n.ipv4 = ipv4;
    return AddNode{std::move(n)};
}

TEST(DefinitionChain, BlocksBuildTheDefinition) {
    const auto key = owner();
    // Transactions apply in order, so the pool has to be set before a node with an IPv4 address is
    // added. The customer pool in the next block precedes its customer for the same reason.
    auto genesis =
        block_new(key, 0, BlockId{}, 1000, {SetPool{P("10.1.0.0/16")}, add(1, "relay", A("10.1.0.1"))});
    auto second = block_new(key, 1, genesis.id(), 2000,
                            {SetCustomerPool{P("100.64.0.0/24")}, AddCustomer{id_of(9), A("100.64.0.2")}});
    auto chain = chain_from_blocks<Definition>({genesis, second});
    ASSERT_TRUE(chain) << chain.error().to_string([](const DefinitionError& e) { return e.to_string(); });
    const Definition& d = chain->state();
    // The network's id is the public key of the genesis block's signer.
    EXPECT_EQ(d.network, key.public_key());
    EXPECT_EQ(d.height, 1u);
    EXPECT_EQ(definition_node_by_name(d, "relay")->ipv4, A("10.1.0.1"));
    EXPECT_EQ(d.customers.by_ipv4.at(A("100.64.0.2")), id_of(9));
}

TEST(DefinitionChain, ARefusedTransactionKeepsTheWholeBlockOut) {
    const auto key = owner();
    auto genesis = block_new(key, 0, BlockId{}, 1000, {add(1, "a")});
    auto chain = chain_from_blocks<Definition>({genesis});
    ASSERT_TRUE(chain);
    const Definition before = chain->state();
    // Transactions are numbered from zero. Adding b and c would succeed on its own; number 2
    // reuses the name "a" from the genesis block and refuses the block.
    auto bad = block_new(key, 1, genesis.id(), 2000, {add(2, "b"), add(3, "c"), add(4, "a")});
    auto r = chain_append_block(*chain, bad);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().to_string([](const DefinitionError& e) { return e.to_string(); }),
              "block 1, transaction 2: the name a is taken");
    EXPECT_EQ(r.error().error(), std::optional<DefinitionError>(DefinitionError::DuplicateName{"a"}));
    // Neither b nor c may show up in the chain's state, although both come before the refused
    // transaction.
    EXPECT_EQ(chain->state(), before);
    EXPECT_EQ(chain->blocks().size(), 1u);

    // The same block checked on its own definition leaves the first two applied.
    Definition alone = before;
    // This call changes the definition in place and stops at the first refusal without undoing
    // earlier changes. A caller that needs all or nothing must work on a copy.
    auto applied = definition_apply_block(alone, bad.block);
    ASSERT_FALSE(applied);
    EXPECT_EQ(applied.error().to_string(), "block 1, transaction 2: the name a is taken");
    // One node from the genesis block plus b and c.
    EXPECT_EQ(alone.nodes.size(), 3u);
}

}  // namespace
}  // namespace qv::control
