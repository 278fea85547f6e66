#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "base/log.hpp"
#include "daemon/config/load.hpp"
#include "daemon/state.hpp"

namespace qv::daemon {
namespace {

namespace fs = std::filesystem;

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
