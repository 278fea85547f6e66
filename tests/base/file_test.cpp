#include "base/file.hpp"

#include <cerrno>
#include <filesystem>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

namespace qv {
namespace {

namespace fs = std::filesystem;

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
    ASSERT_TRUE(write_file_atomic(p, as_bytes("second, longer"), 0640));
    EXPECT_EQ(read_file(p, 1 << 20).value(), "second, longer");
    EXPECT_EQ(mode_of(p), 0640u);
    ASSERT_TRUE(write_file_atomic(p, {}, 0600));
    EXPECT_EQ(read_file(p, 1 << 20).value(), "");
    // Nothing but the file itself is left behind.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator()), 1);
}

TEST_F(FileTest, ModeIsNotNarrowedByUmask) {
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
    fs::create_symlink(victim, dir / "state.tmp");
    ASSERT_TRUE(write_file_atomic(p, as_bytes("new"), 0600));
    EXPECT_EQ(read_file(victim, 1 << 20).value(), "keep me");
    EXPECT_EQ(read_file(p, 1 << 20).value(), "new");
    EXPECT_FALSE(fs::is_symlink(p));
}

TEST_F(FileTest, StaleTemporaryIsReplaced) {
    auto p = dir / "state";
    {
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
    auto w = write_file_atomic(dir / "no" / "such" / "dir", as_bytes("x"));
    ASSERT_FALSE(w);
    EXPECT_EQ(w.error().chain().front(), "writing " + (dir / "no" / "such" / "dir").string());
    EXPECT_EQ(w.error().os_error(), ENOENT);
}

}  // namespace
}  // namespace qv
