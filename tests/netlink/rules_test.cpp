// The order of the default route's rules against the recording fake, for the refusals a kernel
// will not produce on demand.

#include <gtest/gtest.h>

#include <linux/fib_rules.h>
#include <linux/rtnetlink.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>

#include "netlink/fake.hpp"
#include "netlink/rules.hpp"

namespace qv::netlink {
namespace {

// A message without the attribute gives 0, which equals none of the priorities expected below, so
// a missing priority fails the comparison instead of crashing the test.
std::uint32_t priority_of(const Message& m) { return m.u32(FRA_PRIORITY).value_or(0); }

// One entry of the kernel's rule listing, hence NLM_F_MULTI: a UDP rule on a single source port,
// written as a range whose start and end are equal. It has no FRA_TABLE, so a table seen in a
// later deletion was not copied from here.
Message old_port_rule(std::uint32_t priority, std::uint16_t port) {
    fib_rule_hdr h{};
    h.family = AF_INET;
    h.action = priority == 29038 ? FR_ACT_TO_TBL : FR_ACT_UNREACHABLE;
    auto m = Message::with(RTM_NEWRULE, NLM_F_MULTI, h);
    m.put_u8(FRA_IP_PROTO, 17);
    fib_rule_port_range r{port, port};
    m.put(FRA_SPORT_RANGE, &r, sizeof r);
    m.put_u32(FRA_PRIORITY, priority);
    return m;
}

// Answers for everything before the listing of old rules: the unreachable default, five rules,
// the route through the overlay and the catch-all rule (which exists already).
void answer_writes(FakeTransport& f) {
    // The fake needs one answer queued for each request, in sending order. These eight become
    // sent[0] to sent[7], so the listing is sent[8] and the first deletion sent[9]. EEXIST on the
    // first and last stands for state left by an earlier run and must not stop the install.
    f.answer_error(EEXIST);
    for (int i = 0; i < 5; ++i) f.answer_error(0);
    f.answer_error(0);
    f.answer_error(EEXIST);
}

// Deleting comes last, so a refused deletion leaves the full new set of rules in place, the
// catch-all at 29042 included. The refusal itself still reaches the caller.
TEST(PolicyRules, CatchAllRuleIsWrittenBeforeOldPortsArePruned) {
    FakeTransport fake;
    answer_writes(fake);
    fake.answer(
        {old_port_rule(29038, 4000), old_port_rule(29040, 4000), old_port_rule(29038, 5000), done_message()});
    fake.answer_error(EPERM);  // the first deletion is refused
    auto r = policy_rules_install(fake, false, 3, 5000);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().os_error(), EPERM);
    // Eight writes, the listing and one deletion: the second rule of port 4000 is not tried after
    // EPERM.
    ASSERT_EQ(fake.sent.size(), 10u);
    EXPECT_EQ(fake.sent[7].type, RTM_NEWRULE);
    EXPECT_EQ(priority_of(fake.sent[7]), 29042u);
    EXPECT_EQ(fake.sent[7].u32(FRA_TABLE), 29046u);
    EXPECT_EQ(fake.sent[8].type, RTM_GETRULE);
    EXPECT_EQ(fake.sent[9].type, RTM_DELRULE);
    EXPECT_EQ(priority_of(fake.sent[9]), 29038u);
}

// The installed port is 5000, so of the three listed rules the two for port 4000 go and the one
// for 5000 stays.
TEST(PolicyRules, PrunesOnlyTheRulesOfOtherPorts) {
    FakeTransport fake;
    answer_writes(fake);
    fake.answer(
        {old_port_rule(29038, 4000), old_port_rule(29038, 5000), old_port_rule(29040, 4000), done_message()});
    fake.answer_error(0);
    fake.answer_error(ENOENT);  // gone meanwhile: nothing to do
    ASSERT_TRUE(policy_rules_install(fake, false, 3, 5000));
    ASSERT_EQ(fake.sent.size(), 11u);
    // Both deletions have to name the old port. A deletion by priority alone could match the rule
    // just installed for port 5000, which shares its priority with the old one.
    for (std::size_t i : {9u, 10u}) {
        const Message& del = fake.sent[i];
        EXPECT_EQ(del.type, RTM_DELRULE);
        fib_rule_port_range range{};
        std::memcpy(&range, del.find(FRA_SPORT_RANGE)->value.data(), sizeof range);
        EXPECT_EQ(range.start, 4000);
        EXPECT_EQ(range.end, 4000);
    }
    EXPECT_EQ(priority_of(fake.sent[9]), 29038u);
    // A deletion has to describe the rule it is meant for: 29038 looks up the main table (254),
    // while 29040 is an unreachable rule and names no table.
    EXPECT_EQ(fake.sent[9].u32(FRA_TABLE), 254u);
    EXPECT_EQ(priority_of(fake.sent[10]), 29040u);
    EXPECT_EQ(fake.sent[10].find(FRA_TABLE), nullptr);
}

// The third answer, EEXIST, counts as success and the install goes on. The fourth, EPERM, ends it,
// so nothing is sent after rule 29039.
TEST(PolicyRules, RefusalInTheMiddleStopsTheRest) {
    FakeTransport fake;
    fake.answer_error(0);
    fake.answer_error(0);
    fake.answer_error(EEXIST);
    fake.answer_error(EPERM);  // rule 29039
    auto r = policy_rules_install(fake, true, 3, 5000);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().os_error(), EPERM);
    ASSERT_EQ(fake.sent.size(), 4u);
    EXPECT_EQ(priority_of(fake.sent[3]), 29039u);
    // The second argument of the install chooses the family: true gives IPv6 here.
    EXPECT_EQ(fake.sent[3].header_as<fib_rule_hdr>().family, AF_INET6);
    EXPECT_EQ(fake.unanswered(), 0u);
}

// One priority can hold several rules and a deletion takes one at a time, so each is repeated
// until the kernel reports nothing left. The priorities go downwards from 29042 to 29037, and
// routes follow once the rules are gone.
TEST(PolicyRules, ResetDeletesEachPriorityUntilNoneIsLeft) {
    FakeTransport fake;
    fake.answer_error(0);
    fake.answer_error(0);
    fake.answer_error(ENOENT);  // 29042: two removed
    // Priorities 29041 to 29037 hold nothing. ESRCH means the same as ENOENT here: this priority
    // is finished, go on to the next.
    for (int i = 0; i < 5; ++i) fake.answer_error(ESRCH);
    fake.answer_error(ENOENT);
    fake.answer_error(0);
    fake.answer_error(ENOENT);
    ASSERT_TRUE(policy_rules_reset(fake, false));
    ASSERT_EQ(fake.sent.size(), 11u);
    EXPECT_EQ(priority_of(fake.sent[0]), 29042u);
    EXPECT_EQ(priority_of(fake.sent[2]), 29042u);
    EXPECT_EQ(priority_of(fake.sent[7]), 29037u);
    // Three requests for 29042 and one for each of the five other priorities make eight, so index
    // 8 is the first route deletion.
    EXPECT_EQ(fake.sent[8].type, RTM_DELROUTE);
    EXPECT_EQ(fake.sent[10].u32(RTA_PRIORITY), 0xffffffffu);
    EXPECT_EQ(fake.unanswered(), 0u);
}

// ENOENT finishes 29042, then EACCES on the next priority ends the reset with that error. Treating
// it as nothing left would report success with rules still in place.
TEST(PolicyRules, ResetStopsAtAnotherError) {
    FakeTransport fake;
    fake.answer_error(ENOENT);
    fake.answer_error(EACCES);
    auto r = policy_rules_reset(fake, false);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().os_error(), EACCES);
    EXPECT_EQ(fake.sent.size(), 2u);
}

}  // namespace
}  // namespace qv::netlink
