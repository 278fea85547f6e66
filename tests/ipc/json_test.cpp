/*
 * Checks JSON in both directions: float_text, write_string and write_value against exact text, and
 * parse against the kind and contents of what it builds. Written strings are parsed back as well.
 * unexpected is checked on parsed values, since its message depends on the kind parse chose.
 */
#include "ipc/json.hpp"

#include <string>

#include <gtest/gtest.h>

namespace qv::ipc::json {
namespace {

// A whole number keeps ".0" so that it reads back as real, not as an integer. An exponent does
// that by itself, as in 1e20. Plain digits reach up to 9999999999999998.0, the last double below
// 1e16, and down to 0.00001 in these cases.
TEST(JsonFloat, ShortestTextThatReadsBack) {
    const struct {
        double v;
        const char* text;
    } cases[] = {
        {1.5, "1.5"},
        {1000, "1000.0"},
        {1e3, "1000.0"},
        {0.1, "0.1"},
        {-2.25, "-2.25"},
        {-0.0, "-0.0"},
        {0.0, "0.0"},
        {1e20, "1e20"},
        {18446744073709551616.0, "1.8446744073709552e19"},
        {1e16, "1e16"},
        {9999999999999998.0, "9999999999999998.0"},
        {1e-5, "0.00001"},
        {1.25e-5, "0.0000125"},
        {1e-7, "1e-7"},
        {1.5e-7, "1.5e-7"},
        {123.456, "123.456"},
        {5e300, "5e300"},
    };
    for (const auto& c : cases) EXPECT_EQ(float_text(c.v), c.text) << c.text;
}

// Control characters without a short escape take the four-digit hex form; the slash, 0x7f and
// UTF-8 bytes pass through unchanged.
TEST(JsonWrite, EscapesOnlyWhatItMust) {
    const struct {
        std::string in;
        std::string out;
    } cases[] = {
        {"plain", R"("plain")"},
        {"\"q\" \\", R"("\"q\" \\")"},
        {"\b\t\n\f\r", R"("\b\t\n\f\r")"},
        {std::string("\x00\x01\x1b\x1f", 4), R"("\u0000\u0001\u001b\u001f")"},
        {"/ \x7f", "\"/ \x7f\""},
        {"\xc3\xa9\xe2\x80\xa6", "\"\xc3\xa9\xe2\x80\xa6\""},
        {"", R"("")"},
    };
    for (const auto& c : cases) {
        std::string out;
        write_string(out, c.in);
        EXPECT_EQ(out, c.out);
        // And it reads back as it was.
        const auto back = parse(out);
        ASSERT_TRUE(back) << out;
        EXPECT_EQ(back->s, c.in);
    }
}

TEST(JsonWrite, ValuesCompactInTheirOrder) {
    const auto v = parse(R"( { "b" : [ 1 , -2 , 1.5 , true , null , "x" ] , "a" : { } , "b" : [] } )");
    ASSERT_TRUE(v);
    std::string out;
    write_value(out, *v);
    EXPECT_EQ(out, R"({"b":[1,-2,1.5,true,null,"x"],"a":{},"b":[]})");
}

// A number is uint or sint only if it is written as an integer and fits 64 bits:
// 18446744073709551615 is uint, one more is real. -0 is real because an integer would lose the
// sign.
TEST(JsonParse, NumbersKeepTheirKinds) {
    const struct {
        const char* text;
        Value::Kind kind;
    } cases[] = {
        {"0", Value::Kind::uint},
        {"18446744073709551615", Value::Kind::uint},
        {"18446744073709551616", Value::Kind::real},
        {"-1", Value::Kind::sint},
        {"-9223372036854775808", Value::Kind::sint},
        {"-9223372036854775809", Value::Kind::real},
        {"-0", Value::Kind::real},
        {"5.0", Value::Kind::real},
        {"5e0", Value::Kind::real},
        {"1E+2", Value::Kind::real},
    };
    for (const auto& c : cases) {
        const auto v = parse(c.text);
        ASSERT_TRUE(v) << c.text;
        EXPECT_EQ(v->kind, c.kind) << c.text;
    }
    EXPECT_EQ(parse("-9223372036854775808")->i, INT64_MIN);
    EXPECT_EQ(unexpected(*parse("-0")), "floating point `-0.0`");
    EXPECT_EQ(unexpected(*parse("\"a\\\"\\u0001\\n\"")), R"(string "a\"\u{1}\n")");
    EXPECT_EQ(unexpected(*parse("[]")), "sequence");
    EXPECT_EQ(unexpected(*parse("{}")), "map");
}

// 0xd83d and 0xde00 give 0x10000 + 0x3d * 0x400 + 0x200 = 0x1f600, which takes four bytes in
// UTF-8.
TEST(JsonParse, SurrogatePairsJoin) {
    const auto v = parse(R"("\ud83d\ude00")");
    ASSERT_TRUE(v);
    EXPECT_EQ(v->s, "\xf0\x9f\x98\x80");
}

// Dropping a repeat here would leave record_read nothing to report as a duplicate field.
TEST(JsonParse, KeepsMemberOrderAndDuplicates) {
    const auto v = parse(R"({"z":1,"a":2,"z":3})");
    ASSERT_TRUE(v);
    ASSERT_EQ(v->members.size(), 3u);
    EXPECT_EQ(v->members[0].first, "z");
    EXPECT_EQ(v->members[2].second.u, 3u);
}

}  // namespace
}  // namespace qv::ipc::json
