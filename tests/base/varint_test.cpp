/*
 * Checks the variable-length integer codec from both sides: values written and read back, then
 * hand-made hex inputs read under 16, 32 and 64 bit limits. read_varint takes its view by
 * reference and moves it past the bytes it used, so both tests also look at what is left of the
 * view. After a failed read the view must be as long as before.
 */
#include "base/varint.hpp"

#include <gtest/gtest.h>

#include "base/hex.hpp"

namespace qv {
namespace {

// The parse is dereferenced unchecked, so a case's text must be valid hex.
Bytes h(std::string_view text) { return *from_hex(text); }

TEST(Varint, WritesFewestBytes) {
    // Seven bits a byte, lowest first, with the top bit set on all but the last: 300 is 2 * 128 +
    // 44, so 44 with the top bit gives ac, then 02.
    struct Case {
        std::uint64_t value;
        const char* hex;
    } cases[] = {
        {0, "00"},
        {1, "01"},
        {127, "7f"},
        {128, "8001"},
        {300, "ac02"},
        {16383, "ff7f"},
        {16384, "808001"},
        {0xffffffff, "ffffffff0f"},
        {~std::uint64_t{0}, "ffffffffffffffffff01"},
    };
    for (const auto& c : cases) {
        Bytes out;
        write_varint(out, c.value);
        EXPECT_EQ(to_hex(out), c.hex) << c.value;
        ByteView in = out;
        auto back = read_varint(in);
        ASSERT_TRUE(back) << c.value;
        EXPECT_EQ(*back, c.value);
        EXPECT_TRUE(in.empty());
    }
}

struct ReadCase {
    const char* hex;
    VarintWidth width;
    std::optional<std::uint64_t> value;  // nullopt: error below
    VarintError error;
    std::size_t rest;  // bytes left after a good read
};

TEST(Varint, ReadLimitsByWidth) {
    using W = VarintWidth;
    using E = VarintError;
    // The same bytes can fit one width and not another: ffff04 is 127 + 127 * 128 + 4 * 16384 =
    // 0x13fff, an overflow for w16 and a good value for w32.
    const ReadCase cases[] = {
        {"", W::w64, {}, E::end, 0},
        {"80", W::w64, {}, E::end, 0},
        {"80", W::w16, {}, E::end, 0},
        {"80", W::w32, {}, E::end, 0},
        {"8000", W::w64, 0, {}, 0},  // over-long forms read
        {"808000", W::w16, 0, {}, 0},
        {"ac0299", W::w64, 300, {}, 1},
        {"ffffffffffffffffff01", W::w64, ~std::uint64_t{0}, {}, 0},
        {"ffffffffffffffffff02", W::w64, {}, E::overflow, 0},
        {"ffffffffffffffffff81", W::w64, {}, E::end, 0},  // continuation at the end of input
        {"ffffffffffffffffff8100", W::w64, {}, E::overflow, 0},
        {"ffffffff0f", W::w32, 0xffffffff, {}, 0},
        {"ffffffff10", W::w32, {}, E::overflow, 0},
        {"8080808010", W::w32, {}, E::overflow, 0},
        {"ffffffff8f00", W::w32, {}, E::overflow, 0},
        {"ffff03", W::w16, 0xffff, {}, 0},
        {"808003", W::w16, 0xc000, {}, 0},
        {"ffff04", W::w16, {}, E::overflow, 0},
        {"ffff8000", W::w16, {}, E::overflow, 0},
        {"ffff80", W::w16, {}, E::end, 0},
        {"ffff04", W::w32, 0x13fff, {}, 0},
    };
    for (const auto& c : cases) {
        Bytes bytes = h(c.hex);
        ByteView in = bytes;
        auto r = read_varint(in, c.width);
        if (c.value) {
            ASSERT_TRUE(r) << c.hex;
            EXPECT_EQ(*r, *c.value) << c.hex;
            EXPECT_EQ(in.size(), c.rest) << c.hex;
        } else {
            ASSERT_FALSE(r) << c.hex;
            EXPECT_EQ(r.error(), c.error) << c.hex;
            EXPECT_EQ(in.size(), bytes.size()) << "input moved on error: " << c.hex;
        }
    }
}

}  // namespace
}  // namespace qv
