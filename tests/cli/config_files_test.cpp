/*
 * Runs the configuration-file functions on real files in a temporary folder: reading and its
 * messages, replacing the text through a ".new" file, writing a copy beside it, and locking the
 * folder. Each test gets its own folder and a configuration path that names no file until the test
 * puts one there. Steps that need another user or a process limit run in a child, which hands back
 * a string to compare. The names left in the folder are compared too, so a leftover temporary file
 * shows.
 */
#include "cli/config_files.hpp"

#include <csignal>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/support/umask.hpp"
#include "base/text.hpp"
#include "cli/support/child.hpp"
#include "cli/support/temp_dir.hpp"

namespace qv::cli {
namespace {

namespace fs = std::filesystem;
using base::testing::mode_at;
using base::testing::ScopedUmask;
using test::in_child;

class ConfigFiles : public ::testing::Test {
protected:
    // chmod comes after the write because the umask would cut bits asked for at creation, and a
    // file of mode 0 must still get its text. The stream is a temporary, closed before chmod runs.
    void put(const fs::path& p, std::string_view text, mode_t mode = 0644) {
        std::ofstream(p, std::ios::binary) << text;
        ASSERT_EQ(::chmod(p.c_str(), mode), 0);
    }
    static std::string text_of(const fs::path& p) { return read_text_file(p, 1 << 20).value(); }
    std::vector<std::string> names() const {
        std::vector<std::string> out;
        for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
        std::sort(out.begin(), out.end());
        return out;
    }

    test::TempDir temp{"qv-config-files"};
    fs::path dir = temp.path();
    fs::path config = dir / "quorvanet.toml";
};

// Folds both results into one string that a child can hand back; "read: " keeps a text apart from
// an error.
std::string read_message(const fs::path& config, const fs::path& installed) {
    auto r = cli_config_read(config, installed);
    return r ? "read: " + *r : r.error().joined();
}

TEST_F(ConfigFiles, ReadingSaysWhatToDoAboutEachFailure) {
    const fs::path installed = dir / "installed.toml";
    const fs::path missing = dir / "missing.toml";
    const std::string p = missing.string();
    EXPECT_EQ(read_message(missing, installed),
              "reading " + p + ": the daemon writes it at its first start: is Kelvora installed?");
    // The presence of this file, empty as it is, changes the advice for the same missing path.
    put(installed, "");
    EXPECT_EQ(read_message(missing, installed),
              "reading " + p +
                  ": Kelvora here runs for the whole computer, and its configuration is not at " + p +
                  ": give it with --config, or run the command as administrator (sudo)");

    const fs::path closed = dir / "closed.toml";
    // Mode 0 does not stop root, so the read is made as another user to get a refusal even when
    // the tests run as root.
    put(closed, "x = 1\n", 0);
    const std::string denied =
        in_child([&] { return read_message(closed, installed); }, test::Who::other_user);
    EXPECT_EQ(denied, "reading " + closed.string() +
                          ": Kelvora here runs for the whole computer, and its configuration is the "
                          "administrator's: run the command with sudo (on Windows, in a terminal opened as "
                          "administrator)");

    struct Case {
        std::string what;
        std::function<void(const fs::path&)> make;
        std::string reason;
    };
    // Opening a FIFO for reading normally waits for a writer, and none comes here, so a plain open
    // would hang the test. The byte 0xff occurs nowhere in valid UTF-8, and one byte over
    // kConfigTextLimit is the smallest size that is too large.
    const std::vector<Case> others = {
        {"a folder", [](const fs::path& f) { fs::create_directory(f); }, "Is a directory (os error 21)"},
        {"a FIFO, which is never waited on", [](const fs::path& f) { ::mkfifo(f.c_str(), 0644); },
         "not a regular file"},
        {"not UTF-8", [this](const fs::path& f) { put(f, "a = \"\xff\"\n"); },
         "stream did not contain valid UTF-8"},
        {"larger than the daemon reads",
         [this](const fs::path& f) { put(f, std::string(kConfigTextLimit + 1, '#')); },
         fmt::format("larger than {} bytes, the most this file may hold", kConfigTextLimit)},
    };
    for (const Case& c : others) {
        const fs::path f = dir / "other.toml";
        // The cases share this path, so the folder, FIFO or file of the last one goes first; a
        // missing path is no error.
        fs::remove_all(f);
        c.make(f);
        EXPECT_EQ(read_message(f, installed), "reading " + f.string() + ": " + c.reason) << c.what;
    }
    put(config, "x = 1\n", 0600);
    EXPECT_EQ(read_message(config, installed), "read: x = 1\n");
}

TEST_F(ConfigFiles, AnInstallKeepsThePermissionBitsWhateverTheUmask) {
    // Mask 077 would cut 0644 to 0600 if the bits were just passed at creation; mask 0 would let a
    // file created with wider bits keep them.
    for (mode_t mask : {mode_t(0), mode_t(077)}) {
        for (mode_t bits : {mode_t(0600), mode_t(0640), mode_t(0644)}) {
            put(config, "old\n", bits);
            const ScopedUmask umask(mask);
            ASSERT_TRUE(cli_config_install(config, "new\n")) << std::oct << bits;
            EXPECT_EQ(text_of(config), "new\n");
            EXPECT_EQ(mode_at(config), bits) << std::oct << bits << " umask " << mask;
            EXPECT_EQ(names(), std::vector<std::string>{"quorvanet.toml"});
        }
    }
}

TEST_F(ConfigFiles, AnInstallNeverWritesThroughALinkAndReplacesALinkedConfiguration) {
    const fs::path target = dir / "elsewhere";
    // The target's 0600 differs from the configuration's 0640, so the mode check below tells which
    // of the two the bits came from.
    put(target, "not ours\n", 0600);
    put(config, "old\n", 0640);
    // A link planted at the ".new" name is removed, its target untouched.
    fs::create_symlink(target, cli_path_with_suffix(config, ".new"));
    ASSERT_TRUE(cli_config_install(config, "new\n"));
    EXPECT_EQ(text_of(target), "not ours\n");
    EXPECT_EQ(text_of(config), "new\n");
    EXPECT_EQ(mode_at(config), 0640u);

    // A configuration that is a link becomes a file with the bits of the link's target, which
    // keeps its own text.
    fs::remove(config);
    fs::create_symlink(target, config);
    ASSERT_TRUE(cli_config_install(config, "replaced\n"));
    EXPECT_FALSE(fs::is_symlink(config));
    EXPECT_EQ(text_of(config), "replaced\n");
    EXPECT_EQ(mode_at(config), 0600u);
    EXPECT_EQ(text_of(target), "not ours\n");
}

TEST_F(ConfigFiles, AFailedInstallLeavesTheConfigurationAndNoNewFile) {
    // No configuration: nothing is written at all.
    auto missing = cli_config_install(config, "new\n");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().os_error(), ENOENT);
    EXPECT_TRUE(names().empty());

    // A write that fails half-way (the file size limit of the process) leaves the old text.
    put(config, "old\n");
    // 64 KiB against a limit of 4096 bytes: the file can take the beginning of the text, and then
    // the write fails.
    const std::string big(64 * 1024, 'x');
    // The limit is set in a child so that the test process keeps its own. SIGXFSZ would end the
    // child by default; ignored, it lets the write return EFBIG, the error 27 expected below.
    const std::string failed = in_child([&] {
        ::signal(SIGXFSZ, SIG_IGN);
        const rlimit small{4096, 4096};
        ::setrlimit(RLIMIT_FSIZE, &small);
        auto r = cli_config_install(config, big);
        return r ? std::string("installed") : cli_config_write_error(config, r.error()).joined();
    });
    EXPECT_EQ(failed, "writing " + config.string() + ": File too large (os error 27)");
    EXPECT_EQ(text_of(config), "old\n");
    EXPECT_EQ(names(), std::vector<std::string>{"quorvanet.toml"});

    // A folder the user cannot write to: the hint says how to get the rights.
    ::chmod(dir.c_str(), 0555);
    // Creating or renaming an entry needs write permission on the folder, which 0555 takes from
    // everyone but root; hence the other user. Both error functions get the same error, one per
    // line, as they differ in their hint.
    const std::string denied = in_child(
        [&] {
            auto r = cli_config_install(config, "new\n");
            if (r) return std::string("installed");
            return cli_config_write_error(config, r.error()).joined() + "\n" +
                   config_write_error(config, r.error()).joined();
        },
        test::Who::other_user);
    ::chmod(dir.c_str(), 0755);
    EXPECT_EQ(denied, "writing " + config.string() +
                          " (with sudo?): Permission denied (os error 13)\nwriting " + config.string() +
                          " (with sudo, or as administrator?): Permission denied (os error 13)");
    EXPECT_EQ(text_of(config), "old\n");
}

TEST_F(ConfigFiles, ACopyAsideIsWholeBeforeItReplacesTheOlderOne) {
    put(config, "attached\n", 0600);
    const fs::path target = dir / "elsewhere";
    put(target, "not ours\n", 0644);
    fs::create_symlink(target, cli_path_with_suffix(config, ".member.tmp"));
    // The older copy has 0644 and the configuration 0600: the mode found afterwards shows that the
    // bits come from the configuration.
    put(cli_path_with_suffix(config, ".member"), "older copy\n", 0644);

    auto written = cli_config_write_aside(config, ".member", "member\n");
    ASSERT_TRUE(written) << written.error().joined();
    EXPECT_EQ(*written, dir / "quorvanet.toml.member");
    EXPECT_EQ(text_of(*written), "member\n");
    EXPECT_EQ(mode_at(*written), 0600u);
    EXPECT_EQ(text_of(target), "not ours\n");
    EXPECT_EQ(text_of(config), "attached\n");
    EXPECT_EQ(names(), (std::vector<std::string>{"elsewhere", "quorvanet.toml", "quorvanet.toml.member"}));

    // Without a configuration there are no bits to copy, and nothing is written.
    fs::remove(config);
    EXPECT_FALSE(cli_config_write_aside(config, ".attached", "x"));
    EXPECT_FALSE(fs::exists(cli_path_with_suffix(config, ".attached")));
}

TEST_F(ConfigFiles, TheParseErrorIsTheCauseOfTheConfigurationsError) {
    EXPECT_EQ(cli_config_error(Error("line 1: expected a value")).joined(),
              "the configuration: line 1: expected a value");
}

// Two edits at once, each reading the file, adding its line and installing the result: with the
// folder locked from the read to the rename, no edit is lost and no ".new" is left.
TEST_F(ConfigFiles, EditsUnderTheLockTakeTurns) {
    put(config, "");
    constexpr int kRounds = 200;
    auto edit = [&](char who) {
        for (int i = 0; i < kRounds; ++i) {
            // The lock lives to the end of the loop body, past the install, so the other thread
            // cannot read between this read and its rename.
            auto lock = cli_config_lock(config);
            ASSERT_TRUE(lock) << lock.error().joined();
            auto text = cli_config_read(config);
            ASSERT_TRUE(text) << text.error().joined();
            ASSERT_TRUE(cli_config_install(config, *text + who + std::to_string(i) + "\n"));
        }
    };
    std::thread a(edit, 'a');
    std::thread b(edit, 'b');
    a.join();
    b.join();
    const std::string text = text_of(config);
    // Each edit adds one line, so 2 * 200 edits make 400; an edit built on a stale text would drop
    // a line.
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 2 * kRounds);
    EXPECT_EQ(names(), std::vector<std::string>{"quorvanet.toml"});
}

TEST_F(ConfigFiles, AKilledHolderReleasesTheLock) {
    put(config, "");
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    const pid_t holder = ::fork();
    ASSERT_GE(holder, 0);
    if (holder == 0) {
        // The child holds the lock while it waits in pause, and must not return into the test
        // runner, hence _exit.
        auto lock = cli_config_lock(config);
        char c = lock ? 'y' : 'n';
        (void)!::write(ready[1], &c, 1);
        ::pause();
        ::_exit(0);
    }
    ::close(ready[1]);
    char c = 0;
    // Blocks until the child has tried the lock. The parent's own write end is closed first, so a
    // child that died would give end of file here.
    ASSERT_EQ(::read(ready[0], &c, 1), 1);
    ::close(ready[0]);
    ASSERT_EQ(c, 'y');
    test::OwnedDir held(dir);
    EXPECT_FALSE(held.try_lock()) << "the holder's lock is not exclusive";
    ::kill(holder, SIGKILL);
    int status = 0;
    ASSERT_EQ(::waitpid(holder, &status, 0), holder);
    // waitpid has returned, so the process is gone and its descriptors are closed; trying right
    // after the kill could come too early.
    EXPECT_TRUE(held.try_lock());
}

}  // namespace
}  // namespace qv::cli
