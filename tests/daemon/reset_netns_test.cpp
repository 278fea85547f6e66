// `quorvanetd reset` as an administrator runs it after a crash: the built program, run in a
// network namespace of the test's own (with its own /sys, as `ip netns exec` mounts it) where the
// netlink layer has written the fail-closed default-route rules and table as a running daemon's
// gate does, beside rules and routes that are not the daemon's.

#include <net/if.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "netlink/rules.hpp"
#include "netlink/support/netns.hpp"

namespace qv::daemon {
namespace {

namespace fs = std::filesystem;
using netlink::testing::Netns;
using netlink::testing::run;

const std::string kLine = "removed quorvanet's default-route rules and routes, if there were any\n";

bool has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// The lines of `ip rule` at the six priorities of the default route's rules.
std::vector<std::string> default_rules(const std::string& ip_rule) {
    std::vector<std::string> out;
    for (std::size_t at = 0; at < ip_rule.size();) {
        std::size_t end = ip_rule.find('\n', at);
        if (end == std::string::npos) end = ip_rule.size();
        const std::string line = ip_rule.substr(at, end - at);
        for (int p = 29037; p <= 29042; ++p)
            if (line.starts_with(fmt::format("{}:", p))) out.push_back(line);
        at = end + 1;
    }
    return out;
}

// The program in the namespace: its standard output and error together (it logs nothing here),
// and whether it exited 0.
std::pair<bool, std::string> reset_in(const Netns& ns, const fs::path& socket) {
    return run(fmt::format("ip netns exec {} env QUORVANET_LOG= {} reset --socket {}", ns.name,
                           QUORVANETD_PATH, socket.string()));
}

// Both families' rules and table 29046 as a gate writes them, through v0 with port 5000.
void install(const Netns& ns) {
    Netns::Inside in(ns);
    const std::uint32_t v0 = ::if_nametoindex("v0");
    for (bool v6 : {false, true}) {
        auto r = netlink::policy_rules_install(v6, v0, 5000);
        ASSERT_TRUE(r) << r.error().joined();
    }
}

class ResetNetns : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/qvd-resetns-XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
    }
    void TearDown() override { fs::remove_all(dir_); }
    fs::path dir_;
};

TEST_F(ResetNetns, RemovesTheDaemonsRulesAndTableAndNothingElse) {
    QV_NETLINK_NETNS(ns);
    ns.ip("addr add 10.61.0.1/24 dev v0");
    ns.ip("-6 addr add fd00:61::1/64 dev v0 nodad");
    // Not the daemon's: rules beside its priorities, a table beside its own, the main table.
    ns.ip("rule add priority 29036 lookup 100");
    ns.ip("rule add priority 29043 fwmark 0x7176 lookup 100");
    ns.ip("-6 rule add priority 29043 lookup 100");
    ns.ip("route add default dev v0 table 100");
    ns.ip("route add default via 10.61.0.2 dev v0");
    ns.ip("-6 route add default dev v0 table 29045");
    install(ns);
    for (const char* fam : {"", "-6 "}) {
        SCOPED_TRACE(fam);
        ASSERT_EQ(default_rules(ns.ip(std::string(fam) + "rule")).size(), 6u)
            << ns.ip(std::string(fam) + "rule");
        ASSERT_TRUE(has(ns.ip(std::string(fam) + "route show table 29046"), "unreachable default"));
    }

    // Twice: the second finds nothing to remove, which is no failure.
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        auto [ok, out] = reset_in(ns, dir_ / "quorvanetd.sock");
        EXPECT_TRUE(ok) << out;
        EXPECT_EQ(out, kLine);
        for (const char* fam : {"", "-6 "}) {
            SCOPED_TRACE(fam);
            const std::string rules = ns.ip(std::string(fam) + "rule");
            EXPECT_TRUE(default_rules(rules).empty()) << rules;
            EXPECT_EQ(ns.ip(std::string(fam) + "route show table 29046"), "");
        }
        const std::string rules = ns.ip("rule");
        EXPECT_TRUE(has(rules, "29036:\tfrom all lookup 100")) << rules;
        EXPECT_TRUE(has(rules, "29043:\tfrom all fwmark 0x7176 lookup 100")) << rules;
        EXPECT_TRUE(has(ns.ip("-6 rule"), "29043:\tfrom all lookup 100")) << ns.ip("-6 rule");
        EXPECT_TRUE(has(ns.ip("route show table 100"), "default dev v0")) << ns.ip("route show table 100");
        EXPECT_TRUE(has(ns.ip("route show"), "default via 10.61.0.2 dev v0")) << ns.ip("route show");
        EXPECT_TRUE(has(ns.ip("-6 route show table 29045"), "default dev v0"))
            << ns.ip("-6 route show table 29045");
    }
}

TEST_F(ResetNetns, RefusesWhileAnOverlayInterfaceExistsAndLeavesEverything) {
    QV_NETLINK_NETNS(ns);
    install(ns);
    // A daemon's overlay interface, seen through the namespace's own /sys/class/net.
    ns.ip("link set v1 down");
    ns.ip("link set v1 name quorvanet0");
    auto [ok, out] = reset_in(ns, dir_ / "quorvanetd.sock");
    EXPECT_FALSE(ok);
    EXPECT_EQ(
        out,
        "Error: the overlay interface quorvanet0 exists: a daemon is running or starting; stop it first, for "
        "example with `systemctl stop quorvanetd`\n");
    for (const char* fam : {"", "-6 "}) {
        EXPECT_EQ(default_rules(ns.ip(std::string(fam) + "rule")).size(), 6u);
        EXPECT_TRUE(has(ns.ip(std::string(fam) + "route show table 29046"), "default dev v0"));
    }
}

TEST_F(ResetNetns, WithoutPrivilegeFailsAtTheFirstFamilyAndSaysWhy) {
    QV_NETLINK_NETNS(ns);
    install(ns);
    const std::string nobody = "setpriv --reuid=65534 --regid=65534 --clear-groups";
    if (!run(fmt::format("{} test -x {}", nobody, QUORVANETD_PATH)).first)
        GTEST_SKIP() << "the built program is out of an unprivileged user's reach here";
    // The test's folder is closed to that user: a socket it cannot reach is no daemon answering.
    auto [ok, out] = run(fmt::format("ip netns exec {} {} env QUORVANET_LOG= {} reset --socket {}", ns.name,
                                     nobody, QUORVANETD_PATH, (dir_ / "quorvanetd.sock").string()));
    EXPECT_FALSE(ok);
    EXPECT_EQ(out,
              "Error: removing the V4 rules and routes (as root?)\n\nCaused by:\n    Operation not permitted "
              "(os error 1)\n");
    for (const char* fam : {"", "-6 "}) EXPECT_EQ(default_rules(ns.ip(std::string(fam) + "rule")).size(), 6u);
}

// `run` up to its failure at a socket path under a plain file: after the configuration (the
// default one, which sends nothing through an exit) and the first removal of stale rules.
std::pair<bool, std::string> start_in(const Netns& ns, const fs::path& dir) {
    return run(
        fmt::format("touch {0}/plain && ip netns exec {1} env QUORVANET_LOG=quorvanetd=debug {2} "
                    "--state-dir {0}/state run -c {0}/c.toml --socket {0}/plain/d.sock",
                    dir.string(), ns.name, QUORVANETD_PATH));
}

TEST_F(ResetNetns, TheStartRemovesWhatAnEarlierRunLeftUnlessAnotherDaemonRuns) {
    QV_NETLINK_NETNS(ns);
    install(ns);
    ns.ip("rule add priority 29043 lookup 100");
    ns.ip("link set v1 down");
    ns.ip("link set v1 name quorvanet0");
    {
        auto [ok, out] = start_in(ns, dir_);
        EXPECT_FALSE(ok);
        EXPECT_TRUE(
            has(out,
                "DEBUG quorvanetd::platform::linux: another daemon runs here: its default-route rules "
                "stay others=[quorvanet0]"))
            << out;
        EXPECT_TRUE(has(out,
                        "INFO quorvanetd: this configuration sends nothing through an exit: what an earlier "
                        "run left failing closed"))
            << out;
        for (const char* fam : {"", "-6 "})
            EXPECT_EQ(default_rules(ns.ip(std::string(fam) + "rule")).size(), 6u);
    }
    ns.ip("link set quorvanet0 name v1");
    {
        auto [ok, out] = start_in(ns, dir_);
        EXPECT_FALSE(ok);
        EXPECT_TRUE(has(out, "Error: creating " + (dir_ / "plain").string())) << out;
        EXPECT_FALSE(has(out, "no stale default-route rules removed")) << out;
        for (const char* fam : {"", "-6 "}) {
            EXPECT_TRUE(default_rules(ns.ip(std::string(fam) + "rule")).empty())
                << ns.ip(std::string(fam) + "rule");
            EXPECT_EQ(ns.ip(std::string(fam) + "route show table 29046"), "");
        }
        EXPECT_TRUE(has(ns.ip("rule"), "29043:\tfrom all lookup 100")) << ns.ip("rule");
    }
}

}  // namespace
}  // namespace qv::daemon
