// The host operations' checks and texts: interface names refused before they reach a path or
// nft's input, the ruleset, the sysfs reads, and nft run as a child whose failure is reported.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "router/system.hpp"

namespace qv::router {
namespace {

namespace fs = std::filesystem;

// Checks the router's host operations without touching the real network setup. Name checks, the
// ruleset and the subnet texts are compared directly. The sysfs reads are pointed at a temporary
// directory holding one made-up interface. FakeNft builds on that fixture and puts a shell script
// named nft first on PATH, so that apply_nft_ruleset runs the script and each test decides what it
// reads, prints and returns.
TEST(RouterSystem, InterfaceNames) {
    for (const char* good : {"eth0", "wan0", "lan-0", "a", "br.100", "123456789012345"})
        EXPECT_TRUE(check_interface_name(good)) << good;
    // Slashes and dot names would change a path, while quotes, spaces and newlines would break out
    // of a quoted name in the ruleset. The 16-digit name is one over the limit, as Linux leaves 15
    // characters beside the terminating NUL.
    for (const char* bad :
         {"", ".", "..", "a/b", "../x", "wan\"0", "wan\n0", "wan 0", "a:b", "1234567890123456", "x\x7f"}) {
        auto r = check_interface_name(bad);
        ASSERT_FALSE(r) << bad;
        EXPECT_NE(r.error().joined().find("is not an interface name"), std::string::npos);
        EXPECT_EQ(r.error().joined().find('\n'), std::string::npos) << "control characters are escaped";
    }
}

TEST(RouterSystem, Ruleset) {
    // Declaring the table before deleting it lets the delete succeed on a first run, when no such
    // table exists, and clears old rules on later runs. In the forward chain the
    // established,related accept has to precede the uplink drop, or replies to LAN clients would
    // be lost.
    EXPECT_EQ(nat_ruleset("lan0", "10.74.1.0/24", "wan0"),
              "table inet quorvanet-router\n"
              "delete table inet quorvanet-router\n"
              "table inet quorvanet-router {\n"
              "  chain forward {\n"
              "    type filter hook forward priority filter; policy accept;\n"
              "    iifname \"wan0\" ct state established,related accept\n"
              "    iifname \"wan0\" drop\n"
              "    iifname \"lan0\" ip saddr != 10.74.1.0/24 drop\n"
              "  }\n"
              "  chain postrouting {\n"
              "    type nat hook postrouting priority srcnat; policy accept;\n"
              "    ip saddr 10.74.1.0/24 oifname \"wan0\" masquerade\n"
              "  }\n"
              "}\n");
    EXPECT_EQ(subnet_text(*IpPrefix::parse("10.74.1.1/24")), "10.74.1.0/24");
    EXPECT_EQ(subnet_text(*IpPrefix::parse("10.74.1.77/16")), "10.74.0.0/16");
    EXPECT_EQ(broadcast_of(*IpAddr::parse("192.0.2.7"), 24), *IpAddr::parse("192.0.2.255"));
    // A /32 has no host bits to set, so the address is its own broadcast.
    EXPECT_EQ(broadcast_of(*IpAddr::parse("192.0.2.7"), 32), *IpAddr::parse("192.0.2.7"));
}

class Sysfs : public ::testing::Test {
protected:
    void SetUp() override {
        // The process id keeps test processes running at the same time out of each other's
        // directories.
        dir = fs::temp_directory_path() / ("qv-router-sysfs-" + std::to_string(::getpid()));
        fs::create_directories(dir / "wan0");
    }
    void TearDown() override { fs::remove_all(dir); }
    // The temporary stream is flushed and closed at the end of the statement, so a read on the
    // next line sees the text. A second put to the same file replaces its content.
    void put(const std::string& file, const std::string& text) { std::ofstream(dir / "wan0" / file) << text; }
    fs::path dir;
};

TEST_F(Sysfs, IndexAndAddress) {
    put("ifindex", "7\n");
    put("address", "02:00:5e:10:00:0a\n");
    EXPECT_EQ(sysfs_read_ifindex(dir, "wan0"), 7u);
    EXPECT_EQ(sysfs_read_mac(dir, "wan0"), (Mac{2, 0, 0x5e, 0x10, 0, 0x0a}));
    put("ifindex", "seven\n");
    put("address", "02:00:5e\n");
    EXPECT_EQ(sysfs_read_ifindex(dir, "wan0").error().joined(), "wan0: no index in sysfs");
    EXPECT_EQ(sysfs_read_mac(dir, "wan0").error().joined(), "wan0: no MAC address in sysfs");
    // No directory was made for wan9, so the system's own error has to come through, unlike the
    // unreadable content above.
    auto absent = sysfs_read_ifindex(dir, "wan9");
    ASSERT_FALSE(absent);
    EXPECT_NE(absent.error().joined().find("No such file or directory"), std::string::npos);
    EXPECT_FALSE(sysfs_read_ifindex(dir, "../wan0")) << "a name that climbs is refused before any read";
    // Has to come before the carrier file is written: a missing file counts as no carrier.
    EXPECT_FALSE(sysfs_has_carrier(dir, "wan0"));
    put("carrier", "1\n");
    EXPECT_TRUE(sysfs_has_carrier(dir, "wan0"));
}

// A fake nft first on PATH: what it prints and how it exits.
class FakeNft : public Sysfs {
protected:
    void SetUp() override {
        // Comes first because it sets dir, which goes into PATH. The old PATH stays behind it so
        // that scripts still find tools such as cat.
        Sysfs::SetUp();
        old_path = std::getenv("PATH");
        ::setenv("PATH", (dir.string() + ":" + old_path).c_str(), 1);
    }
    void TearDown() override {
        ::setenv("PATH", old_path.c_str(), 1);
        Sysfs::TearDown();
    }
    void script(const std::string& body) {
        std::ofstream(dir / "nft") << "#!/bin/sh\n" << body << "\n";
        // A file made by ofstream has no execute bit, and without one the script could not be run
        // as nft.
        fs::permissions(dir / "nft", fs::perms::owner_all);
    }
    std::string old_path;
};

TEST_F(FakeNft, ReportsItsRefusalAndItsInput) {
    script("echo '  boom ' >&2; exit 1");
    auto r = apply_nft_ruleset("table inet x\n");
    ASSERT_FALSE(r);
    // The script's stderr is trimmed and becomes the error text: "  boom " gives "nft: boom".
    EXPECT_EQ(r.error().joined(), "nft: boom");
    // Copies stdin to a file, which shows that the ruleset arrives there byte for byte.
    script("cat > " + (dir / "input").string());
    const auto text = nat_ruleset("lan0", "10.74.1.0/24", "wan0");
    ASSERT_TRUE(apply_nft_ruleset(text));
    std::ifstream in(dir / "input");
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), text);
}

TEST_F(FakeNft, ExitingBeforeReadingIsAFailureNotASignal) {
    // Far more than a socket's buffer, to an nft that reads nothing and succeeds.
    script("exit 0");
    auto r = apply_nft_ruleset(std::string(8 << 20, '#'));
    ASSERT_FALSE(r);
    // The child exits with 0, so the failure has to come from the broken write. Were SIGPIPE left
    // to its default action, it would end the test process before this line.
    EXPECT_EQ(r.error().os_error(), EPIPE);
}

}  // namespace
}  // namespace qv::router
