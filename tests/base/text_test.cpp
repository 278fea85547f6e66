#include <random>

#include <gtest/gtest.h>

#include "base/base32.hpp"
#include "base/base64.hpp"
#include "base/hex.hpp"

namespace qv {
namespace {

TEST(Hex, LowerOnWritingEitherCaseOnReading) {
    Bytes b{0x00, 0x0a, 0xff, 0x5c};
    EXPECT_EQ(to_hex(b), "000aff5c");
    EXPECT_EQ(from_hex("000AFF5c"), b);
    EXPECT_EQ(from_hex(""), Bytes{});
    for (const char* bad : {"0", "0g", "0x00", " 00", "00 "}) EXPECT_FALSE(from_hex(bad)) << bad;
    std::array<std::uint8_t, 2> out{};
    EXPECT_TRUE(from_hex_into("abcd", out));
    EXPECT_EQ(out[0], 0xab);
    EXPECT_FALSE(from_hex_into("abcdef", out));
    EXPECT_FALSE(from_hex_into("ab", out));
}

TEST(Base32, KnownTexts) {
    // RFC 4648 section 10, in lower case and without padding.
    const std::pair<const char*, const char*> cases[] = {
        {"", ""}, {"f", "my"}, {"fo", "mzxq"}, {"foo", "mzxw6"}, {"foob", "mzxw6yq"},
        {"fooba", "mzxw6ytb"}, {"foobar", "mzxw6ytboi"},
    };
    for (auto [plain, text] : cases) {
        EXPECT_EQ(base32_encode(as_bytes(plain)), text);
        auto back = base32_decode(text);
        ASSERT_TRUE(back) << text;
        EXPECT_EQ(as_chars(*back), plain);
    }
    EXPECT_EQ(base32_decode("MZXW6YTBOI"), base32_decode("mzxw6ytboi"));
    EXPECT_EQ(base32_decode("MzXw6YtBoI"), base32_decode("mzxw6ytboi"));
    EXPECT_EQ(base32_decode("aa"), Bytes{0});
}

TEST(Base32, Refusals) {
    for (const char* bad : {
             "my======",   // padding
             "my=",        // padding
             "m",          // length 1 mod 8
             "mzx",        // length 3 mod 8
             "mzxw6y",     // length 6 mod 8
             "mzxw6ytbo",  // length 1 mod 8 again
             "ab",         // unused bits not zero
             "mz",         // unused bits not zero
             "mzxr",       // unused bits not zero
             "mzxw7",      // unused bit not zero
             "mzxw6yr",    // unused bits not zero
             "mzxw6ytboj", // unused bits not zero
             "mz xq",      // white space inside
             " mzxq",      // white space outside (callers trim)
             "mzx1",       // not in the alphabet
             "mzx8",
             "mzx\xc3\xa9",
         })
        EXPECT_FALSE(base32_decode(bad)) << bad;
}

TEST(Base32, RoundTripsEveryLength) {
    std::mt19937 rng(7);
    for (std::size_t n = 0; n < 64; ++n) {
        Bytes b(n);
        for (auto& x : b) x = static_cast<std::uint8_t>(rng());
        std::string text = base32_encode(b);
        EXPECT_EQ(text.size(), (n * 8 + 4) / 5);
        EXPECT_EQ(base32_decode(text), b) << text;
    }
}

TEST(Base64, KnownTextsAndRefusals) {
    const std::pair<const char*, const char*> cases[] = {
        {"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"}, {"foob", "Zm9vYg=="},
        {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"}, {"\xff\xfe", "//4="},
    };
    for (auto [plain, text] : cases) {
        EXPECT_EQ(base64_encode(as_bytes(plain)), text);
        auto back = base64_decode(text);
        ASSERT_TRUE(back) << text;
        EXPECT_EQ(as_chars(*back), plain);
    }
    for (const char* bad : {"Zg", "Zg=", "Zh==", "Zm9=", "Z===", "Zm9v\n", "Zg==Zg==", "Zm-v", "=Zg="})
        EXPECT_FALSE(base64_decode(bad)) << bad;
}

}  // namespace
}  // namespace qv
