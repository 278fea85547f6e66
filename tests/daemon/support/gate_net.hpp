#pragma once
// Daemons of one network in network namespaces of their own, for the tests that run as root:
// each pair of namespaces joined by a veth pair (as membership/netns.hpp draws it), a chain
// that lists the members by name with their overlay IPv4 addresses and announced routes, a
// configuration per member, and `quorvanetd run` forked into each namespace (netns_daemon.hpp)
// with its standard error in a file kept across starts. The destructor kills what still runs and
// removes the namespaces and folders.

#include <array>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "base/hex.hpp"
#include "control/addressing.hpp"
#include "control/block.hpp"
#include "control/chain_text.hpp"
#include "daemon/membership/netns.hpp"
#include "daemon/membership/support.hpp"
#include "daemon/state/state_dir.hpp"
#include "daemon/support/netns_daemon.hpp"

namespace qv::daemon::testing {

namespace gate_fs = std::filesystem;

// One member of the network as the test writes it.
struct GateMember {
    std::string name;
    std::optional<IpAddr> ipv4;
    std::vector<IpPrefix> routes;            // announced in the chain
    std::string config;                      // more configuration, after the endpoint and hint sections
    std::string endpoint = "relays = []\n";  // the [endpoint] settings besides the port
    std::vector<std::string> sets = {};      // the named sets it lets out, announced in the chain
};

// Customer devices in the chain: the customer pool and each device's address in it (or none). The
// devices' keys are made in folders of their own beside the members'; the test runs them.
struct GateCustomers {
    IpPrefix pool;
    std::vector<std::optional<IpAddr>> ipv4;
};

// Three members in a triangle of namespaces, each with its daemon.
class GateNet {
public:
    static constexpr std::uint16_t kPort = 7420;
    // A member's configuration that asks for no DNS servers.
    static constexpr const char* kNoDns = "[dns]\nservers = []\n";

    // `sets`: the chain's named sets with their hashes in hex, as `quorvanet set hash` gives them.
    GateNet(std::array<GateMember, 3> members, std::optional<IpPrefix> pool,
            std::map<std::string, std::string> sets = {}, std::optional<GateCustomers> customers = {})
        : members_(std::move(members)) {
        char tmpl[] = "/tmp/qvd-gate-XXXXXX";
        if (!::mkdtemp(tmpl)) return;
        dir_ = tmpl;
        for (int i = 0; i < 3; ++i) {
            gate_fs::create_directories(node_dir(i) / "state");
            auto k = identity_load_or_create(StateDir(node_dir(i) / "state").node_key());
            if (!k) return;
            keys_.push_back(*k);
        }
        const std::size_t devices = customers ? customers->ipv4.size() : 0;
        for (std::size_t c = 0; c < devices; ++c) {
            gate_fs::create_directories(customer_dir(c) / "state");
            auto k = identity_load_or_create(StateDir(customer_dir(c) / "state").node_key());
            if (!k) return;
            customer_keys_.push_back(*k);
        }
        std::vector<control::Transaction> txs;
        if (pool) txs.push_back(control::SetPool{pool});
        if (customers) txs.push_back(control::SetCustomerPool{customers->pool});
        for (std::size_t c = 0; c < devices; ++c)
            txs.push_back(control::AddCustomer{customer_keys_[c].public_key(), customers->ipv4[c]});
        for (int i = 0; i < 3; ++i) {
            control::AddNode a = add_node(keys_[i], members_[i].name);
            a.node.ipv4 = members_[i].ipv4;
            txs.push_back(a);
        }
        for (int i = 0; i < 3; ++i)
            if (!members_[i].routes.empty())
                txs.push_back(control::SetRoutes{keys_[i].public_key(), members_[i].routes});
        for (const auto& [name, hex] : sets) {
            control::SetHash hash{};
            if (!from_hex_into(hex, hash)) {
                error = "not a set's hash: " + hex;
                return;
            }
            txs.push_back(control::SetPrefixSet{name, hash});
        }
        for (int i = 0; i < 3; ++i) {
            if (members_[i].sets.empty()) continue;
            control::SetAnnouncement a{keys_[i].public_key(), {}, {}};
            for (const auto& name : members_[i].sets) a.lets_out.push_back(control::Destination::set(name));
            txs.push_back(std::move(a));
        }
        blocks_.push_back(
            control::block_new(owner(), 0, control::BlockId{}, 1'700'000'000'000, std::move(txs)));
        const std::string chain = control::chain_to_text(blocks_);
        for (int i = 0; i < 3; ++i) {
            std::ofstream(StateDir(node_dir(i) / "state").chain()) << chain;
            std::string config =
                fmt::format("announce_interval = 1\n{}\n[endpoint]\nport = {}\n{}n0_address_lookup = false\n",
                            members_[i].config, kPort, members_[i].endpoint);
            for (int j = 0; j < 3; ++j) {
                if (j == i) continue;
                config += fmt::format("[[hint]]\nname = \"{}\"\ndirect = [\"{}:{}\"]\n", members_[j].name,
                                      net_.addr(j, i), kPort);
            }
            std::ofstream(config_path(i)) << config;
        }
        ok = net_.ok;
        error = net_.error;
    }
    ~GateNet() {
        for (auto& d : daemons_) d.reset();
        if (!dir_.empty()) gate_fs::remove_all(dir_);
    }

    // Starts (or starts again) member i's daemon; its log is kept across starts.
    NetnsDaemon& start(int i) {
        daemons_[i].reset();
        daemons_[i] =
            std::make_unique<NetnsDaemon>(net_.ns[i], node_dir(i) / "stderr",
                                          run_args(node_dir(i) / "state", config_path(i), socket(i)),
                                          DaemonStart{.log_level = "debug",
                                                      .env = env[i],
                                                      .keep_log = true,
                                                      .umask = -1,
                                                      .resolv_conf = resolv_conf[i]});
        return *daemons_[i];
    }
    NetnsDaemon& daemon(int i) { return *daemons_[i]; }
    std::string log(int i) const { return file_text(node_dir(i) / "stderr"); }
    // Waits up to `bound` for `part` in member i's log.
    bool log_shows(int i, const std::string& part, std::chrono::milliseconds bound) const {
        const auto end = std::chrono::steady_clock::now() + bound;
        while (log(i).find(part) == std::string::npos && std::chrono::steady_clock::now() < end)
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        return log(i).find(part) != std::string::npos;
    }
    std::string logs() const {
        std::string out;
        for (int i = 0; i < 3; ++i) out += fmt::format("---- {} ----\n{}\n", members_[i].name, log(i));
        return out;
    }
    // A command run in member i's namespace.
    std::string in(int i, const std::string& cmd, int* status = nullptr) const {
        return command_output(fmt::format("ip netns exec {} {}", net_.ns[i], cmd), status);
    }
    // Pings `to` from member i until one answer comes back, a few rounds at most (the first
    // packets wait for the dial); `out` holds the last round's output.
    bool pings(int from, const std::string& to, std::string* out) const {
        for (int round = 0; round < 5; ++round) {
            int status = -1;
            *out = in(from, fmt::format("ping -c 3 -i 0.2 -W 3 {}", to), &status);
            if (status == 0) return true;
        }
        return false;
    }
    // The command-line program asking member i's daemon.
    std::string cli(int i, const std::string& args, int* status = nullptr) const {
        return cli_output(socket(i), args, status);
    }
    // The owner's next block of `txs`, handed to member i's daemon as the owner's tools do; the
    // daemon's answer.
    std::string publish(int i, std::vector<control::Transaction> txs) {
        const auto& last = blocks_.back();
        blocks_.push_back(control::block_new(owner(), last.block.height + 1, last.id(),
                                             1'700'000'000'000 + blocks_.size(), std::move(txs)));
        return api_ask(socket(i), ipc::req::Publish{control::chain_to_text(blocks_)});
    }
    const std::string& ns(int i) const { return net_.ns[i]; }
    std::string link_addr(int i, int j) const { return net_.addr(i, j); }
    IpAddr overlay_v6(int i) const {
        return control::overlay_member_v6_address(blocks_[0].block.network, keys_[i].public_key());
    }
    const control::NetworkId& network() const { return blocks_[0].block.network; }
    // The owner's next block on the chain, handed to the daemons of `to` as the owner's tools hand
    // it (the publish request); their answers, one a line.
    std::string publish(std::vector<control::Transaction> txs, const std::vector<int>& to) {
        const auto& prev = blocks_.back();
        blocks_.push_back(control::block_new(owner(), prev.block.height + 1, prev.id(),
                                             prev.block.time + 1000, std::move(txs)));
        const std::string chain = control::chain_to_text(blocks_);
        std::string answers;
        for (int i : to) answers += api_ask(socket(i), ipc::req::Publish{chain});
        return answers;
    }
    control::NodeId member_node(int i) const { return keys_[i].public_key(); }
    gate_fs::path node_dir(int i) const { return dir_ / members_[i].name; }
    gate_fs::path config_path(int i) const { return node_dir(i) / "quorvanet.toml"; }
    // Customer device c's folder, its key in state/ (see GateCustomers).
    gate_fs::path customer_dir(std::size_t c) const { return dir_ / fmt::format("customer{}", c); }
    std::string member_id(int i) const { return to_hex(keys_[i].public_key()); }
    std::string customer_id(std::size_t c) const { return to_hex(customer_keys_[c].public_key()); }
    gate_fs::path socket(int i) const { return node_dir(i) / "run" / "quorvanetd.sock"; }

    bool ok = false;
    std::string error;
    // What each member's daemon reads as /etc/resolv.conf; empty: the host's.
    std::array<std::string, 3> resolv_conf;
    // More of a member's environment ("NAME=value"), such as the address of its system bus.
    std::array<std::vector<std::string>, 3> env;

private:
    std::array<GateMember, 3> members_;
    NetnsTriangle net_;
    gate_fs::path dir_;
    std::vector<crypto::SecretKey> keys_;
    std::vector<crypto::SecretKey> customer_keys_;
    std::vector<control::SignedBlock> blocks_;
    std::array<std::unique_ptr<NetnsDaemon>, 3> daemons_;
};

#define QV_GATE_NET(net, ...)                                                                             \
    if (::geteuid() != 0) GTEST_SKIP() << "needs root: the test makes network namespaces and veth pairs"; \
    ::qv::daemon::testing::GateNet net{__VA_ARGS__};                                                      \
    ASSERT_TRUE(net.ok) << "cannot make the network: " << net.error

}  // namespace qv::daemon::testing
