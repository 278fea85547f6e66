// The local network's lookup messages: what the reader takes from a datagram, and what it refuses
// of hostile ones. A record read from the network is trusted only once it verifies under the id
// its name carries.

#include <gtest/gtest.h>

#include "base/clock.hpp"
#include "p2p/mdns_message.hpp"
#include "p2p/support/harness.hpp"
#include "relay/lookup_record.hpp"

namespace qv::p2p {
namespace {

using testing::key_from;

TEST(MdnsMessage, AnAnnouncementAndAQueryReadBackAsMade) {
    const auto id = key_from(1).public_key();
    const Bytes record(600, 0x5a);  // longer than one TXT string
    auto a = mdns_read(mdns_announcement(id, record));
    ASSERT_TRUE(a);
    EXPECT_TRUE(a->response);
    ASSERT_EQ(a->answers.size(), 1u);
    EXPECT_EQ(a->answers[0].id, id);
    EXPECT_EQ(a->answers[0].record, record);
    auto q = mdns_read(mdns_query(id));
    ASSERT_TRUE(q);
    EXPECT_FALSE(q->response);
    EXPECT_EQ(q->questions, std::vector<crypto::PublicKey>{id});
}

TEST(MdnsMessage, HostileDatagramsAreRefusedWithoutFault) {
    const auto id = key_from(1).public_key();
    Bytes overrun = mdns_announcement(id, Bytes(10, 1));
    overrun.back() = 0;                  // still well formed
    overrun[overrun.size() - 11] = 200;  // the TXT string claims more than there is
    Bytes loop{0, 0, 0x84, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0xc0, 12, 0, 16, 0, 1, 0, 0, 0, 120, 0, 0};
    Bytes counts{0, 0, 0, 0, 0xff, 0xff, 0xff, 0xff, 0, 0, 0, 0};
    Bytes cut{0, 0, 0x84, 0, 0, 0, 0, 1, 0, 0, 0, 0, 63, 'a', 'b'};
    const struct {
        const char* what;
        Bytes datagram;
    } cases[] = {{"a TXT string past its data", overrun},
                 {"a name that points at itself", loop},
                 {"counts far over the bounds", counts},
                 {"a label cut short", cut},
                 {"shorter than a header", Bytes{0, 0, 0}}};
    for (const auto& c : cases) EXPECT_FALSE(mdns_read(c.datagram)) << c.what;
    // Names of other services and other record types are passed over.
    Bytes other = mdns_query(id);
    other[13] ^= 0x20;  // a letter's case: still ours
    auto read = mdns_read(other);
    ASSERT_TRUE(read);
    EXPECT_EQ(read->questions.size(), 1u);
}

// Anyone on the LAN may announce a record under any node's name: the record must verify under
// the id of that name, or it is not used.
TEST(MdnsMessage, ARecordUnderAnotherNodesNameDoesNotVerify) {
    const auto honest = key_from(1), liar = key_from(2);
    relay::AddressRecord r{liar.public_key(),
                           {*qv::SocketAddr::parse("192.0.2.66:1")},
                           std::nullopt,
                           system_clock()->wall_ms()};
    const auto wire = *relay::address_record_sign(r, liar);
    auto m = mdns_read(mdns_announcement(honest.public_key(), wire));
    ASSERT_TRUE(m && m->answers.size() == 1);
    auto accepted =
        relay::address_record_accept(m->answers[0].record, m->answers[0].id, system_clock()->wall_ms());
    ASSERT_FALSE(accepted);
    EXPECT_NE(accepted.error().joined().find("is node"), std::string::npos) << accepted.error().joined();
}

}  // namespace
}  // namespace qv::p2p
