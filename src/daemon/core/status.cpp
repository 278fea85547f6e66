/*
 * Builds the node's status report from the network state, the gate's records and values the caller
 * read beforehand. status_reply_build fills one NodeInfo: gate_fields adds interface, peers,
 * counters and routes, and calls router_info, which describes the sets and the way of each route
 * and ends with computed_lines. Those two functions read the same router and computed table, taken
 * once as shared pointers. Parts that a node lacks stay absent in the record instead of failing
 * the report.
 */
#include "daemon/core/status.hpp"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <map>
#include <optional>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <toml++/toml.h>

#include "base/file.hpp"
#include "base/hex.hpp"
#include "base/text.hpp"
#include "base/version.hpp"
#include "daemon/access/ways.hpp"
#include "daemon/core/reports_links.hpp"
#include "daemon/core/reports_peers.hpp"
#include "daemon/customer/startup.hpp"
#include "daemon/gate/gate.hpp"
#include "daemon/membership/membership.hpp"
#include "daemon/sets/network.hpp"
#include "daemon/state/left_chains.hpp"
#include "ipc/reports.hpp"
#include "ipc/route_text.hpp"
#include "p2p/socket_addr.hpp"

namespace qv::daemon::core {
namespace {

// The kept copy is a configuration file; those are small.
constexpr std::size_t kAttachedLimit = std::size_t(1) << 20;

// What the report takes of the TUN gate: its interface and addresses, which are fixed while it
// runs, the engine's peers (read by the caller) and counters, and a copy of what is in effect,
// under its lock.
std::string hash_hex(const control::SetHash& h) { return to_hex(h); }

// Compares by hash, not by name alone: a set can be in the chain under the same name with other
// contents, and then the chain's hash is shown.
std::string chain_text(const std::map<std::string, control::SetHash>& chain, const access::Set& set) {
    const auto at = chain.find(set.name);
    if (at == chain.end()) return "not in the chain";
    if (at->second == set.hash) return "the chain's";
    return fmt::format("the chain names {}", hash_hex(at->second));
}

std::string via_text(const access::RouterRoute& r) {
    std::vector<std::string> via;
    for (const auto& hop : r.via) via.push_back(hop.router ? *hop.router : "uplink");
    return fmt::format("via {}", fmt::join(via, ", "));
}

// The computed table's summary and one line per row, each row compared with the written table
// when the router has one.
void computed_lines(const gate::Router& router, const gate::ComputedNow& now,
                    const control::Definition& state, ipc::RouterInfo& info) {
    // The caller must have checked that the table exists; router_info does so before its call.
    const control::Computed& table = *now.table;
    const auto name = ipc::names_from(state);
    std::size_t differ = 0;
    // How many rows each destination has, counted once: a large table has tens of thousands.
    auto key = [](const control::Destination& to) { return std::pair(to.is_prefix(), to.to_string()); };
    std::map<std::pair<bool, std::string>, std::size_t> rows_to;
    for (const auto& row : table.decide) ++rows_to[key(row.to)];
    for (const auto& row : table.decide) {
        const std::size_t same_to = rows_to[key(row.to)];
        std::string label = row.to.to_string();
        // Several rows to one destination would look alike, so each then shows its share: two rows
        // to "office" holding 3 prefixes and 1 read "office (3 prefixes)" and "office (1 prefix)".
        if (same_to >= 2)
            label = fmt::format("{} ({} {})", label, row.prefixes.size(),
                                row.prefixes.size() == 1 ? "prefix" : "prefixes");
        const std::string computed = ipc::fmt_via(row.ways, name);
        std::string line = fmt::format("{} {}", label, computed);
        if (row.to.is_set()) {
            // For a set that is not held, the ways would mislead and are dropped from the line;
            // for a copy other than the chain's, the ways stay and the copy's hash is added.
            const auto at = table.sets.find(row.to.set_name());
            if (at != table.sets.end() && at->second.kind == control::SetState::Kind::NotHeld)
                line = fmt::format("{}: not held, counts as empty", row.to.set_name());
            else if (at != table.sets.end() && at->second.kind == control::SetState::Kind::Other)
                line = fmt::format("{} {} (by its copy {}, not the chain's)", label, computed,
                                   hash_hex(at->second.held));
        }
        if (!router.computed_mode()) {
            // Collects the distinct written routes that the row's prefixes fall under, where an
            // empty entry means that no written route covers a prefix. Thousands of prefixes under
            // one route need a single comparison below.
            std::vector<std::optional<std::size_t>> seen;
            for (const auto& p : row.prefixes) {
                const auto hit = router.written.lookup(p);
                const std::optional<std::size_t> r = hit ? std::optional(hit->route) : std::nullopt;
                if (std::find(seen.begin(), seen.end(), r) == seen.end()) seen.push_back(r);
            }
            bool differs = false;
            for (const auto& r : seen) {
                // Ways are compared as text, so the same routers in another order count as a
                // difference. One differing route is enough to mark the row.
                const std::string written =
                    r && *r < router.routes.size() ? via_text(router.routes[*r]) : "unreachable";
                if (written != computed) {
                    differs = true;
                    break;
                }
            }
            if (differs) {
                // Once the row differs, all its written routes are named, including those that
                // agree, since together they show how the row is split.
                std::vector<std::string> texts;
                for (const auto& r : seen)
                    texts.push_back(r && *r < router.routes.size()
                                        ? fmt::format("{} {}", router.routes[*r].to.to_string(),
                                                      via_text(router.routes[*r]))
                                        : "none");
                line = fmt::format("{}  (written: {})", line, fmt::join(texts, "; "));
                // Counts rows, not prefixes or routes, to match the row total in the summary.
                ++differ;
            }
        }
        info.computed.push_back(std::move(line));
    }
    // Whole milliseconds, rounded down: a run of 1.9 ms shows as 1.
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.took).count();
    if (router.computed_mode())
        info.computed_summary =
            fmt::format("{} rows, routed by (in {} ms; quorvanet route <address>)", table.decide.size(), ms);
    else
        info.computed_summary =
            fmt::format("{} rows, {} {} from the written table (in {} ms; quorvanet route <address>)",
                        table.decide.size(), differ, differ == 1 ? "differs" : "differ", ms);
}

// Per row, the first planned route that holds the row's first prefix. One pass over the plan:
// rows and routes name millions of prefixes at a large network's size, and a search per row
// would keep the report, and the owner that answers it, busy for minutes.
std::vector<std::optional<std::size_t>> first_holders(const std::vector<control::Row>& rows,
                                                      const std::vector<access::Planned>& planned) {
    // Only the first prefix of each row is looked for. Sorting and removing duplicates allows a
    // binary search, and rows that share a first prefix share one answer.
    std::vector<IpPrefix> firsts;
    for (const auto& row : rows)
        if (!row.prefixes.empty()) firsts.push_back(row.prefixes.front());
    std::ranges::sort(firsts);
    firsts.erase(std::unique(firsts.begin(), firsts.end()), firsts.end());
    // Mixes both address halves and the length into a number below 2^20. Two prefixes may meet on
    // one number, which costs an extra search but never gives a wrong answer.
    auto bit = [](const IpPrefix& p) {
        std::uint64_t w0, w1;
        std::memcpy(&w0, p.addr().v6_bytes().data(), 8);
        std::memcpy(&w1, p.addr().v6_bytes().data() + 8, 8);
        const std::uint64_t h =
            (w0 * 0x9e3779b97f4a7c15ull) ^ (w1 * 0xc2b2ae3d27d4eb4full) ^ (p.len() * 0x165667b19e3779f9ull);
        // A shift by 44 leaves 20 of the 64 bits, which must match the size of the table below; a
        // smaller shift would index past its end.
        return static_cast<std::size_t>((h ^ (h >> 29)) >> 44);  // 20 bits
    };
    // A cheap filter before the binary search: an unset flag proves that a planned prefix is no
    // row's first one.
    std::vector<bool> maybe(std::size_t{1} << 20);
    for (const IpPrefix& p : firsts) maybe[bit(p)] = true;
    std::vector<std::optional<std::size_t>> holder(firsts.size());
    // Counts the first prefixes still without a holder, so the walk over the plan can end early,
    // after the route in which the last one is found.
    std::size_t left = firsts.size();
    for (std::size_t i = 0; i < planned.size() && left > 0; ++i)
        for (const IpPrefix& p : planned[i].route.prefixes) {
            if (!maybe[bit(p)]) continue;
            const auto at = std::ranges::lower_bound(firsts, p);
            if (at == firsts.end() || *at != p) continue;
            auto& h = holder[static_cast<std::size_t>(at - firsts.begin())];
            if (!h) h = i, --left;
        }
    std::vector<std::optional<std::size_t>> out;
    out.reserve(rows.size());
    for (const auto& row : rows) {
        // An empty row still takes a place in the result, because the caller reads it by row
        // index.
        if (row.prefixes.empty()) {
            out.emplace_back();
            continue;
        }
        // This search needs no test for a miss: the prefix was put into the sorted list above.
        const auto at = std::ranges::lower_bound(firsts, row.prefixes.front());
        out.push_back(holder[static_cast<std::size_t>(at - firsts.begin())]);
    }
    return out;
}

void gate_fields(const gate::TunGate& g, const std::vector<dataplane::PeerSnapshot>& peers,
                 ipc::NodeInfo& info) {
    info.interface = g.interface;
    if (g.ipv4) info.ipv4 = g.ipv4->addr();
    info.ipv6 = g.ipv6;
    if (g.engine) {
        // The peer count and the connected count come from the one snapshot the caller passed in,
        // so they agree with each other.
        info.peers = peers.size();
        info.peers_connected =
            static_cast<std::uint64_t>(std::count_if(peers.begin(), peers.end(), [](const auto& p) {
                return std::holds_alternative<dataplane::SlotConnected>(p.status);
            }));
        for (const auto& [name, value] : dataplane::stats_counters(g.engine->stats))
            info.counters.emplace_back(std::string(name), value);
    }
    if (g.choice) {
        // A copy, so the moves below empty this one and not the gate's own record.
        gate::InEffect in_effect = g.choice->applied.in_effect;
        info.forwarding = std::move(in_effect.forwarding);
        for (auto& route : in_effect.routes) {
            // A route with a way in effect shows that way. One without is marked as not in use and
            // shows the first way of its choice, or an empty one if it has none.
            ipc::RouteInfo r{.prefix = route.choice.prefix, .via = {}, .in_use = route.via.has_value()};
            if (route.via) r.via = std::move(*route.via);
            else if (!route.choice.via.empty()) r.via = route.choice.via.front();
            info.routes.push_back(std::move(r));
        }
    }
    info.dns = g.exit.dns;
    // Stays empty on a gate without a router; status_reply_build tests it before it adds the sets'
    // report.
    if (g.choice) info.router = router_info(*g.choice);
}

std::uint64_t micros(std::chrono::nanoseconds d) {
    if (d.count() <= 0) return 0;
    const auto secs = std::chrono::duration_cast<std::chrono::seconds>(d);
    // Taking the whole seconds off leaves less than 1,000,000,000 ns, which fits in 32 bits:
    // 1,500,000,000 ns becomes 1 s and 500,000,000 ns.
    return ipc::whole_micros(ipc::SecsNanos{static_cast<std::uint64_t>(secs.count()),
                                            static_cast<std::uint32_t>((d - secs).count())});
}

}  // namespace

// The router's record: where its ways come from, its sets, each route's way now and why, the
// sets named but not held, and the computed table; none on a node that computes no table.
std::optional<ipc::RouterInfo> router_info(const gate::Choice& c) {
    // Copies of the shared pointers, so the sets, the routes and the computed lines below describe
    // the same router and table.
    const std::shared_ptr<const gate::Router> router = c.applied.router;
    const std::shared_ptr<const gate::ComputedNow> now = c.computed.now;
    if (!router) return std::nullopt;
    ipc::RouterInfo info;
    info.source = router->computed_mode() ? "computed" : "written";
    const auto& chain = c.applied.state.sets;
    // Sets from files and fetched sets share one list; the last field is what tells them apart.
    for (const auto& set : router->sets)
        info.sets.push_back(
            {set.name, set.prefixes.size(), hash_hex(set.hash), chain_text(chain, set), "its file"});
    for (const auto& set : router->held)
        info.sets.push_back(
            {set.name, set.prefixes.size(), hash_hex(set.hash), chain_text(chain, set), "fetched"});
    const auto& kernel = c.applied.kernel;
    // Without written routes the router has a plan instead, and the kernel's ways are numbered by
    // planned route. Rows and planned routes need not match one to one, so first_holders links
    // them.
    if (router->computed_mode() && now && now->table) {
        // One per row of the computed table; its way now is that of the planned route that holds
        // the row's first prefix.
        const auto name = ipc::names_from(c.applied.state);
        const auto holders = first_holders(now->table->decide, router->computing->decide);
        for (std::size_t k = 0; k < now->table->decide.size(); ++k) {
            const auto& row = now->table->decide[k];
            ipc::WayInfo way;
            way.to = row.to.to_string();
            for (const control::Way& w : row.ways) way.via.push_back(ipc::fmt_route_path(w, name));
            const std::optional<std::size_t> at = holders[k];
            // No planned route holds the row's first prefix, or the row has no prefixes at all.
            if (!at) {
                way.now = "counts as empty: not held";
            } else {
                // Ways and reasons are tested separately, as either list may be shorter than the
                // plan; a missing entry leaves its field empty.
                if (*at < kernel.ways.size()) way.now = access::fmt_carry_way(kernel.ways[*at]);
                if (*at < kernel.why.size()) way.why = kernel.why[*at];
            }
            info.routes.push_back(std::move(way));
        }
    }
    // For written routes the kernel's lists use the route's own index, so no search is needed.
    for (std::size_t i = 0; i < router->routes.size(); ++i) {
        const auto& r = router->routes[i];
        ipc::WayInfo way;
        way.to = r.to.to_string();
        for (const auto& hop : r.via) way.via.push_back(hop.router ? *hop.router : "uplink");
        if (i < kernel.ways.size()) way.now = access::fmt_carry_way(kernel.ways[i]);
        if (i < kernel.why.size()) way.why = kernel.why[i];
        info.routes.push_back(std::move(way));
    }
    for (const auto& [member, set] : kernel.unheld)
        info.unheld.push_back(fmt::format("{} names {}", member, set));
    // Runs for written routes too: the table is then not what routes, but its lines show where it
    // differs.
    if (now && now->table) computed_lines(*router, *now, c.applied.state, info);
    return info;
}

ipc::NetInfo net_info(const p2p::NetReport& r) {
    ipc::NetInfo info;
    info.udp_v4 = r.udp_v4;
    info.udp_v6 = r.udp_v6;
    info.mapping_varies = ipc::mapping_varies(r.mapping_varies_v4, r.mapping_varies_v6);
    info.captive_portal = r.captive_portal;
    info.preferred_relay = r.preferred_relay;
    // The three kinds of probe go into one list, each entry tagged with its probe name, so a relay
    // can appear once per kind. Pointers avoid copying the latency lists.
    for (const auto& [probe, latencies] :
         {std::pair{"Https", &r.session}, std::pair{"QadIpv4", &r.discovery_v4},
          std::pair{"QadIpv6", &r.discovery_v6}})
        for (const auto& l : *latencies) info.relay_latency.emplace_back(l.relay, probe, micros(l.rtt));
    if (r.global_v4) info.global_v4 = p2p::to_socket_addr(*r.global_v4);
    if (r.global_v6) info.global_v6 = p2p::to_socket_addr(*r.global_v6);
    return info;
}

std::optional<ipc::AttachmentInfo> attachment_info(const std::filesystem::path& config_path) {
    auto path = config_path;
    // Appends to the file name itself, where the / operator would start a new path component:
    // "node.toml" becomes "node.toml.attached".
    path += ".attached";
    auto text = read_file(path, kAttachedLimit);
    // A copy that cannot be read counts as no attachment, and the report goes on.
    if (!text) return std::nullopt;
    ipc::AttachmentInfo info{.network = std::nullopt, .path = path_text(path)};
    try {
        const toml::table doc = toml::parse(*text);
        // A missing table or key, or a value that is not a string, leaves the network unset while
        // the path is still reported.
        if (const auto* network = doc["access"]["network"].as_string()) info.network = network->get();
    } catch (const toml::parse_error&) {
        // Not TOML: the file is there, its network is not known.
    }
    return info;
}

namespace {

// Counters without a lock; the exit connection's path only when its lock is free.
ipc::SocksInfo socks_info(const streams::SocksGate& gate) {
    const auto view = streams::socks_gate_view(*gate.state());
    ipc::SocksInfo info{.listen = gate.listen(),
                        .via = view.via,
                        .connections = view.connections,
                        .by_name = view.by_name,
                        .open = view.open,
                        .failed = view.failed,
                        .sent = view.sent,
                        .received = view.received,
                        .path = std::nullopt};
    // Without an exit connection, or when its path cannot be had now, the field stays empty and
    // the counters are still sent.
    if (view.exit)
        if (const auto path = dataplane::connection_path_info(*view.exit)) info.path = path_info_from(*path);
    return info;
}

}  // namespace

ipc::NodeInfo status_reply_build(const Node& d, const StatusInputs& in) {
    // Read once, so the network's fields below come from the same state.
    const auto current = d.network.get().value;
    const bool attached = d.customer_gate != nullptr;

    ipc::NodeInfo info;
    info.version = std::string(version_text());
    info.endpoint_id = to_hex(d.key.public_key());
    if (current) {
        info.network = to_hex(current->network);
        // A network can be current without a membership; its id is then reported alone.
        if (current->membership)
            info.membership =
                ipc::membership_info(current->membership->definition(), current->membership->me());
    }
    if (current && current->gate) gate_fields(*current->gate, in.gate_peers, info);
    if (current && current->sets && info.router) sets::sets_report(*current->sets->keeper, *info.router);
    else if (d.customer && d.customer->gate) gate_fields(*d.customer->gate, in.gate_peers, info);
    // Access, sockets, relays, the peers and the network report come ready from the caller, so
    // this function only places them.
    info.access = in.access;
    if (current && current->socks) info.socks = socks_info(*current->socks);
    if (current && current->membership) info.links = links_summary_build(*current->membership);
    info.sockets = in.sockets;
    info.relays = in.relays;
    info.uptime_ms = ipc::millis_between(d.started, in.now);
    if (in.net) info.net = net_info(*in.net);
    info.state_dir = path_text(d.state_dir.root());
    for (auto& kept : left_chains_list(d.state_dir.root()))
        info.left.push_back(ipc::LeftInfo{.network = std::move(kept.network), .path = std::move(kept.path)});
    // The kept copy is looked for on disk only while no customer gate is there.
    if (!attached) info.attachment = attachment_info(d.config_path);
    return info;
}

}  // namespace qv::daemon::core
