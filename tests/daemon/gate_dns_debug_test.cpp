// The debug forms of name resolution's values: one row per type, the fields in order, the
// set ranges as numbers, and a front whose cache a lookup holds printing "<locked>".

#include <condition_variable>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "daemon/gate/dns_debug.hpp"

namespace qv::daemon::debug {
namespace {

// Checks the text that form() gives for the types of name resolution, comparing the small values
// whole and a dns::Front by the part of its text that matters. The front is formatted twice, first
// with its cache free and then while another thread holds cache_lock. Two flags under a separate
// mutex fix the order of the threads, so the second form surely meets a held lock.
IpPrefix P(std::string_view t) { return *IpPrefix::parse(t); }

TEST(DnsDebugForms, EachType) {
    const auto sets =
        dns::prefix_lists_to_ranges({{{P("10.0.0.0/8"), P("::/0")}, {dns::View::here(), dns::View{"r1"}}}});
    // The name is in DNS wire form, a length byte before each label and a zero byte at the end.
    // The explicit length of 10 keeps that zero byte in the string. Type 28 prints as AAAA and
    // class 1 as IN.
    dns::Key key{std::string("\x03www\x04test\x00", 10), 28, 1, true};
    dns::Entry entry{Bytes{1, 2}, dns::Clock::time_point(std::chrono::seconds(5)), 300, 7};
    struct Case {
        Form got;
        std::string want;
    };
    const Case cases[] = {
        {form(config::Resolver{*SocketAddr::parse("10.99.0.2:53"), {"office", "lab"}}),
         "Resolver { here: 10.99.0.2:53, sets: [\"office\", \"lab\"] }"},
        {form(dns::View::here()), "Here"},
        {form(dns::View{"r1"}), "Router(\"r1\")"},
        {form(dns::Settings{*SocketAddr::parse("10.99.0.2:53"),
                            dns::View{"r2"},
                            {{{P("10.0.0.0/8")}, {dns::View::here(), dns::View{"r1"}}}}}),
         "Settings { here: 10.99.0.2:53, abroad: Router(\"r2\"), sets: [([10.0.0.0/8], [Here, Router(\"r1\")])] }"},
        {form(*sets),
         "Sets([(Ranges { v4: [(167772160, 184549375)], v6: [(0, 340282366920938463463374607431768211455)] }, "
         "[Here, Router(\"r1\")])])"},
        {form(key), "Key { name: Name(\"www.test.\"), query_type: AAAA, query_class: IN, dnssec_ok: true }"},
        {form(dns::Origin::abroad()), "Abroad"},
        {form(dns::Origin::of_set(1, 2)), "Set(1, 2)"},
        {form(dns::Origin::chosen()), "Chosen"},
        {form(entry), "Entry { wire: [1, 2], since: Instant { tv_sec: 5, tv_nsec: 0 }, ttl: 300, used: 7 }"},
        {form(gate::GateResolver{}), "None"},
    };
    for (const Case& c : cases) EXPECT_EQ(c.got.text, c.want);
}

TEST(DnsDebugForms, AFrontWhoseCacheIsHeldShowsItLocked) {
    dns::Front f;
    f.device = "quorvanet0";
    f.here = *SocketAddr::parse("10.99.0.2:53");
    f.routers = {{"r1", *SocketAddr::parse("[fd00::1]:5053")}};
    const std::string open = form(f).text;
    EXPECT_NE(open.find(
                  "device: \"quorvanet0\", here: 10.99.0.2:53, abroad: RwLock { data: Here, poisoned: false, "
                  ".. }, sets: RwLock { data: None, poisoned: false, .. }, routers: RwLock { data: {\"r1\": "
                  "[fd00::1]:5053}, poisoned: false, .. }, given_up: GivenUp, cache: Mutex { data: Cache { "
                  "entries: {}, by_use: {}, uses: 0, bytes: 0, limit: 4194304 }"),
              std::string::npos)
        << open;
    // A lookup on another thread holds the cache: the form does not wait for it.
    std::mutex m;
    std::condition_variable cv;
    bool held = false, done = false;
    std::thread lookup([&] {
        std::lock_guard cache(f.cache_lock);
        std::unique_lock l(m);
        held = true;
        cv.notify_all();
        // Waiting releases only m; cache_lock stays held until done is set.
        cv.wait(l, [&] { return done; });
    });
    {
        std::unique_lock l(m);
        cv.wait(l, [&] { return held; });
    }
    // done is set only after this call, so a form that waited for the cache would hang here.
    const std::string locked = form(f).text;
    {
        std::lock_guard l(m);
        done = true;
    }
    cv.notify_all();
    lookup.join();
    EXPECT_NE(locked.find(R"(cache: Mutex { data: "<locked>", poisoned: false, .. })"), std::string::npos)
        << locked;
}

}  // namespace
}  // namespace qv::daemon::debug
