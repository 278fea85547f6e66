/*
 * Tests the folder that keeps a network's owner key, lock file and chain, from its creation
 * through opening, signing and taking in another copy's chain. A store holds the lock on
 * `owner.lock` for as long as it lives, so a test that opens the same network again first lets the
 * earlier store go out of scope; otherwise the open would wait for it without end. A new chain is
 * written to a temporary and then renamed, and the copy in memory may change only once that has
 * worked. Tests of failures therefore compare the file, the height in memory, or both with what
 * was there before.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "base/support/umask.hpp"
#include "cli/owner/blocks.hpp"
#include "cli/owner/operations.hpp"
#include "cli/owner/store.hpp"
#include "cli/support/owner_fixture.hpp"

namespace qv::cli {
namespace {

using namespace test;
using R = OwnerStoreRefusals;

// Adds nothing to the owner's folder fixture; it names this group of tests and is the base of
// AdoptTest.
class OwnerStoreTest : public OwnerDir {};

// Sets or unsets environment variables for one test and puts them back afterwards.
class EnvGuard {
public:
    // Only saves the values, so it must be built before the test changes them. An unset variable
    // is kept as nullopt, apart from one set to empty text.
    explicit EnvGuard(std::vector<std::string> names) : names_(std::move(names)) {
        for (const auto& n : names_) {
            const char* v = std::getenv(n.c_str());
            // Copies the text, because the pointer from `getenv` may no longer hold once the
            // variable is set again.
            saved_.push_back(v ? std::optional<std::string>(v) : std::nullopt);
        }
    }
    // Runs also when a failed ASSERT leaves the test early, so later tests in the process see the
    // environment as it was.
    ~EnvGuard() {
        for (std::size_t i = 0; i < names_.size(); ++i) {
            // A variable that was unset is removed, not set to empty text: for XDG_CONFIG_HOME the
            // two lead to different folders.
            if (saved_[i]) ::setenv(names_[i].c_str(), saved_[i]->c_str(), 1);
            else ::unsetenv(names_[i].c_str());
        }
    }

private:
    std::vector<std::string> names_;
    // Entry i belongs to `names_[i]`.
    std::vector<std::optional<std::string>> saved_;
};

TEST(OwnerNetworksDir, DefaultFollowsTheEnvironment) {
    EnvGuard guard({"XDG_CONFIG_HOME", "HOME"});
    struct Case {
        const char* xdg;
        const char* home;
        const char* dir;
    };
    // An empty XDG_CONFIG_HOME counts as set, which leaves a relative path even though HOME is
    // there. With neither variable set, the current folder is the base.
    const Case cases[] = {
        {nullptr, "/home/ana", "/home/ana/.config/quorvanet/networks"},
        {"/cfg", "/home/ana", "/cfg/quorvanet/networks"},
        {"", "/home/ana", "quorvanet/networks"},
        {nullptr, nullptr, "./quorvanet/networks"},
    };
    for (const auto& c : cases) {
        // Both variables are set or unset in each round, so nothing carries over from the case
        // before.
        c.xdg ? ::setenv("XDG_CONFIG_HOME", c.xdg, 1) : ::unsetenv("XDG_CONFIG_HOME");
        c.home ? ::setenv("HOME", c.home, 1) : ::unsetenv("HOME");
        EXPECT_EQ(owner_networks_dir_default(), fs::path(c.dir))
            << (c.xdg ? c.xdg : "(unset)") << " " << (c.home ? c.home : "(unset)");
    }
}

TEST(OwnerNetworksDir, TheOptionThenTheEnvironmentThenTheDefault) {
    EnvGuard guard({"QUORVANET_NETWORKS_DIR", "XDG_CONFIG_HOME"});
    ::setenv("XDG_CONFIG_HOME", "/cfg", 1);
    ::setenv("QUORVANET_NETWORKS_DIR", "/env/nets", 1);
    EXPECT_EQ(owner_networks_dir(fs::path("/opt/nets")), fs::path("/opt/nets"));
    // QUORVANET_NETWORKS_DIR names the networks' folder itself and is used as it stands, while
    // `quorvanet/networks` is added to XDG_CONFIG_HOME.
    EXPECT_EQ(owner_networks_dir(std::nullopt), fs::path("/env/nets"));
    ::unsetenv("QUORVANET_NETWORKS_DIR");
    EXPECT_EQ(owner_networks_dir(std::nullopt), fs::path("/cfg/quorvanet/networks"));
}

TEST_F(OwnerStoreTest, CreateMakesFoldersAndFilesPrivate) {
    auto store = owner_store_create(dir_, "home", std::nullopt);
    ASSERT_TRUE(store) << store.error().to_string();
    EXPECT_EQ(mode_of(dir_), 0700u);
    EXPECT_EQ(mode_of(dir_ / "home"), 0700u);
    for (const char* f : {"owner.key", "owner.lock", "chain"}) {
        ASSERT_TRUE(fs::is_regular_file(dir_ / "home" / f)) << f;
        EXPECT_EQ(mode_of(dir_ / "home" / f), 0600u) << f;
    }
    // The key file is the bare 32 bytes, with no header or newline. The lock file stays empty,
    // since it exists only to be locked.
    EXPECT_EQ(fs::file_size(dir_ / "home" / "owner.key"), 32u);
    EXPECT_EQ(fs::file_size(dir_ / "home" / "owner.lock"), 0u);
    // Both temporaries must be gone once create returns, as their contents now stand under the
    // final names.
    EXPECT_FALSE(fs::exists(dir_ / "home" / "owner.tmp"));
    EXPECT_FALSE(fs::exists(dir_ / "home" / "chain.tmp"));
    // The network's id is the owner's public key, so the key file alone decides which network the
    // folder can hold.
    EXPECT_EQ(store->network(), store->key().public_key());
    // Without a pool the genesis block has nothing to set.
    EXPECT_TRUE(store->chain().blocks()[0].block.txs.empty());
}

// The owner's folders and files have their own modes whatever the umask: none that others
// could enter, and none that the owner could not.
TEST_F(OwnerStoreTest, CreateGivesTheSameModesUnderAnyUmask) {
    // Mask 0 takes no permission away, and 0777 takes all of them, the owner's included. Modes
    // passed to the system calls that create files are cut by the mask, so the same result under
    // all three means the modes do not depend on it.
    for (const mode_t mask : {mode_t{0}, mode_t{0022}, mode_t{0777}}) {
        // A new top folder for each mask, not made beforehand, so that create has to make the
        // parents too and their modes can be checked.
        const fs::path top = dir_ / fmt::format("umask{:o}", mask);
        {
            // Limited to this block, so the checks below run under the usual umask.
            base::testing::ScopedUmask umask(mask);
            auto store = owner_store_create(top / "networks", "home", std::nullopt);
            ASSERT_TRUE(store) << store.error().to_string() << " under umask " << mask;
        }
        for (const fs::path& d : {top, top / "networks", top / "networks" / "home"})
            EXPECT_EQ(base::testing::mode_at(d), 0700u) << d << " under umask " << mask;
        for (const char* f : {"owner.key", "owner.lock", "chain"})
            EXPECT_EQ(base::testing::mode_at(top / "networks" / "home" / f), 0600u)
                << f << " under umask " << mask;
    }
}

TEST_F(OwnerStoreTest, CreateWithAPoolSignsItsNetworkAddress) {
    auto store = owner_store_create(dir_, "home", P("192.168.50.77/24"));
    ASSERT_TRUE(store) << store.error().to_string();
    const auto& txs = store->chain().blocks()[0].block.txs;
    ASSERT_EQ(txs.size(), 1u);
    EXPECT_EQ(std::get<control::SetPool>(txs[0]).pool, P("192.168.50.0/24"));
    EXPECT_EQ(store->definition().pool, P("192.168.50.0/24"));
}

TEST_F(OwnerStoreTest, CreatingAnExistingNetworkChangesNothing) {
    std::string key, chain;
    {
        // The scope closes the first store and releases its lock before the second create.
        auto first = owner_store_create(dir_, "home", std::nullopt);
        ASSERT_TRUE(first);
        key = slurp(dir_ / "home" / "owner.key");
        chain = slurp(dir_ / "home" / "chain");
    }
    // Asks for a pool the first create did not have, so a rewritten chain could not pass for the
    // old one.
    auto again = owner_store_create(dir_, "home", P("10.0.0.0/8"));
    ASSERT_FALSE(again);
    EXPECT_TRUE(again.error().is<R::Exists>());
    EXPECT_EQ(again.error().to_string(), "network \"home\" exists already in " + (dir_ / "home").string());
    EXPECT_EQ(slurp(dir_ / "home" / "owner.key"), key);
    EXPECT_EQ(slurp(dir_ / "home" / "chain"), chain);
}

TEST_F(OwnerStoreTest, ConcurrentCreatesLeaveOneKeyWhole) {
    // Each create checks for owner.key first; a create that then replaced the key would leave a
    // key that no longer matches the chain or the id printed by the first.
    constexpr int n = 8;
    std::vector<std::optional<control::NetworkId>> made(n);
    std::vector<char> existed(n, 0);  // a byte each: the bits of a vector<bool> share words between threads
    std::atomic<int> ready{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < n; ++i)
        threads.emplace_back([&, i] {
            // Each thread counts itself in and then spins until all eight are there, so that the
            // creates overlap as much as possible.
            ++ready;
            while (ready < n) {
            }
            auto s = owner_store_create(dir_, "home", std::nullopt);
            // Each thread writes only its own slot, and the slots are read after the joins, so the
            // vectors need no lock.
            if (s) made[i] = s->network();
            else existed[i] = s.error().is<R::Exists>();
        });
    for (auto& t : threads) t.join();
    int winners = 0;
    control::NetworkId winner{};
    for (int i = 0; i < n; ++i) {
        if (made[i]) {
            ++winners;
            winner = *made[i];
        } else {
            EXPECT_TRUE(existed[i]) << "create " << i << " failed otherwise than with Exists";
        }
    }
    ASSERT_EQ(winners, 1);
    // The threads' stores died with their lambdas, so this open does not wait. It reads the files
    // as they ended up, and the id shows that the key on disk is the winner's.
    auto store = owner_store_open(dir_, "home");
    ASSERT_TRUE(store) << store.error().to_string();
    EXPECT_EQ(store->network(), winner);
}

TEST_F(OwnerStoreTest, AStaleTemporaryKeyIsNeitherFollowedNorReused) {
    fs::create_directories(dir_ / "home");
    const fs::path victim = root_ / "victim";
    spit(victim, "keep");
    ::chmod(victim.c_str(), 0644);
    // A create that simply opened `owner.tmp` for writing would follow the link and put the key
    // into `victim`. The content and the mode of `victim` are both checked, since a chmod could
    // follow the link as well.
    fs::create_symlink(victim, dir_ / "home" / "owner.tmp");
    {
        auto store = owner_store_create(dir_, "home", std::nullopt);
        ASSERT_TRUE(store) << store.error().to_string();
    }
    EXPECT_EQ(slurp(victim), "keep");
    EXPECT_EQ(mode_of(victim), 0644u);
    EXPECT_FALSE(fs::is_symlink(dir_ / "home" / "owner.key"));
    EXPECT_EQ(mode_of(dir_ / "home" / "owner.key"), 0600u);
    // `symlink_status` looks at the link itself; a plain `exists` on the path would follow it and
    // report on `victim` instead.
    EXPECT_FALSE(fs::exists(fs::symlink_status(dir_ / "home" / "owner.tmp")));

    // A stale temporary of a crashed create, readable by all, that another process holds open:
    // the key must go into a file of its own, never into one that process can read.
    fs::remove_all(dir_ / "other");
    fs::create_directories(dir_ / "other");
    const fs::path stale = dir_ / "other" / "owner.tmp";
    spit(stale, "stale");
    ::chmod(stale.c_str(), 0666);
    // An open descriptor stays with its file even after the name is removed or replaced, so this
    // one can still read whatever is written into the old file.
    int held = ::open(stale.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(held, 0);
    auto other = owner_store_create(dir_, "other", std::nullopt);
    ASSERT_TRUE(other) << other.error().to_string();
    char got[64] = {};
    // Reads from the start through the old descriptor. Getting `stale` back shows that the key's
    // bytes went into another file.
    ssize_t n = ::pread(held, got, sizeof got, 0);
    ::close(held);
    EXPECT_EQ(std::string(got, n > 0 ? std::size_t(n) : 0), "stale");
    EXPECT_EQ(mode_of(dir_ / "other" / "owner.key"), 0600u);
    EXPECT_EQ(fs::file_size(dir_ / "other" / "owner.key"), 32u);
}

TEST_F(OwnerStoreTest, NamesThatAreNoDnsLabelNeverBecomeFolders) {
    // The folder is made beforehand, so that finding it empty at the end proves that no name left
    // anything in it.
    fs::create_directories(dir_);
    // Besides paths that lead elsewhere, this covers capitals, a hyphen at either end, empty text
    // and a trailing newline. Create and open must both refuse them.
    for (const char* name : {"..", ".", "a/b", "../escape", "", "Home", "-a", "a-", "x\n"}) {
        auto created = owner_store_create(dir_, name, std::nullopt);
        ASSERT_FALSE(created) << name;
        EXPECT_TRUE(created.error().is<R::BadName>()) << name;
        auto opened = owner_store_open(dir_, name);
        ASSERT_FALSE(opened) << name;
        EXPECT_TRUE(opened.error().is<R::BadName>()) << name;
    }
    EXPECT_TRUE(fs::is_empty(dir_));
    EXPECT_FALSE(fs::exists(root_ / "escape"));
    EXPECT_EQ(
        owner_store_create(dir_, "a/b", std::nullopt).error().to_string(),
        "the network's name \"a/b\" is no DNS label: name it with 1 to 63 lowercase letters, digits and "
        "inner hyphens");
}

TEST_F(OwnerStoreTest, OpeningANetworkThatIsNotThereTouchesNothing) {
    fs::create_directories(dir_ / "empty");
    // A missing folder and a folder without a network give the same answer.
    for (const char* name : {"absent", "empty"}) {
        auto s = owner_store_open(dir_, name);
        ASSERT_FALSE(s);
        EXPECT_EQ(s.error().to_string(),
                  fmt::format("no network \"{}\" in {}", name, (dir_ / name).string()));
    }
    EXPECT_FALSE(fs::exists(dir_ / "absent"));
    // Not even a lock file may be left behind by an open that finds nothing.
    EXPECT_TRUE(fs::is_empty(dir_ / "empty"));
}

TEST_F(OwnerStoreTest, OpenRefusesKeysAndChainsThatDoNotFit) {
    { ASSERT_TRUE(owner_store_create(dir_, "home", std::nullopt)); }
    { ASSERT_TRUE(owner_store_create(dir_, "work", std::nullopt)); }
    const fs::path home = dir_ / "home";
    const std::string key = slurp(home / "owner.key");
    const std::string chain = slurp(home / "chain");
    struct Case {
        const char* what;
        std::string key;
        std::string chain;
        std::string text;
    };
    // The key's length is checked exactly, one byte short and one byte over. The chain of `work`
    // is valid in itself but carries another owner's id, so it fails on the match with the key.
    // The byte 0xff cannot occur in UTF-8, and an empty file has no genesis block.
    const std::vector<Case> cases = {
        {"31 bytes", key.substr(0, 31), chain,
         (home / "owner.key").string() + " must contain exactly 32 bytes"},
        {"33 bytes", key + "x", chain, (home / "owner.key").string() + " must contain exactly 32 bytes"},
        {"another's chain", key, slurp(dir_ / "work" / "chain"), "the chain belongs to another owner key"},
        {"not UTF-8", key, "\xff\xfe", "reading the chain: stream did not contain valid UTF-8"},
        {"empty", key, "", "the chain: the chain does not start with a genesis block"},
    };
    for (const auto& c : cases) {
        // Both files are written again each time, so that a bad key from one case does not hide
        // the fault in the next one's chain.
        spit(home / "owner.key", c.key);
        spit(home / "chain", c.chain);
        // Each refused open must release the lock again, or the next round would wait here for
        // good.
        auto s = owner_store_open(dir_, "home");
        ASSERT_FALSE(s) << c.what;
        EXPECT_EQ(s.error().to_string(), c.text) << c.what;
    }
}

TEST_F(OwnerStoreTest, AnyThirtyTwoBytesAreAKey) {
    crypto::Seed seed;
    seed.fill(0xff);
    auto key = crypto::SecretKey::from_seed(seed);
    // Builds the genesis block without a store, so the folder can be filled by hand with a chosen
    // seed.
    auto chain = owner_chain_genesis(key, 1, {});
    ASSERT_TRUE(chain);
    // No `owner.lock` is put here, so the open has to manage without finding one.
    fs::create_directories(dir_ / "home");
    spit(dir_ / "home" / "owner.key", std::string(32, '\xff'));
    spit(dir_ / "home" / "chain", control::chain_to_text(chain->blocks()));
    auto s = owner_store_open(dir_, "home");
    ASSERT_TRUE(s) << s.error().to_string();
    EXPECT_EQ(s->network(), key.public_key());
}

TEST_F(OwnerStoreTest, TheLockIsHeldWhileTheStoreIsOpenAndOnlyThen) {
    // A `flock` lock belongs to the open file, not to the process. A descriptor opened anew
    // therefore competes with the store's own, just as one from another process would.
    auto try_lock = [&](const char* name) {
        int fd = ::open((dir_ / name / "owner.lock").c_str(), O_RDONLY | O_CLOEXEC);
        EXPECT_GE(fd, 0);
        // LOCK_NB makes a held lock fail at once instead of blocking the test. A lock that is won
        // goes again when the descriptor is closed.
        bool got = ::flock(fd, LOCK_EX | LOCK_NB) == 0;
        ::close(fd);
        return got;
    };
    { ASSERT_TRUE(owner_store_create(dir_, "work", std::nullopt)); }
    {
        auto store = owner_store_create(dir_, "home", std::nullopt);
        ASSERT_TRUE(store);
        EXPECT_FALSE(try_lock("home"));
        // The lock covers one network, so work on `home` does not hold up `work`.
        EXPECT_TRUE(try_lock("work"));
    }
    EXPECT_TRUE(try_lock("home"));
    {
        auto store = owner_store_open(dir_, "home");
        ASSERT_TRUE(store);
        EXPECT_FALSE(try_lock("home"));
    }
    EXPECT_TRUE(try_lock("home"));
}

TEST_F(OwnerStoreTest, ASecondOpenWaitsForTheFirst) {
    { ASSERT_TRUE(owner_store_create(dir_, "home", std::nullopt)); }
    // Opened before the thread starts, so the second open is sure to find the lock taken.
    auto first = owner_store_open(dir_, "home");
    ASSERT_TRUE(first);
    std::atomic<bool> opened{false};
    std::thread second([&] {
        auto s = owner_store_open(dir_, "home");
        EXPECT_TRUE(s);
        opened = true;
    });
    // The second open can only end once the first store is gone; it then sees the block signed.
    ASSERT_TRUE(owner_store_commit(*first, {control::SetPool{P("10.9.0.0/16")}}));
    // Not a matter of timing: the first store still holds the lock, so the thread cannot have come
    // past its open.
    EXPECT_FALSE(opened);
    // Assigning an error destroys the store held in `first`, and that releases the lock. Which
    // error it is does not matter.
    first = std::unexpected(OwnerStoreError(R::OtherOwner{}));
    // Would hang if the lock outlived the store.
    second.join();
    EXPECT_TRUE(opened);
}

TEST_F(OwnerStoreTest, ARefusedCommitWritesNothing) {
    auto store = owner_store_create(dir_, "home", std::nullopt);
    ASSERT_TRUE(store);
    const std::string before = slurp(dir_ / "home" / "chain");
    // A public range, which the chain does not accept as a pool.
    auto r = owner_store_commit(*store, {control::SetPool{P("8.8.8.0/24")}});
    ASSERT_FALSE(r);
    ASSERT_TRUE(r.error().is<R::Chain>());
    const auto& e = r.error().get<R::Chain>().error.build_error();
    // The height is that of the block that would have been signed, 1 after the genesis at 0, and
    // the transaction is its index within that block.
    EXPECT_EQ(e.height(), 1u);
    EXPECT_EQ(e.tx(), 0u);
    EXPECT_EQ(slurp(dir_ / "home" / "chain"), before);
    EXPECT_EQ(store->height(), 0u);
}

TEST_F(OwnerStoreTest, AFailedSaveKeepsTheOldChainInTheFileAndInMemory) {
    auto store = owner_store_create(dir_, "home", std::nullopt);
    ASSERT_TRUE(store);
    const std::string before = slurp(dir_ / "home" / "chain");
    // A folder where the temporary must go: the write fails before the rename.
    fs::create_directories(dir_ / "home" / "chain.tmp" / "x");
    // The change itself is valid, so only the save can fail. The folder in the way is not empty,
    // so neither `unlink` nor `rmdir` could clear it.
    auto r = owner_store_commit(*store, {control::SetPool{P("10.9.0.0/16")}});
    ASSERT_FALSE(r);
    ASSERT_TRUE(r.error().is<R::Io>());
    EXPECT_TRUE(r.error().to_string().starts_with("saving the chain: ")) << r.error().to_string();
    EXPECT_EQ(slurp(dir_ / "home" / "chain"), before);
    // The store must save before it takes the new block into memory. In the other order it would
    // stand at height 1 here with a file at 0, and the next block would build on one that was
    // never saved.
    EXPECT_EQ(store->height(), 0u);
}

TEST_F(OwnerStoreTest, CommitSavesWhatAnOpenReadsBack) {
    {
        // The inner scope lets the store go; with it still alive, the open below would wait for a
        // lock held by its own thread.
        auto store = owner_store_create(dir_, "home", P("10.7.0.0/24"));
        ASSERT_TRUE(store);
        auto h = owner_store_commit(*store, {control::SetCustomerPool{P("100.64.0.0/24")}});
        ASSERT_TRUE(h) << h.error().to_string();
        // Commit returns the height of the block just signed; the genesis with the pool is height
        // 0.
        EXPECT_EQ(*h, 1u);
    }
    auto again = owner_store_open(dir_, "home");
    ASSERT_TRUE(again);
    EXPECT_EQ(again->height(), 1u);
    EXPECT_EQ(again->definition().customer_pool, P("100.64.0.0/24"));
}

// Two copies of one network: the store's, and a chain built from its blocks as another device
// of the owner would have it.
class AdoptTest : public OwnerStoreTest {
protected:
    // The base must run first, as it provides the `dir_` that create needs.
    void SetUp() override {
        OwnerStoreTest::SetUp();
        auto s = owner_store_create(dir_, "home", P("10.7.0.0/16"));
        ASSERT_TRUE(s);
        // The store moves into the member, so it stays open and locked between the steps of a
        // test.
        store_.emplace(std::move(*s));
    }
    // Signs `n` blocks on `chain` (each adds a member named after `tag`).
    void grow(control::Chain& chain, int n, const std::string& tag) {
        for (int i = 0; i < n; ++i) {
            control::AddNode a;
            a.node.id = new_node_id();
            // The height in the name keeps it unique along one chain. The tag keeps `d` and `o`
            // members apart from the `m` members that `grow_store` adds.
            a.node.name = fmt::format("{}{}", tag, chain.height());
            // Signs in memory only, with the same owner's key, so the store's file is not touched.
            ASSERT_TRUE(owner_chain_sign_next(chain, store_->key(), 1, {a}));
        }
    }
    // Goes through commit, so the store's file and its copy in memory grow together. New random
    // ids make these blocks differ from those that `grow` signs at the same heights.
    void grow_store(int n) {
        for (int i = 0; i < n; ++i) {
            control::AddNode a;
            a.node.id = new_node_id();
            a.node.name = fmt::format("m{}", store_->height());
            ASSERT_TRUE(owner_store_commit(*store_, {a}));
        }
    }
    // Optional because there is no store to hold until SetUp has created one.
    std::optional<OwnerStore> store_;
};

TEST_F(AdoptTest, AnEqualChainIsKeptAndTheFileLeftAlone) {
    grow_store(3);
    struct stat before {};
    ::stat((dir_ / "home" / "chain").c_str(), &before);
    auto r = owner_store_adopt_chain(*store_, store_->chain(), false);
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, ChainAdoption{ChainAdoption::Kept{}});
    struct stat after {};
    ::stat((dir_ / "home" / "chain").c_str(), &after);
    // A save renames a new file into place, which would change the inode even with the same bytes.
    // The same inode shows that nothing was written.
    EXPECT_EQ(before.st_ino, after.st_ino);
}

TEST_F(AdoptTest, ALongerChainOnTheSameBranchBringsTheCopyUp) {
    grow_store(2);
    // A copy of its own, so growing it leaves the store at height 2.
    control::Chain daemon = store_->chain();
    grow(daemon, 2, "d");
    auto r = owner_store_adopt_chain(*store_, daemon, false);
    ASSERT_TRUE(r) << r.error().to_string();
    // The two numbers are the heights before and after: 2 blocks of its own, then 4 with the two
    // added by `grow`.
    EXPECT_EQ(*r, (ChainAdoption{ChainAdoption::BroughtUp{2, 4}}));
    EXPECT_EQ(store_->height(), 4u);
    // Adopting must save the longer chain as well, or the next open would fall back to height 2.
    EXPECT_EQ(slurp(dir_ / "home" / "chain"), control::chain_to_text(daemon.blocks()));
}

TEST_F(AdoptTest, AShorterChainWhoseHeadThisCopyHoldsIsKept) {
    grow_store(1);
    // Taken at height 1, before the store goes on to 3. Its head is therefore a block this copy
    // already has, and there is nothing to learn from it.
    control::Chain daemon = store_->chain();
    grow_store(2);
    auto r = owner_store_adopt_chain(*store_, daemon, false);
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, ChainAdoption{ChainAdoption::Kept{}});
    EXPECT_EQ(store_->height(), 3u);
}

TEST_F(AdoptTest, PartedChainsAreAForkNamingTheHighestSharedLocatorHeight) {
    struct Case {
        int shared, mine, theirs;  // heights: where they part, this copy's head, the other's head
        std::uint64_t named;
    };
    // The other's locator at 7: 7 6 5 3 ... holds 5; at 9: 9 8 7 5 1 0 holds 5 but not 6.
    const Case cases[] = {{5, 6, 7, 5}, {6, 7, 9, 5}};
    for (const auto& c : cases) {
        // A store's blocks cannot be taken back, so each case starts over with a new network.
        TearDown();
        SetUp();
        grow_store(c.shared);
        // The copy is made at the shared height, before either side grows. Everything signed after
        // this point differs between the two.
        control::Chain other = store_->chain();
        grow(other, c.theirs - c.shared, "o");
        // In both cases this side signs one block past the shared height, while the other signs
        // two in the first case and three in the second.
        grow_store(c.mine - c.shared);
        const std::string before = slurp(dir_ / "home" / "chain");
        auto r = owner_store_adopt_chain(*store_, other, false);
        ASSERT_FALSE(r);
        ASSERT_TRUE(r.error().is<R::Forked>());
        // In the second case the chains agree up to 6, yet 5 is named. The number is a height both
        // are known to share and may lie below the point where they really part.
        EXPECT_EQ(r.error().get<R::Forked>().shared, c.named) << c.shared;
        // Force accepts the fork but does not take the other chain: the height and the file stay
        // those of this copy, and the other's blocks are left out.
        auto forced = owner_store_adopt_chain(*store_, other, true);
        ASSERT_TRUE(forced);
        EXPECT_EQ(*forced, (ChainAdoption{ChainAdoption::ForcedFork{c.named}}));
        EXPECT_EQ(store_->height(), std::uint64_t(c.mine));
        EXPECT_EQ(slurp(dir_ / "home" / "chain"), before);
    }
    // The message must give both the height and the way out, since the owner has to decide which
    // copy to go on with.
    EXPECT_EQ(OwnerStoreError(R::Forked{5}).to_string(),
              "the network's chain and this copy part after height 5 (the owner signed on another device "
              "meanwhile). Sign the changes you want on one of them: `--force` signs on this copy");
}

}  // namespace
}  // namespace qv::cli
