// Prefix sets between two access routers in namespaces inside the VM (routers need VRF): r1 holds
// office by its configuration and announces it, so r2 needs it too; r2 fetches it by its hash
// from r1, keeps it in its state directory, and reads it back when it starts again after a
// kill -9 while r1 is down. Then the owner changes the chain under the running routers: a new
// hash that no router holds yet (r2 waits, and says so once), the same hash held by r1 after a
// reload (r2 fetches it and replaces its file), and the set dropped (r2 removes its file).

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

// Asks until `done` holds for the answer, 60 s at most; the last answer.
template <typename Ask, typename Done>
std::string ask_until(Ask ask, Done done) {
    std::string answer = ask();
    for (int i = 0; i < 600 && !done(answer); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        answer = ask();
    }
    return answer;
}

bool has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

TEST(VmSets, ARouterFetchesKeepsReadsBackAndFollowsTheChain) {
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
    auto set_hash = [&] {
        std::string out = command_output(fmt::format("{} set hash {}", tool.string(), office), &rc);
        EXPECT_EQ(rc, 0) << out;
        return out.substr(0, out.find_first_of(" \n"));
    };
    const std::string hash = set_hash();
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

    // r1 back: r2's way into the set goes to r1, by the set.
    net.start(0);
    auto route = [&](const char* address) { return net.cli(1, fmt::format("route {}", address)); };
    std::string way = ask_until([&] { return route("192.0.2.7"); },
                                [](const std::string& a) { return has(a, "computed   via r1"); });
    EXPECT_TRUE(has(way, "computed   via r1")) << way;
    EXPECT_TRUE(has(way, "r1  lets it out by office's 192.0.2.0/24")) << way;
    // A reload that finds the same [[set]] texts changes nothing.
    std::string reloaded = net.cli(0, "reload", &rc);
    EXPECT_EQ(rc, 0) << reloaded;
    EXPECT_TRUE(net.log_shows(0, "the sets are as they were: nothing changes", std::chrono::seconds(10)))
        << net.log(0);

    // The owner names office by a text no router holds: r2 waits, says so once at INFO, shows
    // whom it asked, and has no way into the new prefix.
    const std::string text_b = "192.0.2.0/24\n203.0.113.0/24\n";
    std::ofstream(office) << text_b;
    const std::string hash_b = set_hash();
    ASSERT_NE(hash_b, hash);
    control::SetHash b{};
    ASSERT_TRUE(from_hex_into(hash_b, b));
    const std::string published = net.publish({control::SetPrefixSet{"office", b}}, {0, 1});
    EXPECT_EQ(count(published, "\"published\""), 2u) << published;
    const std::string waiting = fmt::format("office {}: asked r1 not held", hash_b);
    std::string status_b = ask_until([&] { return net.cli(1, "--json status"); },
                                     [&](const std::string& a) { return has(a, waiting); });
    EXPECT_TRUE(has(status_b, waiting)) << status_b;
    const std::string said = fmt::format(
        "waiting for a set by its hash: asked again in 5 s, then less often to "
        "once a minute, and at a new state or a wire that comes up set=office "
        "hash={}",
        hash_b);
    EXPECT_TRUE(has(net.log(1), said + " asked=r1: not held")) << net.log(1);
    way = route("203.0.113.9");
    EXPECT_TRUE(has(way, "computed   unreachable")) << way;

    // r1 reloads its [[set]] file, now that text: r2's next ask fetches it and replaces its file.
    reloaded = net.cli(0, "reload", &rc);
    EXPECT_EQ(rc, 0) << reloaded;
    ASSERT_TRUE(net.log_shows(1, fmt::format("fetched a set by its hash set=office hash={} from=r1", hash_b),
                              std::chrono::seconds(60)))
        << net.logs();
    const auto kept_b = net.node_dir(1) / "state" / "sets" / fmt::format("office.{}", hash_b);
    for (int i = 0; i < 50 && std::filesystem::exists(kept); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_TRUE(std::filesystem::is_regular_file(kept_b));
    EXPECT_FALSE(std::filesystem::exists(kept));
    EXPECT_EQ(count(net.log(1), said), 1u) << net.log(1);
    way = ask_until([&] { return route("203.0.113.9"); },
                    [](const std::string& a) { return has(a, "computed   via r1"); });
    EXPECT_TRUE(has(way, "r1  lets it out by office's 203.0.113.0/24")) << way;
    EXPECT_FALSE(has(net.cli(1, "--json status"), waiting));

    // A [[set]] file that no longer reads fails the reload's sets step, saying so, and r1 keeps
    // the set it holds: its own way and r2's stay.
    std::ofstream(office) << "192.0.2.0/24\n203.0.113.0/33\n";
    reloaded = net.cli(0, "reload", &rc);
    EXPECT_NE(rc, 0) << reloaded;
    EXPECT_TRUE(has(reloaded, "the other settings were applied, but not the sets")) << reloaded;
    EXPECT_TRUE(has(reloaded, "reading the sets again")) << reloaded;
    EXPECT_TRUE(has(route("203.0.113.9"), "computed   via r1"));
    const std::string r1_way = net.cli(0, "route 203.0.113.9");
    EXPECT_TRUE(has(r1_way, "r1 (this router)  lets it out by office's 203.0.113.0/24")) << r1_way;

    // The owner drops the set (r1's announcement first): r2 removes its file and its way.
    const std::string dropped = net.publish({control::SetAnnouncement{net.member_node(0), {}, {}},
                                             control::SetPrefixSet{"office", std::nullopt}},
                                            {0, 1});
    EXPECT_EQ(count(dropped, "\"published\""), 2u) << dropped;
    for (int i = 0; i < 600 && std::filesystem::exists(kept_b); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_FALSE(std::filesystem::exists(kept_b));
    way = ask_until([&] { return route("203.0.113.9"); },
                    [](const std::string& a) { return has(a, "computed   unreachable"); });
    EXPECT_TRUE(has(way, "computed   unreachable")) << way;
}

}  // namespace
}  // namespace qv::daemon::testing
