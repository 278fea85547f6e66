/*
 * Checks which records a filter lets through and the exact line a record becomes. The filter tests
 * parse a directive text and ask it about a level and a target. The format tests call
 * format_record with a fixed time, so whole lines can be compared. Open spans reach the line
 * without being passed in, so where a Span object lives in a test matters.
 */
#include "base/log.hpp"

#include <gtest/gtest.h>

namespace qv::log {
namespace {

TEST(LogFilter, Directives) {
    struct Case {
        const char* text;
        Level level;
        const char* target;
        bool shown;
    };
    // A target covers itself and what follows it after "::", so quorvanetd takes in quorvanetd::x
    // but not quorvanetdx; without a level it shows even trace. A directive for a target overrides
    // the general level both ways: =trace shows more than warn, and =off hides even errors.
    const Case table[] = {
        {"info", Level::info, "quorvanetd::daemon", true},
        {"info", Level::debug, "quorvanetd::daemon", false},
        {"debug", Level::debug, "x", true},
        {"", Level::error, "x", false},  // set but empty: nothing
        {"quorvanetd::config=debug", Level::debug, "quorvanetd::config", true},
        {"quorvanetd::config=debug", Level::info, "quorvanetd::daemon", false},
        {"warn,quorvanetd=trace", Level::trace, "quorvanetd::config", true},
        {"warn,quorvanetd=trace", Level::info, "other", false},
        {"warn,quorvanetd=trace", Level::warn, "other", true},
        {"quorvanetd", Level::trace, "quorvanetd::x", true},
        {"quorvanetd", Level::trace, "quorvanetdx", false},
        {"info,quorvanetd::config=off", Level::error, "quorvanetd::config", false},
        {"INFO", Level::info, "x", true},
    };
    for (const auto& c : table) {
        auto f = Filter::parse(c.text);
        ASSERT_TRUE(f) << c.text;
        EXPECT_EQ(f->enabled(c.level, c.target), c.shown) << c.text << " " << c.target;
    }
    // One bad directive makes the whole text fail, as in "info,=x".
    for (const char* bad : {"x=loud", "=info", "a b", "info,=x"}) EXPECT_FALSE(Filter::parse(bad)) << bad;
}

TEST(LogFormat, OneLinePerRecord) {
    using namespace std::chrono;
    auto when =
        system_clock::time_point(seconds(1767323045) + microseconds(123456));  // 2026-01-02T03:04:05.123456Z
    // The level is padded on the left to five characters, hence two spaces before INFO and one
    // before ERROR.
    EXPECT_EQ(format_record(when, Level::info, "quorvanetd::identity", "generated new node identity",
                            {field("path", "/var/lib/quorvanet/node.key")}, false),
              "2026-01-02T03:04:05.123456Z  INFO quorvanetd::identity: generated new node identity "
              "path=/var/lib/quorvanet/node.key");
    EXPECT_EQ(format_record(when, Level::error, "t", "m", {field("a", 1), field("b", "x")}, false),
              "2026-01-02T03:04:05.123456Z ERROR t: m a=1 b=x");
    {
        // Spans appear from the outermost in, for as long as their objects live. The block ends
        // them before the next record is formatted.
        Span outer("gate", {field("network", "n1")});
        Span inner("dial");
        EXPECT_EQ(format_record(when, Level::warn, "t", "m", {}, false),
                  "2026-01-02T03:04:05.123456Z  WARN gate{network=n1}: dial: t: m");
    }
    std::string coloured = format_record(when, Level::info, "t", "m", {}, true);
    // Only the presence of an escape sequence is checked, not the colours chosen.
    EXPECT_NE(coloured.find("\x1b["), std::string::npos);
}

// Text from outside (a path, a peer's words) cannot end a record and start a forged one, nor
// reach the terminal as an escape sequence.
TEST(LogFormat, FieldsAndMessagesStayOnTheirLine) {
    using namespace std::chrono;
    auto when = system_clock::time_point(seconds(1767323045) + microseconds(123456));
    // Each newline becomes a backslash and an n, in the message as in the field, so the forged
    // ERROR stays part of the path.
    EXPECT_EQ(format_record(when, Level::info, "t", "reading a\nb",
                            {field("path", "/x\n2026-01-02T00:00:00Z ERROR y: z")}, false),
              "2026-01-02T03:04:05.123456Z  INFO t: reading a\\nb path=/x\\n2026-01-02T00:00:00Z ERROR y: z");
    EXPECT_EQ(format_record(when, Level::warn, "t", "m", {field("peer", "\x1b]0;title\x07\tx\r")}, false),
              "2026-01-02T03:04:05.123456Z  WARN t: m peer=\\u{1b}]0;title\\u{7}\\tx\\r");
    // Opened only now, since it would prefix the records above. Its fields are escaped too.
    Span span("gate", {field("network", "a\nb")});
    EXPECT_EQ(format_record(when, Level::warn, "t", "m", {}, false),
              "2026-01-02T03:04:05.123456Z  WARN gate{network=a\\nb}: t: m");
}

}  // namespace
}  // namespace qv::log
