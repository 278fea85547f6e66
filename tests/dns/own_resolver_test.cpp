// The daemon's own resolvers: the servers found outside the overlay (resolv.conf lines and
// resolved's entries as tables), `Outside` against a stand-in server, and the pinned names.

#include <filesystem>
#include <fstream>

#include <asio/experimental/awaitable_operators.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <gtest/gtest.h>

#include "dns/cache.hpp"
#include "dns/own.hpp"
#include "dns/pinned.hpp"
#include "dns/support/fake_upstream.hpp"
#include "dns/support/run.hpp"

namespace qv::dns {
namespace {

using testing::FakeUpstream;
using testing::run;

// Checks how the daemon picks name servers for its own lookups and how it behaves once it has
// them, without touching the machine's real DNS setup. Parsing and filtering are tested first as
// plain functions on tables. The `Outside` tests then combine a temporary directory, which holds
// resolv.conf and interface indexes, with a local fake server given as the fallback, and count
// questions and discoveries to see what was cached or repeated. The last part puts pinned names in
// front of a counting inner resolver and checks which lookups get through to it.
std::vector<std::string> texts(const std::vector<SocketAddr>& list) {
    std::vector<std::string> out;
    for (const auto& a : list) out.push_back(a.to_string());
    return out;
}

TEST(OwnDns, ResolvConfLines) {
    struct Case {
        const char* text;
        std::vector<std::string> want;
    };
    // Servers keep the order of the file and get port 53. The keyword counts only in lower case,
    // and a comment or a host name in place of the address yields no server. Leading blanks, a
    // tab, extra words and a carriage return do no harm.
    const Case cases[] = {
        {"nameserver 10.99.0.53\n", {"10.99.0.53:53"}},
        {"# a comment\nsearch lan\nnameserver 127.0.0.53\nnameserver 192.0.2.1\n",
         {"127.0.0.53:53", "192.0.2.1:53"}},
        {"Nameserver 192.0.2.1\nnameserver # x\nnameserver ns.example\n", {}},
        {"  nameserver\t2001:db8::1  extra\n", {"[2001:db8::1]:53"}},
        // A zone that names no interface is dropped; a number is an interface's index.
        {"nameserver fe80::1%nosuchif0\nnameserver fe80::2%7\n", {"[fe80::1]:53", "[fe80::2%7]:53"}},
        {"nameserver fe80::1%lo\n", {"[fe80::1%1]:53"}},
        {"nameserver 10.0.0.1\r\n", {"10.0.0.1:53"}},
        {"", {}},
    };
    // The `%lo` case looks up a real interface, so it relies on loopback having index 1, as it has
    // on Linux.
    for (const auto& c : cases) EXPECT_EQ(texts(resolv_conf_nameservers_in(c.text)), c.want) << c.text;
    // A file that cannot be opened gives an empty list, the same as a file without servers.
    EXPECT_TRUE(resolv_conf_nameservers("/nonexistent/resolv.conf").empty());
}

TEST(OwnDns, ResolvedEntriesOutsideTheOverlay) {
    const Bytes v4{10, 99, 0, 53}, loop4{127, 0, 0, 53};
    Bytes ll(16, 0), one(16, 0), global(16, 0);
    // Makes fe80::53, a link-local address that can only be reached when the link is known.
    ll[0] = 0xfe, ll[1] = 0x80, ll[15] = 0x53;
    one[15] = 1;
    global[0] = 0x20, global[1] = 0x01, global[2] = 0x0d, global[3] = 0xb8, global[15] = 9;
    // Each entry is a link index, an address family and the raw address bytes; 2 is AF_INET and 10
    // is AF_INET6 on Linux.
    const std::vector<ResolvedDnsEntry> entries = {
        {2, 2, v4},             // the uplink's
        {5, 2, {10, 0, 0, 1}},  // on the overlay link
        {0, 2, loop4},          // loopback
        {3, 10, ll},            // link-local on link 3
        {-1, 10, ll},           // link-local without a link
        {0, 10, one},           // ::1
        {0, 10, global},        // global
        {0, 2, {1, 2, 3}},      // a short address
        {0, 10, v4},            // family 10 with 4 bytes
        {0, 7, v4},             // another family
    };
    EXPECT_EQ(texts(resolved_dns_servers_outside(entries, 5)),
              (std::vector<std::string>{"10.99.0.53:53", "[fe80::53%3]:53", "[2001:db8::9]:53"}));
    // Without the overlay's index nothing is left out for its link.
    EXPECT_EQ(resolved_dns_servers_outside(entries, std::nullopt).size(), 4u);
}

// A scratch directory that lives as long as the object. The process id and the object's own
// address in its name keep parallel runs and objects alive at the same time apart.
struct Files {
    std::filesystem::path dir =
        std::filesystem::temp_directory_path() / ("qv-own-dns-" + std::to_string(::getpid()) + "-" +
                                                  std::to_string(reinterpret_cast<std::uintptr_t>(this)));
    Files() { std::filesystem::create_directories(dir); }
    ~Files() { std::filesystem::remove_all(dir); }
    std::filesystem::path resolv(const std::string& text) {
        auto p = dir / "resolv.conf";
        // The temporary stream is closed at the end of this statement, so the text is in the file
        // before the path is returned. A second call overwrites the first one's file.
        std::ofstream(p) << text;
        return p;
    }
};

// The fake server's script. An empty optional means no reply at all, while a type other than A,
// AAAA or TXT gets a reply without records. Names arrive with their final dot, hence the
// comparison with "nosuch.test.".
std::optional<Bytes> answers(const Message& q) {
    auto key = key_of(q);
    if (!key) return std::nullopt;
    const std::string name = key_name_text(*key);
    if (name == "nosuch.test.") return *testing::answer(q, {}, {}, kNxDomain).encode();
    std::vector<std::string> records;
    if (key->query_type == LDNS_RR_TYPE_A) records.push_back(name + " 300 IN A 192.0.2.10");
    if (key->query_type == LDNS_RR_TYPE_AAAA) records.push_back(name + " 300 IN AAAA 2001:db8::10");
    if (key->query_type == LDNS_RR_TYPE_TXT) records.push_back(name + " 300 IN TXT \"a\" \"bc\"");
    return *testing::answer(q, records).encode();
}

// The settings point into the directory of `f`, so `f` has to outlive the lookups made with them.
OutsideSettings stand_in(Files& f, const std::string& resolv_conf, std::vector<SocketAddr> fallback) {
    OutsideSettings s;
    s.resolv_conf = f.resolv(resolv_conf);
    // Interface indexes are read below this directory, as <interface>/ifindex. Unless a test
    // writes that file, the overlay link has no known index.
    s.sys_class_net = f.dir;
    s.fallback = std::move(fallback);
    s.mark = false;
    // The limit for one try, kept short so that tests with a silent server end quickly.
    s.attempt = std::chrono::milliseconds(300);
    return s;
}

TEST(OwnDns, OutsideAsksTheStandInAndMapsItsAnswers) {
    Files files;
    FakeUpstream upstream(answers);
    // Only loopback servers: none outside the overlay, so the preset (here the stand-in) is asked.
    auto outside = std::make_shared<Outside>("quorvanet0",
                                             stand_in(files, "nameserver 127.0.0.1\n", {upstream.address()}));
    // Construction finds no servers yet. That happens on the first lookup, which is why the
    // discovery count is still 0 a few lines down.
    EXPECT_NE(outside->format().find("None"), std::string::npos);
    outside->clear_cache();  // nothing built yet: nothing happens
    EXPECT_EQ(outside->discoveries(), 0u);

    auto v4 = run(outside->lookup_ipv4("web.test"));
    ASSERT_TRUE(v4) << v4.error().joined();
    EXPECT_EQ(*v4, std::vector<IpAddr>{*IpAddr::parse("192.0.2.10")});
    auto v6 = run(outside->lookup_ipv6("web.test"));
    ASSERT_TRUE(v6);
    EXPECT_EQ(*v6, std::vector<IpAddr>{*IpAddr::parse("2001:db8::10")});
    auto txt = run(outside->lookup_txt("web.test"));
    ASSERT_TRUE(txt);
    // The strings of one TXT record stay separate: "a" and "bc" are not joined to "abc".
    EXPECT_EQ(*txt, (std::vector<TxtRecord>{{"a", "bc"}}));
    auto nx = run(outside->lookup_ipv4("nosuch.test"));
    ASSERT_FALSE(nx);
    // A missing name has an error text of its own, so callers can tell it from a lookup that
    // failed, such as the malformed name with an empty label below.
    EXPECT_EQ(nx.error().joined(), "name does not exist");
    auto bad = run(outside->lookup_ipv4("a..b"));
    ASSERT_FALSE(bad);
    EXPECT_TRUE(bad.error().joined().starts_with("failed to resolve")) << bad.error().joined();

    // The answer is kept: asked again, the server sees nothing new until the cache is cleared.
    const int before = upstream.questions();
    // Different letters, same cache entry: names are compared without regard to case.
    ASSERT_TRUE(run(outside->lookup_ipv4("WEB.test")));
    EXPECT_EQ(upstream.questions(), before);
    outside->clear_cache();
    ASSERT_TRUE(run(outside->lookup_ipv4("web.test")));
    EXPECT_EQ(upstream.questions(), before + 1);
    // Clearing the cache drops answers but keeps the servers found, so the repeated question
    // caused no second discovery.
    EXPECT_EQ(outside->discoveries(), 1u);
}

TEST(OwnDns, TenLookupsAtOnceFindTheServersOnceAndResetFindsThemAgain) {
    using namespace asio::experimental::awaitable_operators;
    Files files;
    FakeUpstream upstream(answers);
    auto outside = std::make_shared<Outside>("quorvanet0", stand_in(files, "", {upstream.address()}));
    asio::io_context io;
    std::atomic<int> done{0};
    // Each coroutine asks for a different name, so none can be served by another's cached answer.
    // Only `i` is copied; the rest is captured by reference, which holds because the threads are
    // joined before the function returns.
    for (int i = 0; i < 10; ++i)
        asio::co_spawn(
            asio::make_strand(io),
            [&, i]() -> asio::awaitable<void> {
                auto got = co_await outside->lookup_ipv4(fmt::format("n{}.test", i));
                if (got && got->size() == 1) ++done;
            },
            asio::detached);
    // The threads start after all coroutines are spawned, since run() returns at once when there
    // is no work. It also returns when the work is done, so joining waits for all ten lookups.
    std::vector<std::thread> threads;
    for (int i = 0; i < 4; ++i) threads.emplace_back([&] { io.run(); });
    for (auto& t : threads) t.join();
    EXPECT_EQ(done.load(), 10);
    EXPECT_EQ(outside->discoveries(), 1u);

    // reset() hands back a new resolver that has found nothing yet. The cast is needed because it
    // comes back as the base type, which has no discovery count.
    auto fresh = std::static_pointer_cast<Outside>(outside->reset());
    EXPECT_EQ(fresh->discoveries(), 0u);
    ASSERT_TRUE(run(fresh->lookup_ipv4("web.test")));
    EXPECT_EQ(fresh->discoveries(), 1u);
    EXPECT_EQ(outside->discoveries(), 1u);  // the old one does not change
}

TEST(OwnDns, ServersThatDoNotAnswerTimeOutAndTheNextIsAsked) {
    Files files;
    // Takes questions and never replies, so a lookup through it can only end by running out of
    // time.
    FakeUpstream silent([](const Message&) { return std::optional<Bytes>(); });
    FakeUpstream upstream(answers);
    auto settings = stand_in(files, "", {silent.address()});
    auto only_silent = std::make_shared<Outside>("quorvanet0", settings);
    auto lost = run(only_silent->lookup_ipv4("web.test"));
    ASSERT_FALSE(lost);
    EXPECT_EQ(lost.error().joined(), "timed out");

    // The list is tried in order: the lookup succeeds only if the silent first server is given up
    // and the second one asked.
    settings.fallback = {silent.address(), upstream.address()};
    auto second = std::make_shared<Outside>("quorvanet0", settings);
    EXPECT_TRUE(run(second->lookup_ipv4("web.test")));

    // An empty resolv.conf and an empty fallback leave no server at all, which is reported
    // differently from a timeout.
    settings.fallback = {};
    auto none = std::make_shared<Outside>("quorvanet0", settings);
    auto failed = run(none->lookup_ipv4("web.test"));
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().joined(), "failed to resolve: no name servers configured");
}

TEST(OwnDns, TheStubAddressAsksResolvedAndFallsBackToThePreset) {
    Files files;
    FakeUpstream upstream(answers);
    auto settings = stand_in(files, "nameserver 127.0.0.53\n", {upstream.address()});
    // No bus in this process: the warning, then the preset.
    auto outside = std::make_shared<Outside>("quorvanet0", settings);
    EXPECT_TRUE(run(outside->lookup_ipv4("web.test")));

    // resolved holds only the overlay link's server, and a fallback.
    std::filesystem::create_directories(files.dir / "quorvanet0");
    // Gives the overlay interface index 9, so that the entry on link 9 below is recognised as the
    // overlay's own and left out.
    std::ofstream(files.dir / "quorvanet0" / "ifindex") << "9\n";
    std::vector<std::string> asked;
    // Replaces the bus connection with a reader that notes each property asked for, so the order
    // of the requests can be checked as well.
    settings.resolved_connect = [&]() -> Result<ResolvedReader> {
        return ResolvedReader([&](const std::string& property) -> Result<std::vector<ResolvedDnsEntry>> {
            asked.push_back(property);
            if (property == "DNS") return std::vector<ResolvedDnsEntry>{{9, 2, {10, 0, 0, 1}}};
            return std::vector<ResolvedDnsEntry>{{0, 2, {192, 0, 2, 53}}};
        });
    };
    EXPECT_EQ(texts(own_dns_servers_discover("quorvanet0", settings)),
              std::vector<std::string>{"192.0.2.53:53"});
    // FallbackDNS is read once DNS has left nothing usable. Its server is then the whole result,
    // and the preset address in the settings does not appear.
    EXPECT_EQ(asked, (std::vector<std::string>{"DNS", "FallbackDNS"}));
}

// An inner resolver that answers from a table, counts, and never answers "hang.test".
class Inner final : public Resolver {
public:
    std::map<std::string, std::vector<IpAddr>> names;
    // Held through shared pointers, as is the reset counter, so that copies made by reset() write
    // to the same log and the test can go on reading it through the first object.
    std::shared_ptr<std::vector<std::string>> asked = std::make_shared<std::vector<std::string>>();
    std::shared_ptr<int> resets = std::make_shared<int>(0);
    std::string format() const override { return "Inner"; }
    asio::awaitable<Result<std::vector<IpAddr>>> lookup_ipv4(std::string host) override {
        // Both address lookups return the table's list as it stands, without sorting it by family.
        return answer(host);
    }
    asio::awaitable<Result<std::vector<IpAddr>>> lookup_ipv6(std::string host) override {
        return answer(host);
    }
    asio::awaitable<Result<std::vector<TxtRecord>>> lookup_txt(std::string host) override {
        asked->push_back("TXT " + host);
        co_return std::vector<TxtRecord>{{"inner"}};
    }
    void clear_cache() override {}
    std::shared_ptr<Resolver> reset() const override {
        ++*resets;
        return std::make_shared<Inner>(*this);
    }

private:
    asio::awaitable<Result<std::vector<IpAddr>>> answer(std::string host) {
        asked->push_back(host);
        if (host == "hang.test") {
            // An hour stands in for never: the lookup ends only when the caller's own time limit
            // gives up on it.
            asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::hours(1));
            co_await t.async_wait(asio::use_awaitable);
        }
        // An unknown name gets an empty list and counts as success, because operator[] inserts a
        // default entry. The spelling must match exactly.
        co_return names[host];
    }
};

TEST(Pinned, AnswersPinnedNamesAndAsksTheInnerForTheRest) {
    auto inner = std::make_shared<Inner>();
    inner->names["other.test"] = {*IpAddr::parse("198.51.100.1")};
    auto handle = std::make_shared<SharedResolver>(inner);
    EXPECT_EQ(pinned_resolver_new({}, handle), handle);  // nothing pinned: the inner itself

    // Keys are lowered and lose their final dots, so the first two collide. The map sorts upper
    // case before lower case, which puts "relay.test.." after "Relay.Test", and its addresses
    // replace 192.0.2.1.
    const std::map<std::string, std::vector<IpAddr>> hosts = {
        {"Relay.Test", {*IpAddr::parse("192.0.2.1")}},
        {"relay.test..", {*IpAddr::parse("192.0.2.10"), *IpAddr::parse("2001:db8::10")}},  // later: wins
        {"six.test", {*IpAddr::parse("2001:db8::6")}},
        {"empty.test", {}},
    };
    // The 200 ms bound the time a lookup may spend in the inner resolver.
    auto pinned = pinned_resolver_new(hosts, handle, std::chrono::milliseconds(200));
    ASSERT_NE(pinned, handle);
    auto r = pinned->get();
    struct Case {
        std::string name;
        bool v6;
        std::vector<std::string> want;
    };
    // A pinned name without an address of the family asked for gives an empty success. The
    // expected lists show that the families are kept apart although a pin may mix them.
    const Case cases[] = {
        {"RELAY.test.", false, {"192.0.2.10"}},
        {"relay.test", true, {"2001:db8::10"}},
        {"six.test", false, {}},
        {"six.test", true, {"2001:db8::6"}},
        {"empty.test", false, {}},
        {"empty.test", true, {}},
        {"Other.Test", false, {}},  // asked as written: the table has no such spelling
        {"other.test", false, {"198.51.100.1"}},
    };
    for (const auto& c : cases) {
        auto got = run(c.v6 ? r->lookup_ipv6(c.name) : r->lookup_ipv4(c.name));
        ASSERT_TRUE(got) << c.name;
        std::vector<std::string> t;
        for (const auto& ip : *got) t.push_back(ip.to_string());
        EXPECT_EQ(t, c.want) << c.name << (c.v6 ? " AAAA" : " A");
    }
    // Only the two names without a pin reached the inner resolver; "six.test" and "empty.test" did
    // not, even where the result was empty.
    EXPECT_EQ(*inner->asked, (std::vector<std::string>{"Other.Test", "other.test"}));
    // Pins cover addresses only, so a TXT lookup for a pinned name is passed on.
    auto txt = run(r->lookup_txt("relay.test"));
    ASSERT_TRUE(txt);
    EXPECT_EQ(inner->asked->back(), "TXT relay.test");

    auto late = run(r->lookup_ipv4("hang.test"));
    ASSERT_FALSE(late);
    EXPECT_EQ(late.error().joined(), "timed out");

    // Reset renews what the inner handle holds and keeps the table.
    pinned->reset();
    EXPECT_EQ(*inner->resets, 1);
    // The resolver is fetched again after the reset, since `r` was taken before it.
    EXPECT_TRUE(run(pinned->get()->lookup_ipv4("relay.test")));
    EXPECT_NE(pinned->format().find("\"relay.test\": [192.0.2.10, 2001:db8::10]"), std::string::npos)
        << pinned->format();
}

}  // namespace
}  // namespace qv::dns
