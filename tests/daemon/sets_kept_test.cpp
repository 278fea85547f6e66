// The kept-set folder: names, the read-back of a folder with things planted in it, writing and
// removing, and a folder that cannot be written.

#include "daemon/sets/kept.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>

#include <gtest/gtest.h>

#include "base/hex.hpp"
#include "crypto/blake3.hpp"
#include "daemon/support/sets.hpp"
#include "daemon/support/stderr_capture.hpp"

namespace qv::daemon::sets {
namespace {

using namespace test;
namespace fs = std::filesystem;

// The tests use kOffice.hash both as the hash in a file name and as the BLAKE3 of
// text_of(kOffice), so the two have to agree; the first row of the canonical-form test checks
// this.
const access::Set kOffice = RealSet("office", {"10.1.0.0/16", "10.2.0.0/16"});
const access::Set kLab = RealSet("lab", {"2001:db8:5::/48"});

// Binary mode keeps the bytes exactly as given, which matters because files are matched by the
// hash of their content. The temporary stream closes at the end of the statement, so the file is
// complete before the next line runs.
void write(const fs::path& p, const std::string& text) { std::ofstream(p, std::ios::binary) << text; }

TEST(KeptFolder, FileNames) {
    const std::string hex = control::hash_to_hex(kOffice.hash);
    EXPECT_EQ(kept_file_name("office", kOffice.hash), "office." + hex);
    // The name becomes part of a path, so one with "../" has to give no file name at all, or a set
    // could be written outside the folder.
    EXPECT_EQ(kept_file_name("../x", kOffice.hash), std::nullopt);
    EXPECT_EQ(kept_file_name("", kOffice.hash), std::nullopt);
    struct Case {
        std::string file;
        bool kept;
    };
    // Both halves have to hold. "office.partial" has a full stop but no hash after it, the added
    // "x" makes the 64 hex digits 65, and ".office" leaves nothing before its full stop. The last
    // two rows carry a good hash and fail on the name alone.
    const std::vector<Case> cases = {
        {"office." + hex, true},        {"office.partial", false}, {"office", false},
        {"office." + hex + "x", false}, {".office" + hex, false},  {"Off ice." + hex, false},
        {"\xff." + hex, false},
    };
    for (const auto& c : cases) {
        auto got = kept_file_name_split(c.file);
        EXPECT_EQ(got.has_value(), c.kept) << c.file;
        if (got) {
            // Splitting undoes kept_file_name: the kept row gives back the same name and hash that
            // built it.
            EXPECT_EQ(got->first, "office");
            EXPECT_EQ(got->second, kOffice.hash);
        }
    }
}

TEST(KeptFolder, TextsOfTheirOwnHashMustBeASetsCanonicalForm) {
    struct Case {
        std::string text;
        std::string error;  // empty: read
    };
    const std::vector<Case> cases = {
        {text_of(kOffice), ""},
        {"10.1.0.0/16\n\xff\n", "not text"},
        {"10.2.0.0/16\n10.1.0.0/16\n", "not a set's canonical form"},
        {"# office\n10.1.0.0/16\n10.2.0.0/16\n", "not a set's canonical form"},
        {"10.1.0.0/16\n10.1.0.0/16\n10.2.0.0/16\n", "not a set's canonical form"},
        {"10.1.2.3/16\n", "line 1: 10.1.2.3/16 has host bits set"},
    };
    for (const auto& c : cases) {
        // The hash is taken from the row's own bytes, so a mismatch cannot be what refuses it;
        // what remains to fail is the text itself.
        const auto hash =
            crypto::blake3(ByteView(reinterpret_cast<const std::uint8_t*>(c.text.data()), c.text.size()));
        auto got = set_text_parse_hashed(c.text, hash);
        if (c.error.empty()) {
            ASSERT_TRUE(got) << got.error().joined();
            EXPECT_EQ(got->hash, kOffice.hash);
        } else {
            ASSERT_FALSE(got) << c.text;
            EXPECT_EQ(got.error().joined(), c.error) << c.text;
        }
    }
}

// Eight bad entries are planted beside one good file. Three of them are passed over by name
// without a record, and five have acceptable names and must be refused with a WARN.
TEST(KeptFolder, OnlyWholeRegularFilesOfTheirOwnHashAreReadBack) {
    TempDir t;
    const fs::path dir = t.path / "sets";
    fs::create_directory(dir);
    const std::string hex = control::hash_to_hex(kOffice.hash);
    const std::string lab_hex = control::hash_to_hex(kLab.hash);
    write(dir / ("office." + hex), text_of(kOffice));    // the good one
    write(dir / "office.partial", "10.1.0.0/16\n");      // a torn write
    write(dir / "junk", "whatever");                     // no full stop
    write(dir / ("\xff\xfe." + hex), text_of(kOffice));  // not UTF-8
    write(dir / ("lab." + lab_hex), text_of(kOffice));   // content of another hash
    // Of its own hash, but not canonical.
    const std::string odd = "2001:db8:5::/48 # a comment\n";
    const std::string odd_hex =
        to_hex(crypto::blake3(ByteView(reinterpret_cast<const std::uint8_t*>(odd.data()), odd.size())));
    write(dir / ("odd." + odd_hex), odd);
    // The name is a good one, so the file's type has to refuse it. Opening a FIFO to read normally
    // blocks until a writer comes, and there is none here, so a reader that opened it plainly
    // would hang.
    ASSERT_EQ(::mkfifo((dir / ("fifo." + hex)).c_str(), 0600), 0);
    write(t.path / "outside", text_of(kOffice));
    // The target holds office's true text under office's hash, so following the link would
    // succeed; the refusal has to come from the link itself.
    fs::create_symlink(t.path / "outside", dir / ("link." + hex));
    {
        std::ofstream big(dir / ("big." + hex), std::ios::binary);
        // One byte over the limit of 4400000. The content does not match the hash in the name
        // either, yet the record expected below speaks of the size, so the size is judged first.
        // The enclosing block closes the stream before the folder is read.
        big << std::string(4'400'001, '1');
    }
    testing::CapturedLog log("quorvanetd::blobs=warn");
    const auto read = sets_read_back(dir);
    const auto records = log.records();
    ASSERT_EQ(read.size(), 1u);
    EXPECT_EQ(read[0], kOffice);
    // One WARN for each of lab, odd, the FIFO, the symlink and the big file, each with its path.
    const std::vector<std::pair<std::string, std::string>> want = {
        {"lab." + lab_hex, "not a set's canonical form"},
        {"odd." + odd_hex, "not a set's canonical form"},
        {"fifo." + hex, "not a regular file"},
        {"link." + hex, "a symbolic link"},
        {"big." + hex, "4400001 bytes, more than a set's canonical form can be (4400000)"},
    };
    // The equal count also proves that office.partial, junk and the name that is not UTF-8 were
    // passed over silently, since a record for one of them would make six.
    EXPECT_EQ(records.size(), want.size()) << log.text();
    for (const auto& [file, why] : want) {
        const std::string line =
            fmt::format("ignoring a set kept before: {} path={}", why, path_text(dir / file));
        EXPECT_NE(log.text().find(line), std::string::npos) << line << "\n" << log.text();
    }
    // The comment's text never reaches the log.
    EXPECT_EQ(log.text().find("a comment"), std::string::npos);
    // A folder that does not exist reads as empty, as on a first start.
    EXPECT_TRUE(sets_read_back(t.path / "none").empty());
}

TEST(KeptFolder, SortedByNameAndWrittenThroughThePartialFile) {
    TempDir t;
    const fs::path dir = t.path / "state" / "sets";
    // With the umask at 0 nothing is taken off the mode asked for, so the 0755 checked below has
    // to come from sets_keep_file. The umask belongs to the whole process, hence it is put back
    // straight after the call.
    const mode_t old = ::umask(0);
    ASSERT_TRUE(sets_keep_file(dir, kOffice, text_of(kOffice)));
    ::umask(old);
    // Lab is written second but expected first below, so the order read back follows the names and
    // not the writing.
    ASSERT_TRUE(sets_keep_file(dir, kLab, text_of(kLab)));
    struct stat st {};
    ASSERT_EQ(::stat(dir.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0755u);  // whatever the umask
    EXPECT_FALSE(fs::exists(dir / "office.partial"));
    const auto read = sets_read_back(dir);
    ASSERT_EQ(read.size(), 2u);
    EXPECT_EQ(read[0].name, "lab");
    EXPECT_EQ(read[1].name, "office");
    // b3sum, another implementation, agrees with the name.
    const fs::path file = dir / *kept_file_name("office", kOffice.hash);
    const std::string cmd = "b3sum --no-names " + file.string() + " > " + (t.path / "sum").string();
    // The command fails where b3sum is not installed, and the comparison is then skipped instead
    // of failing the test.
    if (std::system(cmd.c_str()) == 0) {
        std::ifstream in(t.path / "sum");
        std::string sum;
        in >> sum;
        EXPECT_EQ(sum, control::hash_to_hex(kOffice.hash));
    }
    // Removing selects by name and hash, and leaves what is not a kept file.
    write(dir / "office.partial", "x");
    // The predicate would accept the name office, but office.partial does not split into a name
    // and a hash, so it is neither removed nor counted.
    EXPECT_EQ(sets_remove_kept(dir, [](const std::string& name, const SetHash&) { return name == "office"; }),
              1u);
    EXPECT_TRUE(fs::exists(dir / "office.partial"));
    EXPECT_EQ(sets_read_back(dir).size(), 1u);
}

TEST(KeptFolder, AFolderThatCannotBeWrittenSaysWhichStepFailed) {
    TempDir t;
    // A regular file stands where a parent folder is needed, so making the folder fails whoever
    // runs the test; taking away write permission would not stop root.
    write(t.path / "file", "");
    auto made = sets_keep_file(t.path / "file" / "sets", kOffice, text_of(kOffice));
    ASSERT_FALSE(made);
    // rfind with position 0 matches at the start or not at all. The rest of the message is the
    // cause and is left unchecked.
    EXPECT_EQ(made.error().joined().rfind("making " + path_text(t.path / "file" / "sets") + ": ", 0), 0u)
        << made.error().joined();
    // A folder where the file should go: the rename over it fails.
    const fs::path dir = t.path / "sets";
    // A regular file cannot be renamed onto a directory, so the last step fails after the folder
    // itself was found in order. The error names the final file, not the partial one.
    fs::create_directories(dir / *kept_file_name("office", kOffice.hash) / "x");
    auto written = sets_keep_file(dir, kOffice, text_of(kOffice));
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error().joined().rfind("writing " +
                                                 path_text(dir / *kept_file_name("office", kOffice.hash)),
                                             0),
              0u)
        << written.error().joined();
}

}  // namespace
}  // namespace qv::daemon::sets
