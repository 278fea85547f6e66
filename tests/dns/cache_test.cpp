// The answer cache: what an entry is charged, what is stored, how TTLs age, and which entry is
// evicted when the bound is reached.

#include <gtest/gtest.h>

#include "dns/cache.hpp"
#include "dns/support/messages.hpp"

namespace qv::dns {
namespace {

using namespace std::chrono_literals;
using testing::answer;
using testing::query;

// A fixed instant well after the clock's zero: look-ups can be placed before or after it, and a
// lifetime runs out without any waiting.
const Clock::time_point t0 = Clock::time_point() + 1000h;

Key key(const std::string& name, ldns_rr_type type = LDNS_RR_TYPE_A) { return *key_of(query(name, type)); }

Message a_answer(const std::string& name, std::uint32_t ttl = 300) {
    return answer(query(name, LDNS_RR_TYPE_A), {fmt::format("{} {} IN A 192.0.2.1", name, ttl)});
}

// An answer of exactly `size` encoded bytes: one record of a private type whose data fills it.
Message sized_answer(const std::string& name, std::size_t size) {
    const Message q = query(name, LDNS_RR_TYPE_A);
    // Measures the answer with empty record data. The length field has a fixed width, so each data
    // byte adds exactly one byte to the message, and the missing size - base bytes are written as
    // two hex digits each. The size asked for must be at least base, or the unsigned subtraction
    // wraps.
    const std::size_t base = answer(q, {name + " 300 IN TYPE65280 \\# 0"}).encode()->size();
    const std::size_t data = size - base;
    return answer(q, {fmt::format("{} 300 IN TYPE65280 \\# {} {}", name, data, std::string(2 * data, 'a'))});
}

TEST(DnsCache, ChargesWireNameAndOverhead) {
    Cache c;
    const Key k = key("example.com.");
    const Message m = a_answer("example.com.");
    front_cache_put(c, Origin::chosen(), k, m, 300, t0);
    // "example.com." counts 12 twice.
    EXPECT_EQ(c.bytes, m.encode()->size() + 24 + 304);
    // The root name is one character and also counts twice: 10 bytes of message, 2 for the name
    // and the fixed 304 make 316.
    EXPECT_EQ(entry_charge(*key_of(query(".", LDNS_RR_TYPE_NS)), Bytes(10)), 10u + 2 + 304);
    // Storing again under the key replaces the entry.
    front_cache_put(c, Origin::chosen(), k, m, 300, t0);
    // The old entry's charge must be taken off before the new one is added, or the total would
    // double while one entry is held.
    EXPECT_EQ(c.bytes, m.encode()->size() + 24 + 304);
    EXPECT_EQ(c.entries.size(), 1u);
}

TEST(DnsCache, StoresWhatFitsAndLives) {
    struct Case {
        const char* what;
        std::size_t size;
        std::uint32_t lifetime;
        bool stored;
    };
    // The size limit is inclusive: 1232 bytes are kept and 1233 are not. An answer with lifetime 0
    // is refused however small it is.
    for (const Case& c : {Case{"1232 bytes", 1232, 300, true}, Case{"1233 bytes", 1233, 300, false},
                          Case{"lifetime 0", 100, 0, false}}) {
        // A new cache for each case, because all three use the same key and an entry left from an
        // earlier one would look like a hit.
        Cache cache;
        const Message m = sized_answer("big.test.", c.size);
        // Makes sure that the helper hit the exact size; one byte off and the cases would no
        // longer test the edge.
        ASSERT_EQ(m.encode()->size(), c.size) << c.what;
        front_cache_put(cache, Origin::chosen(), key("big.test."), m, c.lifetime, t0);
        EXPECT_EQ(front_cache_get(cache, Origin::chosen(), key("big.test."), t0).has_value(), c.stored)
            << c.what;
    }
}

TEST(DnsCache, AgesTtlsUntilTheLifetimeEnds) {
    Cache c;
    const Key k = key("www.example.test.");
    front_cache_put(c, Origin::chosen(), k,
                    answer(query("www.example.test.", LDNS_RR_TYPE_A),
                           {"www.example.test. 300 IN A 192.0.2.1", "www.example.test. 100 IN A 192.0.2.2"}),
                    300, t0);
    struct Case {
        Clock::duration at;
        std::optional<std::vector<std::uint32_t>> ttls;
    };
    // The age is taken off each TTL and stops at zero: after 299 s, 300 becomes 1 and 100 becomes
    // 0, not a wrapped number. A look-up 5 s before the storing counts as age 0, so no TTL grows
    // to 305. At exactly 300 s the lifetime is over; that case comes last because it removes the
    // entry.
    for (const Case& s :
         {Case{-5s, std::vector<std::uint32_t>{300, 100}}, Case{10s, std::vector<std::uint32_t>{290, 90}},
          Case{299s, std::vector<std::uint32_t>{1, 0}}, Case{300s, std::nullopt}}) {
        auto got = front_cache_get(c, Origin::chosen(), k, t0 + s.at);
        EXPECT_EQ(got ? std::optional(testing::ttls(*got)) : std::nullopt, s.ttls) << s.at.count();
    }
    // The expired look-up removed the entry.
    EXPECT_TRUE(c.entries.empty());
    EXPECT_TRUE(c.by_use.empty());
    EXPECT_EQ(c.bytes, 0u);
}

TEST(DnsCache, EvictsTheLeastRecentlyUsed) {
    Cache c;
    const Message m = a_answer("a.test.");
    // The names are equally long and the records alike, so every entry here has the same charge.
    // Three fill the limit exactly, and the fourth forces out just one.
    const std::size_t charge = entry_charge(key("a.test."), *m.encode());
    c.limit = 3 * charge;
    for (const char* n : {"a.test.", "b.test.", "c.test."})
        front_cache_put(c, Origin::chosen(), key(n), a_answer(n), 300, t0);
    // A hit protects a, stored first: b goes.
    ASSERT_TRUE(front_cache_get(c, Origin::chosen(), key("a.test."), t0));
    // The hit has moved a to the recent end, so the order from oldest to newest is b, c, a when d
    // needs room. The look-ups below also change the order, but only after the eviction is done.
    front_cache_put(c, Origin::chosen(), key("d.test."), a_answer("d.test."), 300, t0);
    EXPECT_TRUE(front_cache_get(c, Origin::chosen(), key("a.test."), t0));
    EXPECT_FALSE(front_cache_get(c, Origin::chosen(), key("b.test."), t0));
    EXPECT_TRUE(front_cache_get(c, Origin::chosen(), key("c.test."), t0));
    EXPECT_TRUE(front_cache_get(c, Origin::chosen(), key("d.test."), t0));
    EXPECT_EQ(c.bytes, 3 * charge);
    EXPECT_EQ(c.by_use.size(), 3u);
}

TEST(DnsCache, OriginsAndLetterCase) {
    Cache c;
    const Key k = key("www.example.test.");
    // Names that differ only in letter case give one key, so they share an entry.
    EXPECT_EQ(key("WWW.Example.TEST."), k);
    // The same question is stored under three origins, with TTLs of 100, 200 and 300 to show which
    // entry a look-up returned. If the origin were not part of the look-up, the last one stored
    // would replace the others.
    front_cache_put(c, Origin::abroad(), k, a_answer("www.example.test.", 100), 100, t0);
    front_cache_put(c, Origin::of_set(0, 1), k, a_answer("www.example.test.", 200), 200, t0);
    front_cache_put(c, Origin::chosen(), k, a_answer("www.example.test.", 300), 300, t0);
    EXPECT_EQ(testing::ttls(*front_cache_get(c, Origin::abroad(), k, t0)), std::vector<std::uint32_t>{100});
    EXPECT_EQ(testing::ttls(*front_cache_get(c, Origin::of_set(0, 1), k, t0)),
              std::vector<std::uint32_t>{200});
    EXPECT_EQ(testing::ttls(*front_cache_get(c, Origin::chosen(), k, t0)), std::vector<std::uint32_t>{300});
    // Only the second number differs from the origin stored above, and that is enough for a miss;
    // the record type separates entries in the same way.
    EXPECT_FALSE(front_cache_get(c, Origin::of_set(0, 0), k, t0));
    EXPECT_FALSE(front_cache_get(c, Origin::chosen(), key("www.example.test.", LDNS_RR_TYPE_AAAA), t0));
}

TEST(DnsLifetime, FromTheAnswerOrTheSoa) {
    const Message q = query("x.test.", LDNS_RR_TYPE_A);
    // A negative answer lives for the smaller of the SOA's own TTL and its last field, MINIMUM:
    // 3600 and 300 give 300 here, and the record with TTL 30 further down gives 30.
    const std::string soa = "test. 3600 IN SOA ns.test. host.test. 1 7200 900 1209600 300";
    struct Case {
        const char* what;
        Message m;
        std::uint32_t lifetime;
    };
    // For a positive answer the shortest TTL decides, up to a day: 300 and 60 give 60, and 200000
    // is cut to 86400. Without an SOA an empty answer has nothing to take a lifetime from and gets
    // 0. SERVFAIL gets 0 even with a record of TTL 300 in it.
    Case cases[] = {
        {"smallest answer TTL", answer(q, {"x.test. 300 IN A 192.0.2.1", "x.test. 60 IN A 192.0.2.2"}), 60},
        {"at most a day", answer(q, {"x.test. 200000 IN A 192.0.2.1"}), 86400},
        {"NXDOMAIN with SOA: its MINIMUM", answer(q, {}, {soa}, kNxDomain), 300},
        {"NXDOMAIN without SOA", answer(q, {}, {}, kNxDomain), 0},
        {"empty NOERROR with SOA",
         answer(q, {}, {"test. 30 IN SOA ns.test. host.test. 1 7200 900 1209600 300"}), 30},
        {"SERVFAIL", answer(q, {"x.test. 300 IN A 192.0.2.1"}, {}, kServFail), 0},
    };
    for (const auto& c : cases) EXPECT_EQ(answer_lifetime(c.m), c.lifetime) << c.what;
}

}  // namespace
}  // namespace qv::dns
