// What the front answers, against an upstream on loopback: the error answers, the canary, EDNS
// shaping and the UDP bound, the cache of a failure, and one resolution shared by identical
// questions, also when the asker doing it goes away.

#include <gtest/gtest.h>

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/detached.hpp>
#include <asio/strand.hpp>

#include "dns/front.hpp"
#include "dns/support/fake_upstream.hpp"
#include "dns/support/messages.hpp"
#include "dns/support/run.hpp"

namespace qv::dns {
namespace {

using namespace std::chrono_literals;
using testing::FakeUpstream;
using testing::query;

// Each test gets a fresh front, so no cached answer carries over. The 300 ms limit keeps a test
// short when its upstream stays silent, and an upstream that is slow on purpose has to answer
// within it or raise it.
std::shared_ptr<Front> front_at(const FakeUpstream& up) {
    auto f = std::make_shared<Front>();
    f->here = up.address();
    f->given_up = [](std::string_view) { return false; };
    f->abroad_limit = 300ms;
    return f;
}

std::optional<Bytes> ask(const std::shared_ptr<Front>& f, const Bytes& q, bool udp = true) {
    return testing::run(dns_answer_question(f, q, udp));
}

// For messages known to encode: the result is dereferenced without a check.
Bytes wire(const Message& m) { return *m.encode(); }

// The answer kept where the test reads it (a completion handler taking the optional trips a
// false warning of g++ under the sanitizers).
asio::awaitable<void> answer_into(std::shared_ptr<Front> f, Bytes q, std::optional<Bytes>& out) {
    out = co_await dns_answer_question(std::move(f), std::move(q), true);
}

// Gives the questions in ldns's text form, with tabs between the fields and a newline at the end,
// so comparing two lists also compares the letter case of the names. ldns_rr2str allocates its
// string, which is why it is copied and then freed. A packet without a question list gives an
// empty vector.
std::vector<std::string> question_texts(const Message& m) {
    std::vector<std::string> out;
    const ldns_rr_list* l = ldns_pkt_question(m.get());
    for (std::size_t i = 0; l && i < ldns_rr_list_rr_count(l); ++i) {
        char* t = ldns_rr2str(ldns_rr_list_rr(l, i));
        out.emplace_back(t);
        std::free(t);
    }
    return out;
}

TEST(DnsAnswer, WhatDoesNotDecodeOrIsNoQuery) {
    FakeUpstream up(testing::plain_answers);
    auto f = front_at(up);
    // One byte does not even hold the two-byte id that an error answer would have to repeat, so
    // nothing is sent back.
    EXPECT_EQ(ask(f, Bytes{0x12}), std::nullopt) << "one byte";
    // A bare 12-byte header: the asker's id, the response bit, return code 1 (FORMERR) and four
    // counts of zero. The questions could not be read, so none are repeated, and the flags of the
    // request are not copied either.
    const Bytes formerr{0xab, 0xcd, 0x80, 0x01, 0, 0, 0, 0, 0, 0, 0, 0};
    // Random bytes; a question count beyond the questions; a name pointing at itself.
    for (const Bytes& bad :
         {Bytes{0xab, 0xcd, 0xff, 0x17, 0x42}, Bytes{0xab, 0xcd, 0x01, 0x00, 0x00, 0x02, 0, 0, 0, 0, 0, 0, 0},
          Bytes{0xab, 0xcd, 0x01, 0x00, 0x00, 0x01, 0, 0, 0, 0, 0, 0, 0xc0, 0x0c, 0, 1, 0, 1}})
        EXPECT_EQ(ask(f, bad), formerr);
    Message response = testing::answer(query("a.test.", LDNS_RR_TYPE_A), {});
    // Answering a response could set two servers replying to each other without end.
    EXPECT_EQ(ask(f, wire(response)), std::nullopt) << "a response";
    EXPECT_EQ(up.questions(), 0);
}

TEST(DnsAnswer, ErrorAnswersCarryTheQuestions) {
    FakeUpstream up(testing::plain_answers);
    auto f = front_at(up);
    Message two = query("a.test.", LDNS_RR_TYPE_A);
    ldns_pkt_push_rr(two.get(), LDNS_SECTION_QUESTION, testing::question_rr("b.test. IN AAAA"));
    Message none = query("a.test.", LDNS_RR_TYPE_A);
    // ldns keeps the header's question count apart from the list, so both are changed. With the
    // count left at 1, the encoded header would announce a question that is not there. The old
    // list is freed first because setting a new one only replaces the pointer.
    ldns_rr_list_deep_free(ldns_pkt_question(none.get()));
    ldns_pkt_set_question(none.get(), ldns_rr_list_new());
    ldns_pkt_set_qdcount(none.get(), 0);
    Message status = query("a.test.", LDNS_RR_TYPE_A);
    ldns_pkt_set_opcode(status.get(), LDNS_PACKET_STATUS);
    // Written in capitals to show that the canary is recognised whatever its letter case, while
    // the answer repeats the name as it was asked.
    Message canary = query("USE-APPLICATION-DNS.NET.", LDNS_RR_TYPE_AAAA);
    struct Case {
        const char* what;
        const Message& q;
        std::uint8_t rcode;
        std::size_t questions;
    };
    for (const Case& c : {Case{"two questions", two, kFormErr, 2}, Case{"no question", none, kFormErr, 0},
                          Case{"STATUS", status, kNotImp, 1}, Case{"the canary", canary, kNxDomain, 1}}) {
        auto a = ask(f, wire(c.q));
        ASSERT_TRUE(a) << c.what;
        auto m = Message::decode(*a);
        ASSERT_TRUE(m) << c.what;
        EXPECT_EQ(m->rcode(), c.rcode) << c.what;
        EXPECT_EQ(m->id(), 0x1234) << c.what;
        EXPECT_TRUE(m->response()) << c.what;
        // A response carries the request's opcode, or the asker drops it.
        EXPECT_EQ(m->opcode(), c.q.opcode()) << c.what;
        EXPECT_EQ(question_texts(*m), question_texts(c.q)) << c.what;
        EXPECT_EQ(ldns_pkt_ancount(m->get()), 0) << c.what;
    }
    EXPECT_EQ(question_texts(*Message::decode(*ask(f, wire(canary)))),
              std::vector<std::string>{"USE-APPLICATION-DNS.NET.\tIN\tAAAA\n"});
    // All four were settled by the front itself, without a question to the upstream.
    EXPECT_EQ(up.questions(), 0);
}

TEST(DnsAnswer, AFormerrCarryingManyQuestionsKeepsTheUdpBound) {
    FakeUpstream up(testing::plain_answers);
    auto f = front_at(up);
    // A hundred questions cannot fit 512 bytes even with the common suffix compressed: from q10
    // on, each takes a 4-byte label, a 2-byte pointer and 4 bytes of type and class, and ninety of
    // those are already 900 bytes.
    Message many = query("q0.example.test.", LDNS_RR_TYPE_A);
    for (int i = 1; i < 100; ++i)
        ldns_pkt_push_rr(many.get(), LDNS_SECTION_QUESTION,
                         testing::question_rr(fmt::format("q{}.example.test. IN A", i)));
    auto a = ask(f, wire(many));
    ASSERT_TRUE(a);
    EXPECT_LE(a->size(), 512u);
    auto m = Message::decode(*a);
    EXPECT_EQ(m->rcode(), kFormErr);
    EXPECT_TRUE(m->truncated());
    // When the questions themselves break the bound they are dropped too, and what is left is the
    // header with the truncation bit, which tells the asker to try again over TCP.
    EXPECT_EQ(m->questions(), 0u);
    // Over TCP all of them come back.
    EXPECT_EQ(Message::decode(*ask(f, wire(many), false))->questions(), 100u);
}

TEST(DnsAnswer, EdnsAndTheUdpBound) {
    FakeUpstream up(testing::plain_answers);
    auto f = front_at(up);
    struct Case {
        const char* what;
        std::uint16_t edns;  // 0: none
        bool dnssec_ok;
        bool udp;
        ldns_rr_type type;
        bool truncated;
        std::size_t most;
    };
    for (const Case& c : {
             // Over UDP the bound is the asker's payload size held between 512 and 1232: no EDNS
             // counts as 512, 300 is raised to 512 and 4096 is lowered to 1232. TCP is bound only
             // by its two-byte length, 65535.
             Case{"no EDNS", 0, false, true, LDNS_RR_TYPE_A, false, 512},
             Case{"4096 and DO", 4096, true, true, LDNS_RR_TYPE_A, false, 1232},
             Case{"big, no EDNS", 0, false, true, LDNS_RR_TYPE_TXT, true, 512},
             Case{"big, 300 bounded at 512", 300, false, true, LDNS_RR_TYPE_TXT, true, 512},
             Case{"big, 4096 bounded at 1232", 4096, false, true, LDNS_RR_TYPE_TXT, true, 1232},
             Case{"big over TCP", 4096, false, false, LDNS_RR_TYPE_TXT, false, 65535},
         }) {
        const Message q = query(c.type == LDNS_RR_TYPE_TXT ? "Big.Test." : "www.example.test.", c.type,
                                0x4321, c.edns, c.dnssec_ok);
        auto a = ask(f, wire(q), c.udp);
        ASSERT_TRUE(a) << c.what;
        EXPECT_LE(a->size(), c.most) << c.what;
        auto m = Message::decode(*a);
        ASSERT_TRUE(m) << c.what;
        EXPECT_EQ(m->id(), 0x4321) << c.what;
        EXPECT_EQ(m->truncated(), c.truncated) << c.what;
        EXPECT_EQ(m->has_edns(), c.edns != 0) << c.what;
        // The answer carries EDNS only if the question did, and then states the front's own
        // payload size instead of repeating the asker's 300 or 4096.
        if (c.edns) {
            EXPECT_EQ(m->edns_payload(), kEdnsPayload) << c.what;
        }
        EXPECT_EQ(m->dnssec_ok(), c.dnssec_ok) << c.what;
        EXPECT_EQ(question_texts(*m), question_texts(q)) << c.what;
        const std::size_t records = ldns_pkt_ancount(m->get());
        // A truncated answer carries no records at all, not as many as would fit, so an asker
        // cannot take a part of the twelve for the whole set.
        EXPECT_EQ(records, c.truncated ? 0u : c.type == LDNS_RR_TYPE_TXT ? 12u : 1u) << c.what;
    }
}

TEST(DnsAnswer, ADeadUpstreamGivesServfailForFiveSeconds) {
    // This upstream receives the question and counts it but sends nothing back, so the first
    // attempt ends by running into the front's limit.
    FakeUpstream up([](const Message&) { return std::nullopt; });
    auto f = front_at(up);
    const Message q = query("dead.test.", LDNS_RR_TYPE_A);
    // The second question follows as soon as the first has failed, while the failure is still
    // kept. Both answers must repeat the question, the cached one included.
    for (int i = 0; i < 2; ++i) {
        auto a = ask(f, wire(q));
        ASSERT_TRUE(a);
        EXPECT_EQ(Message::decode(*a)->rcode(), kServFail);
        EXPECT_EQ(question_texts(*Message::decode(*a)), question_texts(q));
    }
    // The second came from the cache.
    EXPECT_EQ(up.questions(), 1);
}

TEST(DnsAnswer, IdenticalQuestionsShareOneResolution) {
    // The delay keeps the first resolution open while the other askers arrive. Without it they
    // might be served from the cache, and a single upstream question would not prove that they
    // shared one. It stays below the front's 300 ms limit.
    FakeUpstream up(testing::plain_answers, 200ms);
    auto f = front_at(up);
    asio::io_context io;
    // Sized before the coroutines start, since each completion handler writes to its own element
    // through a reference to the vector.
    std::vector<std::optional<Bytes>> answers(50);
    for (std::size_t i = 0; i < answers.size(); ++i) {
        // The ids run from 1 to 50 over the same question, so the shared result has to be given
        // each asker's own id before it goes out.
        const Message q = query("www.example.test.", LDNS_RR_TYPE_A, static_cast<std::uint16_t>(i + 1));
        asio::co_spawn(asio::make_strand(io), dns_answer_question(f, wire(q), true),
                       [&answers, i](std::exception_ptr, std::optional<Bytes> a) {
                           answers[i] = std::move(a);
                       });
    }
    io.run();
    for (std::size_t i = 0; i < answers.size(); ++i) {
        ASSERT_TRUE(answers[i]) << i;
        auto m = Message::decode(*answers[i]);
        EXPECT_EQ(m->id(), i + 1);
        EXPECT_EQ(ldns_pkt_ancount(m->get()), 1);
    }
    EXPECT_EQ(up.questions(), 1);
    // The shared entry has to be gone once the askers are served, or a later asker could find a
    // resolution that is already over.
    EXPECT_TRUE(f->in_flight.empty());
}

TEST(DnsAnswer, AWaitingAskerTakesOverFromAFillerThatGoesAway) {
    FakeUpstream up(testing::plain_answers, 300ms);
    auto f = front_at(up);
    // The upstream takes 300 ms, as long as front_at's limit. Two seconds leave room for the
    // cancelled attempt and for the waiter's own one after it.
    f->abroad_limit = 2s;
    asio::io_context io;
    asio::cancellation_signal cancel;
    bool filler_ended = false;
    std::optional<Bytes> waiter;
    const Message first = query("www.example.test.", LDNS_RR_TYPE_A, 1);
    const Message second = query("www.example.test.", LDNS_RR_TYPE_A, 2);
    std::optional<Bytes> filler;
    // Started first so that it becomes the one doing the resolution; the second asker then finds
    // the question in flight and waits.
    asio::co_spawn(asio::make_strand(io), answer_into(f, wire(first), filler),
                   asio::bind_cancellation_slot(cancel.slot(),
                                                [&](std::exception_ptr) { filler_ended = true; }));
    asio::co_spawn(asio::make_strand(io), answer_into(f, wire(second), waiter), asio::detached);
    // At 100 ms both askers are under way and the upstream's answer is still 200 ms off, so the
    // cancellation hits the filler in the middle of its resolution. Terminal cancellation is the
    // kind a spawned coroutine heeds by default.
    asio::steady_timer t(io, 100ms);
    t.async_wait([&](asio::error_code) { cancel.emit(asio::cancellation_type::terminal); });
    io.run();
    EXPECT_TRUE(filler_ended);
    // The cancelled coroutine ended before answer_into could assign its result.
    EXPECT_FALSE(filler);
    ASSERT_TRUE(waiter);
    auto m = Message::decode(*waiter);
    EXPECT_EQ(m->id(), 2);
    EXPECT_EQ(ldns_pkt_ancount(m->get()), 1);
    // The filler's question went out, then the waiter asked again itself.
    EXPECT_EQ(up.questions(), 2);
    EXPECT_TRUE(f->in_flight.empty());
}

}  // namespace
}  // namespace qv::dns
