// The request and dump logic against the recording fake: answers a kernel gives only by chance
// (an interrupted dump, a truncated reply, a refusal in the middle of a batch).

#include <gtest/gtest.h>

#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <functional>

#include "netlink/fake.hpp"
#include "netlink/socket.hpp"

namespace qv::netlink {
namespace {

// A route told apart from others by its table number alone. The default flags suit an entry of a
// dump; tests that send it as a request pass their own. Encoded it takes 36 bytes: 16 of netlink
// header, 12 of rtmsg and 8 for the table attribute.
Message route(std::uint32_t table, std::uint16_t flags = NLM_F_MULTI) {
    rtmsg rtm{};
    rtm.rtm_family = AF_INET;
    rtm.rtm_type = RTN_UNICAST;
    auto m = Message::with(RTM_NEWROUTE, flags, rtm);
    m.put_u32(RTA_TABLE, table);
    return m;
}

// The flags stay 0 because dump() is expected to add its own.
Message listing() {
    rtmsg rtm{};
    rtm.rtm_family = AF_INET;
    return Message::with(RTM_GETROUTE, 0, rtm);
}

// Reduces a result to its table numbers, in order, so that one comparison shows missing, extra and
// reordered messages.
std::vector<std::uint32_t> tables(const std::vector<Message>& ms) {
    std::vector<std::uint32_t> out;
    for (const Message& m : ms) out.push_back(m.u32(RTA_TABLE).value_or(0));
    return out;
}

// A round trip has to give back an equal message, with attributes of several sizes in the order
// they were put.
TEST(NetlinkMessage, EncodesAndDecodesHeaderAndAttributesInOrder) {
    rtmsg rtm{};
    rtm.rtm_family = AF_INET6;
    rtm.rtm_dst_len = 64;
    auto m = Message::with(RTM_NEWROUTE, kReplaceOrCreate, rtm);
    // Only the first byte is given; the other fifteen are zero, which makes a full 16-byte IPv6
    // address.
    const std::uint8_t dst[16] = {0xfd};
    m.put(RTA_DST, dst, sizeof dst).put_u32(RTA_TABLE, 7).put_u32(RTA_OIF, 3).put_u8(RTA_PREF, 1);
    m.put_nested(RTA_METRICS, {attribute_u32(RTAX_MTU, 1280)});
    const auto bytes = encode(m);
    // Netlink aligns to 4 bytes, so the one-byte RTA_PREF must be padded for the nested attribute
    // after it to start in the right place.
    ASSERT_EQ(bytes.size() % 4, 0u);
    auto d = decode(bytes);
    ASSERT_TRUE(d) << d.error().joined();
    EXPECT_EQ(d->length, bytes.size());
    EXPECT_EQ(d->message, m);
    auto inner = d->message.find(RTA_METRICS)->nested();
    ASSERT_TRUE(inner);
    ASSERT_EQ(inner->size(), 1u);
    EXPECT_EQ((*inner)[0].u32(), 1280u);
}

// Each case breaks a valid 36-byte message in one way. The decoder must compare every claimed
// length with the bytes at hand before it reads, or it would run past the end of the buffer.
TEST(NetlinkMessage, RefusesLengthsBeyondTheBytes) {
    const auto whole = encode(route(5));
    struct Case {
        const char* name;
        std::vector<std::uint8_t> bytes;
    };
    auto longer_field = whole;
    // The message length is the first field of the header. Writing its low byte is enough on a
    // little-endian machine, as 36 + 4 = 40 fits in one byte.
    longer_field[0] = static_cast<std::uint8_t>(whole.size() + 4);
    auto bad_attribute = whole;
    // Offset 28 is where the attributes begin, after 16 bytes of netlink header and 12 of rtmsg.
    // The attribute there is 8 bytes long and now claims 40.
    bad_attribute[16 + 12] = 40;  // the first attribute claims more than the message holds
    const Case cases[] = {
        {"cut inside the netlink header", {whole.begin(), whole.begin() + 10}},
        {"cut inside the body", {whole.begin(), whole.end() - 4}},
        {"length field past the datagram", longer_field},
        {"attribute past the message", bad_attribute},
    };
    for (const Case& c : cases) {
        auto d = decode(c.bytes);
        EXPECT_FALSE(d) << c.name;
        if (!d) {
            EXPECT_NE(d.error().joined().find("truncated"), std::string::npos) << c.name;
        }
    }
}

// The first message of the answer decides: an error message with code 0 is the acknowledgement,
// another code is the refusal, and an ordinary message counts as success. What follows it is not
// looked at, so the EEXIST in the second case changes nothing.
TEST(NetlinkRequest, SendsTheMessageAsBuiltAndReadsTheAnswer) {
    struct Case {
        const char* name;
        std::vector<Message> answer;
        int expected_os_error;  // 0: success
    };
    const Case cases[] = {
        {"acknowledgement", {error_message(0)}, 0},
        {"acknowledgement and more after it", {error_message(0), error_message(EEXIST)}, 0},
        {"an ordinary message first", {route(1)}, 0},
        {"refusal EEXIST", {error_message(EEXIST)}, EEXIST},
        {"refusal ENOENT", {error_message(ENOENT)}, ENOENT},
    };
    for (const Case& c : cases) {
        FakeTransport fake;
        fake.answer(c.answer);
        const Message m = route(9, kCreateExclusive);
        auto r = request(fake, m);
        ASSERT_EQ(fake.sent.size(), 1u) << c.name;
        // The request goes out with the caller's flags and attributes unchanged.
        EXPECT_EQ(fake.sent[0], m) << c.name;
        if (c.expected_os_error == 0) {
            EXPECT_TRUE(r) << c.name << ": " << r.error().joined();
        } else {
            // Stops the test here, since the next line reads the error of a result that must have
            // failed.
            ASSERT_FALSE(r) << c.name;
            EXPECT_EQ(r.error().os_error(), c.expected_os_error) << c.name;
        }
    }
}

TEST(NetlinkRequest, TruncatedAnswerIsAnError) {
    FakeTransport fake;
    auto ack = encode(error_message(0));
    ack.resize(18);  // a header claiming 36 bytes, of which 18 arrived
    fake.answer_raw(ack);
    auto r = request(fake, route(1, kChange));
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().joined().find("truncated"), std::string::npos) << r.error().joined();
}

TEST(NetlinkRequest, ErrorMessageWithoutItsCodeIsAnError) {
    FakeTransport fake;
    // The body is empty, so there is no code to read. Taking the missing code for 0 would turn a
    // broken answer into an acknowledgement.
    fake.answer({Message{NLMSG_ERROR, 0, {}, {}}});
    EXPECT_FALSE(request(fake, route(1, kChange)));
}

// A failed receive leaves it unknown whether the kernel applied the change, so the caller gets the
// errno and no success.
TEST(NetlinkRequest, ReceiveFailureIsTheOsError) {
    FakeTransport fake;
    fake.fail_next_receive(ENOBUFS);
    auto r = request(fake, route(1, kChange));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().os_error(), ENOBUFS);
}

TEST(NetlinkDump, CollectsOrdinaryMessagesUpToDone) {
    FakeTransport fake;
    fake.answer_raw({});  // an empty datagram is skipped
    // NLMSG_NOOP carries no data and is dropped without ending the dump.
    fake.answer({route(1), Message{NLMSG_NOOP, 0, {}, {}}, route(2)});
    // The end message closes the list even inside a datagram: route 4 comes after it and must not
    // appear.
    fake.answer({route(3), done_message(), route(4)});
    auto r = dump(fake, listing());
    ASSERT_TRUE(r) << r.error().joined();
    EXPECT_EQ(tables(*r), (std::vector<std::uint32_t>{1, 2, 3}));
    ASSERT_EQ(fake.sent.size(), 1u);
    // listing() was built with flags 0, so these were set by dump().
    EXPECT_EQ(fake.sent[0].flags, kDump);
    EXPECT_EQ(fake.unanswered(), 0u);
}

TEST(NetlinkDump, InterruptedDumpIsReadAgainFromTheStart) {
    FakeTransport fake;
    // The first pass sees a change in the middle: its partial list must not be returned.
    fake.answer({route(1), route(2, NLM_F_MULTI | NLM_F_DUMP_INTR)});
    // The rest of the interrupted pass. It has to be read up to its end message before asking
    // again, or route 3 would be taken for part of the second listing.
    fake.answer({route(3), done_message()});
    fake.answer({route(7), route(8), done_message()});
    auto r = dump(fake, listing());
    ASSERT_TRUE(r) << r.error().joined();
    EXPECT_EQ(tables(*r), (std::vector<std::uint32_t>{7, 8}));
    ASSERT_EQ(fake.sent.size(), 2u);
    // The second pass repeats the same request, flags included.
    EXPECT_EQ(fake.sent[0], fake.sent[1]);
}

// A change can show up as late as the end message, when the list already looks complete. Route 1
// must still be thrown away and the listing read again.
TEST(NetlinkDump, InterruptionMarkedOnDoneCountsToo) {
    FakeTransport fake;
    Message done = done_message();
    done.flags |= NLM_F_DUMP_INTR;
    fake.answer({route(1), done});
    fake.answer({route(2), done_message()});
    auto r = dump(fake, listing());
    ASSERT_TRUE(r) << r.error().joined();
    EXPECT_EQ(tables(*r), (std::vector<std::uint32_t>{2}));
}

// Every pass ends properly but is marked as interrupted. The retries are bounded by kDumpAttempts,
// so a table that keeps changing gives an error instead of an endless loop or an inconsistent
// list.
TEST(NetlinkDump, ListingThatNeverSettlesFailsAfterItsAttempts) {
    FakeTransport fake;
    for (int i = 0; i < kDumpAttempts; ++i)
        fake.answer({route(1, NLM_F_MULTI | NLM_F_DUMP_INTR), done_message()});
    auto r = dump(fake, listing());
    ASSERT_FALSE(r);
    EXPECT_EQ(fake.sent.size(), static_cast<std::size_t>(kDumpAttempts));
    EXPECT_EQ(fake.unanswered(), 0u);
}

// In each case at least one good route is queued as well. The caller must get the error and not
// the routes read so far, because a short list looks just like a complete one.
TEST(NetlinkDump, FailuresReturnNoPartialList) {
    struct Case {
        const char* name;
        std::function<void(FakeTransport&)> answers;
        std::string text;  // part of the error
    };
    const Case cases[] = {
        {"refusal after some messages",
         [](FakeTransport& f) {
             f.answer({route(1)});
             f.answer({route(2), error_message(EBUSY)});
         },
         "busy"},
        {"message of no length",
         [](FakeTransport& f) {
             auto bytes = encode(route(1));
             // A whole 16-byte header whose length field is 0. A reader that stepped forward by
             // that length would stay on the same message forever.
             const auto zero = std::vector<std::uint8_t>(16, 0);
             bytes.insert(bytes.end(), zero.begin(), zero.end());
             f.answer_raw(bytes);
         },
         "a netlink message of no length"},
        {"truncated message after a whole one",
         [](FakeTransport& f) {
             auto bytes = encode(route(1));
             auto second = encode(route(2));
             // 20 of the second message's 36 bytes: its header is whole, its body is not.
             bytes.insert(bytes.end(), second.begin(), second.begin() + 20);
             f.answer_raw(bytes);
         },
         "truncated"},
        {"end message carrying an error",
         [](FakeTransport& f) {
             Message done = done_message();
             // The end message can carry a negative errno in its first four bytes, which means
             // that the dump failed. Taking NLMSG_DONE as success by its type alone would hide
             // that.
             const int code = -EMSGSIZE;
             std::memcpy(done.header.data(), &code, 4);
             f.answer({route(1), done});
         },
         "too long"},
        {"receive failure in the middle",
         [](FakeTransport& f) {
             f.answer({route(1)});
             f.fail_next_receive(EIO);
         },
         "error"},
    };
    for (const Case& c : cases) {
        FakeTransport fake;
        c.answers(fake);
        auto r = dump(fake, listing());
        ASSERT_FALSE(r) << c.name;
        EXPECT_NE(r.error().joined().find(c.text), std::string::npos) << c.name << ": " << r.error().joined();
    }
}

}  // namespace
}  // namespace qv::netlink
