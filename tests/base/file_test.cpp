/*
 * Runs the file helpers against a real temporary directory and compares contents, modes, inodes
 * and error chains with what the kernel shows afterwards. Each test gets a fresh directory, plants
 * what it needs there (links, FIFOs, leftovers, sparse files) and calls the helper under test.
 * Failures are checked in two parts: the outermost text names the action and the path, the next
 * one the cause. The last test forks processes to race for one file name.
 */
#include "base/file.hpp"

#include <cerrno>
#include <fcntl.h>
#include <filesystem>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/support/umask.hpp"
#include "base/text.hpp"

namespace qv {
namespace {

namespace fs = std::filesystem;

// Gives each test its own directory. mkdtemp rewrites the X's in place, so the template has to be
// a writable array and the path is taken from it only after the call. TearDown removes the whole
// tree, leftovers included.
class FileTest : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/qv-file-test-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
    }
    void TearDown() override { fs::remove_all(dir); }
    fs::path dir;
};

// Uses lstat, so a link would report its own mode and not its target's. The mask 07777 drops the
// file type bits and keeps the permissions with set-uid, set-gid and sticky.
mode_t mode_of(const fs::path& p) {
    struct stat st {};
    EXPECT_EQ(::lstat(p.c_str(), &st), 0);
    return st.st_mode & 07777;
}

TEST_F(FileTest, WriteThenReadAndReplace) {
    auto p = dir / "state";
    ASSERT_TRUE(write_file_atomic(p, as_bytes("first"), 0600));
    EXPECT_EQ(read_file(p, 1 << 20).value(), "first");
    EXPECT_EQ(mode_of(p), 0600u);
    // The mode comes from this call and not from the file being replaced: 0600 becomes 0640.
    ASSERT_TRUE(write_file_atomic(p, as_bytes("second, longer"), 0640));
    EXPECT_EQ(read_file(p, 1 << 20).value(), "second, longer");
    EXPECT_EQ(mode_of(p), 0640u);
    // Empty content is a valid write: the file must exist and read back as "", not keep its old
    // text.
    ASSERT_TRUE(write_file_atomic(p, {}, 0600));
    EXPECT_EQ(read_file(p, 1 << 20).value(), "");
    // Nothing but the file itself is left behind.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator()), 1);
}

// In place: the file keeps its inode and mode and holds exactly the new text; nothing but a
// regular file already there is written, and a FIFO neither blocks nor is opened for writing.
TEST_F(FileTest, WriteInPlaceOverwritesOnlyARegularFileThere) {
    const auto p = dir / "resolv.conf";
    // The first text is 44 bytes and the one written over it 22, so without a truncation the
    // search line would survive at the end.
    ASSERT_TRUE(write_file_atomic(p, as_bytes("nameserver 192.0.2.99\nsearch a.long.example\n"), 0644));
    struct stat before {};
    ASSERT_EQ(::stat(p.c_str(), &before), 0);
    ASSERT_TRUE(write_file_in_place(p, as_bytes("nameserver 192.0.2.53\n")));
    EXPECT_EQ(read_file(p, 1 << 20).value(), "nameserver 192.0.2.53\n");
    struct stat after {};
    ASSERT_EQ(::stat(p.c_str(), &after), 0);
    // The same inode shows the file was written where it stands; a rename over it would have
    // brought a new one.
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_EQ(mode_of(p), 0644u);

    const auto fifo = dir / "fifo";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const auto link = dir / "link";
    // The link leads to a regular file that could be written, so its refusal below shows that a
    // link as the last component is not followed.
    fs::create_symlink(p, link);
    struct Case {
        fs::path path;
        std::string cause;
    };
    // The numbers in these texts are Linux errno values. Each path fails for a reason of its own,
    // and the chain has exactly two links: the action with the path, then the system's cause.
    const std::vector<Case> cases{
        {dir / "missing", "No such file or directory (os error 2)"},
        {link, "Too many levels of symbolic links (os error 40)"},
        {fifo, "No such device or address (os error 6)"},  // no reader: refused, not waited on
        {dir, "Is a directory (os error 21)"},
    };
    for (const auto& c : cases) {
        auto r = write_file_in_place(c.path, as_bytes("x"));
        ASSERT_FALSE(r) << c.path;
        EXPECT_EQ(r.error().chain(), (std::vector<std::string>{"writing " + c.path.string(), c.cause}))
            << c.path;
    }
    // The refused writes left no trace: the missing file was not created, and the link's target
    // still holds its text.
    EXPECT_FALSE(fs::exists(dir / "missing"));
    EXPECT_EQ(read_file(p, 1 << 20).value(), "nameserver 192.0.2.53\n");
}

TEST_F(FileTest, ModeIsNotNarrowedByUmask) {
    // Under this umask a plain open with 0644 would give 0644 & ~077 = 0600. The old mask is put
    // back before the first assertion, since a failing ASSERT returns early and would leave it set
    // for later tests.
    mode_t old = ::umask(077);
    auto s = write_file_atomic(dir / "f", as_bytes("x"), 0644);
    ::umask(old);
    ASSERT_TRUE(s);
    EXPECT_EQ(mode_of(dir / "f"), 0644u);
}

TEST_F(FileTest, NeverWritesThroughALinkedTemporary) {
    auto p = dir / "state";
    auto victim = dir / "victim";
    ASSERT_TRUE(write_file_atomic(victim, as_bytes("keep me"), 0600));
    // A writer that opened state.tmp through this link would overwrite victim, or leave p itself
    // as a link after a rename; the checks below cover both.
    fs::create_symlink(victim, dir / "state.tmp");
    ASSERT_TRUE(write_file_atomic(p, as_bytes("new"), 0600));
    EXPECT_EQ(read_file(victim, 1 << 20).value(), "keep me");
    EXPECT_EQ(read_file(p, 1 << 20).value(), "new");
    EXPECT_FALSE(fs::is_symlink(p));
}

TEST_F(FileTest, StaleTemporaryIsReplaced) {
    auto p = dir / "state";
    {
        // Leaves what a writer stopped halfway would leave. The next write must neither fail on it
        // nor let its bytes into the result.
        FILE* f = fopen((dir / "state.tmp").c_str(), "w");
        fputs("half written", f);
        fclose(f);
    }
    ASSERT_TRUE(write_file_atomic(p, as_bytes("whole"), 0600));
    EXPECT_EQ(read_file(p, 1 << 20).value(), "whole");
}

TEST_F(FileTest, ErrorsNameTheFileAndTheOsError) {
    auto missing = dir / "missing";
    auto r = read_file(missing, 1 << 20);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().joined(), "reading " + missing.string() + ": No such file or directory (os error 2)");
    EXPECT_EQ(r.error().os_error(), ENOENT);
    // The parent folders do not exist and the writer does not make them, hence ENOENT. The context
    // names the path the caller asked for.
    auto w = write_file_atomic(dir / "no" / "such" / "dir", as_bytes("x"));
    ASSERT_FALSE(w);
    EXPECT_EQ(w.error().chain().front(), "writing " + (dir / "no" / "such" / "dir").string());
    EXPECT_EQ(w.error().os_error(), ENOENT);
}

// Files a reader must refuse rather than wait on or read without end; none of these reads
// returns only when the test's timeout kills it.
TEST_F(FileTest, ReadsOnlyRegularFilesWithinTheLimit) {
    const fs::path fifo = dir / "fifo";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const fs::path big = dir / "sparse";
    {
        int fd = ::open(big.c_str(), O_WRONLY | O_CREAT, 0600);
        ASSERT_GE(fd, 0);
        // The size alone has to decide here: the test needs no 3 GiB of disk, and the reader
        // should refuse without going through the data.
        ASSERT_EQ(::ftruncate(fd, off_t(3) << 30), 0);  // 3 GiB, no block of it stored
        ::close(fd);
    }
    const fs::path zero_link = dir / "zero";
    // Unlike the in-place writer, the reader follows links: the case below fails for the kind of
    // the target, not for the link.
    fs::create_symlink("/dev/zero", zero_link);
    const fs::path exact = dir / "exact";
    {
        int fd = ::open(exact.c_str(), O_WRONLY | O_CREAT, 0600);
        ASSERT_EQ(::write(fd, "0123456789", 10), 10);
        ::close(fd);
    }
    struct Case {
        fs::path path;
        std::size_t limit;
        std::string cause;  // empty: read
        int os_error;
    };
    // The last two rows pin the limit as inclusive: ten bytes pass with a limit of 10 and fail
    // with 9. An os_error of 0 marks a refusal that carries no system error number; a directory
    // and an oversized file do carry one.
    const std::vector<Case> cases{
        {fifo, 100, "not a regular file", 0},
        {zero_link, 100, "not a regular file", 0},
        {"/dev/null", 100, "not a regular file", 0},
        {dir, 100, "Is a directory (os error 21)", EISDIR},
        {big, 1 << 20, "larger than 1048576 bytes, the most this file may hold", EFBIG},
        {exact, 9, "larger than 9 bytes, the most this file may hold", EFBIG},
        {exact, 10, "", 0},
    };
    for (const auto& c : cases) {
        auto r = read_file(c.path, c.limit);
        // An empty cause marks the row that must succeed; the continue keeps it from the failure
        // checks, where r.error() would have no error to give.
        if (c.cause.empty()) {
            ASSERT_TRUE(r) << r.error().joined();
            EXPECT_EQ(*r, "0123456789");
            continue;
        }
        ASSERT_FALSE(r) << c.path;
        EXPECT_EQ(r.error().chain(), (std::vector<std::string>{"reading " + c.path.string(), c.cause}))
            << c.path;
        EXPECT_EQ(r.error().os_error(), c.os_error) << c.path;
    }
}

// A character device is read only when the caller takes one, and then like a file: within the
// same limit, so one without an end fails as too large; a FIFO or a directory is still refused.
TEST_F(FileTest, ACharacterDeviceIsReadWhenAskedForAndWithinTheLimit) {
    const fs::path fifo = dir / "fifo";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const fs::path zero_link = dir / "zero";
    fs::create_symlink("/dev/zero", zero_link);
    struct Case {
        fs::path path;
        std::string cause;  // empty: read as ""
        int os_error;
    };
    // /dev/null ends at once and gives "", while /dev/zero never ends and has to be stopped by the
    // 100 byte limit. The device's size cannot tell them apart, so the limit must hold while
    // reading.
    const std::vector<Case> cases{
        {"/dev/null", "", 0},
        {zero_link, "larger than 100 bytes, the most this file may hold", EFBIG},
        {fifo, "not a regular file", 0},
        {dir, "Is a directory (os error 21)", EISDIR},
    };
    for (const auto& c : cases) {
        auto r = read_file(c.path, 100, FileKinds::regular_or_device);
        if (c.cause.empty()) {
            ASSERT_TRUE(r) << r.error().joined();
            EXPECT_EQ(*r, "");
            continue;
        }
        ASSERT_FALSE(r) << c.path;
        EXPECT_EQ(r.error().chain(), (std::vector<std::string>{"reading " + c.path.string(), c.cause}))
            << c.path;
        EXPECT_EQ(r.error().os_error(), c.os_error) << c.path;
    }
}

TEST_F(FileTest, MadeFoldersGetTheirModeWhateverTheUmaskAndExistingOnesKeepTheirs) {
    // With 0777 a plain mkdir would make a folder with no permissions at all, and an ordinary user
    // could not create b inside a. So each level needs its mode before the next is made.
    for (mode_t mask : {0000, 0077, 0777}) {
        const fs::path top = dir / fmt::format("u{:o}", mask);
        ASSERT_EQ(::mkdir(top.c_str(), 0700), 0);
        // chmod ignores the umask, so top surely has 0711. That differs from both modes passed to
        // make_dirs and would show a change to an existing folder.
        ASSERT_EQ(::chmod(top.c_str(), 0711), 0);
        {
            base::testing::ScopedUmask scoped(mask);
            ASSERT_TRUE(make_dirs(top / "a" / "b", 0755));
            ASSERT_TRUE(make_dirs(top / "a" / "b", 0700));  // there already: unchanged
        }
        EXPECT_EQ(mode_of(top), 0711u) << mask;
        EXPECT_EQ(mode_of(top / "a"), 0755u) << mask;
        EXPECT_EQ(mode_of(top / "a" / "b"), 0755u) << mask;
    }
    ASSERT_TRUE(write_file_atomic(dir / "plain", as_bytes("x")));
    // A regular file stands in the way once as the last component and once as a parent; both must
    // give ENOTDIR, although the first path does exist.
    for (const fs::path& p : {dir / "plain", dir / "plain" / "under"}) {
        auto r = make_dirs(p, 0755);
        ASSERT_FALSE(r) << p;
        EXPECT_EQ(r.error().os_error(), ENOTDIR) << p;
    }
    // An empty path has no folder to make and counts as success.
    EXPECT_TRUE(make_dirs({}, 0755));
}

TEST_F(FileTest, TextFilesAreUtf8) {
    const fs::path p = dir / "latin1";
    // In UTF-8 the byte e9 opens a three-byte sequence, and the newline after it is no
    // continuation byte, so the text is invalid. Below, c3 a9 is the two-byte form of the same
    // letter.
    ASSERT_TRUE(write_file_atomic(p, as_bytes("caf\xe9\n")));
    auto r = read_text_file(p, 100);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().joined(), "reading " + p.string() + ": stream did not contain valid UTF-8");
    ASSERT_TRUE(write_file_atomic(p, as_bytes("caf\xc3\xa9\n")));
    EXPECT_EQ(read_text_file(p, 100).value(), "caf\xc3\xa9\n");
}

TEST_F(FileTest, WriteNewNeverReplaces) {
    // The caller picks the temporary name here, which lets the test plant things at it.
    const fs::path p = dir / "node.key", tmp = dir / "node.tmp";
    ASSERT_TRUE(write_file_new(p, as_bytes("first"), 0600, tmp));
    EXPECT_EQ(read_file(p, 100).value(), "first");
    EXPECT_EQ(mode_of(p), 0600u);
    EXPECT_FALSE(fs::exists(tmp));
    // The refusal must come with EEXIST, so that a caller can tell "someone else made it" from
    // other failures, and the first content must stay.
    auto again = write_file_new(p, as_bytes("second"), 0600, tmp);
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().os_error(), EEXIST);
    EXPECT_EQ(again.error().chain().front(), "writing " + p.string());
    EXPECT_EQ(read_file(p, 100).value(), "first");
    // A temporary left behind, or a link or a FIFO planted at its name, is no obstacle.
    fs::remove(p);
    // Opening a FIFO for writing blocks until a reader comes, so a writer that just opened the
    // temporary name would hang here.
    ASSERT_EQ(::mkfifo(tmp.c_str(), 0600), 0);
    ASSERT_TRUE(write_file_new(p, as_bytes("third"), 0600, tmp));
    EXPECT_EQ(read_file(p, 100).value(), "third");
    fs::remove(p);
    // The link dangles: creating a file through it would bring victim into being, which the last
    // check rules out.
    fs::create_symlink(dir / "victim", tmp);
    ASSERT_TRUE(write_file_new(p, as_bytes("fourth"), 0600, tmp));
    EXPECT_EQ(read_file(p, 100).value(), "fourth");
    EXPECT_FALSE(fs::exists(dir / "victim"));
}

// Sixteen writers at once through one temporary name: one publishes, the others are told the
// file exists, and the file holds the winner's bytes whole, never a mix or another's.
TEST_F(FileTest, ConcurrentWritersOfANewFileLeaveOneWhole) {
    const fs::path p = dir / "node.key", tmp = dir / "node.tmp";
    constexpr int kWriters = 16;
    // A starting gate: no byte is ever written to this pipe, its closing is the signal.
    int go[2];
    ASSERT_EQ(::pipe(go), 0);
    std::vector<pid_t> pids;
    for (int i = 0; i < kWriters; ++i) {
        // The child leaves by _exit on every path below, so it never returns into the test
        // framework or runs TearDown on the directory its siblings still use.
        pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            ::close(go[1]);
            // Read sees the end only when no process holds the write end, which is why this child
            // has just closed its own copy and the parent closes the last after the loop.
            char c;
            (void)::read(go[0], &c, 1);  // all start together once the pipe closes
            // Each writer has its own letter, 'a' to 'p', so one foreign byte gives a mix away.
            std::string mine(4096, char('a' + i));
            auto r = write_file_new(p, as_bytes(mine), 0600, tmp);
            // Status 0 means published and 1 refused with EEXIST. Any other failure exits with 2,
            // counts as neither and so makes the totals below fall short.
            _exit(r ? 0 : r.error().os_error() == EEXIST ? 1 : 2);
        }
        pids.push_back(pid);
    }
    ::close(go[0]);
    ::close(go[1]);
    int published = 0, refused = 0;
    std::set<char> winners;
    for (pid_t pid : pids) {
        int status = 0;
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
        ASSERT_TRUE(WIFEXITED(status));
        if (WEXITSTATUS(status) == 0) ++published;
        if (WEXITSTATUS(status) == 1) ++refused;
    }
    EXPECT_EQ(published, 1);
    EXPECT_EQ(refused, kWriters - 1);
    auto text = read_file(p, 1 << 20);
    ASSERT_TRUE(text);
    ASSERT_EQ(text->size(), 4096u);
    // No character differs from the first, so all 4096 bytes came from one writer.
    EXPECT_EQ(text->find_first_not_of(text->front()), std::string::npos);
    EXPECT_FALSE(fs::exists(tmp));
}

}  // namespace
}  // namespace qv
