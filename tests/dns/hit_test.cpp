// The cache-hit path from the stored wire against the full way through ldns: drawn answers
// (names in mixed case, compressed owners and targets, an upstream OPT with options, an
// extended RCODE, unknown types) are cached, drawn questions (letters, flags, EDNS, payloads,
// DO) are asked both ways, and wherever the hit path answers, its bytes are the full way's.

#include <gtest/gtest.h>

#include <random>

#include "base/endian.hpp"
#include "base/hex.hpp"
#include "dns/front.hpp"
#include "dns/support/messages.hpp"
#include "dns/support/run.hpp"

namespace qv::dns {
namespace {

using namespace std::chrono_literals;

// Draws DNS messages from one seeded generator and plays them against a single front whose cache
// the tests fill by hand. Answers are built as ldns packets and stored under the cache lock, while
// questions are written byte by byte, so that malformed ones can be made too. The quick path is
// asked first; when it declines, the round moves on, and when it answers, the same bytes go
// through the complete path and both replies are compared as hex. A second test uses fixed
// messages and changes one condition at a time to show when the quick path must decline.
class Draw {
public:
    explicit Draw(std::uint32_t seed) : rng_(seed) {}
    // Gives 0 to n - 1. n must be at least 1, because the distribution is undefined when its upper
    // bound lies below its lower one.
    int below(int n) { return std::uniform_int_distribution<int>(0, n - 1)(rng_); }
    bool chance(int percent) { return below(100) < percent; }
    template <class T>
    const T& pick(const std::vector<T>& v) {
        // Hands back a reference into `v`. Callers that pass a temporary vector must use the value
        // within the same expression, as the casts below do. An empty vector would break the
        // precondition of below().
        return v[static_cast<std::size_t>(below(static_cast<int>(v.size())))];
    }
    std::string label() {
        static const std::string letters = "abcdefxyzABCXYZ019-_";
        std::string out;
        // One to eight characters. The 20 must stay equal to the length of `letters`; no dot is
        // among them, so the result is a single label, far below the 63 bytes DNS allows.
        for (int i = 0, n = 1 + below(8); i < n; ++i) out += letters[static_cast<std::size_t>(below(20))];
        return out;
    }
    std::string mixed_case(std::string s) {
        // The casts to unsigned char matter because the ctype functions are undefined for negative
        // values. A chance is drawn for letters only, so digits, dots and dashes use up no random
        // numbers.
        for (char& c : s)
            if (std::isalpha(static_cast<unsigned char>(c)) && chance(50))
                c = static_cast<char>(std::isupper(static_cast<unsigned char>(c)) ? std::tolower(c)
                                                                                  : std::toupper(c));
        return s;
    }

private:
    // Each draw advances this state, so adding, removing or reordering a draw changes everything
    // drawn after it, even with the same seed.
    std::mt19937 rng_;
};

// A drawn answer to `name` `type`, as an upstream might send it.
Message drawn_answer(Draw& d, const std::string& name, ldns_rr_type type, bool dnssec_ok) {
    // Starting from a query fills in the question section. The id is drawn on its own and has no
    // relation to the ids of the questions asked later.
    Message m = testing::query(d.mixed_case(name), type, static_cast<std::uint16_t>(d.below(65536)));
    ldns_pkt* p = m.get();
    ldns_pkt_set_qr(p, true);
    ldns_pkt_set_aa(p, d.chance(30));
    ldns_pkt_set_rd(p, d.chance(50));
    ldns_pkt_set_ra(p, d.chance(80));
    ldns_pkt_set_ad(p, d.chance(40));
    ldns_pkt_set_cd(p, d.chance(20));
    // Half of the answers are NOERROR; NXDOMAIN (3), SERVFAIL (2) and REFUSED (5) come up once in
    // six each.
    ldns_pkt_set_rcode(p, static_cast<std::uint8_t>(d.pick(std::vector<int>{0, 0, 0, 3, 2, 5})));
    const std::string sub = d.label() + "." + name;
    auto ttl = [&] {
        // The list runs from 0 to 2^31 - 1, the largest TTL DNS permits. The entry ages drawn in
        // the test go up to 4000 s, so a record of 59 or 3600 s can be older than its TTL while
        // the entry itself is still live.
        return std::to_string(d.pick(std::vector<int>{0, 1, 5, 59, 300, 3600, 86400, 2147483647}));
    };
    // Letters are drawn again on each call, so one packet can hold the same name in several
    // spellings.
    auto owner = [&] { return d.mixed_case(d.chance(70) ? name : sub); };
    // Built once per answer, so targets keep one spelling while owners vary. The CNAME and PTR
    // targets are `sub`, which can also be an owner, giving compression something to point at.
    // TYPE65280 uses the generic notation: three bytes of raw data.
    const std::vector<std::string> kinds = {"A 10.1.2.3",
                                            "AAAA fd00::53",
                                            "CNAME " + d.mixed_case(sub),
                                            "MX 10 mail." + d.mixed_case(name),
                                            "TXT \"hello\" \"world\"",
                                            "NS ns1." + d.mixed_case(name),
                                            "TYPE65280 \\# 3 abcdef",
                                            "PTR " + d.mixed_case(sub)};
    for (int i = 0, n = d.below(5); i < n; ++i)
        ldns_pkt_push_rr(p, LDNS_SECTION_ANSWER, testing::rr(owner() + " " + ttl() + " IN " + d.pick(kinds)));
    for (int i = 0, n = d.below(3); i < n; ++i)
        ldns_pkt_push_rr(p, LDNS_SECTION_AUTHORITY,
                         testing::rr(d.mixed_case(name) + " " + ttl() + " IN SOA ns." + d.mixed_case(name) +
                                     " host.Example.Test. 1 2 3 4 " + std::to_string(d.below(1000))));
    for (int i = 0, n = d.below(3); i < n; ++i)
        ldns_pkt_push_rr(p, LDNS_SECTION_ADDITIONAL,
                         testing::rr(owner() + " " + ttl() + " IN " + d.pick(kinds)));
    if (d.chance(60)) {
        ldns_pkt_set_edns_udp_size(p, static_cast<std::uint16_t>(d.pick(std::vector<int>{512, 1232, 4096})));
        ldns_pkt_set_edns_do(p, dnssec_ok);
        // These are the upper eight bits of a 12-bit code. A 1 here with a header rcode of 3 makes
        // 1 * 16 + 3 = 19.
        ldns_pkt_set_edns_extended_rcode(p, static_cast<std::uint8_t>(d.pick(std::vector<int>{0, 0, 1})));
        ldns_pkt_set_edns_version(p, static_cast<std::uint8_t>(d.pick(std::vector<int>{0, 0, 1})));
        if (d.chance(50)) {
            // A cookie option, as resolvers send it back.
            const std::uint8_t cookie[12] = {0, 10, 0, 8, 1, 2, 3, 4, 5, 6, 7, 8};
            // The bytes are option code 10, length 8 and eight bytes of data. ldns copies them
            // into the new rdf, so the local array may go out of scope.
            ldns_pkt_set_edns_data(p, ldns_rdf_new_frm_data(LDNS_RDF_TYPE_UNKNOWN, sizeof cookie, cookie));
        }
        p->_edns_present = 1;
    }
    return m;
}

// A drawn question to `name` in the wire, mostly plain, sometimes with what the hit path leaves
// to the full way.
Bytes drawn_question(Draw& d, const std::string& name, std::uint16_t type, bool dnssec_ok) {
    // The header starts zeroed, so the three other section counts stay 0 unless set further down.
    Bytes q(12, 0);
    store_be16(&q[0], static_cast<std::uint16_t>(d.below(65536)));
    // RD, and now and then AA or TC, which an asker has no business setting.
    q[2] = static_cast<std::uint8_t>((d.chance(70) ? 0x01 : 0) | (d.chance(5) ? 0x04 : 0) |
                                     (d.chance(5) ? 0x02 : 0));
    // 0x20 is AD, 0x10 is CD and 0x40 is the reserved bit, which should be zero in a question.
    q[3] = static_cast<std::uint8_t>((d.chance(30) ? 0x20 : 0) | (d.chance(20) ? 0x10 : 0) |
                                     (d.chance(5) ? 0x40 : 0));
    store_be16(&q[4], 1);
    std::size_t at = 0;
    const std::string asked = d.mixed_case(name);
    // Turns dotted text into length-prefixed labels: "ab.test." becomes 2 a b 4 t e s t. The name
    // must end in a dot, because the search for a missing one gives npos and a nonsense length.
    // The closing zero byte for the root is added after the loop.
    while (at < asked.size()) {
        const std::size_t dot = asked.find('.', at);
        q.push_back(static_cast<std::uint8_t>(dot - at));
        q.insert(q.end(), asked.begin() + static_cast<std::ptrdiff_t>(at),
                 asked.begin() + static_cast<std::ptrdiff_t>(dot));
        at = dot + 1;
    }
    q.push_back(0);
    q.push_back(static_cast<std::uint8_t>(type >> 8));
    q.push_back(static_cast<std::uint8_t>(type));
    q.push_back(0);
    q.push_back(1);
    // Without this block the question carries no DO bit, even when `dnssec_ok` is true, since DO
    // lives in the OPT record.
    if (d.chance(70)) {
        store_be16(&q[10], 1);
        // 0 and 100 lie below 512, the least size EDNS lets a sender mean; 65535 is the most the
        // field can hold.
        const std::uint16_t payload =
            static_cast<std::uint16_t>(d.pick(std::vector<int>{0, 100, 512, 1000, 1232, 4096, 65535}));
        const std::uint8_t flags =
            static_cast<std::uint8_t>((dnssec_ok ? 0x80 : 0) | (d.chance(10) ? 0x01 : 0));
        const std::uint8_t version = static_cast<std::uint8_t>(d.chance(10) ? 1 : 0);
        // An OPT record in wire order: root owner, type 41, the payload size where a class would
        // be, the extended rcode, the version, two flag bytes and a two-byte data length of zero.
        const Bytes opt = {0,
                           0,
                           41,
                           static_cast<std::uint8_t>(payload >> 8),
                           static_cast<std::uint8_t>(payload),
                           0,
                           version,
                           flags,
                           0,
                           0,
                           0};
        q.insert(q.end(), opt.begin(), opt.end());
        if (d.chance(30)) {
            const Bytes cookie = {0, 10, 0, 8, 9, 8, 7, 6, 5, 4, 3, 2};
            // The data length is the last two bytes of the OPT, so it has to be patched to 12
            // before the cookie is appended and moves the end.
            store_be16(&q[q.size() - 2], static_cast<std::uint16_t>(cookie.size()));
            q.insert(q.end(), cookie.begin(), cookie.end());
        }
    }
    // Five of the forty values spoil or alter the question, so about one in eight differs from
    // what was built above.
    switch (d.below(40)) {
    case 0: q.push_back(0); break;          // a trailing byte
    case 1: q[2] |= 0x80; break;            // a response
    case 2: q[2] |= 0x10; break;            // opcode 2
    case 3: q.resize(q.size() - 1); break;  // cut short
    case 4: store_be16(&q[6], 1); break;    // an answer count
    default: break;
    }
    return q;
}

TEST(DnsHitPath, TheStoredWireGivesTheFullWaysBytes) {
    Draw d(46);
    auto front = std::make_shared<Front>();
    front->given_up = [](std::string_view) { return false; };
    // A miss never leaves the process: the full way's resolution fails at once.
    front->forward = [](Bytes, Target, std::uint16_t, Transport) -> asio::awaitable<Result<Bytes>> {
        co_return std::unexpected(Error("no upstream in this test"));
    };
    const std::vector<ldns_rr_type> types = {LDNS_RR_TYPE_A, LDNS_RR_TYPE_AAAA, LDNS_RR_TYPE_TXT,
                                             LDNS_RR_TYPE_MX};
    int answered = 0, compared = 0;
    for (int round = 0; round < 1000; ++round) {
        const std::string name = d.label() + "." + (d.chance(50) ? "example.test." : d.label() + ".test.");
        const ldns_rr_type type = d.pick(types);
        const bool dnssec_ok = d.chance(30);
        Message answer = drawn_answer(d, name, type, dnssec_ok);
        // The payload is 0 unless DO is wanted, because DO needs an OPT record to sit in. This
        // request serves only to derive the key the answer is stored under.
        Message request = testing::query(name, type, 1, dnssec_ok ? 1232 : 0, dnssec_ok);
        const Key key = *key_of(request);
        const auto now = Clock::now();
        const int age = d.pick(std::vector<int>{0, 1, 7, 299, 4000});
        {
            std::lock_guard lock(front->cache_lock);
            // The extra half second keeps the age away from a whole-second boundary: an entry aged
            // 7.5 s still counts as 7 whole seconds for both paths, as long as they run within the
            // next half second. With lifetimes of 1 to 5000 s, an age of 4000 leaves some entries
            // live and others expired.
            front_cache_put(front->cache, Origin::chosen(), key, answer,
                            1 + static_cast<std::uint32_t>(d.below(5000)),
                            now - std::chrono::seconds(age) - 500ms);
        }
        for (int ask = 0; ask < 4; ++ask) {
            const bool udp = d.chance(70);
            // One question in ten asks for the opposite of the DO setting the entry was stored
            // under.
            const Bytes q = drawn_question(d, name, type, d.chance(90) ? dnssec_ok : !dnssec_ok);
            const auto fast = front_answer_cached(*front, q, udp);
            // An empty result means the quick path declined, which is allowed here. The count
            // checked at the end keeps the test from passing when it declines too often.
            if (!fast) continue;
            ++answered;
            const auto full = testing::run(dns_answer_question(front, q, udp));
            ASSERT_TRUE(full) << "question " << to_hex(q);
            ++compared;
            ASSERT_EQ(to_hex(*fast), to_hex(*full))
                << "question " << to_hex(q) << " stored "
                << to_hex(front->cache.entries.at(CacheKey{Origin::chosen(), key}).wire);
        }
    }
    // Most draws are plain questions to live entries: the hit path must take them.
    EXPECT_GT(answered, 1000);
    EXPECT_EQ(compared, answered);
}

// The steps build on one cache, so their order matters: each sets up the state that its own
// expectation, and sometimes the next, relies on.
TEST(DnsHitPath, WhatItLeavesToTheFullWay) {
    auto front = std::make_shared<Front>();
    const Message request = testing::query("www.example.test.", LDNS_RR_TYPE_A, 7, 1232);
    const Key key = *key_of(request);
    const Message answer = testing::answer(request, {"www.example.test. 300 IN A 10.1.2.3"});
    // With compressed owners each TXT record takes 33 bytes, so 25 of them plus 34 bytes of header
    // and question make 859, well over 512.
    Message big = testing::answer(request, {});
    for (int i = 0; i < 25; ++i)
        ldns_pkt_push_rr(big.get(), LDNS_SECTION_ANSWER,
                         testing::rr("www.example.test. 300 IN TXT \"" + std::string(20, 'x') + "\""));
    const Bytes plain = *request.encode();
    auto canary = testing::query("use-application-dns.net.", LDNS_RR_TYPE_A);
    const auto now = Clock::now();
    auto put = [&](const Key& k, const Message& m, std::uint32_t lifetime, Clock::time_point since) {
        std::lock_guard lock(front->cache_lock);
        front_cache_put(front->cache, Origin::chosen(), k, m, lifetime, since);
    };

    EXPECT_FALSE(front_answer_cached(*front, plain, true)) << "nothing cached";
    // Exactly at its lifetime an entry is already dead: at least 10 s have passed of the 10 it was
    // given.
    put(key, answer, 10, now - 10s);
    EXPECT_FALSE(front_answer_cached(*front, plain, true)) << "expired";
    put(key, answer, 10, now);
    // The control case: the same question is answered once a live entry exists, so the refusals
    // around it come from the one condition each changes.
    EXPECT_TRUE(front_answer_cached(*front, plain, true));
    // Under another origin only.
    {
        std::lock_guard lock(front->cache_lock);
        // The entry under the chosen origin must go first; left in place, it would answer and hide
        // whether the other origin's entry is passed over.
        front_cache_remove(front->cache, Origin::chosen(), key);
        front_cache_put(front->cache, Origin::abroad(), key, answer, 10, now);
    }
    EXPECT_FALSE(front_answer_cached(*front, plain, true)) << "not chosen";
    // The stored records belong to another name, which does no harm: the point is that a live
    // entry exists under this key and is still not used.
    put(*key_of(canary), answer, 10, now);
    EXPECT_FALSE(front_answer_cached(*front, *canary.encode(), true)) << "the canary";
    // Without EDNS an answer over 512 bytes goes back truncated, which the full way makes.
    const Message bare = testing::query("www.example.test.", LDNS_RR_TYPE_A, 7);
    put(*key_of(bare), big, 10, now);
    EXPECT_FALSE(front_answer_cached(*front, *bare.encode(), true)) << "over the UDP bound";
    // Same entry and same question as the line before; only the transport differs, so the 512-byte
    // bound is shown to apply to UDP alone.
    EXPECT_TRUE(front_answer_cached(*front, *bare.encode(), false)) << "over TCP";
}

}  // namespace
}  // namespace qv::dns
