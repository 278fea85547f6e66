// Prefix sets between two access routers in namespaces inside the VM (routers need VRF): r1 holds
// office by its configuration and announces it, so r2 needs it too; r2 fetches it by its hash
// from r1, keeps it in its state directory, and reads it back when it starts again after a
// kill -9 while r1 is down.

#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include <fmt/format.h>

#include "daemon/support/gate_net.hpp"

namespace qv::daemon::testing {
namespace {

// Computed mode: no [[route]], so each router's tables follow the chain.
constexpr const char* kRouter = R"([interface]
vrf = 2001
[forwarding]
enabled = true
[access]
serve = true
vrf = 2000
tables = 2100
)";

std::size_t count(const std::string& text, const std::string& part) {
    std::size_t n = 0;
    for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
    return n;
}

TEST(VmSets, ARouterFetchesASetKeepsItAndReadsItBack) {
    const std::string text = "192.0.2.0/24\n198.18.4.0/24\n";
    const std::string office = fmt::format("/tmp/qv-sets-office-{}.txt", ::getpid());
    std::ofstream(office) << text;
    struct Remove {
        std::string path;
        ~Remove() { std::filesystem::remove(path); }
    } remove_office{office};
    // The hash the owner names the set by.
    const auto tool = std::filesystem::path(QUORVANETD_PATH).parent_path() / "quorvanet";
    int rc = -1;
    std::string hash = command_output(fmt::format("{} set hash {}", tool.string(), office), &rc);
    ASSERT_EQ(rc, 0) << hash;
    hash = hash.substr(0, hash.find_first_of(" \n"));
    const std::string r1_config =
        std::string(kRouter) + fmt::format("[[set]]\nname = \"office\"\nprefixes = \"{}\"\n", office);
    GateMember r1{"r1", IpAddr::parse("10.78.0.3").value(), {}, r1_config};
    r1.sets = {"office"};
    QV_GATE_NET(net,
                {r1, GateMember{"r2", IpAddr::parse("10.78.0.4").value(), {}, kRouter},
                 GateMember{"m", IpAddr::parse("10.78.0.2").value(), {}, GateNet::kNoDns}},
                IpPrefix::parse("10.78.0.0/16").value(), {{"office", hash}});
    net.start(0);
    net.start(1);
    ASSERT_TRUE(net.log_shows(1, "fetched a set by its hash", std::chrono::seconds(60))) << net.logs();
    const std::string fetched = net.log(1);
    EXPECT_NE(fetched.find(
                  fmt::format("fetched a set by its hash set=office hash={} from=r1 prefixes=2 bytes={}",
                              hash, text.size())),
              std::string::npos)
        << fetched;
    const auto kept = net.node_dir(1) / "state" / "sets" / fmt::format("office.{}", hash);
    // The record comes as the fetch ends, the file right after it.
    for (int i = 0; i < 50 && !std::filesystem::is_regular_file(kept); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_TRUE(std::filesystem::is_regular_file(kept));
    EXPECT_FALSE(std::filesystem::exists(net.node_dir(1) / "state" / "sets" / "office.partial"));
    const std::string b3 = command_output(fmt::format("b3sum --no-names {}", kept.string()), &rc);
    EXPECT_EQ(rc, 0) << b3;
    EXPECT_EQ(b3.substr(0, hash.size()), hash);
    const std::string status = net.cli(1, "--json status");
    EXPECT_NE(status.find("fetched from r1"), std::string::npos) << status;

    // r2 killed, r1 gone: r2 holds the set again from its file, without a fetch.
    net.daemon(1).signal(SIGKILL);
    net.daemon(0).signal(SIGTERM);
    net.start(1);
    ASSERT_TRUE(net.log_shows(1, "a set fetched before, read back set=office", std::chrono::seconds(60)))
        << net.log(1);
    EXPECT_EQ(count(net.log(1), "fetched a set by its hash"), 1u) << net.log(1);
    const std::string again = net.cli(1, "--json status");
    EXPECT_NE(again.find("fetched before, kept in the state directory"), std::string::npos) << again;
}

}  // namespace
}  // namespace qv::daemon::testing
