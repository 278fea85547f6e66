/*
 * Compares the text that the command-line view helpers produce with wanted strings, character by
 * character, so a stray space or a lost line feed fails. Table and line output is captured through
 * a ViewOutput that writes into a string owned by the test; the formatting and route helpers
 * return their text directly. The tests share no state and can run in any order.
 */
#include <gtest/gtest.h>

#include "cli/view/primitives.hpp"
#include "cli/view/routes.hpp"

namespace qv::cli {
namespace {

// The output writes into the local string, which therefore has to be declared first and outlive
// it. The text is read straight after the call, so it must be complete by then.
std::string rendered(const std::vector<TableRow>& rows) {
    std::string buffer;
    ViewOutput out = ViewOutput::into(buffer);
    view_table_render(out, rows);
    return buffer;
}

// A column is as wide as its widest cell, two spaces follow it, and a line ends without padding.
// With eightchr in the first column, NAME is padded from 4 to 8 characters and ADDRESS starts
// after 2 more. The first row fixes the number of columns: later cells beyond it are dropped.
TEST(ViewTable, Layout) {
    struct Case {
        std::vector<TableRow> rows;
        std::string want;
        const char* what;
    };
    const std::vector<Case> cases = {
        {{}, "", "no rows: nothing at all"},
        {{view_table_row({"NAME", "ADDRESS"})}, "NAME  ADDRESS\n", "the header alone"},
        {{view_table_row({"NAME", "ADDRESS"}), {"a", "10.0.0.1"}, {"eightchr", "-"}},
         "NAME      ADDRESS\na         10.0.0.1\neightchr  -\n",
         "the second column begins in the eleventh character"},
        {{view_table_row({"A", "LAST"}), {"x", ""}, {"yy", ""}}, "A   LAST\nx\nyy\n", "an empty last column"},
        {{view_table_row({"A", "B"}), {"x", "longer than B"}},
         "A  B\nx  longer than B\n",
         "a header whose last cell is narrower carries no padding"},
        {{view_table_row({"N", "X"}), {"\xc3\xa9t\xc3\xa9", "1"}, {"abc", "2"}},
         "N    X\n\xc3\xa9t\xc3\xa9  1\nabc  2\n",
         "characters, not bytes"},
        {{view_table_row({"A", "B"}), {"1", "2", "dropped"}, {"3"}},
         "A  B\n1  2\n3\n",
         "more and fewer cells"},
        {{view_table_row({"A", "B"}), {"", "x"}}, "A  B\n   x\n", "an empty first cell keeps its padding"},
        {{view_table_row({"A", "B"}), {"1", "two\xe2\x80\x83"}},
         "A  B\n1  two\n",
         "Unicode space at the end"},
        {{view_table_row({"NAME", "V"}), {"ev\x1b[31mil", "1"}, {"ok", "2"}},
         "NAME            V\nev\\u{1b}[31mil  1\nok              2\n",
         "control characters escaped, and the column as wide as what is shown"},
    };
    for (const Case& c : cases) EXPECT_EQ(rendered(c.rows), c.want) << c.what;
}

// A line feed inside the text becomes a backslash and an n, so a name cannot start a line of its
// own; the one real line feed comes from the print call.
TEST(ViewLines, EscapeControlCharactersAndEndInALineFeed) {
    std::string buffer;
    ViewOutput out = ViewOutput::into(buffer);
    view_print_str_line(out, "name\nforged line");
    view_print_line(out, std::string("tab\there\x07"));
    EXPECT_EQ(buffer, "name\\nforged line\ntab\\there\\u{7}\n");
}

// The largest fitting unit is used and the rest is cut off, not rounded: 59999 gives 59s. Hours
// are the last unit, so two days read 48h.
TEST(ViewFormat, Durations) {
    const std::vector<std::pair<std::uint64_t, std::string>> cases = {
        {0, "0ms"},    {999, "999ms"},   {1000, "1s"},    {59999, "59s"},
        {60000, "1m"}, {3599999, "59m"}, {3600000, "1h"}, {172800000, "48h"},
    };
    for (const auto& [ms, want] : cases) EXPECT_EQ(view_format_duration_ms(ms), want) << ms;
}

// The unit is chosen before rounding to one decimal: 1048575 is one byte short of a MiB, stays in
// KiB and rounds to 1024.0KiB. Beyond TiB the number just grows.
TEST(ViewFormat, Bytes) {
    const std::vector<std::pair<std::uint64_t, std::string>> cases = {
        {0, "0B"},
        {1023, "1023B"},
        {1024, "1.0KiB"},
        {1536, "1.5KiB"},
        {1048575, "1024.0KiB"},
        {1048576, "1.0MiB"},
        {1073741824, "1.0GiB"},
        {1099511627776ull, "1.0TiB"},
        {2048ull * 1099511627776ull, "2048.0TiB"},
        {18446744073709551615ull, "16777216.0TiB"},
    };
    for (const auto& [n, want] : cases) EXPECT_EQ(view_format_bytes(n), want) << n;
}

// Microseconds below 10000 show two rounded decimals, and from 10000 on whole milliseconds, cut
// off. Hence 9996 gives 10.00ms but 10000 gives 10ms.
TEST(ViewFormat, RoundTripTimes) {
    const std::vector<std::pair<std::uint64_t, std::string>> cases = {
        {0, "0.00ms"},     {250, "0.25ms"}, {9995, "9.99ms"}, {9996, "10.00ms"},
        {9999, "10.00ms"}, {10000, "10ms"}, {12999, "12ms"},
    };
    for (const auto& [us, want] : cases) EXPECT_EQ(view_format_rtt_us(us), want) << us;
}

// Ids are cut to ten characters, not bytes: a cut at ten bytes would leave only five of the
// two-byte letters in the last case.
TEST(ViewFormat, ShortIds) {
    EXPECT_EQ(view_short_id("abc"), "abc");
    EXPECT_EQ(view_short_id("0123456789"), "0123456789");
    EXPECT_EQ(view_short_id(std::string(64, 'f')), std::string(10, 'f'));
    EXPECT_EQ(view_short_id(
                  "\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9"),
              "\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9");
}

// Each text has to be a valid prefix, since the parsed result is used without a check. The order
// is kept, which the route list cases rely on.
std::vector<IpPrefix> prefixes(std::initializer_list<std::string_view> texts) {
    std::vector<IpPrefix> v;
    for (std::string_view t : texts) v.push_back(*IpPrefix::parse(t));
    return v;
}

// Both default routes together, in either order, become the word exit, placed first; one alone is
// printed as a prefix. The other routes keep their order.
TEST(RouteTexts, RouteLists) {
    struct Case {
        std::vector<IpPrefix> routes;
        std::string want;
    };
    const std::vector<Case> cases = {
        {{}, ""},
        {prefixes({"0.0.0.0/0", "::/0"}), "exit"},
        {prefixes({"::/0", "0.0.0.0/0"}), "exit"},
        {prefixes({"0.0.0.0/0", "10.0.0.0/8", "::/0"}), "exit,10.0.0.0/8"},
        {prefixes({"10.0.0.0/8", "::/0", "0.0.0.0/0"}), "exit,10.0.0.0/8"},
        {prefixes({"0.0.0.0/0"}), "0.0.0.0/0"},
        {prefixes({"::/0", "fd00::/8"}), "::/0,fd00::/8"},
        {prefixes({"0.0.0.0/0", "::/0", "0.0.0.0/0"}), "exit"},
        {prefixes({"192.168.1.0/24", "fd00:0:0::/48"}), "192.168.1.0/24,fd00::/48"},
    };
    for (const Case& c : cases) EXPECT_EQ(view_route_list(c.routes), c.want) << c.want;
}

// The space before the bracket belongs to the suffix, so it stays even when nothing is let out.
TEST(RouteTexts, MemberRoutes) {
    struct Case {
        std::vector<IpPrefix> routes;
        std::vector<std::string> sets;
        std::vector<std::string> leaves_out;
        std::string want;
    };
    const std::vector<Case> cases = {
        {{}, {}, {}, ""},
        {{}, {"lan"}, {}, "lan"},
        {prefixes({"10.0.0.0/8"}), {"a", "b"}, {}, "10.0.0.0/8,a,b"},
        {{}, {}, {"10.1.0.0/16"}, " (not 10.1.0.0/16)"},
        {prefixes({"0.0.0.0/0", "::/0"}), {"lan"}, {"10.0.0.0/8"}, "exit,lan (not 10.0.0.0/8)"},
        {prefixes({"0.0.0.0/0", "::/0"}), {}, {"10.0.0.0/8", "blocked"}, "exit (not 10.0.0.0/8,blocked)"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(view_member_routes(c.routes, c.sets, c.leaves_out), c.want) << c.want;
}

TEST(RouteTexts, NodeRoutes) {
    control::Node n;
    n.routes = prefixes({"0.0.0.0/0", "::/0"});
    n.sets = {"lan"};
    n.leaves_out = {control::Destination::prefix(*IpPrefix::parse("10.0.0.0/8")),
                    control::Destination::set("ads")};
    EXPECT_EQ(view_node_routes(n), "exit,lan (not 10.0.0.0/8,ads)");
    EXPECT_EQ(view_node_routes(control::Node{}), "");
}

}  // namespace
}  // namespace qv::cli
