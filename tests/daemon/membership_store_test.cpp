// The stored chain file: replaced whole, private, never blocked by a crash's leftover; and the
// folder of chains put aside.

#include <sys/stat.h>

#include <fstream>
#include <string>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/thread_pool.hpp>
#include <asio/use_future.hpp>
#include <gtest/gtest.h>

#include "base/hex.hpp"
#include "daemon/membership/support.hpp"
#include "daemon/state/chain_file.hpp"
#include "daemon/state/left_chains.hpp"

namespace qv::daemon {
namespace {

using namespace testing;
using control::SignedBlock;

struct Stored {
    TempDir dir;
    std::filesystem::path path = dir.path() / "chain";
    std::filesystem::path tmp = dir.path() / "chain.tmp";
    crypto::SecretKey a = key(10), b = key(11);
    std::vector<SignedBlock> blocks;
    std::shared_ptr<Membership> m;

    Stored() {
        blocks = {genesis({a, b})};
        grow(blocks, 3, b.public_key(), 1);
        MembershipSettings s;
        s.path = path;
        s.clock = std::make_shared<ManualClock>();
        m = Membership::create(chain_of({blocks.front()}), a, fresh_admission(), std::move(s));
    }
    Result<OutsideOutcome> adopt(std::size_t upto) {
        return m->apply_outside_blocks(
            std::vector<SignedBlock>(blocks.begin() + 1, blocks.begin() + upto + 1));
    }
};

// Runs `a` to its end on a context of the test's own thread.
template <class T>
T sync(asio::awaitable<T> a) {
    asio::io_context io;
    auto f = asio::co_spawn(io, std::move(a), asio::use_future);
    io.run();
    return f.get();
}

void write_text(const std::filesystem::path& p, const std::string& text) { std::ofstream(p) << text; }

unsigned mode_of(const std::filesystem::path& p) {
    struct stat st {};
    EXPECT_EQ(::stat(p.c_str(), &st), 0);
    return st.st_mode & 07777;
}

TEST(MembershipChainFile, AStoreReplacesTheFileWholeAndPrivate) {
    Stored s;
    auto r = s.adopt(3);
    ASSERT_TRUE(r.has_value()) << r.error().joined();
    EXPECT_TRUE(std::holds_alternative<OutsideAdopted>(*r));
    auto text = chain_file_read(s.path);
    ASSERT_TRUE(text.has_value());
    EXPECT_EQ(*text, control::chain_to_text(s.m->chain_blocks().blocks()));
    EXPECT_EQ(mode_of(s.path), 0600u);
    EXPECT_FALSE(std::filesystem::exists(s.tmp));
}

// A crash between creating the temporary and renaming it leaves `chain.tmp` behind; the next
// store goes through, and the chain it leaves reads back whole.
TEST(MembershipChainFile, ALeftoverTemporaryDoesNotBlockTheStore) {
    Stored s;
    ASSERT_TRUE(s.adopt(1).has_value());
    write_text(s.tmp, "half a chain from before the crash\n");
    ::chmod(s.tmp.c_str(), 0644);
    ASSERT_TRUE(s.adopt(3).has_value());
    EXPECT_FALSE(std::filesystem::exists(s.tmp));
    auto text = chain_file_read(s.path);
    ASSERT_TRUE(text.has_value());
    auto chain = chain_from_file_text(*text, "the stored chain");
    ASSERT_TRUE(chain.has_value()) << chain.error().joined();
    EXPECT_EQ(chain->blocks(), std::vector<SignedBlock>(s.blocks.begin(), s.blocks.begin() + 4));
    EXPECT_EQ(mode_of(s.path), 0600u);
}

// A store that fails after writing the temporary takes it away again, so the next one is not
// refused for it; the chain in memory stays the new one.
TEST(MembershipChainFile, AFailedStoreLeavesNoTemporaryBehind) {
    Stored s;
    std::filesystem::create_directory(s.path);  // the rename over it fails
    ASSERT_TRUE(s.adopt(2).has_value());        // adopted; the failed store is only logged
    EXPECT_FALSE(std::filesystem::exists(s.tmp));
    EXPECT_EQ(s.m->chain_blocks().height(), 2u);
    auto failed = sync(s.m->chain_file_store());
    ASSERT_FALSE(failed.has_value());
    EXPECT_NE(failed.error().joined().find("writing"), std::string::npos) << failed.error().joined();
    std::filesystem::remove(s.path);
    ASSERT_TRUE(sync(s.m->chain_file_store()).has_value());
    auto text = chain_file_read(s.path);
    ASSERT_TRUE(text.has_value());
    EXPECT_EQ(*text, control::chain_to_text(s.m->chain_blocks().blocks()));
}

TEST(MembershipChainFile, AfterTheStopNothingIsWritten) {
    Stored s;
    ASSERT_TRUE(s.adopt(1).has_value());
    const auto before = chain_file_read(s.path);
    s.m->stop();
    auto r = s.adopt(3);
    ASSERT_TRUE(r.has_value());
    EXPECT_TRUE(std::holds_alternative<OutsideUnchanged>(*r));
    EXPECT_TRUE(sync(s.m->chain_file_store()).has_value());
    EXPECT_EQ(chain_file_read(s.path), before);
}

TEST(MembershipChainFile, RemovingIsQuietWhenTheFileIsGone) {
    Stored s;
    ASSERT_TRUE(s.adopt(1).has_value());
    EXPECT_TRUE(sync(s.m->chain_file_remove()).has_value());
    EXPECT_FALSE(std::filesystem::exists(s.path));
    EXPECT_TRUE(sync(s.m->chain_file_remove()).has_value());
}

// On a pool the file is written off the caller's thread, in the order asked: a burst of stores
// ends with the last text, and a removal after them is not undone by one still queued.
TEST(MembershipChainFile, OnAPoolTheWritesKeepTheirOrder) {
    TempDir dir;
    const auto path = dir.path() / "chain";
    asio::thread_pool pool(2);
    auto store = ChainStore::create(path, pool.get_executor());
    for (int i = 0; i < 50; ++i) store->store_later("text " + std::to_string(i) + "\n");
    sync(store->flushed());
    EXPECT_EQ(chain_file_read(path), std::string("text 49\n"));

    for (int i = 0; i < 50; ++i) store->store_later("again " + std::to_string(i) + "\n");
    EXPECT_TRUE(sync(store->remove()).has_value());
    EXPECT_FALSE(std::filesystem::exists(path));
    EXPECT_TRUE(sync(store->store("last\n")).has_value());
    EXPECT_EQ(chain_file_read(path), std::string("last\n"));
    pool.join();
}

TEST(MembershipChainFile, OutsideBlocksOfAnotherNetworkAreRefused) {
    Stored s;
    const auto other = key(2);
    auto g = control::block_new(other, 0, control::BlockId{}, 1, {add_node(s.a, "x")});
    auto b1 = control::block_new(other, 1, g.id(), 2, {control::SetTags{s.a.public_key(), {"t"}}});
    auto r = s.m->apply_outside_blocks({b1});
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().joined(), fmt::format("these blocks are of network {}, this node is in {}",
                                              to_hex(other.public_key()), to_hex(s.m->network())));
}

TEST(LeftChains, OnlyFilesNamedForANetworkAreListed) {
    TempDir dir;
    EXPECT_TRUE(left_chains_list(dir.path()).empty());  // no folder
    const auto left = dir.path() / "left";
    std::filesystem::create_directory(left);
    const std::string lower(64, 'a'), upper(64, 'A'), mixed = std::string(63, 'a') + "b";
    struct Case {
        std::string name;
        bool listed;
    };
    const std::vector<Case> cases{
        {lower + ".chain", true},
        {upper + ".chain", true},
        {mixed + ".chain", true},
        {std::string(63, 'a') + ".chain", false},
        {std::string(65, 'a') + ".chain", false},
        {std::string(63, 'a') + "g.chain", false},
        {lower + ".chain.tmp", false},
        {lower + ".chaim", false},
        {std::string(62, 'a') + "\xc3\xa9.chain", false},
    };
    for (const auto& c : cases) write_text(left / c.name, "x");
    const auto list = left_chains_list(dir.path());
    ASSERT_EQ(list.size(), 3u);
    EXPECT_EQ(list[0], (LeftChain{lower, (left / (upper + ".chain")).string()}));
    EXPECT_EQ(list[1], (LeftChain{lower, (left / (lower + ".chain")).string()}));
    EXPECT_EQ(list[2], (LeftChain{mixed, (left / (mixed + ".chain")).string()}));
}

}  // namespace
}  // namespace qv::daemon
