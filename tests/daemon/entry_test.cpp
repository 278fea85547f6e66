#include "daemon/entry/entry.hpp"

#include <gtest/gtest.h>

namespace qv::daemon {
namespace {

// The one failure report: the top message, then its causes, one indented, several numbered,
// each cause's further lines under its first; control characters in the texts escaped.
TEST(ErrorReport, TopMessageThenCauses) {
    struct Case {
        std::vector<std::string> chain;  // outermost first
        std::string report;
    };
    const std::vector<Case> cases{
        {{"alone"}, "Error: alone"},
        {{"reading the configuration", "x is not a port"},
         "Error: reading the configuration\n\nCaused by:\n    x is not a port"},
        {{"top", "middle", "root"}, "Error: top\n\nCaused by:\n    0: middle\n    1: root"},
        {{"in f", "parsing", "line one\nline two"},
         "Error: in f\n\nCaused by:\n    0: parsing\n    1: line one\n       line two"},
        {{"top", "one\ntwo"}, "Error: top\n\nCaused by:\n    one\n    two"},
        {{"a\x1b[2J", std::string("b\0c", 3)}, "Error: a\\u{1b}[2J\n\nCaused by:\n    b\\u{0}c"},
    };
    for (const auto& c : cases) {
        Error e(c.chain.back());
        for (auto it = c.chain.rbegin() + 1; it != c.chain.rend(); ++it) e.context(*it);
        EXPECT_EQ(daemon_error_report(e), c.report);
    }
}

}  // namespace
}  // namespace qv::daemon
