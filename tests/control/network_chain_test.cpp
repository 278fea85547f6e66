/*
 * Takes a network's chain of blocks from text to state and back. A fixture chain is written as
 * text and read again, and the Definition its transactions build is compared with known values.
 * The other tests put one more block on top, by append, by merge or by signing a new one, and look
 * at the outcome, the error text and what the chain holds afterwards. The fixture's head is at
 * height 4, so the first block added is block 5.
 */
#include "control/network_chain.hpp"

#include <gtest/gtest.h>

#include "control/support/fixtures.hpp"

namespace qv::control {
namespace {

using namespace testing;

TEST(NetworkChain, FixtureChainBuildsTheDefinition) {
    auto blocks = fixture_chain();
    auto chain = chain_from_text<Definition>(chain_to_text(blocks));
    ASSERT_TRUE(chain) << to_string(chain.error());
    const Definition& d = chain->state();
    EXPECT_EQ(d.network, key(1).public_key());
    EXPECT_EQ(d.height, 4u);
    ASSERT_EQ(d.nodes.size(), 2u);
    EXPECT_EQ(d.nodes[0].name, "relay");
    EXPECT_EQ(d.nodes[0].routes.size(), 2u);
    EXPECT_EQ(d.nodes[1].sets, std::vector<std::string>{"web"});
    EXPECT_EQ(d.customers.size(), 1u);
    EXPECT_EQ(d.sets.count("web"), 1u);
}

TEST(NetworkChain, DefinitionRefusalsCarryHeightAndIndex) {
    auto blocks = fixture_chain();
    Chain chain = *chain_from_blocks<Definition>(blocks);
    const Definition before = chain.state();
    // Two transactions, the second refused: the first does not stay either.
    SignedBlock bad = next_block(key(1), &blocks.back(), {add_node(40, "extra"), add_node(41, "relay")});
    auto r = chain_append_block(chain, bad);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), ChainError::Kind::Invalid);
    // Transactions count from 0 within their block: add_node(40) is 0 and the refused add_node(41)
    // is 1.
    EXPECT_EQ(to_string(r.error()), "block 5, transaction 1: the name relay is taken");
    EXPECT_EQ(chain.state(), before);

    // The merge path must refuse the block with the same text, and leave the list of blocks as it
    // was.
    auto merged = chain_merge_blocks(chain, {bad});
    ASSERT_FALSE(merged);
    EXPECT_EQ(to_string(merged.error()), "block 5, transaction 1: the name relay is taken");
    EXPECT_EQ(chain.blocks(), blocks);

    // The repeated block is reported by its own height, 0, not by the height that would come next.
    auto loaded = chain_from_text<Definition>(chain_to_text({blocks[0], blocks[0]}));
    ASSERT_FALSE(loaded);
    EXPECT_EQ(to_string(loaded.error()), "block 0 does not follow the chain: it is a second genesis block");
}

TEST(NetworkChain, OwnerSignsTheNextBlock) {
    Chain chain = *chain_from_blocks<Definition>(fixture_chain());
    SignedBlock next = chain_next_block(chain, key(1), 1'800'000'000'000, {SetTags{node_id(20), {"core"}}});
    EXPECT_EQ(next.block.height, 5u);
    EXPECT_EQ(next.block.prev, chain.head().hash);
    EXPECT_EQ(next.block.format, 1);
    auto read = read_signed_block(next.record);
    ASSERT_TRUE(read) << read.error().to_string();
    EXPECT_EQ(*read, next);
    auto merged = chain_merge_blocks(chain, {next});
    ASSERT_TRUE(merged) << to_string(merged.error());
    // The head moved from height 4 to height 5.
    EXPECT_EQ(*merged, MergeOutcome(merge::Extended{4, 5}));
    EXPECT_EQ(chain.state().nodes[0].tags, std::vector<std::string>{"core"});

    // Another key makes a block of its own network, which this chain refuses.
    SignedBlock foreign = chain_next_block(chain, key(3), 1, {SetTags{node_id(20), {"x"}}});
    // The foreign record reads well by itself, so it takes the merge to refuse it. The head is at
    // 5 by now, hence block 6 in the error.
    ASSERT_TRUE(read_signed_block(foreign.record));
    auto refused = chain_merge_blocks(chain, {foreign});
    ASSERT_FALSE(refused);
    EXPECT_EQ(to_string(refused.error()), "block 6 belongs to another network");
}

}  // namespace
}  // namespace qv::control
