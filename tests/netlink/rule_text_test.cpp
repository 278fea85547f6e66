// The tests' reading of `ip rule` output: a protocol by name or by number is the same rule.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "netlink/support/rule_text.hpp"

namespace qv::netlink::testing {
namespace {

TEST(RuleText, AProtocolByNumberReadsAsByName) {
    struct Case {
        const char* line;
        const char* by_value;
    };
    const Case cases[] = {
        {"29038:\tfrom all ipproto ipproto-17 sport 5000 lookup main",
         "29038:\tfrom all ipproto udp sport 5000 lookup main"},
        {"29038:\tfrom all ipproto udp sport 5000 lookup main",
         "29038:\tfrom all ipproto udp sport 5000 lookup main"},
        {"1:\tfrom all ipproto ipproto-6 unreachable", "1:\tfrom all ipproto tcp unreachable"},
        {"1:\tfrom all ipproto ipproto-58", "1:\tfrom all ipproto ipv6-icmp"},
        // A number without a name here, and one that only begins like a known one, stay as they are.
        {"1:\tfrom all ipproto ipproto-132 lookup main", "1:\tfrom all ipproto ipproto-132 lookup main"},
        {"1:\tfrom all ipproto ipproto-170 lookup main", "1:\tfrom all ipproto ipproto-170 lookup main"},
        {"1:\tfrom all ipproto ipproto-17x lookup main", "1:\tfrom all ipproto ipproto-17x lookup main"},
    };
    for (const auto& c : cases) EXPECT_EQ(rule_by_value(c.line), c.by_value) << c.line;
}

TEST(RuleText, RulesAtTakesTheLinesInThePriorityRangeOnly) {
    const std::string ip_rule =
        "0:\tfrom all lookup local\n"
        "29037:\tfrom all lookup main suppress_prefixlength 0\n"
        "29038:\tfrom all ipproto ipproto-17 sport 7000 lookup main\n"
        "29043:\tfrom all lookup 100\n"
        "32766:\tfrom all lookup main\n"
        "  a line without a priority: 29040\n";
    EXPECT_EQ(rules_at(ip_rule, 29037, 29042),
              (std::vector<std::string>{"29037:\tfrom all lookup main suppress_prefixlength 0",
                                        "29038:\tfrom all ipproto udp sport 7000 lookup main"}));
    EXPECT_TRUE(rules_at(ip_rule, 1, 100).empty());
}

}  // namespace
}  // namespace qv::netlink::testing
