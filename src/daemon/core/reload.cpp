/*
 * A reload reads the file, publishes a merged configuration and applies the live parts in order:
 * the customer pin, the hints and chain blocks, then the set files. Only a failure to read the
 * configuration stops it early; chain and set errors are kept until the end so that the other
 * steps still run. Peer names taken before and after these steps give the added, removed and kept
 * peers. Work on the engine and the gate hops to the d.net executor, and the change lock, where
 * there is one, is held throughout.
 */
#include "daemon/core/reload.hpp"

#include <algorithm>
#include <optional>

#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "base/async/runtime.hpp"
#include "base/log.hpp"
#include "base/text.hpp"
#include "daemon/access/set_files.hpp"
#include "daemon/config/load.hpp"
#include "daemon/core/equality.hpp"
#include "daemon/core/handler.hpp"
#include "daemon/core/network.hpp"
#include "daemon/core/sets_gate.hpp"
#include "daemon/customer/startup.hpp"
#include "daemon/gate/choose.hpp"
#include "daemon/membership/membership.hpp"
#include "daemon/sets/network.hpp"

namespace qv::daemon::core {
namespace {

constexpr std::string_view kDaemonTarget = "quorvanetd::daemon";

// These comparisons name their fields one by one. A field added to a section goes unnoticed by
// needs_restart until it is added here too.
bool same_interface(const config::Interface& a, const config::Interface& b) {
    return a.enabled == b.enabled && a.mtu == b.mtu && a.name == b.name && a.vrf == b.vrf;
}

bool same_endpoint(const config::EndpointSection& a, const config::EndpointSection& b) {
    return a.congestion == b.congestion && a.wire_congestion == b.wire_congestion && a.port == b.port &&
           a.packet_threshold == b.packet_threshold && ipc::equal(a.relays, b.relays) &&
           a.lookup == b.lookup && a.bind == b.bind && a.extra_ca_roots == b.extra_ca_roots &&
           a.hosts == b.hosts && a.n0_address_lookup == b.n0_address_lookup && a.mdns == b.mdns;
}

bool same_sets(const std::vector<config::SetConfig>& a, const std::vector<config::SetConfig>& b) {
    // Order counts: the same sets listed in another order are reported as changed.
    return std::ranges::equal(a, b, [](const config::SetConfig& x, const config::SetConfig& y) {
        return x.name == y.name && x.prefixes == y.prefixes;
    });
}

template <class T, class Same>
bool same_optional(const std::optional<T>& a, const std::optional<T>& b, Same same) {
    // Two absent sections are equal, and one present on one side only is a change. Past this check
    // both are present or both absent, so testing one is enough.
    if (a.has_value() != b.has_value()) return false;
    return !a || same(*a, *b);
}

// Every key but `pin`, which the reload applies.
bool same_access(const config::Access& a, const config::Access& b) {
    return a.serve == b.serve && a.vrf == b.vrf && a.tables == b.tables && a.network == b.network &&
           a.ipv4 == b.ipv4 && a.registrar == b.registrar && ipc::equal(a.router, b.router);
}

asio::awaitable<Result<config::Config>> load(const Node& d) {
    // The path is captured by value, so the reader does not touch the node when it runs on a
    // blocking thread. Without such a pool it runs in place.
    auto read = [path = d.config_path] { return config::config_load_file(path); };
    if (!d.blocking) co_return read();
    co_return co_await async::run_blocking(*d.blocking, std::move(read));
}

}  // namespace

std::vector<std::string> needs_restart(const config::Config& start, const config::Config& now) {
    std::vector<std::string> out;
    // Rows are appended in call order, which is the order the caller sees.
    auto row = [&](bool same, std::string_view entry) {
        if (!same) out.emplace_back(entry);
    };
    row(start.announce_interval == now.announce_interval, "announce_interval");
    row(same_interface(start.interface, now.interface), "[interface]");
    row(same_endpoint(start.endpoint, now.endpoint), "[endpoint]");
    row(start.forwarding.enabled == now.forwarding.enabled &&
            start.forwarding.upstream == now.forwarding.upstream,
        "[forwarding]");
    row(start.member_routes == now.member_routes && ipc::equal(start.router_routes, now.router_routes),
        "[[route]]");
    row(same_sets(start.set, now.set), "[[set]]");
    row(start.dns.servers == now.dns.servers, "[dns]");
    row(same_optional(start.resolver, now.resolver,
                      [](const config::Resolver& a, const config::Resolver& b) {
                          return a.here == b.here && a.sets == b.sets;
                      }),
        "[resolver]");
    row(same_optional(start.socks, now.socks,
                      [](const config::Socks& a, const config::Socks& b) {
                          return a.listen == b.listen && a.via == b.via;
                      }),
        "[socks]");
    row(same_optional(start.uplink, now.uplink,
                      [](const config::Uplink& a, const config::Uplink& b) {
                          return a.interface == b.interface;
                      }),
        "[uplink]");
    row(same_optional(start.lan, now.lan,
                      [](const config::Lan& a, const config::Lan& b) {
                          return a.interface == b.interface && a.address == b.address;
                      }),
        "[lan]");
    row(same_optional(start.access, now.access, same_access), "[access]");
    return out;
}

config::Config config_applied(const config::Config& start, const config::Config& now) {
    // Starting from the old values keeps the restart comparison honest over many reloads. With an
    // mtu of 1280 at start and 1400 in the file, the running value stays 1280, so each reload
    // names [interface] until a restart or until the file says 1280 again.
    config::Config out = start;
    out.hint = now.hint;
    out.chain = now.chain;
    // The pin is cleared when the file no longer has an [access] section. If the running
    // configuration has none, a new section is not taken in, pin included; it waits for the
    // restart.
    if (out.access) out.access->pin = now.access ? now.access->pin : std::nullopt;
    return out;
}

asio::awaitable<std::set<std::string>> engine_peer_names(const Node& d) {
    std::set<std::string> names;
    // The local copy of the slot's value keeps this network alive across the hop to the other
    // executor.
    const auto current = d.network.get().value;
    if (!current || !current->member_engine) co_return names;
    // The engine belongs to the packet path's executor.
    co_await async::run_on(d.net, [&] {
        for (auto& p : current->member_engine->peer_snapshots()) names.insert(std::move(p.name));
    });
    co_return names;
}

// The sets step, on the network as it is now (one just joined too): a router's [[set]] files are
// read again and the gate's router takes them; its keeper follows.
asio::awaitable<Status> reload_sets(Node& d, const config::Config& start) {
    const auto current = d.network.get().value;
    if (!current || !current->gate || !current->gate->choice) co_return Status{};
    const auto choice = current->gate->choice;
    bool router = false;
    // The applied router is read on the executor that owns the gate, not here.
    co_await async::run_on(d.net, [&] { router = choice->applied.router != nullptr; });
    if (!router) co_return Status{};
    // The set list comes from the running configuration, so edited files take effect now while
    // changes to the [[set]] sections wait for a restart. Reading comes before the gate is
    // touched: a bad file leaves the router's sets as they were.
    auto configured = access::read_configured_sets(start.set);
    if (!configured)
        co_return std::unexpected(std::move(configured).error().context("reading the sets again"));
    Status done;
    co_await async::run_on(d.net, [&] {
        GateSets gate(choice);
        done = sets::sets_reload(gate, std::move(*configured),
                                 current->sets ? current->sets->keeper.get() : nullptr);
    });
    if (!done) co_return std::unexpected(std::move(done).error().context("reading the sets again"));
    co_return Status{};
}

asio::awaitable<Result<ipc::ReloadInfo>> daemon_reload(Node& d) {
    // Held until the coroutine returns, so two reloads sharing the lock cannot interleave at a
    // co_await.
    std::optional<ChangeLock::Held> held;
    if (d.change_lock) held.emplace(co_await d.change_lock->lock());
    auto loaded = co_await load(d);
    if (!loaded) co_return std::unexpected(std::move(loaded).error());
    const config::Config& fresh = *loaded;
    // This snapshot stays the old configuration after the new one is published below; the restart
    // comparison and the sets step depend on that.
    const auto start = d.current_config();

    // Set at most once: a failed read leaves chain_blocks empty, which skips the steps that could
    // set it again.
    std::optional<Error> chain_error;
    std::optional<std::vector<control::SignedBlock>> chain_blocks;
    // A customer device holds no chain: the chain file is not its business.
    if (!d.customer_gate) {
        if (auto read = config::config_read_chain_file(fresh); !read) chain_error = std::move(read).error();
        else chain_blocks = std::move(*read);
    }

    // Published before the chain step, so whatever reads the daemon's configuration while joining
    // finds the new hints.
    d.config.set(std::make_shared<const config::Config>(config_applied(*start, fresh)));
    // Taken before the chain step, which can bring peers in or take them out.
    const auto before = co_await engine_peer_names(d);
    // A customer device's pin applies at once.
    if (d.customer && d.customer->gate && d.customer->gate->choice) {
        const std::optional<std::string> pin = fresh.access ? fresh.access->pin : std::nullopt;
        co_await async::run_on(d.net, [&] { gate::tun_gate_apply_pin(*d.customer->gate->choice, pin); });
    }

    // A running membership takes the blocks as additions to its chain. Without one, the blocks
    // must form a whole chain of their own, and its network is joined. With neither membership nor
    // blocks, nothing happens.
    if (auto current = d.network.get().value; current && current->membership) {
        current->membership->set_hints(fresh.hint);
        current->membership->refresh();
        if (chain_blocks) {
            auto outcome = current->membership->apply_outside_blocks(*chain_blocks);
            if (!outcome) chain_error = std::move(outcome).error();
            else daemon_log_chain_file_outcome(*outcome);
        }
    } else if (chain_blocks) {
        auto chain = control::Chain::from_blocks(std::move(*chain_blocks));
        if (!chain) {
            chain_error = control::to_error(chain.error());
        } else if (auto joined = co_await join_by_chain(d, std::move(*chain)); !joined) {
            chain_error = std::move(joined).error();
        }
    }

    // Runs after the chain step even if that failed, so a gate that came with a network just
    // joined gets its sets too.
    const auto sets = co_await reload_sets(d, *start);

    const auto after = co_await engine_peer_names(d);
    ipc::ReloadInfo info;
    // The set algorithms need sorted input, which std::set gives. Before {a, b} and after {b, c}
    // yield added c, removed a and kept 1.
    std::ranges::set_difference(after, before, std::back_inserter(info.added));
    std::ranges::set_difference(before, after, std::back_inserter(info.removed));
    std::vector<std::string> both;
    std::ranges::set_intersection(before, after, std::back_inserter(both));
    info.kept = both.size();
    info.needs_restart = needs_restart(*start, fresh);

    log::info(kDaemonTarget, "configuration reloaded",
              {log::field("added", quoted_list(info.added)), log::field("removed", quoted_list(info.removed)),
               log::field("kept", info.kept)});
    if (!info.needs_restart.empty())
        log::warn(kDaemonTarget, "changed settings take effect after a restart",
                  {log::field("settings", quoted_list(info.needs_restart))});
    // The errors come out only now, after the log lines, and the chain error goes first: if both
    // steps failed, it is the one returned.
    if (chain_error)
        co_return std::unexpected(
            std::move(*chain_error).context("the other settings were applied, but not the chain file"));
    if (!sets)
        co_return std::unexpected(
            Error(sets.error()).context("the other settings were applied, but not the sets"));
    co_return info;
}

}  // namespace qv::daemon::core
