/*
 * Checks the text helpers: hex, Base32 and Base64 in both directions, then UTF-8 validation,
 * decoding, trimming, quoting and escaping. The tests are mostly tables of inputs with their exact
 * results, and they share no state. The decoders accept just one spelling of given bytes, letter
 * case aside for hex and Base32, while the functions that make text for display replace bad bytes
 * instead of failing.
 */
#include <random>

#include <gtest/gtest.h>

#include "base/base32.hpp"
#include "base/base64.hpp"
#include "base/hex.hpp"
#include "base/text.hpp"

namespace qv {
namespace {

TEST(Hex, LowerOnWritingEitherCaseOnReading) {
    Bytes b{0x00, 0x0a, 0xff, 0x5c};
    EXPECT_EQ(to_hex(b), "000aff5c");
    EXPECT_EQ(from_hex("000AFF5c"), b);
    EXPECT_EQ(from_hex(""), Bytes{});
    // An odd number of digits, a character that is no digit, a 0x prefix and white space at either
    // end are each refused, not skipped.
    for (const char* bad : {"0", "0g", "0x00", " 00", "00 "}) EXPECT_FALSE(from_hex(bad)) << bad;
    // The output's size fixes the length of the text: two bytes take exactly four digits, so six
    // digits and two digits both fail.
    std::array<std::uint8_t, 2> out{};
    EXPECT_TRUE(from_hex_into("abcd", out));
    EXPECT_EQ(out[0], 0xab);
    EXPECT_FALSE(from_hex_into("abcdef", out));
    EXPECT_FALSE(from_hex_into("ab", out));
}

TEST(Hex, DigitValues) {
    // Runs over every byte value, so that those above 127, negative where char is signed, are seen
    // to give -1 too.
    for (int c = 0; c < 256; ++c) {
        const std::string_view digits = "0123456789abcdef", upper = "0123456789ABCDEF";
        // The position in the string is the digit's value: 'a' and 'A' both stand at 10.
        // Characters in neither string end with npos from the second search.
        const auto at = digits.find(char(c)) != digits.npos ? digits.find(char(c)) : upper.find(char(c));
        EXPECT_EQ(hex_digit(char(c)), at == upper.npos ? -1 : int(at)) << c;
    }
}

TEST(Hex, ShortIdIsTheFirstFiveBytes) {
    const Bytes id{0x0a, 0x1b, 0x2c, 0x3d, 0x4e, 0x5f, 0xff};
    EXPECT_EQ(short_id(id), "0a1b2c3d4e");
    // An id with fewer than five bytes is written whole, without filling up.
    EXPECT_EQ(short_id(ByteView(id).first(3)), "0a1b2c");
}

TEST(Base32, KnownTexts) {
    // RFC 4648 section 10, in lower case and without padding.
    const std::pair<const char*, const char*> cases[] = {
        {"", ""},
        {"f", "my"},
        {"fo", "mzxq"},
        {"foo", "mzxw6"},
        {"foob", "mzxw6yq"},
        {"fooba", "mzxw6ytb"},
        {"foobar", "mzxw6ytboi"},
    };
    // Five bits make a character: "f" is 01100110, which splits into 01100 (m) and 110 filled up
    // with zeros to 11000 (y).
    for (auto [plain, text] : cases) {
        EXPECT_EQ(base32_encode(as_bytes(plain)), text);
        auto back = base32_decode(text);
        ASSERT_TRUE(back) << text;
        EXPECT_EQ(as_chars(*back), plain);
    }
    EXPECT_EQ(base32_decode("MZXW6YTBOI"), base32_decode("mzxw6ytboi"));
    EXPECT_EQ(base32_decode("MzXw6YtBoI"), base32_decode("mzxw6ytboi"));
    // Two characters carry ten bits: one zero byte and two spare bits, which must be zero and are.
    EXPECT_EQ(base32_decode("aa"), Bytes{0});
}

TEST(Base32, Refusals) {
    // Lengths of 1, 3 or 6 mod 8 leave five or more bits over, a whole character that no encoder
    // writes. Elsewhere the spare bits must be zero: "ab" ends in 00001, whose last two bits are
    // spare and read 01. Without this, several texts would decode to the same bytes.
    for (const char* bad : {
             "my======",    // padding
             "my=",         // padding
             "m",           // length 1 mod 8
             "mzx",         // length 3 mod 8
             "mzxw6y",      // length 6 mod 8
             "mzxw6ytbo",   // length 1 mod 8 again
             "ab",          // unused bits not zero
             "mz",          // unused bits not zero
             "mzxr",        // unused bits not zero
             "mzxw7",       // unused bit not zero
             "mzxw6yr",     // unused bits not zero
             "mzxw6ytboj",  // unused bits not zero
             "mz xq",       // white space inside
             " mzxq",       // white space outside (callers trim)
             "mzx1",        // not in the alphabet
             "mzx8",
             "mzx\xc3\xa9",
         })
        EXPECT_FALSE(base32_decode(bad)) << bad;
}

TEST(Base32, RoundTripsEveryLength) {
    // The seed is fixed, so a failure comes back with the same bytes on the next run.
    std::mt19937 rng(7);
    for (std::size_t n = 0; n < 64; ++n) {
        Bytes b(n);
        for (auto& x : b) x = static_cast<std::uint8_t>(rng());
        std::string text = base32_encode(b);
        // This is 8n/5 rounded up: one byte gives 12 / 5 = 2 characters, five bytes give 44 / 5 =
        // 8.
        EXPECT_EQ(text.size(), (n * 8 + 4) / 5);
        EXPECT_EQ(base32_decode(text), b) << text;
    }
}

TEST(Base64, KnownTextsAndRefusals) {
    const std::pair<const char*, const char*> cases[] = {
        {"", ""},
        {"f", "Zg=="},
        {"fo", "Zm8="},
        {"foo", "Zm9v"},
        {"foob", "Zm9vYg=="},
        {"fooba", "Zm9vYmE="},
        {"foobar", "Zm9vYmFy"},
        {"\xff\xfe", "//4="},
    };
    for (auto [plain, text] : cases) {
        EXPECT_EQ(base64_encode(as_bytes(plain)), text);
        auto back = base64_decode(text);
        ASSERT_TRUE(back) << text;
        EXPECT_EQ(as_chars(*back), plain);
    }
    // Padding is required here, unlike in Base32, and may stand only at the end. "Zh==" fails
    // because h is 100001 and its last four bits are spare but not zero; "Zm-v" uses the URL
    // alphabet.
    for (const char* bad : {"Zg", "Zg=", "Zh==", "Zm9=", "Z===", "Zm9v\n", "Zg==Zg==", "Zm-v", "=Zg="})
        EXPECT_FALSE(base64_decode(bad)) << bad;
}

// Well-formed and ill-formed UTF-8 side by side: what validation, decoding and the lossy
// reading each make of one input.
TEST(Utf8, StrictOnEveryIllFormedSequence) {
    struct Case {
        const char* what;
        std::string bytes;
        std::optional<std::u32string> decoded;  // nullopt: refused
        std::string lossy;
    };
    // U+FFFD, the replacement character, in UTF-8. The lossy reading puts one for each bad byte,
    // not one for each broken sequence: the truncated pair E2 82 gives two.
    const std::string fffd = "\xef\xbf\xbd";
    const std::vector<Case> cases{
        {"empty", "", U"", ""},
        {"ascii", "a~\x7f", U"a~\x7f", "a~\x7f"},
        {"two bytes", "\xc3\xa9", U"\u00e9", "\xc3\xa9"},
        {"three bytes", "\xe2\x82\xac", U"\u20ac", "\xe2\x82\xac"},
        {"four bytes, the last code point", "\xf4\x8f\xbf\xbf", U"\U0010ffff", "\xf4\x8f\xbf\xbf"},
        {"byte-order mark", "\xef\xbb\xbfx", U"\ufeffx", "\xef\xbb\xbfx"},
        {"last before the surrogates", "\xed\x9f\xbf", U"\ud7ff", "\xed\x9f\xbf"},
        {"first after the surrogates", "\xee\x80\x80", U"\ue000", "\xee\x80\x80"},
        {"over-long slash, two bytes", "\xc0\xaf", std::nullopt, fffd + fffd},
        {"over-long, lead C1", "\xc1\xbf", std::nullopt, fffd + fffd},
        {"over-long, three bytes", "\xe0\x80\xaf", std::nullopt, fffd + fffd + fffd},
        {"over-long, four bytes", "\xf0\x8f\xbf\xbf", std::nullopt, fffd + fffd + fffd + fffd},
        {"high surrogate", "\xed\xa0\x80", std::nullopt, fffd + fffd + fffd},
        {"low surrogate", "\xed\xbf\xbf", std::nullopt, fffd + fffd + fffd},
        {"above U+10FFFF", "\xf4\x90\x80\x80", std::nullopt, fffd + fffd + fffd + fffd},
        {"lead F5", "\xf5\x80\x80\x80", std::nullopt, fffd + fffd + fffd + fffd},
        {"lead FF", "\xff", std::nullopt, fffd},
        {"lone continuation",
         "a\x80"
         "b",
         std::nullopt, "a" + fffd + "b"},
        {"truncated two bytes at the end", "a\xc3", std::nullopt, "a" + fffd},
        {"truncated three bytes at the end", "\xe2\x82", std::nullopt, fffd + fffd},
        {"truncated four bytes before ascii", "\xf0\x9f\x98x", std::nullopt, fffd + fffd + fffd + "x"},
        {"continuation missing in the middle", "\xe2x\xac", std::nullopt, fffd + "x" + fffd},
        {"NUL is a character", std::string("a\0b", 3), std::u32string(U"a\0b", 3), std::string("a\0b", 3)},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(is_utf8(c.bytes), c.decoded.has_value()) << c.what;
        EXPECT_EQ(utf8_decode(c.bytes), c.decoded) << c.what;
        EXPECT_EQ(utf8_lossy(c.bytes), c.lossy) << c.what;
        // The lossy reading must itself be valid whatever went in; the next check relies on it
        // when it dereferences the decoded result.
        EXPECT_TRUE(is_utf8(utf8_lossy(c.bytes))) << c.what;
        // The count is that of the lossy reading, so it is defined for bad input too: "a" followed
        // by a lone C3 counts as 2.
        EXPECT_EQ(utf8_count(c.bytes), utf8_decode(utf8_lossy(c.bytes))->size()) << c.what;
        // Where decoding succeeded, appending the code points one by one must give back the very
        // same bytes.
        if (c.decoded) {
            std::string back;
            for (char32_t cp : *c.decoded) utf8_append(back, cp);
            EXPECT_EQ(back, c.bytes) << c.what;
        }
    }
}

TEST(Text, QuotedWithBackslashEscapes) {
    struct Case {
        std::string in, out;
    };
    const std::vector<Case> cases = {
        {"home", "\"home\""},
        {"a\"b\\c", "\"a\\\"b\\\\c\""},
        {std::string("t\tn\nr\r0\0e", 9) + "\x1b\x01\x7f", "\"t\\tn\\nr\\r0\\0e\\u{1b}\\u{1}\\u{7f}\""},
        {"\xc2\x85x", "\"\\u{85}x\""},
        {"caf\xc3\xa9", "\"caf\xc3\xa9\""},
        {"\xff", "\"\xef\xbf\xbd\""},
        {"a\xe2\x82", "\"a\xef\xbf\xbd\xef\xbf\xbd\""},
    };
    for (const auto& c : cases) EXPECT_EQ(quote_text(c.in), c.out) << c.in;
}

TEST(Text, QuotedListQuotesEachText) {
    EXPECT_EQ(quoted_list({}), "[]");
    EXPECT_EQ(quoted_list({"a"}), "[\"a\"]");
    // A quote or a comma inside a name must not read as the end of one or the start of another.
    EXPECT_EQ(quoted_list({"a\", \"b", "c\n"}), "[\"a\\\", \\\"b\", \"c\\n\"]");
}

// Trimming goes by whole characters, and a malformed byte at an end stops it: such bytes come back
// unchanged, not replaced as in the lossy reading.
TEST(Utf8, TrimsUnicodeWhiteSpaceOnly) {
    const std::pair<std::string, std::string> cases[] = {
        {"", ""},
        {" \t\r\n\v\f x \t", "x"},
        {"\xc2\xa0x\xe3\x80\x80", "x"},                  // U+00A0, U+3000
        {"\xe2\x80\xa8\xe2\x80\xa9x\xe2\x80\xaf", "x"},  // U+2028, U+2029, U+202F
        {"\xc2\x85\xe1\x9a\x80x\xe2\x81\x9f", "x"},      // U+0085, U+1680, U+205F
        {"\xe2\x80\x80"
         "a b\xe2\x80\x8a",
         "a b"},                             // U+2000 .. U+200A, inner space kept
        {"\xef\xbb\xbfx", "\xef\xbb\xbfx"},  // the byte-order mark is no white space
        {"\xe2\x80\x8bx", "\xe2\x80\x8bx"},  // nor is U+200B
        {"x\xa0", "x\xa0"},                  // a lone byte A0 is not U+00A0
        {"\xa0x", "\xa0x"},
        {"x\x80\xa0", "x\x80\xa0"},
        {"   ", ""},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(trim_unicode_space(in), out) << in;
}

TEST(Utf8, ControlCharactersAreEscapedForTerminalsAndLogs) {
    const std::tuple<std::string, Tabs, std::string> cases[] = {
        {"plain text \xc3\xa9", Tabs::escape, "plain text \xc3\xa9"},
        {"\x1b[2J x", Tabs::escape, "\\u{1b}[2J x"},
        {"a\nFAKE  INFO x", Tabs::escape, "a\\nFAKE  INFO x"},
        {"cr\r", Tabs::escape, "cr\\r"},
        {std::string("nul\0end", 7), Tabs::escape, "nul\\u{0}end"},
        {"del\x7f", Tabs::escape, "del\\u{7f}"},
        {"c1 \xc2\x9b", Tabs::escape, "c1 \\u{9b}"},  // U+009B, the one-byte CSI
        {"tab\t", Tabs::escape, "tab\\t"},
        {"tab\t", Tabs::keep, "tab\t"},
        {"bad \xff byte", Tabs::escape, "bad \xef\xbf\xbd byte"},
    };
    for (const auto& [in, tabs, out] : cases) EXPECT_EQ(escape_controls(in, tabs), out) << in;
    // This variant lets newlines and tabs through and still escapes the rest, such as ESC.
    EXPECT_EQ(escape_controls_but_lines("one\ntwo\tthree\x1b"), "one\ntwo\tthree\\u{1b}");
    // The literal is split because a hex escape takes every hex digit after it, and the b would
    // become part of \xff.
    EXPECT_EQ(path_text(std::filesystem::path("/tmp/a\xff"
                                              "b\nc")),
              "/tmp/a\xef\xbf\xbd"
              "b\\nc");
}

}  // namespace
}  // namespace qv
