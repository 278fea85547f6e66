#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>

#include <gtest/gtest.h>

#include "base/log.hpp"
#include "base/support/umask.hpp"
#include "daemon/config/load.hpp"
#include "daemon/state/state_dir.hpp"

namespace qv::daemon {
namespace {

namespace fs = std::filesystem;
using base::testing::mode_at;
using base::testing::ScopedUmask;

class StateDir : public testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/qvd-state-XXXXXX";
        ASSERT_TRUE(mkdtemp(tmpl));
        dir_ = tmpl;
        log::init(*log::Filter::parse(""), false);
    }
    void TearDown() override { fs::remove_all(dir_); }
    fs::path dir_;
};

TEST_F(StateDir, StaleTemporaryKeyIsReplacedNotFollowed) {
    // A leftover node.tmp that is a link to a file elsewhere: the new key must not be written
    // through it, and must get mode 0600 of its own.
    fs::path victim = dir_ / "victim";
    std::ofstream(victim) << "keep";
    ::chmod(victim.c_str(), 0644);
    fs::create_symlink(victim, dir_ / "node.tmp");
    auto key = identity_load_or_create(dir_ / "node.key");
    ASSERT_TRUE(key) << key.error().joined();
    std::ifstream v(victim);
    std::string text((std::istreambuf_iterator<char>(v)), {});
    EXPECT_EQ(text, "keep");
    struct stat st {};
    ASSERT_EQ(lstat((dir_ / "node.key").c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_FALSE(fs::exists(dir_ / "node.tmp"));

    auto again = identity_load_or_create(dir_ / "node.key");
    ASSERT_TRUE(again);
    EXPECT_EQ(again->public_key(), key->public_key());
}

TEST_F(StateDir, StaleTemporaryFileWithWideModeDoesNotLendItsMode) {
    int fd = ::open((dir_ / "node.tmp").c_str(), O_WRONLY | O_CREAT, 0666);
    ::fchmod(fd, 0666);
    ::close(fd);
    ASSERT_TRUE(identity_load_or_create(dir_ / "node.key"));
    struct stat st {};
    ASSERT_EQ(stat((dir_ / "node.key").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(StateDir, KeyThatIsADirectoryIsAReadingError) {
    fs::create_directories(dir_ / "node.key");
    auto key = identity_load_or_create(dir_ / "node.key");
    ASSERT_FALSE(key);
    EXPECT_EQ(key.error().chain().front(), "reading " + (dir_ / "node.key").string());
}

TEST_F(StateDir, LockIsExclusiveAndReleasedOnClose) {
    auto a = state_dir_lock(dir_ / "s");
    ASSERT_TRUE(a);
    auto b = state_dir_lock(dir_ / "s");
    ASSERT_FALSE(b);
    EXPECT_EQ(b.error().joined(), "another quorvanetd runs with this node's state (" + (dir_ / "s").string() +
                                      "): stop it first");
    a->close();
    EXPECT_TRUE(state_dir_lock(dir_ / "s"));
    EXPECT_EQ(fs::file_size(dir_ / "s" / "quorvanetd.lock"), 0u);
}

// Whoever can open the lock can hold it and keep the daemon from starting; a umask of 000 must
// not open it to all, and a lock left wider by an older start is narrowed.
TEST_F(StateDir, TheDirectoryAndTheLockArePrivateWhateverTheUmask) {
    {
        ScopedUmask open_to_all(0);
        ASSERT_TRUE(state_dir_lock(dir_ / "new" / "s"));
        ASSERT_TRUE(identity_load_or_create(dir_ / "new" / "s" / "node.key"));
    }
    EXPECT_EQ(mode_at(dir_ / "new"), 0700u);
    EXPECT_EQ(mode_at(dir_ / "new" / "s"), 0700u);
    EXPECT_EQ(mode_at(dir_ / "new" / "s" / "quorvanetd.lock"), 0600u);
    EXPECT_EQ(mode_at(dir_ / "new" / "s" / "node.key"), 0600u);
    {
        ScopedUmask nothing_for_anyone(0777);
        ASSERT_TRUE(state_dir_lock(dir_ / "closed"));
    }
    EXPECT_EQ(mode_at(dir_ / "closed"), 0700u);
    EXPECT_EQ(mode_at(dir_ / "closed" / "quorvanetd.lock"), 0600u);

    ::chmod((dir_ / "new" / "s" / "quorvanetd.lock").c_str(), 0666);
    ASSERT_TRUE(state_dir_lock(dir_ / "new" / "s"));
    EXPECT_EQ(mode_at(dir_ / "new" / "s" / "quorvanetd.lock"), 0600u);
}

// Root opens the lock: a link planted at its name must not make it create or open a file where
// the link points, and nothing but a regular file is taken as the lock.
TEST_F(StateDir, TheLockIsARegularFileNeverOneALinkPointsTo) {
    struct Case {
        std::string name;
        std::function<void(const fs::path& lock)> plant;
    };
    const fs::path elsewhere = dir_ / "elsewhere";
    const std::vector<Case> cases{
        {"dangling link", [&](const fs::path& l) { fs::create_symlink(elsewhere, l); }},
        {"link to a file",
         [&](const fs::path& l) {
             std::ofstream(dir_ / "victim") << "keep";
             ::chmod((dir_ / "victim").c_str(), 0644);
             fs::create_symlink(dir_ / "victim", l);
         }},
        {"FIFO", [](const fs::path& l) { ASSERT_EQ(::mkfifo(l.c_str(), 0600), 0); }},
        {"directory", [](const fs::path& l) { fs::create_directory(l); }},
    };
    for (const auto& c : cases) {
        const fs::path state = dir_ / ("s-" + std::to_string(&c - cases.data()));
        fs::create_directory(state);
        const fs::path lock = state / "quorvanetd.lock";
        c.plant(lock);
        auto r = state_dir_lock(state);
        ASSERT_FALSE(r) << c.name;
        EXPECT_EQ(r.error().joined(), lock.string() + " is there and is not a regular file: move it away")
            << c.name;
    }
    EXPECT_FALSE(fs::exists(elsewhere));
    std::ifstream v(dir_ / "victim");
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(v), {}), "keep");
    EXPECT_EQ(mode_at(dir_ / "victim"), 0644u);
}

TEST_F(StateDir, ExistingDirectoryKeepsItsMode) {
    fs::create_directories(dir_ / "open");
    ::chmod((dir_ / "open").c_str(), 0755);
    ASSERT_TRUE(state_dir_lock(dir_ / "open"));
    struct stat st {};
    stat((dir_ / "open").c_str(), &st);
    EXPECT_EQ(st.st_mode & 0777, 0755u);
}

TEST_F(StateDir, InterfaceNamesWithTheProductWord) {
    fs::path net = dir_ / "net";
    for (auto n : {"lo", "eth0", "quorvanet1", "quorvanet0", "quorvanet", "quorvane", "Quorvanet2"})
        fs::create_directories(net / n);
    EXPECT_EQ(host_interface_names(std::nullopt, net),
              (std::vector<std::string>{"quorvanet", "quorvanet0", "quorvanet1"}));
    EXPECT_EQ(host_interface_names(std::string("quorvanet0"), net),
              (std::vector<std::string>{"quorvanet", "quorvanet1"}));
    EXPECT_TRUE(host_interface_names(std::nullopt, dir_ / "none").empty());
}

TEST(DefaultFile, IsTheTwentyOneLinesOfCommentsAndGivesTheDefaults) {
    const std::string_view t = config::kDefaultConfigText;
    EXPECT_EQ(t.size(), 1080u);
    EXPECT_EQ(std::count(t.begin(), t.end(), '\n'), 21);
    EXPECT_TRUE(
        t.starts_with("# quorvanetd configuration (docs/adr/0013). It says how this node runs, never who\n"));
    EXPECT_TRUE(
        t.ends_with("# which adds the default routes here (`sudo quorvanet exit off` takes them out again),\n"
                    "# and restart the daemon.\n\n# chain = \"/etc/quorvanet/home.chain\"\n"));
    auto c = config::config_parse_and_check(t);
    ASSERT_TRUE(c) << c.error().joined();
    EXPECT_FALSE(c->chain);
    EXPECT_EQ(c->announce_interval, 300u);
}

TEST_F(StateDir, StartUpLoadWritesTheDefaultOnlyWhenMissing) {
    auto c = config::config_load_at_start(dir_ / "etc" / "q.toml");
    ASSERT_TRUE(c) << c.error().joined();
    std::ifstream f(dir_ / "etc" / "q.toml");
    std::string text((std::istreambuf_iterator<char>(f)), {});
    EXPECT_EQ(text, config::kDefaultConfigText);
    // A file that exists is loaded, never replaced.
    std::ofstream(dir_ / "etc" / "q.toml") << "announce_interval = 0\n";
    auto bad = config::config_load_at_start(dir_ / "etc" / "q.toml");
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().joined(),
              "in " + (dir_ / "etc" / "q.toml").string() +
                  ": invalid configuration: announce_interval must be at least 1 second");
}

// Whoever could write in the configuration's folder could swap the file that the next reload reads.
TEST_F(StateDir, TheDefaultFileAndItsFoldersAreWritableByTheDaemonOnlyWhateverTheUmask) {
    const fs::path cfg = dir_ / "etc" / "quorvanet" / "q.toml";
    {
        ScopedUmask open_to_all(0);
        ASSERT_TRUE(config::config_load_at_start(cfg));
    }
    EXPECT_EQ(mode_at(dir_ / "etc"), 0755u);
    EXPECT_EQ(mode_at(dir_ / "etc" / "quorvanet"), 0755u);
    EXPECT_EQ(mode_at(cfg), 0644u);
    EXPECT_FALSE(fs::exists(cfg.string() + ".tmp"));
}

// A character device reads as its content, bounded like a file: /dev/null is the empty file,
// which runs with the defaults; one without an end is too large; a FIFO is never waited on.
TEST_F(StateDir, ACharacterDeviceIsReadAsAFileAndAFifoIsRefused) {
    for (const auto& load : {config::config_load_file, config::config_load_at_start}) {
        auto c = load("/dev/null");
        ASSERT_TRUE(c) << c.error().joined();
        EXPECT_FALSE(c->chain);
        EXPECT_EQ(c->announce_interval, 300u);
    }
    fs::create_symlink("/dev/zero", dir_ / "zero.toml");
    ASSERT_EQ(::mkfifo((dir_ / "fifo.toml").c_str(), 0600), 0);
    struct Case {
        fs::path path;
        std::string cause;
    };
    const std::vector<Case> cases{
        {dir_ / "zero.toml", "larger than 4194304 bytes, the most this file may hold"},
        {dir_ / "fifo.toml", "not a regular file"},
    };
    for (const auto& c : cases) {
        auto r = config::config_load_at_start(c.path);
        ASSERT_FALSE(r) << c.path;
        EXPECT_EQ(r.error().joined(), "reading " + c.path.string() + ": " + c.cause);
    }
}

TEST_F(StateDir, LoadFailsOnADirectoryAndOnTextThatIsNotUtf8) {
    auto d = config::config_load_file(dir_);
    ASSERT_FALSE(d);
    EXPECT_EQ(d.error().chain().front(), "reading " + dir_.string());
    std::ofstream(dir_ / "bin.toml", std::ios::binary) << "a = \"\xff\"\n";
    auto b = config::config_load_file(dir_ / "bin.toml");
    ASSERT_FALSE(b);
    EXPECT_EQ(b.error().joined(),
              "reading " + (dir_ / "bin.toml").string() + ": stream did not contain valid UTF-8");
}

}  // namespace
}  // namespace qv::daemon
