// The host resolver's link settings: which /etc/resolv.conf passes as systemd-resolved's stub,
// what goes over the bus in which order (against a recording stand-in on a private bus), and the
// errors a caller shows.

#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "base/support/resolved_host.hpp"
#include "resolved/resolved.hpp"
#include "resolved/support/fake_resolve1.hpp"

namespace qv::resolved {
namespace {

namespace fs = std::filesystem;
using testing::FakeResolve1;

// The parse result is dereferenced unchecked, so `t` must be a well-formed address literal.
IpAddr addr(std::string_view t) { return *IpAddr::parse(t); }

// Tests declare it before the bus that gets its path, so it is destroyed after that bus.
class Folder {
public:
    Folder() {
        // The process id keeps parallel test runs apart and the counter keeps folders within one
        // run apart: process 412 makes qv-resolved-412-0, then qv-resolved-412-1.
        path = fs::temp_directory_path() / fmt::format("qv-resolved-{}-{}", ::getpid(), counter()++);
        fs::create_directories(path);
    }
    ~Folder() {
        std::error_code ec;  // a bus just stopped may still be removing its socket
        // The error_code overload reports failure instead of throwing, which would end the process
        // from a destructor.
        fs::remove_all(path, ec);
    }
    // The temporary stream closes at the end of its statement, so the text is on file before the
    // path is returned. Writing the same name again replaces the old content.
    fs::path write(const std::string& name, const std::string& text) const {
        std::ofstream(path / name) << text;
        return path / name;
    }
    fs::path path;

private:
    // One plain int shared by all folders, so create them from a single thread.
    static int& counter() {
        static int n = 0;
        return n;
    }
};

// Points the process's system bus at `address` for as long as it lives.
class BusAddress {
public:
    explicit BusAddress(const std::string& address) {
        // Copied into a string at once, because the setenv that follows may invalidate the pointer
        // getenv returned.
        if (const char* old = ::getenv("DBUS_SYSTEM_BUS_ADDRESS")) old_ = old;
        ::setenv("DBUS_SYSTEM_BUS_ADDRESS", address.c_str(), 1);
    }
    ~BusAddress() {
        if (old_.empty()) ::unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
        else ::setenv("DBUS_SYSTEM_BUS_ADDRESS", old_.c_str(), 1);
    }

private:
    // Stays empty when the variable was not set, which tells the destructor to unset it again.
    std::string old_;
};

TEST(ResolvConf, NameserverLinesAndTheStubCheck) {
    struct Case {
        const char* text;
        std::vector<std::string> servers;
        bool stub;
    };
    const Case cases[] = {
        {"nameserver 127.0.0.53\noptions edns0 trust-ad\nsearch .\n", {"127.0.0.53"}, true},
        {"nameserver 127.0.0.54\n", {"127.0.0.54"}, true},
        {"nameserver 127.0.0.53\nnameserver 127.0.0.54\n", {"127.0.0.53", "127.0.0.54"}, true},
        {"nameserver 127.0.0.53\nnameserver 8.8.8.8\n", {"127.0.0.53", "8.8.8.8"}, false},
        {"nameserver ::1\n", {"::1"}, false},
        {"# nameserver 127.0.0.53\nsearch example\n", {}, false},
        {"", {}, false},
        // The zone of a link-local server is cut; words may be apart by tabs; case counts.
        {"nameserver\tfe80::1%eth0\nNameserver 127.0.0.53\nnameserver 10.99.0.53 extra\r\n",
         {"fe80::1", "10.99.0.53"},
         false},
        {"nameserver not-an-address\nnameserver 127.0.0.53", {"127.0.0.53"}, true},
    };
    for (const Case& c : cases) {
        std::vector<IpAddr> want;
        for (const auto& s : c.servers) want.push_back(addr(s));
        const auto got = resolv_conf_parse(c.text);
        EXPECT_EQ(got, want) << c.text;
        EXPECT_EQ(names_stub_only(got), c.stub) << c.text;
    }
}

// Every rejected path gives an empty list rather than an error, and an empty list then fails the
// stub check.
TEST(ResolvConf, OnlyABoundedRegularFileIsRead) {
    Folder f;
    const auto stub = f.write("stub", "nameserver 127.0.0.53\n");
    EXPECT_EQ(resolv_conf_nameservers(stub), std::vector<IpAddr>{addr("127.0.0.53")});
    // /etc/resolv.conf is commonly a symlink on hosts with systemd-resolved, so links have to be
    // followed.
    fs::create_symlink(stub, f.path / "link");
    EXPECT_EQ(resolv_conf_nameservers(f.path / "link"), std::vector<IpAddr>{addr("127.0.0.53")});
    // Past 64 KiB it is not a resolv.conf: nothing is read, whatever its first line says.
    const auto big = f.write("big", "nameserver 127.0.0.53\n" + std::string(kResolvConfMax, '#'));
    // The nameserver line is 22 bytes, so this file is kResolvConfMax + 22 bytes long.
    EXPECT_TRUE(resolv_conf_nameservers(big).empty());
    EXPECT_TRUE(resolv_conf_nameservers(f.path).empty());
    EXPECT_TRUE(resolv_conf_nameservers(f.path / "missing").empty());
    // A device like this has no end, so reading it until end of file would never finish.
    EXPECT_TRUE(resolv_conf_nameservers("/dev/zero").empty());
}

// Follows the path of the file directly, hence the leading space.
constexpr const char* kNotStub =
    " does not use systemd-resolved's stub resolver, and other kinds of hosts are not supported yet";

// The fake is running and reachable here, so its empty call record shows that the check came
// first, not that the bus was out of reach.
TEST(ResolvedSetLinkDns, AHostNotOnTheStubFailsBeforeTheBus) {
    Folder f;
    base::testing::PrivateBus bus(f.path);
    ASSERT_TRUE(bus.ok) << bus.error;
    FakeResolve1 fake(bus.address());
    ASSERT_TRUE(fake.ok);
    BusAddress at(bus.address());
    for (const char* text :
         {"nameserver 10.99.0.53\n", "nameserver 127.0.0.53\nnameserver ::1\n", "search x\n"}) {
        const auto conf = f.write("resolv.conf", text);
        const Status s = resolved_set_link_dns({addr("10.0.0.53")}, 7, conf);
        ASSERT_FALSE(s) << text;
        EXPECT_EQ(s.error().joined(), conf.string() + kNotStub);
    }
    // A missing file yields no nameservers, so it gets the same message as a file that names other
    // servers.
    const Status missing = resolved_set_link_dns({addr("10.0.0.53")}, 7, f.path / "none");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().joined(), (f.path / "none").string() + kNotStub);
    EXPECT_TRUE(fake.calls().empty());
}

TEST(ResolvedSetLinkDns, TheThreeCallsInOrderWithTheServersAsGiven) {
    Folder f;
    base::testing::PrivateBus bus(f.path);
    ASSERT_TRUE(bus.ok) << bus.error;
    FakeResolve1 fake(bus.address());
    ASSERT_TRUE(fake.ok);
    BusAddress at(bus.address());
    const auto conf = f.write("resolv.conf", "nameserver 127.0.0.53\n");
    const Status s = resolved_set_link_dns({addr("fd00::53"), addr("10.0.0.53")}, 7, conf);
    ASSERT_TRUE(s) << s.error().joined();
    EXPECT_EQ(fake.calls(), (std::vector<std::string>{
                                "SetLinkDNS 7 (10 fd000000000000000000000000000053) (2 0a000035)",
                                "SetLinkDomains 7 (. true)",
                                "SetLinkDefaultRoute 7 true",
                            }));
    // 0x80000000 is 2147483648, one more than the signed 32-bit index in the bus signature can
    // hold.
    const Status big = resolved_set_link_dns({addr("10.0.0.53")}, 0x80000000ull, conf);
    ASSERT_FALSE(big);
    EXPECT_EQ(big.error().joined(), "interface index");
}

TEST(ResolvedSetLinkDns, ARefusedCallEndsItWithTheRootHint) {
    Folder f;
    base::testing::PrivateBus bus(f.path);
    ASSERT_TRUE(bus.ok) << bus.error;
    const auto conf = f.write("resolv.conf", "nameserver 127.0.0.53\n");
    BusAddress at(bus.address());
    for (const std::string refused : {"SetLinkDNS", "SetLinkDomains", "SetLinkDefaultRoute"}) {
        // A new fake each round starts with an empty record; it may have to wait for the previous
        // round's fake to lose the service name.
        FakeResolve1 fake(bus.address(), {}, refused);
        ASSERT_TRUE(fake.ok);
        const Status s = resolved_set_link_dns({addr("10.0.0.53")}, 3, conf);
        ASSERT_FALSE(s) << refused;
        EXPECT_EQ(s.error().joined(),
                  "systemd-resolved refused (the daemon must run as root): "
                  "org.freedesktop.DBus.Error.AccessDenied: Permission denied");
        // Nothing after the refused call is asked for.
        const auto calls = fake.calls();
        ASSERT_FALSE(calls.empty());
        // The refused call is itself on record, since the fake logs before it answers. The added
        // space makes the whole method name match, not just a prefix.
        EXPECT_TRUE(calls.back().starts_with(refused + " ")) << calls.back();
        // The refused call's place in the sequence is the expected count: refusing SetLinkDomains
        // leaves two lines, SetLinkDNS and SetLinkDomains.
        EXPECT_EQ(calls.size(), refused == "SetLinkDNS" ? 1u : refused == "SetLinkDomains" ? 2u : 3u);
    }
}

TEST(ResolvedConnect, BusErrorsCarryTheirContext) {
    Folder f;
    const auto conf = f.write("resolv.conf", "nameserver 127.0.0.53\n");
    {
        // The inner scope ends this override before the one for the real bus is made below.
        BusAddress at("unix:path=" + (f.path / "nowhere.sock").string());
        const Status s = resolved_set_link_dns({addr("10.0.0.53")}, 3, conf);
        ASSERT_FALSE(s);
        EXPECT_TRUE(s.error().joined().starts_with("connecting to the system bus: ")) << s.error().joined();
    }
    // A bus without the service: connecting succeeds, the first call fails.
    base::testing::PrivateBus bus(f.path);
    ASSERT_TRUE(bus.ok) << bus.error;
    BusAddress at(bus.address());
    auto manager = resolved_connect();
    ASSERT_TRUE(manager) << manager.error().joined();
    // Connecting only involves the bus daemon, so the absent service shows up here, with the
    // property's name in the error's context.
    const auto dns = manager->servers_property("DNS");
    ASSERT_FALSE(dns);
    EXPECT_TRUE(dns.error().joined().starts_with("reading DNS: org.freedesktop.DBus.Error.ServiceUnknown"))
        << dns.error().joined();
}

TEST(ResolvedConnect, PropertyEntriesComeAsTheServiceSentThem) {
    Folder f;
    base::testing::PrivateBus bus(f.path);
    ASSERT_TRUE(bus.ok) << bus.error;
    // A wrong family and a wrong length are the caller's to judge: they come through as sent.
    FakeResolve1 fake(bus.address(), {{0, 2, {10, 0, 0, 53}}, {4, 10, {1, 2, 3}}, {2, 99, {}}});
    // The fake's thread is already running and reads the entries without a lock, so they must be
    // set before a client asks for the property.
    fake.fallback = {{0, 2, {192, 0, 2, 1}}};
    ASSERT_TRUE(fake.ok);
    BusAddress at(bus.address());
    auto manager = resolved_connect();
    ASSERT_TRUE(manager);
    const auto dns = manager->servers_property("DNS");
    ASSERT_TRUE(dns) << dns.error().joined();
    // Order, the family 99 and the empty byte array must all survive the trip.
    EXPECT_EQ(*dns, (std::vector<LinkServer>{{0, 2, {10, 0, 0, 53}}, {4, 10, {1, 2, 3}}, {2, 99, {}}}));
    const auto fallback = manager->servers_property("FallbackDNS");
    ASSERT_TRUE(fallback);
    EXPECT_EQ(*fallback, (std::vector<LinkServer>{{0, 2, {192, 0, 2, 1}}}));
}

}  // namespace
}  // namespace qv::resolved
