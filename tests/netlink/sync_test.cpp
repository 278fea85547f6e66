// What a synchronisation sends, counted on the recording fake.

#include <gtest/gtest.h>

#include <linux/rtnetlink.h>
#include <sys/socket.h>

#include "netlink/fake.hpp"
#include "netlink/sync.hpp"

namespace qv::netlink {
namespace {

Message listed(const char* prefix, std::uint8_t type, std::uint8_t protocol, std::uint32_t table) {
    const IpPrefix p = *IpPrefix::parse(prefix);
    rtmsg rtm{};
    rtm.rtm_family = p.addr().is_v6() ? AF_INET6 : AF_INET;
    rtm.rtm_dst_len = p.len();
    rtm.rtm_type = type;
    rtm.rtm_protocol = protocol;
    auto m = Message::with(RTM_NEWROUTE, NLM_F_MULTI, rtm);
    // The table is given only here; rtm_table stays 0 from the zeroed header.
    m.put_u32(RTA_TABLE, table);
    m.put(RTA_DST, p.addr().data(), p.addr().size());
    return m;
}

TEST(TableSync, UnchangedTableCostsTheListingOnly) {
    FakeTransport fake;
    // One answer per family, IPv4 first. The table 41 route and the kernel's own routes must be
    // neither counted nor removed.
    fake.answer({listed("10.2.0.0/16", RTN_UNREACHABLE, RTPROT_STATIC, 40),
                 listed("10.3.0.0/16", RTN_UNREACHABLE, RTPROT_STATIC, 41),  // another table
                 listed("10.9.0.7/32", RTN_LOCAL, RTPROT_KERNEL, 40), done_message()});
    fake.answer({listed("fd02::/48", RTN_UNREACHABLE, RTPROT_STATIC, 40),
                 listed("fd09::/64", RTN_UNICAST, RTPROT_KERNEL, 40), done_message()});
    const std::vector<PrefixGroup> groups = {
        {{*IpPrefix::parse("10.2.0.0/16"), *IpPrefix::parse("fd02::/48")}, Unreachable{}}};
    auto counts = table_prefixes_sync(fake, 40, groups);
    ASSERT_TRUE(counts) << counts.error().joined();
    // Kept is 2 because each family lists one wanted prefix that is already unreachable in table
    // 40.
    EXPECT_EQ(*counts, (TableSyncCounts{.routed = 0, .kept = 2, .removed = 0, .without_uplink = 0}));
    ASSERT_EQ(fake.sent.size(), 2u);
    EXPECT_EQ(fake.sent[0].type, RTM_GETROUTE);
    EXPECT_EQ(fake.sent[1].type, RTM_GETROUTE);
}

TEST(TableSync, ChangeOfKindDeletesThenWritesAndAFailureStops) {
    FakeTransport fake;
    // Same prefix and table as wanted, but unicast instead of unreachable, so the kind differs.
    fake.answer({listed("10.2.0.0/16", RTN_UNICAST, RTPROT_STATIC, 40), done_message()});
    fake.answer({done_message()});
    // In netlink, error 0 is the acknowledgement of success.
    fake.answer_error(0);      // the routed one deleted
    fake.answer_error(EPERM);  // its unreachable replacement refused
    auto r = table_prefixes_sync(fake, 40, {{{*IpPrefix::parse("10.2.0.0/16")}, Unreachable{}}});
    ASSERT_FALSE(r);
    // rfind from position 0 matches only at the start, so the system's error text after the colon
    // stays free.
    EXPECT_EQ(r.error().joined().rfind("an unreachable route for 10.2.0.0/16 in table 40: ", 0), 0u)
        << r.error().joined();
    // Two listings, one delete and one write; nothing follows the refusal.
    ASSERT_EQ(fake.sent.size(), 4u);
    EXPECT_EQ(fake.sent[2].type, RTM_DELROUTE);
    EXPECT_EQ(fake.sent[3].type, RTM_NEWROUTE);
    EXPECT_EQ(fake.sent[3].flags, kReplaceOrCreate);
    EXPECT_EQ(fake.sent[3].find(RTA_PRIORITY), nullptr);
    EXPECT_EQ(fake.unanswered(), 0u);
}

}  // namespace
}  // namespace qv::netlink
