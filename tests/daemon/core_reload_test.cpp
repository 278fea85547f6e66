// The configuration reload: which sections only a restart applies, and what a reload changes live.

#include <filesystem>
#include <fstream>
#include <functional>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/strand.hpp>
#include <asio/use_future.hpp>
#include <gtest/gtest.h>

#include "control/chain_text.hpp"
#include "control/network_id.hpp"
#include "daemon/config/load.hpp"
#include "daemon/core/network.hpp"
#include "daemon/core/reload.hpp"
#include "daemon/membership/support.hpp"
#include "daemon/support/core_daemon.hpp"

namespace qv::daemon::core {
namespace {

namespace fs = std::filesystem;
using testing::chain_of;
using testing::genesis;
using testing::IdleGate;
using testing::key;

// Reads an address for the tables below. gtest's ASSERT macros cannot be used in a function that
// returns a value, so bad text is recorded as a failure and a default address goes back, which
// keeps the optional from being read while empty.
SocketAddr addr(std::string_view text) {
    auto a = SocketAddr::parse(text);
    EXPECT_TRUE(a) << text;
    return a ? *a : SocketAddr{};
}

// One case: a change made to a copy of the starting configuration, and the exact entries, in
// order, that needs_restart has to return for it.
struct Row {
    const char* what;
    std::function<void(config::Config&)> change;
    std::vector<std::string> entries;
};

TEST(NeedsRestart, EachSectionIsNamedWhenAnyOfItsValuesDiffersAndInTheTablesOrder) {
    // The configuration holds URLs as shared pointers to const, so each one is parsed and wrapped
    // here.
    const auto url = [](std::string_view u) {
        auto parsed = Url::parse(u);
        EXPECT_TRUE(parsed) << u;
        return std::make_shared<const Url>(*parsed);
    };
    // The first three rows expect no entry: an unchanged configuration, a new hint and another
    // chain path. Hints and the chain file are what a reload takes up live, as the Reload tests
    // further down show. Each row after them changes a value that only a restart applies.
    const std::vector<Row> rows{
        {"nothing", [](config::Config&) {}, {}},
        {"hints",
         [&](config::Config& c) {
             c.hint.push_back({"*", url("https://relay.example/"), {}});
         },
         {}},
        {"chain", [](config::Config& c) { c.chain = "/var/lib/other.chain"; }, {}},
        {"announce", [](config::Config& c) { c.announce_interval = 60; }, {"announce_interval"}},
        {"mtu", [](config::Config& c) { c.interface.mtu = 1400; }, {"[interface]"}},
        {"interface name", [](config::Config& c) { c.interface.name = "qv1"; }, {"[interface]"}},
        {"vrf", [](config::Config& c) { c.interface.vrf = 7; }, {"[interface]"}},
        {"enabled", [](config::Config& c) { c.interface.enabled = false; }, {"[interface]"}},
        {"port", [](config::Config& c) { c.endpoint.port = 7000; }, {"[endpoint]"}},
        {"relays set",
         [&](config::Config& c) { c.endpoint.relays = std::vector{url("https://r.example/")}; },
         {"[endpoint]"}},
        {"bind", [](config::Config& c) { c.endpoint.bind = {addr("127.0.0.1:7000")}; }, {"[endpoint]"}},
        {"hosts",
         [](config::Config& c) { c.endpoint.hosts["a"] = {*IpAddr::parse("192.0.2.1")}; },
         {"[endpoint]"}},
        {"mdns", [](config::Config& c) { c.endpoint.mdns = true; }, {"[endpoint]"}},
        {"congestion",
         [](config::Config& c) { c.endpoint.congestion = config::Congestion::bbr; },
         {"[endpoint]"}},
        {"ca roots", [](config::Config& c) { c.endpoint.extra_ca_roots = {"/etc/ca.pem"}; }, {"[endpoint]"}},
        {"forwarding", [](config::Config& c) { c.forwarding.enabled = true; }, {"[forwarding]"}},
        {"upstream",
         [](config::Config& c) { c.forwarding.upstream = config::Upstream::uplink; },
         {"[forwarding]"}},
        {"member route",
         [](config::Config& c) {
             c.member_routes.push_back({*IpPrefix::parse("0.0.0.0/0"), {"exit"}});
         },
         {"[[route]]"}},
        {"set",
         [](config::Config& c) {
             c.set.push_back({"lan", "/etc/lan.txt"});
         },
         {"[[set]]"}},
        {"dns", [](config::Config& c) { c.dns.servers = config::DnsExit{}; }, {"[dns]"}},
        {"resolver",
         [](config::Config& c) {
             c.resolver = config::Resolver{addr("127.0.0.1:53"), {}};
         },
         {"[resolver]"}},
        {"socks",
         [](config::Config& c) {
             c.socks = config::Socks{addr("127.0.0.1:1080"), "exit"};
         },
         {"[socks]"}},
        {"uplink", [](config::Config& c) { c.uplink = config::Uplink{"eth0"}; }, {"[uplink]"}},
        {"lan",
         [](config::Config& c) {
             c.lan = config::Lan{"eth1", *IpPrefix::parse("192.168.1.1/24")};
         },
         {"[lan]"}},
        {"mtu and dns",
         [](config::Config& c) {
             // The changes lie in two sections, and each section gives one entry, in the table's
             // order.
             c.interface.mtu = 1400;
             c.dns.servers = std::vector{*IpAddr::parse("192.0.2.53")};
         },
         {"[interface]", "[dns]"}},
        {"every section",
         [&](config::Config& c) {
             // One change in each section that can be named, which pins the complete list and its
             // order. A new section that needs a restart has to be added here and to the expected
             // entries.
             c.announce_interval = 1;
             c.interface.mtu = 1400;
             c.endpoint.port = 1;
             c.forwarding.enabled = true;
             c.member_routes.push_back({*IpPrefix::parse("10.0.0.0/8"), {"r"}});
             c.set.push_back({"s", "/s"});
             c.dns.servers = config::DnsExit{};
             c.resolver = config::Resolver{addr("127.0.0.1:53"), {}};
             c.socks = config::Socks{addr("127.0.0.1:1080"), "exit"};
             c.uplink = config::Uplink{"eth0"};
             c.lan = config::Lan{"eth1", *IpPrefix::parse("192.168.1.1/24")};
             // The start has no access section, so even one with nothing but default values counts
             // as a difference.
             c.access = config::Access{};
         },
         {"announce_interval", "[interface]", "[endpoint]", "[forwarding]", "[[route]]", "[[set]]", "[dns]",
          "[resolver]", "[socks]", "[uplink]", "[lan]", "[access]"}},
    };
    const config::Config start;
    for (const auto& row : rows) {
        // Each row works on a new copy, so changes from earlier rows do not add up.
        config::Config now = start;
        row.change(now);
        EXPECT_EQ(needs_restart(start, now), row.entries) << row.what;
        // Both ways: what a restart would undo is named as well.
        EXPECT_EQ(needs_restart(now, start), row.entries) << row.what;
    }
}

// Here the start already has an access section with a network and one router, so a row can change
// a single key inside it rather than add the whole section.
TEST(NeedsRestart, TheAccessSectionCountsEveryKeyButThePin) {
    // Every call makes a new object, even for the same text. The row that keeps the relay's text
    // depends on this: comparing the pointers instead of the URLs would report [access] there.
    const auto url = [](std::string_view u) { return std::make_shared<const Url>(*Url::parse(u)); };
    config::Config start;
    start.access = config::Access{};
    start.access->network = key(3).public_key();
    start.access->router.push_back({"r0", key(6).public_key(), url("https://relay.example/"), {}});
    const std::vector<Row> rows{
        {"pin", [](config::Config& c) { c.access->pin = "r1"; }, {}},
        {"gone", [](config::Config& c) { c.access.reset(); }, {"[access]"}},
        {"registrar", [](config::Config& c) { c.access->registrar = "r2"; }, {"[access]"}},
        {"serve", [](config::Config& c) { c.access->serve = true; }, {"[access]"}},
        {"network", [](config::Config& c) { c.access->network = key(4).public_key(); }, {"[access]"}},
        {"tables", [](config::Config& c) { c.access->tables = 100; }, {"[access]"}},
        {"router",
         [](config::Config& c) {
             c.access->router.push_back({"r1", key(5).public_key(), {}, {}});
         },
         {"[access]"}},
        // A relay URL is a shared object: the same text in another one is no change.
        {"router relay, same text",
         [&](config::Config& c) { c.access->router[0].relay = url("https://relay.example/"); },
         {}},
        {"router relay",
         [&](config::Config& c) { c.access->router[0].relay = url("https://r2.example/"); },
         {"[access]"}},
        {"router relay gone", [](config::Config& c) { c.access->router[0].relay.reset(); }, {"[access]"}},
    };
    for (const auto& row : rows) {
        config::Config now = start;
        row.change(now);
        EXPECT_EQ(needs_restart(start, now), row.entries) << row.what;
    }
    // The pin is taken from the new file; the rest of the section stays the start's.
    config::Config now = start;
    // Two keys change at once, one live and one not. The start never set a registrar, so the
    // merged result has to show pin r1 and still no registrar, although the new file says r2.
    now.access->pin = "r1";
    now.access->registrar = "r2";
    const auto applied = config_applied(start, now);
    EXPECT_EQ(applied.access->pin, "r1");
    EXPECT_EQ(applied.access->registrar, std::nullopt);
}

// Fixture for whole reloads. A test rewrites the configuration file with write(), calls reload(),
// which runs daemon_reload to its end, and then looks at both the returned info and the daemon's
// state.
class Reload : public testing::CoreDaemon {
protected:
    // The configuration read from its file, as the daemon's start reads it.
    void SetUp() override {
        // The base goes first, since the lines below already use d_.
        CoreDaemon::SetUp();
        write("[interface]\nenabled = false\n");
        auto loaded = config::config_load_file(d_->config_path);
        // A fatal failure in SetUp keeps the test body from running, so no test goes on with a
        // configuration that was not read.
        ASSERT_TRUE(loaded) << loaded.error().joined();
        // This becomes the running configuration. As it comes from the same file that reload()
        // reads, a reload with no write in between finds no difference.
        d_->config.set(std::make_shared<const config::Config>(std::move(*loaded)));
    }
    // Replaces the whole file. The temporary stream is closed at the end of the statement, so the
    // text is on disk before a reload reads it. Since enabled is true by default, a text that
    // leaves out enabled = false would change [interface] as well.
    void write(const std::string& text) { std::ofstream(d_->config_path) << text; }
    Result<ipc::ReloadInfo> reload() { return run(daemon_reload(*d_)); }
};

TEST_F(Reload, ChangedSectionsAreReportedAtEveryReloadAndTheStartValuesKept) {
    auto same = reload();
    ASSERT_TRUE(same) << same.error().joined();
    // Nothing was written since SetUp, so every list is empty and every count zero.
    EXPECT_EQ(*same, ipc::ReloadInfo{});

    write("[interface]\nenabled = false\nmtu = 1400\n[dns]\nservers = [\"192.0.2.53\"]\n");
    // The second round reads the same file again. Had the first reload taken the new mtu and
    // servers as its base for comparison, the second would report nothing, and the pending restart
    // would be forgotten.
    for (int i = 0; i < 2; ++i) {
        auto changed = reload();
        ASSERT_TRUE(changed) << changed.error().joined();
        EXPECT_EQ(changed->needs_restart, (std::vector<std::string>{"[interface]", "[dns]"})) << i;
        // What runs is still what the daemon started with.
        EXPECT_EQ(d_->current_config()->interface.mtu, 1280);
    }
}

TEST_F(Reload, HintsApplyAtOnceAndABadFileChangesNothing) {
    // The [interface] part repeats what SetUp wrote, so the hint is the only difference.
    write("[interface]\nenabled = false\n[[hint]]\nname = \"n1\"\ndirect = [\"127.0.0.1:7001\"]\n");
    auto hinted = reload();
    ASSERT_TRUE(hinted) << hinted.error().joined();
    EXPECT_TRUE(hinted->needs_restart.empty());
    ASSERT_EQ(d_->current_config()->hint.size(), 1u);
    EXPECT_EQ(d_->current_config()->hint[0].name, "n1");

    // Keeps the pointer itself. The comparison at the end is between pointers, so it shows that
    // the failed reload did not even install an equal copy.
    const auto before = d_->current_config();
    // A number where a boolean belongs makes the load fail before anything can be applied.
    write("[interface]\nenabled = 3\n");
    auto bad = reload();
    ASSERT_FALSE(bad);
    EXPECT_EQ(d_->current_config(), before);
}

TEST_F(Reload, AChainFileJoinsOutsideANetworkAndAnotherNetworksIsRefusedInside) {
    // A chain of one block is enough to join with; its network id is what the daemon has to report
    // afterwards.
    const std::vector<control::SignedBlock> ours{genesis({key(7), key(8)})};
    std::ofstream(dir_ / "ours.chain") << control::chain_to_text(ours);
    write(fmt::format("chain = \"{}\"\n[interface]\nenabled = false\n", (dir_ / "ours.chain").string()));
    auto joined = reload();
    ASSERT_TRUE(joined) << joined.error().joined();
    // Has to be fatal, because the next line reads through this value.
    ASSERT_TRUE(d_->network.get().value);
    EXPECT_EQ(d_->network.get().value->network, ours[0].block.network);
    // The chain is also stored in the daemon's own state directory, apart from the file the
    // configuration names.
    EXPECT_TRUE(fs::exists(d_->state_dir.chain()));

    // Another one-block chain, made with a different key and a different transaction, so that it
    // belongs to another network.
    std::vector<control::Transaction> txs{testing::add_node(key(7), "elsewhere")};
    const std::vector<control::SignedBlock> theirs{
        control::block_new(key(2), 0, control::BlockId{}, 1'700'000'000'000, std::move(txs))};
    // Overwrites the file at the same path. The configuration text stays as it was, so only the
    // content of the chain file can make this reload fail.
    std::ofstream(dir_ / "ours.chain") << control::chain_to_text(theirs);
    auto refused = reload();
    ASSERT_FALSE(refused);
    // rfind with position 0 matches only at the start of the text. The fixed opening is checked,
    // and the reason after it is left open.
    EXPECT_EQ(refused.error().joined().rfind("the other settings were applied, but not the chain file: ", 0),
              0u)
        << refused.error().joined();
    // The refusal leaves the daemon in the network it joined first.
    EXPECT_EQ(d_->network.get().value->network, ours[0].block.network);
}

TEST_F(Reload, ACustomerDeviceTakesTheHintsAndNoChainFile) {
    // Having a customer gate is what makes this daemon a customer device, so it is set before the
    // reload.
    d_->customer_gate = std::make_shared<IdleGate>();
    // Built just like the chain that joins in the test above, so it is the gate and not the file
    // that keeps the daemon out of a network.
    const std::vector<control::SignedBlock> ours{genesis({key(7), key(8)})};
    std::ofstream(dir_ / "ours.chain") << control::chain_to_text(ours);
    write(
        fmt::format("chain = \"{}\"\n[interface]\nenabled = false\n[[hint]]\nname = \"n1\"\ndirect = "
                    "[\"127.0.0.1:7001\"]\n",
                    (dir_ / "ours.chain").string()));
    auto reloaded = reload();
    ASSERT_TRUE(reloaded) << reloaded.error().joined();
    // The chain file is passed over without an error or an entry in the answer, and the new hint
    // is not reported either.
    EXPECT_EQ(*reloaded, ipc::ReloadInfo{});
    // Neither trace of a join may appear: no network in memory and no chain in the state
    // directory.
    EXPECT_FALSE(d_->network.get().value);
    EXPECT_FALSE(fs::exists(d_->state_dir.chain()));
    // The hint from the same file did apply, so the reload was carried through and not merely
    // skipped.
    EXPECT_EQ(d_->current_config()->hint.size(), 1u);
}

}  // namespace
}  // namespace qv::daemon::core
