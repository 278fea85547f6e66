/*
 * Pins how a written list of prefixes becomes a set: lines are parsed, duplicates fall away, and
 * the sorted result has one canonical text whose BLAKE3 hash names the set. The tests feed loosely
 * written text to prefix_set_parse and compare prefix_set_text and the hash with fixed values,
 * with a second hash computation and with a simple sorted model. Bad lines must give the right
 * line number and text, and the text form of a hash is read back strictly.
 */
#include "control/prefix_set.hpp"

#include <algorithm>
#include <random>
#include <set>
#include <string>

#include <gtest/gtest.h>

#include "base/hex.hpp"
#include "control/support/control_values.hpp"
#include "crypto/blake3.hpp"

namespace qv::control {
namespace {

using test::P;

// The canonical text below and its hash, as printed by `b3sum`.
constexpr char canonical[] =
    "10.0.0.0/8\n10.0.0.0/16\n10.1.0.0/16\n192.168.0.0/24\n2001:db8::/32\nfd00::/8\n";
constexpr char canonical_hash[] = "ae19f6041906bd9c08532e16c7024261f3bed689ba2669b463ecd283d88513fe";

TEST(PrefixSet, CanonicalTextAndHash) {
    const std::string written =
        "# servers\r\n"
        "fd00::/8   # unique local\r\n"
        "\t192.168.0.0/24\r\n"
        "10.1.0.0/16\n"
        "\n"
        "2001:DB8::/32\n"
        "10.0.0.0/16\n"
        "  10.0.0.0/8\u00a0\n"
        "10.0.0.0/16\n"
        "\u3000fd00:0::/8";  // no final line feed
    auto set = prefix_set_parse(written);
    ASSERT_TRUE(set) << set.error().to_string();
    EXPECT_EQ(prefix_set_text(set->prefixes), canonical);
    EXPECT_EQ(hash_to_hex(set->hash), canonical_hash);
    // The hash covers the canonical text and not the written one, so files that differ in
    // comments, order, spacing or repeats share a hash.
    EXPECT_EQ(set->hash, crypto::blake3(as_bytes(canonical)));
    EXPECT_EQ(prefix_set_hash(set->prefixes), set->hash);
    // The canonical text reads back to itself.
    auto again = prefix_set_parse(canonical);
    ASSERT_TRUE(again);
    EXPECT_EQ(again->prefixes, set->prefixes);
    EXPECT_EQ(again->hash, set->hash);
}

TEST(PrefixSet, Ipv6IsWrittenInItsStandardForm) {
    // The first and fourth lines are one address written two ways, so they merge. In
    // 2001:db8:0:0:1:0:0:0 the longer run of zeros, the last three groups, becomes "::", and the
    // two zeros before the 1 stay written out. The mapped prefix has length 104, which is 96 fixed
    // bits and then 8 of the IPv4 part.
    auto set = prefix_set_parse(
        "2001:0DB8:0:0:1:0:0:0/128\n"
        "::FFFF:10.0.0.0/104\n"
        "10.0.0.0/8\n"
        "2001:db8:0:0:1::/128\n"
        "fd00:0:0:1:0:0:0:0/64\n");
    ASSERT_TRUE(set) << set.error().to_string();
    // The IPv4-mapped prefix is IPv6: after every IPv4 prefix, and ::ffff: sorts before 2001:.
    EXPECT_EQ(prefix_set_text(set->prefixes),
              "10.0.0.0/8\n::ffff:10.0.0.0/104\n2001:db8:0:0:1::/128\nfd00:0:0:1::/64\n");
}

TEST(PrefixSet, OnlyCommentsGiveTheEmptySet) {
    auto set = prefix_set_parse("# nothing\n\n   \n# more\r\n");
    // A set without prefixes is a valid result, not an error, and has a hash like any other.
    ASSERT_TRUE(set);
    EXPECT_TRUE(set->prefixes.empty());
    EXPECT_EQ(prefix_set_text(set->prefixes), "");
    EXPECT_EQ(hash_to_hex(set->hash), "af1349b9f5f9a1a6a0404dea36dcc9499bcb25c9adc112b7cc9a93cae41f3262");
    EXPECT_TRUE(prefix_set_parse(""));
}

TEST(PrefixSet, LineErrors) {
    struct Case {
        std::string third_line;
        std::string error;
    };
    const Case cases[] = {
        {"10.0.0.0/8 # a comment", ""},
        {"10.0.0.1/8", "line 3: 10.0.0.1/8 has host bits set"},
        {"10.0.0.0", "line 3: 10.0.0.0 is not a prefix"},
        {"0.0.0.0/0", "line 3: a set is not the whole Internet"},
        {"::/0", "line 3: a set is not the whole Internet"},
        {"1.2.3.4/0", "line 3: 1.2.3.4/0 has host bits set"},
        {"10.0.0.0/33", "line 3: 10.0.0.0/33 is not a prefix"},
        {"fd00::/129", "line 3: fd00::/129 is not a prefix"},
        {"  10.0.0.0/8 10.1.0.0/16 # two", "line 3: 10.0.0.0/8 10.1.0.0/16 is not a prefix"},
        {"10.0.0.0 /8", "line 3: 10.0.0.0 /8 is not a prefix"},
        {"fd00::1/8", "line 3: fd00::1/8 has host bits set"},
        {"example.com", "line 3: example.com is not a prefix"},
    };
    for (const auto& c : cases) {
        const std::string text = "# header\n\n" + c.third_line + "\n10.9.0.0/x\n";
        auto r = prefix_set_parse(text);
        if (c.error.empty()) {
            // The fourth line is the first bad one.
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error().to_string(), "line 4: 10.9.0.0/x is not a prefix");
            continue;
        }
        ASSERT_FALSE(r) << c.third_line;
        EXPECT_EQ(r.error().to_string(), c.error);
    }
}

TEST(PrefixSet, ErrorVariantsCarryTheirFields) {
    auto r = prefix_set_parse("10.0.0.0/8\r\n10.0.0.1/8\r\n");
    ASSERT_FALSE(r);
    // HostBits carries the prefix as written, with its host bits still set, and a carriage return
    // with its line feed ends one line, not two.
    EXPECT_EQ(r.error(), (SetFileError::HostBits{2, P("10.0.0.1/8")}));
    r = prefix_set_parse("\n\n\n\n  bad  \n");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), (SetFileError::NotAPrefix{5, "bad"}));
}

TEST(PrefixSet, LimitCountsDuplicates) {
    std::string text;
    // The limit applies to prefixes as written, before duplicates merge: 100000 equal lines pass
    // and give one prefix, and one line more is refused although the set would still hold just
    // one.
    for (std::size_t i = 0; i < max_set_prefixes; ++i) text += "10.0.0.0/8\n";
    auto full = prefix_set_parse(text);
    ASSERT_TRUE(full);
    EXPECT_EQ(full->prefixes.size(), 1u);
    text += "# a comment does not count\n";
    ASSERT_TRUE(prefix_set_parse(text));
    text += "10.0.0.0/8\n";
    auto over = prefix_set_parse(text);
    ASSERT_FALSE(over);
    EXPECT_EQ(over.error().to_string(), "more than 100000 prefixes");
}

TEST(PrefixSet, OrderAgreesWithAnObviousModel) {
    // Random prefixes, written shuffled with duplicates; the model orders by (family, address
    // bytes, length) through a std::set of tuples.
    std::mt19937 rng(7);
    std::set<std::tuple<int, std::array<std::uint8_t, 16>, int>> model;
    std::vector<std::string> lines;
    for (int i = 0; i < 2000; ++i) {
        const bool v6 = rng() % 3 == 0;
        const int width = v6 ? 128 : 32;
        // Lengths start at 1, because a /0 would be refused and fail the whole parse.
        const int len = 1 + static_cast<int>(rng() % width);
        std::array<std::uint8_t, 16> b{};
        for (int k = 0; k < width / 8; ++k) b[k] = static_cast<std::uint8_t>(rng() % 4);  // many repeats
        // Clears each bit from len on, or the parser would report host bits. With len 10 the first
        // bit cleared is bit 10, mask 0x20 in byte 1.
        for (int bit = len; bit < width; ++bit) b[bit / 8] &= static_cast<std::uint8_t>(~(0x80 >> (bit % 8)));
        const IpAddr a = v6 ? IpAddr::v6(b) : IpAddr::v4(std::array<std::uint8_t, 4>{b[0], b[1], b[2], b[3]});
        const IpPrefix p(a, static_cast<std::uint8_t>(len));
        model.insert({v6, b, len});
        lines.push_back(p.to_string());
        if (rng() % 4 == 0) lines.push_back(" " + p.to_string() + " # again");
    }
    std::shuffle(lines.begin(), lines.end(), rng);
    std::string text;
    for (const auto& l : lines) text += l + "\r\n";
    auto set = prefix_set_parse(text);
    ASSERT_TRUE(set) << set.error().to_string();
    std::string expected;
    for (const auto& [v6, b, len] : model) {
        const IpAddr a = v6 ? IpAddr::v6(b) : IpAddr::v4(std::array<std::uint8_t, 4>{b[0], b[1], b[2], b[3]});
        // The expected text is put together here without prefix_set_text, so that a mistake there
        // cannot hide on both sides.
        expected += a.to_string() + "/" + std::to_string(len) + "\n";
    }
    EXPECT_EQ(prefix_set_text(set->prefixes), expected);
    EXPECT_EQ(set->hash, crypto::blake3(as_bytes(expected)));
}

TEST(SetHashText, LowerCaseOnly) {
    const std::string good = canonical_hash;
    auto h = set_hash_parse(good);
    ASSERT_TRUE(h);
    EXPECT_EQ(hash_to_hex(*h), good);
    EXPECT_EQ(set_hash_debug(*h), "SetHash(" + good + ")");
    std::string upper = good;
    std::transform(upper.begin(), upper.end(), upper.begin(), [](char c) { return std::toupper(c); });
    // Two of these have the right length of 64 and fail on their characters alone: "0x" with 62
    // digits, and a blank with 63. The others are upper case, one digit short, one too long, and
    // empty.
    for (const std::string& bad :
         {upper, good.substr(1), good + "0", "0x" + good.substr(2), " " + good.substr(1), std::string()}) {
        auto r = set_hash_parse(bad);
        ASSERT_FALSE(r) << bad;
        EXPECT_EQ(r.error().to_string(), bad + " is not a set's hash (64 lowercase hex digits)");
    }
}

}  // namespace
}  // namespace qv::control
