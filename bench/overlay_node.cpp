// One node of the overlay for bench/overlay_throughput.sh: an endpoint, the overlay interface
// and an engine with one peer, run in the calling namespace until SIGINT or SIGTERM, then the
// engine's counters on standard error. Node keys come from one-byte seeds, so each side knows
// the other's id.
//
//   bench_overlay_node <seed> <bind ip> <port> <overlay n> <peer seed> <peer ip> <peer port> <peer overlay n>
//   [mtu [offload [congestion [threads]]]]
//
// With offload 1 (the default) the device hands over TCP super-packets, cut into packets before
// the engine; with 0 one packet per read. The congestion controller of the connection is one of
// reno, cubic (the default), bbr, bbr2. Threads: 0 (the default) the device is read and
// written on the engine's thread, 1 read on a thread of its own, 2 written on one, 3 both
// (with offload only).
//
// The node's overlay addresses are 10.73.0.<n>/16 and the network's IPv6 address for its id.
// For a router's exit (bench/router_exit.sh): QV_BENCH_PEER_ROUTES names the prefixes the peer
// announces (a member whose default route goes via the peer), QV_BENCH_SERVES those this node
// serves (the router, whose own tables then send the packets on), both comma-separated.

#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/signal_set.hpp>
#include <fmt/format.h>

#include "control/addressing.hpp"
#include "dataplane/engine.hpp"
#include "dataplane/p2p_link.hpp"
#include "dataplane/tun_device.hpp"
#include "tun/interface.hpp"

using namespace qv;
using namespace qv::dataplane;

namespace {

crypto::SecretKey key(int seed) {
    crypto::Seed s{};
    s.fill(static_cast<std::uint8_t>(seed));
    return crypto::SecretKey::from_seed(s);
}

// The prefixes of a comma-separated list in the environment variable `name`; none when unset.
std::optional<std::vector<IpPrefix>> prefixes_from(const char* name) {
    std::vector<IpPrefix> out;
    const char* text = std::getenv(name);
    if (!text) return out;
    std::string rest = text;
    while (!rest.empty()) {
        const auto comma = rest.find(',');
        auto p = IpPrefix::parse(rest.substr(0, comma));
        if (!p) return std::nullopt;
        out.push_back(*p);
        rest = comma == std::string::npos ? "" : rest.substr(comma + 1);
    }
    return out;
}

int die(const std::string& what) {
    std::fprintf(stderr, "bench_overlay_node: %s\n", what.c_str());
    return 1;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 9) return die("usage: seed bind-ip port n peer-seed peer-ip peer-port peer-n [mtu]");
    const int seed = std::atoi(argv[1]), n = std::atoi(argv[4]), peer_seed = std::atoi(argv[5]),
              peer_n = std::atoi(argv[8]);
    const auto port = static_cast<std::uint16_t>(std::atoi(argv[3]));
    const auto peer_port = static_cast<std::uint16_t>(std::atoi(argv[7]));
    const auto mtu = static_cast<std::uint16_t>(argc > 9 ? std::atoi(argv[9]) : 1280);
    control::NetworkId network;
    network.fill(0x37);
    const Bytes label{'q', 'u', 'o', 'r', 'v', 'a', 'n', 'e', 't', '/', '2'};

    asio::io_context io(1);
    auto k = key(seed);
    const p2p::NodeId id = k.public_key(), peer_id = key(peer_seed).public_key();
    p2p::EndpointConfig cfg{std::move(k), {}, 0, std::nullopt, {label}, {}, {}};
    if (argc > 11) {
        const std::string cc = argv[11];
        if (cc == "reno") cfg.transport.congestion = p2p::CongestionControl::reno;
        else if (cc == "cubic") cfg.transport.congestion = p2p::CongestionControl::cubic;
        else if (cc == "bbr") cfg.transport.congestion = p2p::CongestionControl::bbr;
        else if (cc == "bbr2") cfg.transport.congestion = p2p::CongestionControl::bbr2;
        else return die(fmt::format("unknown congestion controller {}", cc));
    }
    asio::error_code ec;
    cfg.bind.emplace_back(asio::ip::make_address(argv[2], ec), port);
    if (ec) return die(fmt::format("bad bind address {}", argv[2]));
    auto ep = p2p::Endpoint::bind(io.get_executor(), std::move(cfg));
    if (!ep) return die(ep.error().joined());

    const std::string v4 = fmt::format("10.73.0.{}", n);
    tun::InterfaceRequest request;
    request.name = "qvbench0";
    request.ipv4 = IpPrefix::parse(v4 + "/16");
    request.ipv6 = IpPrefix{control::overlay_member_v6_address(network, id), 48};
    request.mtu = mtu;
    request.offload = argc <= 10 || std::atoi(argv[10]) != 0;
    auto ifc = tun::overlay_interface_create(io.get_executor(), request);
    if (!ifc) return die(ifc.error().joined());

    Peer p;
    p.name = "peer";
    p.id = peer_id;
    p.addresses.emplace_back(asio::ip::make_address(argv[6], ec), peer_port);
    if (ec) return die(fmt::format("bad peer address {}", argv[6]));
    p.ipv4 = IpAddr::parse(fmt::format("10.73.0.{}", peer_n));
    p.ipv6 = control::overlay_member_v6_address(network, peer_id);
    const auto peer_routes = prefixes_from("QV_BENCH_PEER_ROUTES");
    const auto serves = prefixes_from("QV_BENCH_SERVES");
    if (!peer_routes || !serves) return die("QV_BENCH_PEER_ROUTES and QV_BENCH_SERVES are lists of prefixes");
    p.routes = *peer_routes;
    LocalNode local{id, request.ipv6->addr(), request.ipv4};
    auto settings = peer_table_build(network, local, {p});
    if (!settings) return die(settings.error().text());
    settings->served = *serves;
    const auto threads = static_cast<DeviceThreads>(argc > 12 ? std::atoi(argv[12]) & 3 : 0);
    EngineOptions o;
    o.label = label;
    auto engine = Engine::create(io.get_executor(), std::make_shared<EndpointDialer>(*ep),
                                 std::make_shared<TunPacketDevice>(std::move(ifc->device), threads),
                                 std::move(*settings), o);
    if (!engine) return die(engine.error().joined());
    auto e = *engine;
    asio::co_spawn(io, e->outbound_loop(), [](std::exception_ptr, Status s) {
        if (!s)
            std::fprintf(stderr, "bench_overlay_node: the outbound loop ended: %s\n",
                         s.error().joined().c_str());
    });
    asio::co_spawn(io, accept_into(*ep, e), asio::detached);
    asio::signal_set signals(io, SIGINT, SIGTERM);
    signals.async_wait([&](const asio::error_code&, int) {
        std::fprintf(stderr, "%s\n", stats_debug_text(e->stats).c_str());
        // The connection's own counters: losses and congestion events under the overlay.
        for (const auto& slot : e->view()->slots()) {
            std::lock_guard lock(slot->mutex);
            if (HeldConnection* held = slot->state.carrying()) {
                if (auto r = held->link->path_report())
                    std::fprintf(stderr,
                                 "path: sent %llu lost %llu congestion events %llu cwnd %llu rtt %lldus\n",
                                 static_cast<unsigned long long>(r->stats.sent_packets),
                                 static_cast<unsigned long long>(r->stats.lost_packets),
                                 static_cast<unsigned long long>(r->stats.congestion_events),
                                 static_cast<unsigned long long>(r->stats.cwnd),
                                 static_cast<long long>(r->rtt.count()));
            }
        }
        e->stop();
        (*ep)->close("bench over");
        io.stop();
    });
    std::printf("ready\n");
    std::fflush(stdout);
    io.run();
    return 0;
}
