/*
 * Checks the two ways a prefix set is read: read_configured_sets on real files in a temporary
 * directory, and set_text_parse on text that must match a given hash. The first is lenient about
 * form and brings comments, blank lines, repeats and disorder into canonical order before hashing;
 * the second refuses text that is not in that order already. Error messages are compared whole, so
 * a change of wording has to be made here as well.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "control/prefix_set.hpp"
#include "daemon/access/set_files.hpp"
#include "daemon/support/access.hpp"

namespace qv::daemon::access {
namespace {

namespace fs = std::filesystem;
using test::P;

// Gives every test a directory of its own, so fixed file names such as "lab" cannot collide
// between tests or runs.
class SetFiles : public ::testing::Test {
protected:
    void SetUp() override {
        // A writable array, because mkdtemp replaces the X's in place; a string literal could not
        // be passed.
        char name[] = "/tmp/qv-set-files.XXXXXX";
        ASSERT_NE(::mkdtemp(name), nullptr);
        dir_ = name;
    }
    void TearDown() override { fs::remove_all(dir_); }

    fs::path write(const std::string& name, const std::string& text) {
        const fs::path p = dir_ / name;
        // Binary mode keeps bytes such as \xff as they are. The temporary stream is closed at the
        // end of this statement, so the file is complete when its path is returned. Writing a name
        // again replaces the earlier text.
        std::ofstream(p, std::ios::binary) << text;
        return p;
    }

    fs::path dir_;
};

TEST_F(SetFiles, TheConfiguredSetsInEntryOrder) {
    const auto office = write("office", "# the office\n10.2.0.0/16\n\n10.1.0.0/16  # first\n10.1.0.0/16\n");
    const auto lab = write("lab", "2001:db8:5::/48\n");
    auto sets = read_configured_sets({{"office", office}, {"lab", lab}});
    ASSERT_TRUE(sets) << sets.error().joined();
    ASSERT_EQ(sets->size(), 2u);
    EXPECT_EQ((*sets)[0].name, "office");
    EXPECT_EQ(std::vector<IpPrefix>((*sets)[0].prefixes.begin(), (*sets)[0].prefixes.end()),
              (std::vector<IpPrefix>{P("10.1.0.0/16"), P("10.2.0.0/16")}));
    // The hash is taken over the sorted prefixes without the repeat, so neither comments nor the
    // order of lines in the file affect it.
    const std::vector<IpPrefix> canonical{P("10.1.0.0/16"), P("10.2.0.0/16")};
    EXPECT_EQ((*sets)[0].hash, control::prefix_set_hash(canonical));
    EXPECT_EQ((*sets)[1].name, "lab");
}

TEST_F(SetFiles, BadFilesAreRefusedNamingTheSetAndThePath) {
    const fs::path fifo = dir_ / "fifo";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    fs::create_directory(dir_ / "folder");
    std::string many;
    for (int i = 0; i <= 100000; ++i) many += fmt::format("10.{}.{}.0/24\n", i / 256 % 256, i % 256);
    many += "11.0.0.0/8\n";  // past the duplicates: the count holds them too
    struct Case {
        std::string name;
        fs::path path;
        std::string message;  // after "<path>: "
        // True where the file could not be read as text at all; the message then starts with
        // "reading the set" instead of "the set".
        bool reading = false;
    };
    const std::vector<Case> cases = {
        {"missing", dir_ / "none", "No such file or directory (os error 2)", true},
        {"host bits", write("bits", "10.1.0.0/16\n# two\n10.1.2.3/16\n"),
         "line 3: 10.1.2.3/16 has host bits set"},
        {"the whole Internet", write("all", "0.0.0.0/0\n"), "line 1: a set is not the whole Internet"},
        {"too many", write("many", many), "more than 100000 prefixes"},
        {"not text", write("binary", "10.1.0.0/16\n\xff\n"), "stream did not contain valid UTF-8", true},
        {"a FIFO", fifo, "not a regular file", true},
        {"a folder", dir_ / "folder", "Is a directory (os error 21)", true},
    };
    for (const auto& c : cases) {
        // The good set before it is no help: the first failure ends the reading.
        auto got = read_configured_sets({{"lab", write("lab", "10.9.0.0/16\n")}, {"office", c.path}});
        ASSERT_FALSE(got) << c.name;
        const std::string want = (c.reading ? "reading the set office, " : "the set office, ") +
                                 c.path.string() + ": " + c.message;
        EXPECT_EQ(got.error().joined(), want) << c.name;
    }
}

// Text is parsed first, then held against the canonical form and the hash, so a malformed line
// gives its own parse error and not the general one.
TEST(SetText, OnlyASetsCanonicalTextForItsHash) {
    const std::vector<IpPrefix> set{P("10.1.0.0/16"), P("10.2.0.0/16")};
    const SetHash hash = control::prefix_set_hash(set);
    const std::vector<IpPrefix> other{P("10.3.0.0/16")};
    struct Case {
        std::string name;
        std::string text;
        SetHash expected;
        std::string error;  // empty: accepted
    };
    const std::vector<Case> cases = {
        {"canonical", "10.1.0.0/16\n10.2.0.0/16\n", hash, ""},
        {"not UTF-8", "10.1.0.0/16\n\xc3\n", hash, "not text"},
        {"out of order", "10.2.0.0/16\n10.1.0.0/16\n", hash, "not a set's canonical form"},
        {"with a comment", "# office\n10.1.0.0/16\n10.2.0.0/16\n", hash, "not a set's canonical form"},
        {"another set", "10.3.0.0/16\n", hash, "not a set's canonical form"},
        {"a parse error", "10.1.2.3/16\n", hash, "line 1: 10.1.2.3/16 has host bits set"},
        {"another set, its own hash", "10.3.0.0/16\n", control::prefix_set_hash(other), ""},
    };
    for (const auto& c : cases) {
        auto got = set_text_parse(c.text, c.expected);
        if (c.error.empty()) {
            ASSERT_TRUE(got) << c.name << ": " << got.error().joined();
            EXPECT_EQ(got->hash, c.expected) << c.name;
        } else {
            ASSERT_FALSE(got) << c.name;
            EXPECT_EQ(got.error().joined(), c.error) << c.name;
        }
    }
}

}  // namespace
}  // namespace qv::daemon::access
