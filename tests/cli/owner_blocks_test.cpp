/*
 * Tests the signing of owner blocks at two levels. owner_chain_genesis and owner_chain_sign_next
 * put transactions on a chain, check them against its state and move its head. owner_sign_block
 * signs a ready block with no chain at hand, so it can judge only the block and the key. Where a
 * refused block was meant for a chain, the tests also check that the chain is left as it was.
 */
#include <gtest/gtest.h>

#include "cli/owner/blocks.hpp"
#include "cli/support/owner_fixture.hpp"
#include "control/block.hpp"

namespace qv::cli {
namespace {

using namespace test;
using control::RecordError;

// Transaction is a variant, so returning the AddNode converts it. Node fields other than the ID
// and the name keep their defaults.
control::Transaction add_node(const control::NodeId& id, std::string name) {
    control::AddNode a;
    a.node.id = id;
    a.node.name = std::move(name);
    return a;
}

TEST(OwnerBlocks, GenesisWithoutTransactionsIsFormatOneAtHeightZero) {
    auto owner = crypto::SecretKey::generate();
    auto chain = owner_chain_genesis(owner, 1234, {});
    ASSERT_TRUE(chain) << control::to_string(chain.error());
    ASSERT_EQ(chain->blocks().size(), 1u);
    const control::Block& b = chain->blocks()[0].block;
    EXPECT_EQ(b.format, 1);
    EXPECT_EQ(b.height, 0u);
    EXPECT_EQ(b.prev, control::BlockId{});
    // The owner's public key serves as the network's identity, so in the genesis the network and
    // the signer are the same value.
    EXPECT_EQ(b.network, owner.public_key());
    EXPECT_EQ(b.signer, owner.public_key());
    EXPECT_EQ(b.time, 1234u);
    EXPECT_EQ(chain->state().height, 0u);
}

TEST(OwnerBlocks, GenesisWithARefusedPoolYieldsNoChain) {
    auto owner = crypto::SecretKey::generate();
    auto chain = owner_chain_genesis(owner, 1, {control::SetPool{P("8.8.8.0/24")}});
    ASSERT_FALSE(chain);
    // The error holds either a line error or a build error. is_line() has to be asked before the
    // matching accessor is used.
    ASSERT_FALSE(chain.error().is_line());
    const auto& e = chain.error().build_error();
    EXPECT_EQ(e.kind(), control::ChainError::Kind::Invalid);
    EXPECT_EQ(e.height(), 0u);
    // Transactions are counted from 0 within their block, so the only one in the genesis is height
    // 0, tx 0.
    EXPECT_EQ(e.tx(), 0u);
}

TEST(OwnerBlocks, NextBlockWithoutTransactionIsRefusedAndTheChainKeepsItsHead) {
    auto owner = crypto::SecretKey::generate();
    auto chain = *owner_chain_genesis(owner, 1, {});
    auto head = chain.head();
    auto r = owner_chain_sign_next(chain, owner, 2, {});
    ASSERT_FALSE(r);
    ASSERT_TRUE(r.error().is_line());
    EXPECT_EQ(r.error().line_error(), RecordError::invalid("a block changes something"));
    EXPECT_EQ(chain.head(), head);
}

TEST(OwnerBlocks, FormatIsTheHighestTheTransactionsNeed) {
    auto id = new_node_id();
    struct Case {
        const char* what;
        std::vector<control::Transaction> txs;
        std::uint16_t format;
    };
    // The single transactions need formats 1 for AddNode and 3 for AddCustomer; SetRoutes raises a
    // block to 2 and SetPrefixSet to 4. The mixed lists show that the highest need decides:
    // AddNode, SetRoutes and SetPrefixSet together give 4.
    const std::vector<Case> cases = {
        {"AddNode and SetRoutes", {add_node(id, "web"), control::SetRoutes{id, {P("10.1.0.0/16")}}}, 2},
        {"and a SetPrefixSet",
         {add_node(id, "web"), control::SetRoutes{id, {}},
          control::SetPrefixSet{"office", control::SetHash{}}},
         4},
        {"AddCustomer alone", {control::AddCustomer{id, std::nullopt}}, 3},
        {"AddNode alone", {add_node(id, "web")}, 1},
    };
    auto owner = crypto::SecretKey::generate();
    for (const auto& c : cases) {
        control::Block b;
        b.format = control::lowest_block_format(c.txs);
        b.network = b.signer = owner.public_key();
        b.height = 1;
        b.txs = c.txs;
        // No chain is involved, so an AddCustomer in a network without members can be signed here;
        // only its encoding and format matter.
        auto s = owner_sign_block(b, owner);
        ASSERT_TRUE(s) << c.what << ": " << s.error().to_string();
        EXPECT_EQ(s->block.format, c.format) << c.what;
    }
}

TEST(OwnerBlocks, NextBlockLinksToTheHeadAndReturnsItsHeight) {
    auto owner = crypto::SecretKey::generate();
    auto chain = *owner_chain_genesis(owner, 1, {});
    // Taken before signing, because owner_chain_sign_next extends the chain in place and head()
    // then names the new block.
    auto old_head = chain.head();
    auto h = owner_chain_sign_next(chain, owner, 2, {add_node(new_node_id(), "web")});
    ASSERT_TRUE(h) << control::to_string(h.error());
    EXPECT_EQ(*h, 1u);
    EXPECT_EQ(chain.blocks().back().block.prev, old_head.hash);
    EXPECT_EQ(chain.blocks().back().block.height, old_head.height + 1);
    EXPECT_EQ(chain.state().nodes.size(), 1u);
}

TEST(OwnerBlocks, AnotherKeyCannotSignTheNextBlock) {
    auto owner = crypto::SecretKey::generate();
    auto chain = *owner_chain_genesis(owner, 1, {});
    auto stranger = crypto::SecretKey::generate();
    auto r = owner_chain_sign_next(chain, stranger, 2, {add_node(new_node_id(), "web")});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().line_error(), RecordError::invalid("only the owner signs blocks"));
    EXPECT_EQ(chain.blocks().size(), 1u);
}

TEST(OwnerBlocks, AKeyThatIsNotTheNetworksIsTheWrongSigner) {
    auto owner = crypto::SecretKey::generate();
    auto stranger = crypto::SecretKey::generate();
    control::Block b;
    // The block itself is consistent, with network and signer both the owner. Only the key handed
    // to the signing call differs, and that alone gives wrong_signer.
    b.network = b.signer = owner.public_key();
    auto r = owner_sign_block(b, stranger);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), RecordError::wrong_signer());
}

TEST(OwnerBlocks, BodyOfTheMostBytesIsSignedAndOneMoreIsRefused) {
    auto owner = crypto::SecretKey::generate();
    control::Block b;
    b.format = 4;
    b.network = b.signer = owner.public_key();
    b.height = 1;
    b.txs = {control::SetPrefixSet{"", std::nullopt}};
    const std::size_t empty = control::write_block_body(b).size();
    // The name's length prefix grows from one byte to three on the way; fill the rest with the name.
    auto& name = std::get<control::SetPrefixSet>(b.txs[0]).name;
    // The 2 taken off pays for the longer length prefix: one byte is already counted in empty,
    // three are needed now. So empty + 2 + name.size() is exactly block_body_max_size.
    name.assign(block_body_max_size - empty - 2, 'a');
    ASSERT_EQ(control::write_block_body(b).size(), block_body_max_size);
    auto ok = owner_sign_block(b, owner);
    ASSERT_TRUE(ok) << ok.error().to_string();
    // A body at its limit gives a record at its limit, so the two constants must differ by just
    // what signing adds around the body. Changing one without the other breaks this.
    EXPECT_EQ(ok->record.size(), control::block_max_size);
    name += 'a';
    auto too_long = owner_sign_block(b, owner);
    ASSERT_FALSE(too_long);
    EXPECT_EQ(too_long.error().to_string(), "not a signed record (bad length)");
}

TEST(OwnerBlocks, SigningIsDeterministicAndReadsBack) {
    auto owner = crypto::SecretKey::generate();
    control::Block b;
    b.format = 2;
    b.network = b.signer = owner.public_key();
    b.height = 3;
    // Values other than zero in prev, height and time let the comparison at the end notice a field
    // lost in writing or reading.
    b.prev[0] = 7;
    b.time = 99;
    auto id = new_node_id();
    b.txs = {add_node(id, "web"), control::SetRoutes{id, {P("10.0.0.0/8")}}};
    auto one = owner_sign_block(b, owner);
    auto two = owner_sign_block(b, owner);
    ASSERT_TRUE(one && two);
    // Equal records mean equal signatures too, so signing may not mix in anything random.
    EXPECT_EQ(one->record, two->record);
    auto back = control::read_signed_block(one->record);
    ASSERT_TRUE(back) << back.error().to_string();
    EXPECT_EQ(back->block, b);
}

TEST(OwnerBlocks, ThreeTransactionsWhoseSecondIsRefusedChangeNothing) {
    auto owner = crypto::SecretKey::generate();
    auto chain = *owner_chain_genesis(owner, 1, {});
    auto a = new_node_id();
    // The second transaction reuses the name "web", which makes it tx 1 of the block at height 1.
    // The first is valid by itself, yet must leave no node behind: a block applies whole or not at
    // all.
    auto r = owner_chain_sign_next(chain, owner, 2,
                                   {add_node(a, "web"), add_node(new_node_id(), "web"),
                                    add_node(new_node_id(), "db")});
    ASSERT_FALSE(r);
    const auto& e = r.error().build_error();
    EXPECT_EQ(e.kind(), control::ChainError::Kind::Invalid);
    EXPECT_EQ(e.height(), 1u);
    EXPECT_EQ(e.tx(), 1u);
    EXPECT_TRUE(chain.state().nodes.empty());
}

}  // namespace
}  // namespace qv::cli
