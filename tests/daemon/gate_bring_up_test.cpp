// The bring-up's parts that decide without the kernel: the interface's fallback names, names
// that would not fit the kernel's buffer, and the reverse-path setting.

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <set>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "daemon/gate/bring_up.hpp"
#include "daemon/gate/routing_config.hpp"

namespace qv::daemon::gate {
namespace {

// Makes no device: answers each name as the table says, and records the names tried.
struct FakeMaker {
    std::set<std::string> busy;                       // held by another TUN device
    std::optional<std::pair<std::string, int>> fail;  // this name fails so, at another step
    std::vector<std::string> tried;
    // A busy name is answered before the chosen failure is looked at. As every answer is an error,
    // the text tells which step was reached, and "made" marks the name that would have been
    // created.
    Result<tun::OverlayInterface> operator()(const tun::InterfaceRequest& r) {
        tried.push_back(r.name);
        if (busy.contains(r.name))
            return std::unexpected(Error::from_os(EBUSY, "creating the TUN device " + r.name));
        if (fail && fail->first == r.name)
            return std::unexpected(Error::from_os(fail->second, "adding the route 10.1.0.0/16"));
        return std::unexpected(Error("made"));  // stands for success: no device in a unit test
    }
};

// Only a name taken by another device leads to the next one, and only from the default name. With
// quorvanet0 to quorvanet3 busy, five names are tried and the fifth is reported as made. When all
// ten are busy, the error speaks of the default name and the range tried.
TEST(GateBringUp, TheDefaultNameFallsBackToTheFirstFreeOfNine) {
    struct Case {
        std::string name;
        std::set<std::string> busy;
        std::optional<std::pair<std::string, int>> fail;
        std::vector<std::string> tried;
        std::string error;
    } cases[] = {
        {"quorvanet0",
         {"quorvanet0", "quorvanet1", "quorvanet2", "quorvanet3"},
         {},
         {"quorvanet0", "quorvanet1", "quorvanet2", "quorvanet3", "quorvanet4"},
         "creating interface quorvanet4: made"},
        // Another name is never replaced.
        {"mynet", {"mynet"}, {}, {"mynet"}, "creating interface mynet: creating the TUN device mynet"},
        // A route the host has already is no clash of names.
        {"quorvanet0",
         {},
         std::pair<std::string, int>{"quorvanet0", EEXIST},
         {"quorvanet0"},
         "creating interface quorvanet0: adding the route 10.1.0.0/16"},
        // Another kind of failure on the default name: no other name is tried.
        {"quorvanet0",
         {},
         std::pair<std::string, int>{"quorvanet0", EPERM},
         {"quorvanet0"},
         "creating interface quorvanet0: adding the route"},
        {"quorvanet0",
         {"quorvanet0", "quorvanet1", "quorvanet2", "quorvanet3", "quorvanet4", "quorvanet5", "quorvanet6",
          "quorvanet7", "quorvanet8", "quorvanet9"},
         {},
         {"quorvanet0", "quorvanet1", "quorvanet2", "quorvanet3", "quorvanet4", "quorvanet5", "quorvanet6",
          "quorvanet7", "quorvanet8", "quorvanet9"},
         "creating interface quorvanet0: it and quorvanet1 to quorvanet9 are taken, by other Kelvora daemons on "
         "this computer?"},
    };
    for (const auto& c : cases) {
        FakeMaker fake{c.busy, c.fail, {}};
        tun::InterfaceRequest r;
        r.name = c.name;
        // Passed by reference so that the names land in this fake's list and not in a copy's.
        auto made = interface_create(r, std::ref(fake));
        ASSERT_FALSE(made);
        EXPECT_EQ(fake.tried, c.tried) << c.name;
        // Compares only the beginning, since the operating system's own text can follow the part
        // given in the table.
        EXPECT_EQ(made.error().joined().rfind(c.error, 0), 0u) << made.error().joined();
    }
}

// The length counts with the suffix: "fourteen-bytes" is 14 bytes and with "a" just fits in 15,
// while "fifteen-bytes-x" is 15 and would need 16. The error names the full name that did not fit.
TEST(GateBringUp, ANameWithASuffixMustFitTheKernelsFifteenBytes) {
    EXPECT_EQ(interface_name_with_suffix("quorvanet", "9"), "quorvanet9");
    EXPECT_EQ(interface_name_with_suffix("fourteen-bytes", "a"), "fourteen-bytesa");
    auto long_name = interface_name_with_suffix("fifteen-bytes-x", "a");
    ASSERT_FALSE(long_name);
    EXPECT_EQ(long_name.error().joined(),
              "the interface name fifteen-bytes-xa is longer than the kernel's 15 bytes");
}

TEST(GateBringUp, OnlyExactlyOneIsStrictReversePathFiltering) {
    // The process id in the name keeps test runs at the same time out of each other's files.
    const auto dir = std::filesystem::temp_directory_path() / ("qv-gate-rp-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    const struct {
        const char* text;
        bool strict;
    } cases[] = {{"1\n", true}, {" 1 ", true}, {"2\n", false}, {"0", false}, {"11", false}, {"", false}};
    // White space around the value is ignored, but the whole text must be 1: "11" starts with it
    // and is not strict. An empty file is not strict either.
    for (const auto& c : cases) {
        // The stream is a temporary, closed at the end of this statement, so the text is on file
        // before it is read back. Opening it again replaces the previous case's text.
        std::ofstream(dir / "rp_filter") << c.text;
        EXPECT_EQ(rp_filter_strict(dir / "rp_filter"), c.strict) << '"' << c.text << '"';
    }
    // A setting that cannot be read counts as not strict; it is no error.
    EXPECT_FALSE(rp_filter_strict(dir / "missing"));
    std::filesystem::remove_all(dir);
}

// The exit set-up over a host whose rules, removals and link DNS are recorded.
struct FakeExitHost {
    std::filesystem::path dir;
    std::vector<std::string> calls;
    std::optional<AddressFamily> refuse;  // installing this family fails
    bool dns_fails = false;
    // The functions keep a pointer to this fake, so it must outlive the host it returns and must
    // not be moved meanwhile.
    ExitHost host() {
        ExitHost h;
        h.sys_class_net = dir / "net";
        h.rp_filter = dir / "rp_filter";
        h.install = [this](AddressFamily f, std::uint32_t index, std::uint16_t port) -> Status {
            // Recorded before the refusal, so a failed installation shows in the calls as well.
            calls.push_back(fmt::format("install {} {} {}", family_text(f), index, port));
            if (refuse == f) return fail("refused");
            return {};
        };
        // One call takes all the families to undo, and is recorded as one entry with their list.
        h.remove = [this](const std::vector<AddressFamily>& families) {
            std::vector<std::string> names;
            for (auto f : families) names.emplace_back(family_text(f));
            calls.push_back(fmt::format("remove [{}]", fmt::join(names, ", ")));
        };
        h.link_dns = [this](std::uint32_t index, const std::vector<IpAddr>& servers) -> Status {
            // The servers are recorded first, then the failure is given, as with the installation.
            calls.push_back(fmt::format("dns {} [{}]", index, fmt::join(servers, ", ")));
            if (dns_fails) return fail("systemd-resolved refused (the daemon must run as root)");
            return {};
        };
        return h;
    }
};

TEST(GateBringUp, TheExitRoutesTheFirstDefaultRouteOfEachFamilyAndUndoesOnFailure) {
    const auto dir = std::filesystem::temp_directory_path() / ("qv-gate-exit-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir / "net" / "quorvanet0");
    // Strict reverse-path filtering is in force for all the cases, and those without another
    // obstacle succeed all the same.
    std::ofstream(dir / "rp_filter") << "1\n";
    const auto p = [](std::string_view t) { return *IpPrefix::parse(t); };
    const auto a = [](std::string_view t) { return *IpAddr::parse(t); };
    // The only socket is an IPv4 one on port 7420, so the IPv4 installation gets 7420 and the IPv6
    // one gets 0.
    const std::vector<p2p::SocketAddr> only_v4{p2p::SocketAddr(asio::ip::make_address("0.0.0.0"), 7420)};
    struct Case {
        const char* what;
        std::vector<ExitCandidate> routes;
        std::vector<IpAddr> dns;
        std::optional<AddressFamily> refuse;
        bool dns_fails = false;
        bool other_daemon = false;
        std::vector<std::string> calls;
        std::vector<AddressFamily> families;
        std::string error;
    } cases[] = {
        {"both families, first of each; IPv6 without a socket gets port 0",
         {{p("10.1.0.0/16"), {"b"}}, {p("::/0"), {"c"}}, {p("0.0.0.0/0"), {"b"}}, {p("0.0.0.0/0"), {"c"}}},
         {a("10.0.0.53")},
         {},
         false,
         false,
         {"install V4 7 7420", "install V6 7 0", "dns 7 [10.0.0.53]"},
         {AddressFamily::v4, AddressFamily::v6},
         ""},
        {"no default route: nothing routed, DNS left alone",
         {{p("10.1.0.0/16"), {"b"}}},
         {a("10.0.0.53")},
         {},
         false,
         true,
         {},
         {},
         ""},
        {"another daemon's interface and a default route",
         {{p("0.0.0.0/0"), {"b"}}},
         {},
         {},
         false,
         true,
         {},
         {},
         "another Kelvora daemon runs here (quorvanet1): only one per computer can send everything through an exit"},
        {"the second family refused: the first removed again",
         {{p("0.0.0.0/0"), {"b"}}, {p("::/0"), {"b"}}},
         {},
         AddressFamily::v6,
         false,
         false,
         {"install V4 7 7420", "install V6 7 0", "remove [V4]"},
         {},
         "routing ::/0 into the overlay: refused"},
        {"the link DNS refused: every family removed",
         {{p("::/0"), {"b"}}},
         {a("10.0.0.53")},
         {},
         true,
         false,
         {"install V6 7 0", "dns 7 [10.0.0.53]", "remove [V6]"},
         {},
         "sending DNS through the exit (ADR 0018); `[dns] servers = []` leaves DNS to the host: systemd-resolved "
         "refused (the daemon must run as root)"},
        {"no DNS servers: the rules without the link DNS",
         {{p("::/0"), {"b"}}},
         {},
         {},
         false,
         false,
         {"install V6 7 0"},
         {AddressFamily::v6},
         ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Another daemon is recognised by its interface's directory beside our own. The directory
        // tree is shared by the cases, so it has to be removed again where a case wants none. It
        // only matters when there is a default route to install.
        if (c.other_daemon) std::filesystem::create_directories(dir / "net" / "quorvanet1");
        else std::filesystem::remove_all(dir / "net" / "quorvanet1");
        // A new fake for each case, so the recorded calls start empty.
        FakeExitHost fake{dir, {}, c.refuse, c.dns_fails};
        ExitRequest r{"quorvanet0", 7, c.routes, c.dns, only_v4};
        auto got = exit_set_up(r, fake.host());
        // Checked for failures too, because the order of installing, setting DNS and removing is
        // what shows that a failed set-up was undone.
        EXPECT_EQ(fake.calls, c.calls);
        if (c.error.empty()) {
            ASSERT_TRUE(got) << got.error().joined();
            EXPECT_EQ(got->families, c.families);
        } else {
            ASSERT_FALSE(got);
            EXPECT_EQ(got.error().joined(), c.error);
        }
    }
    std::filesystem::remove_all(dir);
}

TEST(GateBringUp, TheRoutingSettingsComeFromTheConfiguration) {
    config::Config c;
    c.forwarding.enabled = true;
    c.member_routes = {{*IpPrefix::parse("10.1.0.0/16"), {"b", "c"}}};
    // An explicitly empty list is not the same as leaving the setting out: it gives no servers,
    // where an untouched configuration gives two.
    c.dns.servers = std::vector<IpAddr>{};
    auto r = routing_from_config(c);
    EXPECT_TRUE(r.forwarding);
    EXPECT_EQ(r.routes, c.member_routes);
    EXPECT_TRUE(r.dns.empty());
    EXPECT_FALSE(r.dns_from_exit);
    EXPECT_FALSE(r.uplink);
    EXPECT_FALSE(r.router);

    // The setting holds either a list or this marker. The marker raises dns_from_exit, which an
    // empty list leaves false.
    c.dns.servers = config::DnsExit{};
    // Forwarding alone leaves uplink false, as checked above; it takes this upstream to set it.
    c.forwarding.upstream = config::Upstream::uplink;
    r = routing_from_config(c);
    EXPECT_TRUE(r.dns_from_exit);
    EXPECT_TRUE(r.uplink);
    // The default: two public servers.
    EXPECT_EQ(routing_from_config(config::Config{}).dns.size(), 2u);
}

}  // namespace
}  // namespace qv::daemon::gate
