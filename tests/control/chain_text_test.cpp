/*
 * Tests the text form of a chain: one base32 line for each signed block, written by chain_to_text
 * and read back by blocks_from_text or chain_from_text. Reading goes through layers, and the tests
 * take them in that order: base32 characters, then signed records, then the rules that join blocks
 * into a chain. Writing has one form while reading is lenient, so accepted variants are written
 * out again and compared with the original text. The last test holds the generated chain against a
 * file in the source tree.
 */
#include "control/chain_text.hpp"

#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "control/support/fake_definition.hpp"
#include "control/support/fixtures.hpp"

namespace qv::control {
namespace {

using namespace testing;

const crypto::SecretKey owner = key(1);

std::string fixture_path() { return std::string(QV_SOURCE_DIR) + "/tests/control/data/fixture_chain.txt"; }

// Binary mode keeps line endings as they are on disk, which the byte-for-byte comparison needs. A
// file that can't be opened gives an empty string, so the caller checks for that.
std::string read_all(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Changes ASCII letters only; digits and line feeds stay, so the result still splits into the same
// lines.
std::string upper(std::string s) {
    for (char& c : s)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return s;
}

// Rewrites each line of `text` with `f`.
std::string each_line(const std::string& text, auto f) {
    // The text must end in a line feed, as chain_to_text output does. `f` gets the line without
    // its line feed and has to add an ending itself.
    std::string out;
    std::size_t at = 0;
    while (at < text.size()) {
        std::size_t nl = text.find('\n', at);
        out += f(text.substr(at, nl - at));
        at = nl + 1;
    }
    return out;
}

TEST(Base32Relaxed, Cases) {
    struct Case {
        std::string text;
        std::optional<Bytes> bytes;
    };
    // Each character carries 5 bits, so "aa" is 10 bits: one zero byte and two spare bits that
    // must be zero. "ab" ends in the bits 01 and is refused, and a lone "a" can't fill a byte.
    // White space is dropped at the ends only, and padding is refused.
    const Case cases[] = {
        {"aa", Bytes{0}},
        {"AA", Bytes{0}},
        {"  aa \t\r\n", Bytes{0}},
        {"\xC2\xA0"
         "aa"
         "\xE3\x80\x80",
         Bytes{0}},            // no-break space, ideographic space
        {"ab", std::nullopt},  // unused bits not zero
        {"a", std::nullopt},
        {"aa======", std::nullopt},
        {"a a", std::nullopt},
        {"aa\xC2", std::nullopt},
        {"", Bytes{}},
        {"mzxw6", Bytes{'f', 'o', 'o'}},
        {"MZxW6YQ", Bytes{'f', 'o', 'o', 'b'}},
    };
    for (const auto& c : cases) {
        auto r = base32_decode_relaxed(c.text);
        if (c.bytes) {
            EXPECT_EQ(r, *c.bytes) << c.text;
        } else {
            ASSERT_FALSE(r) << c.text;
            EXPECT_EQ(r.error().to_string(), "not base32") << c.text;
        }
    }
}

TEST(ChainText, OneBlockIsOneLowerCaseLine) {
    SignedBlock g = next_block(owner, nullptr, {add_node(5, "a")});
    std::string text = chain_to_text({g});
    std::size_t n = g.record.size();
    // The 8n bits are rounded up to whole 5-bit characters, plus one for the line feed. For n = 11
    // that is 88 bits, so 92 / 5 = 18 characters and a length of 19.
    ASSERT_EQ(text.size(), (8 * n + 4) / 5 + 1);
    EXPECT_EQ(text.back(), '\n');
    // The lambda returns its line unchanged, so the real check is the alphabet test inside it.
    EXPECT_EQ(text, each_line(text, [](std::string l) {
                  for (char c : l) EXPECT_TRUE((c >= 'a' && c <= 'z') || (c >= '2' && c <= '7'));
                  return l + "\n";
              }));
    auto back = blocks_from_text(text);
    ASSERT_TRUE(back);
    ASSERT_EQ(back->size(), 1u);
    EXPECT_EQ((*back)[0].record, g.record);
    EXPECT_EQ(chain_to_text({}), "");
}

TEST(ChainText, LenientReadingGivesTheSameBlocks) {
    auto blocks = fixture_chain();
    const std::string text = chain_to_text(blocks);
    // The mixed case entry counts lines in its own capture and raises every second one. The
    // comment entry indents its "#", so a comment need not start at the first column.
    const std::pair<const char*, std::string> variants[] = {
        {"as written", text},
        {"CRLF", each_line(text, [](std::string l) { return l + "\r\n"; })},
        {"upper case", upper(text)},
        {"mixed case",
         each_line(text, [n = 0](std::string l) mutable { return (n++ % 2 ? upper(l) : l) + "\n"; })},
        {"leading and trailing space", each_line(text, [](std::string l) { return "  \t" + l + " \n"; })},
        {"comments and blank lines",
         "# the fixture chain\n\n" +
             each_line(text, [](std::string l) { return "   \n  # a comment\n" + l + "\n"; })},
        {"no final line feed", text.substr(0, text.size() - 1)},
        {"unicode spaces", each_line(text, [](std::string l) { return "\xE2\x80\x83" + l + "\xC2\x85\n"; })},
    };
    for (const auto& [what, t] : variants) {
        auto r = blocks_from_text(t);
        // The message after << is evaluated only when the assertion fails, so error() is not
        // called on a successful result.
        ASSERT_TRUE(r) << what << ": " << r.error().to_string();
        EXPECT_EQ(*r, blocks) << what;
        EXPECT_EQ(chain_to_text(*r), text) << what;
    }
}

TEST(ChainText, FirstBadLineEndsTheReading) {
    auto blocks = fixture_chain();
    std::string good = base32_encode(blocks[0].record);
    Bytes damaged = blocks[1].record;
    damaged[3] ^= 1;  // the signature no longer matches
    // These 70 bytes leave 6 bytes of body after the 64-byte signature. The expected error is
    // about the missing bytes, not the signature, so the body is decoded before the signature is
    // checked.
    Bytes cut(blocks[1].record.begin(), blocks[1].record.begin() + 70);
    struct Case {
        const char* what;
        std::string text;
        std::string error;
    };
    // Most cases put a good line first, to show that blocks already read are not returned once a
    // later line fails. Ten zero bytes are valid base32 but too short for a signed record.
    const Case cases[] = {
        {"padding", good + "\n" + "aa======\n", "not base32"},
        {"space inside", good.substr(0, 8) + " " + good.substr(8) + "\n", "not base32"},
        {"single character", good + "\nq\n", "not base32"},
        {"damaged record", good + "\n" + base32_encode(damaged) + "\n", "bad signature"},
        {"cut record", good + "\n" + base32_encode(cut) + "\n",
         "malformed record: Hit the end of buffer, expected more data"},
        {"not a record", good + "\n" + base32_encode(Bytes(10, 0)) + "\n",
         "not a signed record (bad length)"},
    };
    for (const auto& c : cases) {
        auto r = blocks_from_text(c.text);
        ASSERT_FALSE(r) << c.what;
        EXPECT_EQ(r.error().to_string(), c.error) << c.what;
    }
}

TEST(ChainText, ChainFromText) {
    auto blocks = fixture_chain();
    auto load = [](const std::string& t) { return chain_from_text<FakeDefinition>(t); };
    auto text_of = [](const auto& r) { return chain_load_error_text<FakeDefinition>(r.error()); };

    auto c = load(chain_to_text(blocks));
    ASSERT_TRUE(c);
    EXPECT_EQ(c->blocks(), blocks);

    struct Case {
        const char* what;
        std::string text;
        std::string error;
    };
    // Text without blocks passes the line reader and is refused by the chain rules instead. "zz"
    // fails earlier: its 10 bits are 1100111001, and the two spare bits 01 are not zero.
    const Case cases[] = {
        {"empty", "", "the chain does not start with a genesis block"},
        {"only comments", "# nothing\n\n", "the chain does not start with a genesis block"},
        {"only block 1", chain_to_text({blocks[1]}), "the chain does not start with a genesis block"},
        {"genesis twice", chain_to_text({blocks[0], blocks[0]}),
         "block 0 does not follow the chain: it is a second genesis block"},
        {"a gap", chain_to_text({blocks[0], blocks[2]}), "block 2 does not follow block 1"},
        {"bad line", "zz\n", "not base32"},
    };
    for (const auto& k : cases) {
        auto r = load(k.text);
        ASSERT_FALSE(r) << k.what;
        EXPECT_EQ(text_of(r), k.error) << k.what;
    }

    Bytes cut(blocks[0].record.begin(), blocks[0].record.begin() + 70);
    // The block part is left empty because the text is made from the record bytes alone.
    auto r = load(chain_to_text({SignedBlock{{}, cut}}));
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().is_line());
    // An error from a line keeps the decoding error beneath it as its source; an error from the
    // chain rules, as for empty text, has none.
    EXPECT_EQ(r.error().source(), DecodeError(DecodeError::Kind::end));
    EXPECT_EQ(load("").error().source(), std::nullopt);
}

// The committed fixture: the chain signed from a fixed seed. Signing is deterministic, so the
// same blocks come out byte for byte, and reading the file and writing it back gives the file.
TEST(ChainText, FixtureChainReadsBackByteIdentical) {
    const std::string file = read_all(fixture_path());
    ASSERT_FALSE(file.empty()) << fixture_path();
    EXPECT_EQ(chain_to_text(fixture_chain()), file);
    auto c = chain_from_text<FakeDefinition>(file);
    ASSERT_TRUE(c) << chain_load_error_text<FakeDefinition>(c.error());
    // Heights count from zero, so the fixture holds five blocks.
    EXPECT_EQ(c->height(), 4u);
    EXPECT_EQ(chain_to_text(c->blocks()), file);
    auto upper_crlf =
        chain_from_text<FakeDefinition>(each_line(upper(file), [](std::string l) { return l + "\r\n"; }));
    ASSERT_TRUE(upper_crlf);
    EXPECT_EQ(chain_to_text(upper_crlf->blocks()), file);
}

}  // namespace
}  // namespace qv::control
