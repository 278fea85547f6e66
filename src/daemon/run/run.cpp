#include "daemon/run/run.hpp"

#include <algorithm>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/dispatch.hpp>
#include <asio/use_awaitable.hpp>

#include "base/async/runtime.hpp"
#include "base/async/task_set.hpp"
#include "base/file.hpp"
#include "base/hex.hpp"
#include "base/log.hpp"
#include "base/text.hpp"
#include "blobs/blobs.hpp"
#include "control/network_id.hpp"
#include "daemon/api/server.hpp"
#include "daemon/config/load.hpp"
#include "daemon/core/handler.hpp"
#include "daemon/gate/routing_config.hpp"
#include "daemon/run/notify.hpp"
#include "daemon/sets/server.hpp"
#include "daemon/state/chain_file.hpp"
#include "dns/own.hpp"
#include "dns/pinned.hpp"
#include "p2p/socket_addr.hpp"
#include "resolved/resolved.hpp"

namespace qv::daemon {
namespace {

constexpr std::string_view kTarget = "quorvanetd";
constexpr std::string_view kDaemonTarget = "quorvanetd::daemon";

}  // namespace

asio::awaitable<void> home_relay_watch_owned(std::shared_ptr<Node> d) { co_await home_relay_watch_task(*d); }

p2p::EndpointConfig endpoint_config_build(const config::Config& c, const crypto::SecretKey& key,
                                          std::vector<Bytes> alpns) {
    std::vector<p2p::SocketAddr> bind;
    for (const auto& b : c.endpoint.bind) bind.push_back(p2p::to_udp_endpoint(b));
    // The same as the engine's connections, with room for a SOCKS gate's clients: each is one
    // stream of the gate's one connection to this exit, and a gate serves up to 1,024 at once.
    auto transport = *gate::engine_transport(c);
    transport.max_bidi_streams =
        std::max<std::uint64_t>(transport.max_bidi_streams, streams::GateLimits{}.clients);
    const auto wire = gate::wire_transport(c)->congestion;
    return p2p::EndpointConfig{.secret_key = key,
                               .bind = std::move(bind),
                               .port = c.endpoint.port,
                               .mark = std::nullopt,
                               .alpns = std::move(alpns),
                               .transport = transport,
                               .hooks = nullptr,
                               // The data plane's incoming connections run the wire's controller,
                               // as the ones the engines dial do.
                               .label_congestion = {{Bytes(kDataPlaneLabel.begin(), kDataPlaneLabel.end()),
                                                     wire},
                                                    {Bytes(kAccessLabel.begin(), kAccessLabel.end()), wire}}};
}

Result<p2p::RelayConfig> relay_config_build(const config::Config& c) {
    p2p::RelayConfig relays;
    if (c.endpoint.relays) {
        relays.relays.emplace();
        for (const auto& u : *c.endpoint.relays) relays.relays->push_back(u->href());
    }
    if (!c.endpoint.extra_ca_roots.empty()) {
        std::vector<std::string> files;
        for (const auto& p : c.endpoint.extra_ca_roots) files.push_back(p.native());
        QV_TRY(relays.roots, p2p::relay_roots(files));
    }
    return relays;
}

p2p::LookupConfig lookup_config_build(const config::Config& c, const p2p::RelayConfig& relays) {
    p2p::LookupConfig lookups;
    for (const auto& u : c.endpoint.lookup) lookups.urls.push_back(u.href());
    lookups.roots = relays.roots;
    lookups.mdns = c.endpoint.mdns;
    return lookups;
}

Status own_traffic_start(const config::Config& c, bool asks_default_route, Node& d, const RunContext& ctx,
                         p2p::RelayConfig& relays) {
    if (!asks_default_route) {
        if (c.endpoint.hosts.empty()) return {};
        auto system = std::make_shared<SharedResolver>(std::make_shared<SystemResolver>());
        d.own_resolver = dns::pinned_resolver_new(c.endpoint.hosts, std::move(system));
        relays.resolver = d.own_resolver;
        return {};
    }
    dns::OutsideSettings settings;
    if (ctx.own_dns_fallback) settings.fallback = *ctx.own_dns_fallback;
    // resolved's servers, when /etc/resolv.conf names only its stub: one bus connection for the
    // discovery's two properties.
    settings.resolved_connect = []() -> Result<dns::ResolvedReader> {
        QV_TRY(auto manager, resolved::resolved_connect());
        auto held = std::make_shared<resolved::ResolvedManager>(std::move(manager));
        return dns::ResolvedReader(
            [held](const std::string& property) -> Result<std::vector<dns::ResolvedDnsEntry>> {
                QV_TRY(auto servers, held->servers_property(property));
                std::vector<dns::ResolvedDnsEntry> out;
                for (auto& s : servers) out.push_back({s.index, s.family, std::move(s.address)});
                return out;
            });
    };
    auto outside =
        std::make_shared<SharedResolver>(std::make_shared<dns::Outside>(c.interface.name, settings));
    d.own_resolver = dns::pinned_resolver_new(c.endpoint.hosts, std::move(outside));
    auto proxy = streams::local_proxy_start(ctx.work ? ctx.work : ctx.net, d.own_resolver);
    if (!proxy)
        return std::unexpected(
            std::move(proxy).error().context("starting the local proxy for the endpoint's TCP"));
    d.local_proxy = std::move(*proxy);
    relays.resolver = d.own_resolver;
    relays.proxy = d.local_proxy->url();
    return {};
}

std::optional<std::string> n0_address_lookup_notice(const config::Config& c) {
    if (!c.endpoint.n0_address_lookup) return std::nullopt;
    return "[endpoint] n0_address_lookup = true, and there is no default address lookup service: other nodes "
           "are found through a service listed in [endpoint] lookup (quorvanet-relay serves one), through "
           "`mdns = true` on a local network, or through [[hint]] addresses; `n0_address_lookup = false` says so "
           "and silences this";
}

std::shared_ptr<ProtocolMap> protocols_register(const config::Config& c, Node& d) {
    auto map = std::make_shared<ProtocolMap>();
    // A customer device accepts no connections at all.
    if (c.access && c.access->network) return map;
    if (c.interface.enabled) map->add(kDataPlaneLabel, std::make_shared<DataPlaneHandler>(d.data_plane_cell));
    if (c.access && c.access->serve)
        map->add(kAccessLabel, std::make_shared<DataPlaneHandler>(d.access_cell));
    map->add(std::string(gossip::kAlpn), std::make_shared<GossipHandler>(d.gossip));
    if (c.forwarding.enabled) map->add(kProxyLabel, std::make_shared<ProxyHandler>(d.stream_exit));
    // Every node but a customer takes the blob label, so that a router asking a member that
    // keeps no sets reads "not serving" rather than a refused label.
    if (!d.set_server) d.set_server = std::make_shared<sets::SetServerSlot>();
    map->add(std::string(blobs::kLabel), std::make_shared<sets::SetsHandler>(d.set_server));
    if (d.hooks.register_protocols) d.hooks.register_protocols(d, *map);
    return map;
}

asio::awaitable<Status> network_at_start(Node& d) {
    const auto config = d.current_config();
    const auto stored_path = d.state_dir.chain();
    if (config->access && config->access->network) {
        std::error_code ec;
        if (std::filesystem::symlink_status(stored_path, ec).type() !=
                std::filesystem::file_type::not_found &&
            !ec)
            co_return fail(
                "[access] attaches this node to network {} as a customer, and it is a member of a network (its "
                "stored chain, in {}): a node attaches or is a member. Leave that network first (`quorvanet "
                "leave`, without [access]), or take [access] out",
                control::network_id_to_text(*config->access->network), path_text(stored_path));
        co_return co_await d.hooks.attach_as_customer(d);
    }
    std::optional<std::vector<control::SignedBlock>> file_blocks;
    if (auto read = config::config_read_chain_file(*config); read) {
        file_blocks = std::move(*read);
    } else {
        log::warn(kDaemonTarget, fmt::format("ignoring the chain file: {}", read.error().joined()));
    }
    std::error_code ec;
    const bool stored =
        std::filesystem::symlink_status(stored_path, ec).type() != std::filesystem::file_type::not_found;
    if (stored) {
        auto chain = [&]() -> Result<control::Chain> {
            QV_TRY(auto text, chain_file_read(stored_path));
            return chain_from_file_text(text, fmt::format("the stored chain in {}", path_text(stored_path)));
        }();
        if (!chain) co_return std::unexpected(std::move(chain).error());
        co_return co_await d.hooks.enter_network(d, std::move(*chain), std::move(file_blocks));
    }
    if (file_blocks) {
        if (auto joined = co_await d.hooks.join_with_chain_file(d, std::move(*file_blocks)); !joined)
            log::warn(kDaemonTarget,
                      fmt::format("not joining with the chain file: {}", joined.error().joined()),
                      {log::field("endpoint", to_hex(d.key.public_key()))});
        co_return Status{};
    }
    log::info(kDaemonTarget, "not in a network yet: join one with `quorvanet join <ticket>`",
              {log::field("endpoint", to_hex(d.key.public_key()))});
    co_return Status{};
}

asio::awaitable<void> home_relay_watch_task(Node& d) {
    auto addr = co_await d.hooks.home_relay_online(d);
    if (addr) log::info(kTarget, "home relay connected", {log::field("addr", *addr)});
}

namespace {

// The start-up and the main loop, on the owner: every step that touches the node's state runs
// there, and the tasks it spawns stay there.
asio::awaitable<Status> daemon_run_on_owner(RunPaths paths, RunContext ctx) {
    const auto main_ex = co_await asio::this_coro::executor;
    const auto started = std::chrono::steady_clock::now();
    // Ours before the start-up: a stop asked for meanwhile is taken by the main loop.
    StopSignals signals(main_ex);
    auto lock = state_dir_lock(paths.state_dir);
    if (!lock) co_return std::unexpected(std::move(lock).error());
    auto key = identity_load_or_create(paths.state_dir.node_key());
    if (!key) co_return std::unexpected(std::move(key).error());
    auto loaded = config::config_load_at_start(paths.config);
    if (!loaded) co_return std::unexpected(std::move(loaded).error());

    auto daemon = std::make_shared<Node>(paths.state_dir, paths.config, std::move(*key));
    Node& d = *daemon;
    d.started = started;
    d.config.set(std::make_shared<const config::Config>(std::move(*loaded)));
    d.net = ctx.net;
    d.change_lock = std::make_shared<ChangeLock>(ctx.net);
    d.blocking = ctx.blocking;
    d.hooks = std::move(ctx.hooks);
    const auto config = d.current_config();
    // The home router stops when the run ends, whichever way: its server first, then the uplink's
    // client; what it set on the host stays.
    struct StopHomeRouter {
        Node& d;
        ~StopHomeRouter() { d.home_router.reset(); }
    } stop_home_router{d};

    if (config->uplink) {
        if (auto r = co_await d.hooks.home_router(d); !r) co_return r;
    }

    const bool interface_enabled = config->interface.enabled;
    const bool asks_default_route = config_asks_default_route(*config);
    if (interface_enabled && !asks_default_route)
        d.hooks.remove_stale_default_route_rules(d, "this configuration sends nothing through an exit");

    auto relays = relay_config_build(*config);
    if (!relays) co_return std::unexpected(std::move(relays).error());
    // Before the endpoint binds: its relays' first connections go the way they always will.
    if (auto own = own_traffic_start(*config, asks_default_route, d, ctx, *relays); !own) co_return own;
    struct StopLocalProxy {
        Node& d;
        ~StopLocalProxy() {
            if (d.local_proxy) d.local_proxy->stop();
        }
    } stop_local_proxy{d};
    auto lookups = lookup_config_build(*config, *relays);
    if (auto notice = n0_address_lookup_notice(*config)) log::info(kTarget, *notice);
    // The endpoint with its handlers, on its strand.
    auto protocols = protocols_register(*config, d);
    auto endpoint_config = endpoint_config_build(*config, d.key, protocols->labels());
    endpoint_config.hooks = d.admission;
    std::optional<Result<std::shared_ptr<p2p::Endpoint>>> bound;
    Status gossip_made;
    co_await async::run_on(d.net, [&] {
        bound =
            p2p::Endpoint::bind(d.net, std::move(endpoint_config), std::move(*relays), std::move(lookups));
        auto& endpoint = *bound;
        if (!endpoint) return;
        d.admission->attach(std::shared_ptr<p2p::AddressBook>(*endpoint, &(*endpoint)->address_book()),
                            d.net);
        auto service = gossip::Gossip::create(*endpoint, gossip::Settings{});
        if (service) d.gossip->service = std::move(*service);
        else gossip_made = std::unexpected(std::move(service).error().context("starting the gossip service"));
    });
    auto endpoint = std::move(*bound);
    if (!endpoint) co_return std::unexpected(std::move(endpoint).error());
    d.endpoint = std::move(*endpoint);
    d.protocols = protocols;
    // Not awaited: the loop ends when the endpoint closes at the stop.
    asio::co_spawn(d.net, accept_loop_run(d.endpoint, d.protocols), asio::detached);
    {
        std::vector<std::string> bound;
        for (const auto& s : d.endpoint->bound_sockets()) bound.push_back(p2p::socket_addr_text(s));
        log::info(kTarget, "peer-to-peer endpoint bound",
                  {log::field("endpoint", to_hex(d.key.public_key())),
                   log::field("sockets", fmt::format("{}", fmt::join(bound, ", ")))});
    }

    // A start that fails from here on leaves nothing of the endpoint behind.
    if (!gossip_made) {
        co_await endpoint_close(d, "the start failed");
        co_return gossip_made;
    }
    if (auto r = co_await network_at_start(d); !r) {
        co_await endpoint_close(d, "the start failed");
        co_return r;
    }

    if (interface_enabled && asks_default_route && !daemon_has_default_route(d))
        d.hooks.remove_stale_default_route_rules(
            d,
            "the configuration asks for a default route through the overlay, and this start brought up none "
            "(in no network yet): the gate that comes up with one installs it");

    // Detached: it ends with the process if the relay never comes.
    asio::co_spawn(main_ex, home_relay_watch_owned(daemon), asio::detached);

    auto api_socket = api::api_socket_bind(ctx.api, paths.socket);
    if (!api_socket) {
        co_await endpoint_close(d, "the start failed");
        co_return std::unexpected(std::move(api_socket).error());
    }
    log::info(kTarget, "local API listening", {log::field("socket", path_text(paths.socket))});
    async::TaskSet api_server(ctx.api);
    api::ConnectionHandler api_handler = ctx.api_handler;
    if (!api_handler) {
        // The server bounds the open connections, and serves each in a task of its own.
        auto server = api::Server::create(std::make_shared<core::Handler>(daemon), api_socket->owner);
        api_handler = [server](asio::local::stream_protocol::socket socket,
                               api::ApiPeer) -> asio::awaitable<void> {
            server->serve(std::move(socket));
            co_return;
        };
    }
    api_server.spawn(api::api_accept_loop(std::move(*api_socket), api_handler), "API server");

    // Named values, not temporaries, into the coroutine: g++ 12 would destroy a temporary twice.
    Notify notify = ctx.notify ? ctx.notify : Notify([](std::string_view s) { service_notify(s); });
    std::function<asio::awaitable<void>()> stop_api = [&api_server] { return api_server.stop_and_wait(); };
    auto outcome = co_await daemon_main_loop(d, signals, stop_api, notify);
    lock->close();
    co_return outcome;
}

}  // namespace

asio::awaitable<Status> daemon_run(RunPaths paths, RunContext ctx) {
    const auto owner = ctx.net;
    // Named, not a temporary, into the co_await: g++ 12 would destroy a temporary twice.
    auto run = daemon_run_on_owner(std::move(paths), std::move(ctx));
    auto on_owner = asio::co_spawn(owner, std::move(run), asio::use_awaitable);
    co_return co_await std::move(on_owner);
}

Status daemon_run_blocking(const StateDir& state_dir, const std::filesystem::path& config,
                           const std::filesystem::path& socket) {
    // The packet path has a thread of its own; the rest (the API, the membership, the gates'
    // changes) is light and waits mostly, and two threads serve it, so that no request waits
    // behind another's handler.
    async::Runtime rt(2);
    RunContext ctx;
    ctx.net = rt.packet_executor();
    ctx.api = rt.make_strand();
    ctx.work = rt.executor();
    ctx.blocking = &rt.blocking_pool();
    RunPaths paths{state_dir, config, socket};
    return rt.block_on(daemon_run(std::move(paths), std::move(ctx)));
}

}  // namespace qv::daemon
