/*
 * Runs the chain functions over short chains of signed blocks, with FakeDefinition supplying the
 * state and its rules. line makes the usual chain, fork derives a branch from it, and build turns
 * a block list into a FakeChain, which also provides the expected state. The tests go from
 * building and appending through locators, lookup and paging to merging, where a failure has to
 * leave both blocks and state as they were. In lists from line and fork the index of a block is
 * its height, and the tests rely on that when they pick blocks.
 */
#include "control/chain.hpp"

#include <gtest/gtest.h>

#include "control/support/fake_definition.hpp"
#include "control/support/fixtures.hpp"

namespace qv::control {
namespace {

using namespace testing;
using Kind = FakeChainError::Kind;

const crypto::SecretKey owner = key(1);
const crypto::SecretKey other_owner = key(2);

// The tag is what tells blocks apart: two blocks on the same parent with different tags have
// different ids, which is how branches arise here. With another key the block belongs to that
// key's network, even when prev is one of owner's blocks.
SignedBlock tagged(const SignedBlock* prev, const std::string& tag, const crypto::SecretKey& k = owner) {
    return next_block(k, prev, {SetTags{node_id(5), {tag}}});
}

// Blocks 0..height: a genesis adding one node, then one tag per block ("b1", "b2", ...).
std::vector<SignedBlock> line(std::uint64_t height, const crypto::SecretKey& k = owner) {
    // A null previous block makes a genesis. Node 5 is the one later blocks tag and the one the
    // "dup" cases try to add again.
    std::vector<SignedBlock> out{next_block(k, nullptr, {add_node(5, "a")})};
    // tagged returns a finished block before push_back runs, so the pointer to out.back() is no
    // longer in use if the vector reallocates.
    for (std::uint64_t h = 1; h <= height; ++h)
        out.push_back(tagged(&out.back(), "b" + std::to_string(h), k));
    return out;
}

// Blocks that part from `base` at height `at`: copies below it, then new blocks up to `to`.
std::vector<SignedBlock> fork(const std::vector<SignedBlock>& base, std::uint64_t at, std::uint64_t to) {
    // at must lie between 1 and base.size(), since the first new block needs a copied one to
    // follow. fork(blocks, 3, 6) keeps blocks 0 to 2 and adds f3 to f6. The new blocks are signed
    // by owner, so base has to be owner's chain.
    std::vector<SignedBlock> out(base.begin(), base.begin() + at);
    for (std::uint64_t h = at; h <= to; ++h) out.push_back(tagged(&out.back(), "f" + std::to_string(h)));
    return out;
}

// For lists that are expected to build; error cases call chain_from_blocks themselves. It applies
// the list from the genesis on, which makes its state the reference for a chain that was merged.
FakeChain build(const std::vector<SignedBlock>& blocks) {
    auto c = chain_from_blocks<FakeDefinition>(blocks);
    EXPECT_TRUE(c);
    return std::move(*c);
}

// The definition is needed because the text for a refused transaction includes the definition's
// own error.
std::string text(const FakeChainError& e) { return chain_error_text<FakeDefinition>(e); }

TEST(Chain, BuildsFromTheGenesis) {
    auto blocks = line(3);
    FakeChain c = build(blocks);
    EXPECT_EQ(c.height(), 3u);
    EXPECT_EQ(c.state().height, 3u);
    // The genesis sets no tag, so the list shows blocks 1 to 3 applied once each and in order.
    EXPECT_EQ(c.state().tags_seen, (std::vector<std::string>{"b1", "b2", "b3"}));
    EXPECT_EQ(c.blocks(), blocks);
    EXPECT_EQ(chain_head(c), (HeadRef{3, blocks[3].id()}));
}

TEST(Chain, BuildErrors) {
    auto blocks = line(3);
    struct Case {
        const char* what;
        std::vector<SignedBlock> list;
        Kind kind;
        std::uint64_t height;
        std::string text;
    };
    SignedBlock bad_genesis = next_block(owner, nullptr, {add_node(5, "a"), add_node(5, "again")});
    // A list that does not begin with a genesis reports height 0, the block it lacks, even when it
    // starts at 3. A second genesis has its own wording, as there is no block before 0 to name. In
    // "other network" the block is built on blocks[0], so only its network is at odds.
    const Case cases[] = {
        {"empty", {}, Kind::NoGenesis, 0, "the chain does not start with a genesis block"},
        {"starts at 3", {blocks[3]}, Kind::NoGenesis, 0, "the chain does not start with a genesis block"},
        {"genesis breaks a rule",
         {bad_genesis},
         Kind::Invalid,
         0,
         "block 0, transaction 1: node listed twice"},
        {"genesis twice",
         {blocks[0], blocks[0]},
         Kind::DoesNotLink,
         0,
         "block 0 does not follow the chain: it is a second genesis block"},
        {"gap", {blocks[0], blocks[2]}, Kind::DoesNotLink, 2, "block 2 does not follow block 1"},
        {"other network",
         {blocks[0], tagged(&blocks[0], "x", other_owner)},
         Kind::OtherNetwork,
         1,
         "block 1 belongs to another network"},
    };
    for (const auto& c : cases) {
        auto r = chain_from_blocks<FakeDefinition>(c.list);
        ASSERT_FALSE(r) << c.what;
        EXPECT_EQ(r.error().kind(), c.kind) << c.what;
        EXPECT_EQ(r.error().height(), c.height) << c.what;
        EXPECT_EQ(text(r.error()), c.text) << c.what;
    }
    auto r = chain_from_blocks<FakeDefinition>({bad_genesis});
    // Transactions count from 0: the second add_node is the one that repeats node 5.
    EXPECT_EQ(r.error().tx(), 1u);
    EXPECT_EQ(r.error().error(), FakeError{"node listed twice"});
}

TEST(Chain, AppendErrorsLeaveTheChainAsItWas) {
    auto blocks = line(7);
    FakeChain c = build({blocks.begin(), blocks.begin() + 5});  // height 4
    const FakeChain before = c;

    auto foreign = line(5, other_owner);
    // foreign[5] does not link to this chain's block 4 either, so the result also shows that the
    // network is checked before the link.
    auto r = chain_append_block(c, foreign[5]);
    EXPECT_EQ(r.error(), FakeChainError::other_network(5));

    r = chain_append_block(c, blocks[7]);
    EXPECT_EQ(r.error(), FakeChainError::does_not_link(7));
    // The chain is at height 4, but the text names the height just below the refused block, not
    // the head.
    EXPECT_EQ(text(r.error()), "block 7 does not follow block 6");

    FakeChain at3 = build({blocks.begin(), blocks.begin() + 4});
    SignedBlock wrong_prev = tagged(&blocks[2], "x");      // height 3 on block 2...
    SignedBlock h4_wrong_prev = tagged(&wrong_prev, "y");  // ...so this height 4 does not follow block 3
    EXPECT_EQ(chain_append_block(at3, h4_wrong_prev).error(), FakeChainError::does_not_link(4));

    // Three transactions, the third refused: nothing of the block stays.
    SignedBlock three =
        next_block(owner, &blocks[4], {add_node(6, "b"), add_node(7, "c"), RemoveNode{node_id(8)}});
    // The first two transactions are acceptable on their own, so nodes 6 and 7 must not remain in
    // the state once the third fails.
    r = chain_append_block(c, three);
    ASSERT_FALSE(r);
    EXPECT_EQ(text(r.error()), "block 5, transaction 2: not a member");
    EXPECT_EQ(c.state(), before.state());
    EXPECT_EQ(c.blocks(), before.blocks());

    // One transaction, refused.
    r = chain_append_block(c, next_block(owner, &blocks[4], {add_node(5, "dup")}));
    EXPECT_EQ(text(r.error()), "block 5, transaction 0: node listed twice");
    EXPECT_EQ(c.state(), before.state());

    // The refused blocks have not moved the head, so the proper block 5 still fits.
    ASSERT_TRUE(chain_append_block(c, blocks[5]));
    EXPECT_EQ(c.height(), 5u);
    EXPECT_EQ(c.state().height, 5u);
}

TEST(Chain, Locator) {
    EXPECT_EQ(locator_heights(0), (std::vector<std::uint64_t>{0}));
    EXPECT_EQ(locator_heights(2), (std::vector<std::uint64_t>{2, 1, 0}));
    // The steps back from the head are 1, 1, 2, 4 and so on, giving 10, 9, 8, 6, 2. The next step
    // of 8 would pass below zero, so the list closes with 0 and always reaches the genesis.
    EXPECT_EQ(locator_heights(10), (std::vector<std::uint64_t>{10, 9, 8, 6, 2, 0}));
    EXPECT_EQ(locator_heights(100), (std::vector<std::uint64_t>{100, 99, 98, 96, 92, 84, 68, 36, 0}));
    // The longest case: the head, 64 heights at distances 1, 2, 4 up to 2^63, and the closing 0
    // make 66 entries. The step must not wrap around on the way.
    auto longest = locator_heights(UINT64_MAX);
    EXPECT_LE(longest.size(), 66u);
    EXPECT_EQ(longest.back(), 0u);

    auto blocks = line(100);
    FakeChain c = build(blocks);
    std::vector<HeadRef> expect;
    for (std::uint64_t h : {100, 99, 98, 96, 92, 84, 68, 36, 0}) expect.push_back({h, blocks[h].id()});
    EXPECT_EQ(chain_locator(c), expect);

    FakeChain one = build({blocks[0], blocks[1]});
    EXPECT_EQ(chain_locator(one), (std::vector<HeadRef>{{1, blocks[1].id()}, {0, blocks[0].id()}}));
}

TEST(Chain, FindBlockByHash) {
    auto blocks = line(5);
    FakeChain c = build({blocks.begin(), blocks.begin() + 4});  // height 3
    auto longer = build(blocks);
    // The longer chain's locator is 5, 4, 3, 1, 0. The search takes the first entry that matches,
    // so it answers 3 and not a lower common block.
    EXPECT_EQ(find_block_by_hash(c, chain_locator(longer)), 3u);  // 5 and 4 are beyond this chain
    // An id counts only at the height given with it: block 0's id at height 9 is passed over
    // although the chain holds that block.
    EXPECT_EQ(find_block_by_hash(c, {{9, blocks[0].id()}, {2, blocks[2].id()}}), 2u);
    EXPECT_EQ(find_block_by_hash(c, {{1, blocks[2].id()}, {7, blocks[3].id()}}), std::nullopt);
    EXPECT_EQ(find_block_by_hash(c, {}), std::nullopt);
}

TEST(Chain, BlocksAfterWithinABudget) {
    auto blocks = line(5);
    FakeChain c = build(blocks);
    // The budgets below assume that blocks 2 to 4 have records as large as block 1's, which needs
    // tags and heights of equal encoded length. The genesis carries a different transaction, so it
    // is no measure.
    std::size_t each = blocks[1].record.size();
    auto heights = [](const std::vector<SignedBlock>& v) {
        std::vector<std::uint64_t> h;
        for (const auto& b : v) h.push_back(b.block.height);
        return h;
    };
    using H = std::vector<std::uint64_t>;
    EXPECT_EQ(heights(chain_blocks_after(c, 1, 1)), (H{2}));  // the first always
    // The budget counts record bytes and may be used up exactly; one byte less drops block 4.
    EXPECT_EQ(heights(chain_blocks_after(c, 1, 3 * each)), (H{2, 3, 4}));
    EXPECT_EQ(heights(chain_blocks_after(c, 1, 3 * each - 1)), (H{2, 3}));
    EXPECT_EQ(heights(chain_blocks_after(c, 5, 1 << 20)), H{});
    // Adding 1 to this height would wrap to 0 and return the whole chain, so it has to be treated
    // as past the head.
    EXPECT_EQ(heights(chain_blocks_after(c, UINT64_MAX, 1 << 20)), H{});
    EXPECT_EQ(heights(chain_blocks_after(c, std::nullopt, 1 << 20)), (H{0, 1, 2, 3, 4, 5}));
    EXPECT_EQ(chain_blocks_after(c, 3, 1 << 20).front(), blocks[4]);
}

// Every branch of the merge, from a chain at height 5.
TEST(Chain, MergeOutcomes) {
    auto blocks = line(8);
    const std::vector<SignedBlock> held(blocks.begin(), blocks.begin() + 6);
    auto forked = fork(blocks, 3, 6);  // parts at 3, reaches 6
    auto even = fork(blocks, 3, 5);    // parts at 3, reaches 5
    SignedBlock other_genesis = next_block(owner, nullptr, {add_node(9, "z")});
    // fork always keeps the genesis, so this branch is built by hand. Its genesis adds node 9
    // only, yet its blocks tag node 5: the case depends on FakeDefinition accepting tags for a
    // node that was not added.
    auto from_other = std::vector<SignedBlock>{other_genesis};
    for (int h = 1; h <= 6; ++h) from_other.push_back(tagged(&from_other.back(), "o" + std::to_string(h)));
    // Follows block 6 properly at height 7, so only the definition's rules can refuse it.
    SignedBlock refused = next_block(owner, &blocks[6], {add_node(5, "dup")});
    SignedBlock foreign = tagged(&blocks[6], "x", other_owner);
    // Stands at height 5 with forked[4] as its parent, while the chain holds a different block 4,
    // so there is nothing to attach it to.
    SignedBlock unlinked_prev = tagged(&forked[4], "u");  // height 6 whose prev is not block 5

    struct Case {
        const char* what;
        std::vector<SignedBlock> received;
        std::optional<MergeOutcome> outcome;  // none: an error
        std::string error;
        std::vector<SignedBlock> after;  // the chain's blocks afterwards
    };
    // Both ends are included: slice(blocks, 3, 5) holds blocks 3, 4 and 5.
    auto slice = [](const std::vector<SignedBlock>& v, std::size_t from, std::size_t to) {
        return std::vector<SignedBlock>(v.begin() + from, v.begin() + to + 1);
    };
    auto concat = [](std::vector<SignedBlock> a, const std::vector<SignedBlock>& b) {
        a.insert(a.end(), b.begin(), b.end());
        return a;
    };
    // Extended holds the old and new head heights, NotLonger the first height that differs, and
    // LongerBranch that height and the new head. A tie keeps the held chain. A first block that
    // cannot be attached is the outcome Unlinked, but a gap later in the list is an error. Errors
    // undo everything: in "second new block refused" block 6 is good, yet the chain still ends at
    // 5.
    const Case cases[] = {
        {"empty list", {}, merge::AllHeld{}, "", held},
        {"own last three", slice(blocks, 3, 5), merge::AllHeld{}, "", held},
        {"own genesis", slice(blocks, 0, 0), merge::AllHeld{}, "", held},
        {"next two", slice(blocks, 6, 7), merge::Extended{5, 7}, "", slice(blocks, 0, 7)},
        {"held then new", slice(blocks, 4, 8), merge::Extended{5, 8}, "", blocks},
        {"a gap before them", slice(blocks, 7, 7), merge::Unlinked{}, "", held},
        {"first prev does not match", {unlinked_prev}, merge::Unlinked{}, "", held},
        {"fork reaching the same height", slice(even, 3, 5), merge::NotLonger{3}, "", held},
        {"fork behind held blocks", slice(even, 1, 5), merge::NotLonger{3}, "", held},
        {"one differing block at the head", slice(fork(blocks, 5, 5), 5, 5), merge::NotLonger{5}, "", held},
        {"fork reaching further", slice(forked, 3, 6), merge::LongerBranch{3, 6}, "", forked},
        {"fork behind held blocks reaching further", slice(forked, 2, 6), merge::LongerBranch{3, 6}, "",
         forked},
        {"other genesis reaching further", from_other, merge::LongerBranch{0, 6}, "", from_other},
        {"other genesis alone", {other_genesis}, merge::NotLonger{0}, "", held},
        {"second new block refused",
         {blocks[6], refused},
         std::nullopt,
         "block 7, transaction 0: node listed twice",
         held},
        {"another network anywhere",
         {blocks[6], blocks[7], foreign},
         std::nullopt,
         "block 7 belongs to another network",
         held},
        {"fork with a gap past the end", concat(slice(forked, 3, 4), slice(blocks, 8, 8)), std::nullopt,
         "block 8 does not follow block 7", held},
        {"fork refused further on",
         concat(slice(forked, 3, 5), {next_block(owner, &forked[5], {RemoveNode{node_id(77)}})}),
         std::nullopt, "block 6, transaction 0: not a member", held},
    };
    for (const auto& c : cases) {
        // A merge changes the chain, so each case starts from a fresh one at height 5.
        FakeChain chain = build(held);
        auto r = chain_merge_blocks(chain, c.received);
        if (c.outcome) {
            ASSERT_TRUE(r) << c.what << ": " << text(r.error());
            EXPECT_EQ(*r, *c.outcome) << c.what << ": got " << to_string(*r);
        } else {
            ASSERT_FALSE(r) << c.what << ": got " << to_string(*r);
            EXPECT_EQ(text(r.error()), c.error) << c.what;
        }
        EXPECT_EQ(chain.blocks(), c.after) << c.what;
        EXPECT_EQ(chain.state().height, chain.height()) << c.what;
        // Comparing with a chain built from scratch catches traces of an abandoned branch or a
        // half-applied list that the block list alone would not show.
        EXPECT_EQ(chain.state(), build(c.after).state()) << c.what;
    }
}

TEST(Chain, HeadRefEncoding) {
    HeadRef h{300, BlockId{1, 2, 3}};
    Bytes out;
    Encoder e(out);
    write_head_ref(e, h);
    // Two bytes for the height and 32 for the id. 300 is 2 * 128 + 44, so the first byte is 44
    // with the continuation bit set, 0xAC.
    ASSERT_EQ(out.size(), 34u);
    EXPECT_EQ(out[0], 0xAC);
    Decoder d(out);
    EXPECT_EQ(read_head_ref(d), h);
}

}  // namespace
}  // namespace qv::control
