#include "daemon/core/network.hpp"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/dispatch.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "base/async/runtime.hpp"
#include "base/hex.hpp"
#include "base/log.hpp"
#include "control/gossip.hpp"
#include "control/network_id.hpp"
#include "daemon/core/sets_gate.hpp"
#include "daemon/gate/access_gate.hpp"
#include "daemon/gate/gate.hpp"
#include "daemon/gate/routing_config.hpp"
#include "daemon/gate/start.hpp"
#include "daemon/membership/admission.hpp"
#include "daemon/membership/gossip_loop.hpp"
#include "daemon/membership/service_topic.hpp"
#include "daemon/sets/network.hpp"

namespace qv::daemon::core {
namespace {

constexpr std::string_view kDaemonTarget = "quorvanetd::daemon";

// Hands each new network state to the gate, on the engine's executor; a stopped gate takes none.
class GateListener final : public NetworkListener {
public:
    GateListener(std::weak_ptr<gate::TunGate> gate, asio::any_io_executor ex)
        : gate_(std::move(gate)), ex_(std::move(ex)) {}
    std::string describe() const override { return "the TUN gate"; }
    void network_changed(const control::Definition& definition) override {
        asio::dispatch(ex_, [weak = gate_, definition] {
            auto gate = weak.lock();
            if (!gate || !gate->trackers) return;
            {
                if (gate->trackers->set.stopped) return;
            }
            gate::tun_gate_on_network_changed(*gate, definition);
        });
    }

private:
    std::weak_ptr<gate::TunGate> gate_;
    asio::any_io_executor ex_;
};

// Hands each new network state to the access side, on its executor; a stopped side takes none.
class AccessListener final : public NetworkListener {
public:
    AccessListener(std::weak_ptr<gate::AccessGate> side, asio::any_io_executor ex)
        : side_(std::move(side)), ex_(std::move(ex)) {}
    std::string describe() const override { return "the access side"; }
    void network_changed(const control::Definition& definition) override {
        asio::dispatch(ex_, [weak = side_, definition] {
            if (auto side = weak.lock()) side->update(definition);
        });
    }

private:
    std::weak_ptr<gate::AccessGate> side_;
    asio::any_io_executor ex_;
};

// A router's access side over the member gate's router, on the owner; none on other nodes.
std::shared_ptr<gate::AccessGate> access_side_make(Node& d, const config::Config& config,
                                                   const Membership& membership,
                                                   const std::shared_ptr<gate::TunGate>& tun_gate,
                                                   const std::shared_ptr<AccessWatch>& watch) {
    if (!config.access || !config.access->serve || !config.access->vrf || !config.interface.vrf ||
        !tun_gate || !tun_gate->choice || !d.endpoint)
        return nullptr;
    gate::AccessSideSettings s;
    s.interface = config.interface.name;
    s.mtu = config.interface.mtu;
    s.decide = *config.access->vrf;
    s.carry = *config.interface.vrf;
    if (auto wire = gate::wire_transport(config)) s.wire = *wire;
    s.router =
        [weak = std::weak_ptr<gate::Choice>(tun_gate->choice)]() -> std::shared_ptr<const access::Router> {
        auto choice = weak.lock();
        return choice ? choice->applied.router : nullptr;
    };
    return std::make_shared<gate::AccessGate>(d.net, membership.me(), membership.network(), std::move(s),
                                              gate::access_host_kernel(d.endpoint, d.net), d.access_cell,
                                              watch);
}

// The gate's stop on the engine's executor; the handlers find no engine from then on.
asio::awaitable<void> stop_gate(std::shared_ptr<gate::TunGate> gate, std::shared_ptr<EngineCell> cell,
                                asio::any_io_executor net) {
    co_await async::run_on(net, [&] {
        if (cell->get().value == gate->engine) cell->set(nullptr);
        gate::tun_gate_stop(*gate);
    });
}

// The member's gate, started on the endpoint's strand.
asio::awaitable<Result<std::shared_ptr<gate::TunGate>>> start_member_gate(Node& d,
                                                                          const config::Config& config,
                                                                          const Membership& membership,
                                                                          std::shared_ptr<Links> links) {
    if (!d.endpoint) co_return std::unexpected(Error("the node has no peer-to-peer endpoint"));
    if (!d.overlay) d.overlay = std::make_shared<gate::OverlaySlot>();
    // The router's [[set]] files are read before anything of the network exists.
    auto router = gate::router_from_config(config);
    if (!router) co_return std::unexpected(std::move(router).error());
    // The sets fetched before are held again from the start: read back, checked, and dropped
    // where the configuration holds a set of the name.
    if (*router)
        *router =
            std::make_shared<const gate::Router>(sets::router_with_kept_sets(**router, d.state_dir.sets()));
    gate::StartRequest request;
    request.routing = gate::routing_from_config(config, std::move(*router));
    request.endpoint = d.endpoint;
    request.interface = config.interface;
    request.overlay = d.overlay;
    request.state = membership.definition();
    request.transport = gate::wire_transport(config);
    request.links = std::move(links);
    request.side = gate::Side::member();
    if (d.blocking) request.blocking = d.blocking->get_executor();
    // A task of the strand, so that every resumption inside the start is on it too. Named values,
    // not temporaries, in the co_await: g++ 12 would destroy a temporary twice.
    auto start = gate::tun_gate_start(std::move(request));
    auto on_strand = asio::co_spawn(d.net, std::move(start), asio::use_awaitable);
    auto started = co_await std::move(on_strand);
    if (!started) co_return std::unexpected(std::move(started).error());
    co_return std::make_shared<gate::TunGate>(std::move(*started));
}

// The network's definition while the membership lives; an empty one after it (no member, so a
// gate finds no exit and the exit no routes).
streams::DefinitionSource definition_source(const std::shared_ptr<Membership>& membership) {
    return [weak = std::weak_ptr<Membership>(membership)] {
        auto m = weak.lock();
        return m ? m->definition() : control::Definition{};
    };
}

Result<std::shared_ptr<streams::SocksGate>> start_socks_gate(const Node& d, const config::Config& config,
                                                             const std::shared_ptr<Membership>& membership) {
    if (!d.endpoint) return fail("the node has no peer-to-peer endpoint");
    auto transport = gate::engine_transport(config);
    QV_TRY(auto gate,
           streams::socks_gate_start(streams::SocksSettings{config.socks->listen, config.socks->via},
                                     d.endpoint, definition_source(membership), *transport));
    return std::shared_ptr<streams::SocksGate>(std::move(gate));
}

void log_chain_file_outcome(const OutsideOutcome& outcome) {
    if (std::holds_alternative<OutsideAdopted>(outcome)) {
        log::info(kDaemonTarget, "adopted the chain file's new blocks");
    } else if (const auto* fork = std::get_if<OutsideForked>(&outcome)) {
        log::warn(
            kDaemonTarget,
            "the chain file forks this node's chain: the owner signed on two devices; keeping ours until the "
            "owner signs on top of one",
            {log::field("at", fork->at)});
    }
}

}  // namespace

std::shared_ptr<Membership> membership_for(const Node& d, control::Chain chain) {
    const auto config = d.current_config();
    // The daemon's admission, which the endpoint's hooks read: the refresh admits the chain's
    // members and writes the hints into the endpoint's own address book, where the gossip
    // service's dials look them up.
    auto admission = d.admission;
    if (!admission->lookup()) {
        auto lookup = d.endpoint ? std::shared_ptr<p2p::AddressBook>(d.endpoint, &d.endpoint->address_book())
                                 : std::make_shared<p2p::AddressBook>();
        admission->attach(std::move(lookup), d.net);
    }
    MembershipSettings settings;
    settings.path = d.state_dir.chain();
    settings.hints = config->hint;
    settings.announce_interval_secs = config->announce_interval;
    settings.owner = d.net;
    if (d.blocking) settings.blocking = d.blocking->get_executor();
    return Membership::create(std::move(chain), d.key, std::move(admission), std::move(settings));
}

asio::awaitable<Status> enter_network(Node& d, std::shared_ptr<Membership> membership,
                                      std::shared_ptr<GossipTopic> topic) {
    // A second entry must not touch the membership or the gates of the one in place.
    if (d.network.get().value) {
        membership->stop();
        co_return std::unexpected(Error(std::string(kAlreadyInANetwork)));
    }
    const auto config = d.current_config();
    const std::string network = control::network_id_to_text(membership->network());
    auto unwind = [&](Error e) -> Status {
        membership->stop();
        return std::unexpected(std::move(e));
    };

    std::shared_ptr<Links> links;
    if (config->forwarding.enabled && config->interface.enabled) links = std::make_shared<Links>();
    std::shared_ptr<gate::TunGate> tun_gate;
    if (config->interface.enabled) {
        auto started = co_await start_member_gate(d, *config, *membership, links);
        if (!started) co_return unwind(std::move(started).error().context("starting the TUN gate"));
        tun_gate = std::move(*started);
        // On the gate's executor: the form reads its routing state, which its tasks change there.
        co_await async::run_on(d.net,
                               [&] { log::debug(kDaemonTarget, gate::tun_gate_debug_text(*tun_gate)); });
    } else {
        log::info(kDaemonTarget, "in the network without a TUN gate",
                  {log::field("network", network), log::field("endpoint_id", to_hex(membership->me()))});
    }
    std::shared_ptr<streams::SocksGate> socks;
    // Stops the gates started above when the entry fails after them.
    // A router's sets: its keeper over the gate's router, the fetcher and the set server; on the
    // gate's executor, where the router in force lives.
    std::shared_ptr<sets::SetsInNetwork> kept_sets;
    if (tun_gate && links && tun_gate->choice && d.endpoint) {
        if (!d.set_server) d.set_server = std::make_shared<sets::SetServerSlot>();
        co_await async::run_on(d.net, [&] {
            if (!tun_gate->choice->applied.router) return;
            kept_sets = sets::sets_enter(d.endpoint, d.state_dir.sets(), links,
                                         std::make_shared<GateSets>(tun_gate->choice), *d.set_server, d.net);
        });
    }
    // The access side comes up with the first network state that has customers or their pool.
    auto access_watch = std::make_shared<AccessWatch>();
    const auto access_side = access_side_make(d, *config, *membership, tun_gate, access_watch);
    auto unwind_gate = [&](Error e) -> asio::awaitable<Status> {
        if (access_side) co_await async::run_on(d.net, [&] { access_side->stop(); });
        if (kept_sets) sets::sets_leave(*kept_sets, *d.set_server);
        if (socks) co_await async::run_on(d.net, [&] { socks->stop(); });
        if (tun_gate) co_await stop_gate(tun_gate, d.data_plane_cell, d.net);
        co_return unwind(std::move(e));
    };
    if (config->socks) {
        auto started = start_socks_gate(d, *config, membership);
        if (!started)
            co_return co_await unwind_gate(std::move(started).error().context(
                fmt::format("starting the SOCKS gate on {}", config->socks->listen)));
        socks = std::move(*started);
    }

    std::shared_ptr<ServiceTopic> service_topic;
    if (!topic && d.gossip->service) {
        // The service lives on the endpoint's strand.
        std::shared_ptr<gossip::Gossip> service;
        std::optional<Result<gossip::Subscription>> subscribed;
        std::size_t largest = 0;
        co_await async::run_on(d.net, [&] {
            service = d.gossip->service;
            subscribed = service ? service->subscribe(control::gossip_topic(membership->network()), {})
                                 : Result<gossip::Subscription>(fail("the gossip service has shut down"));
            largest = service ? service->settings().max_message_size : 0;
        });
        auto sub = std::move(*subscribed);
        if (!sub)
            co_return co_await unwind_gate(
                std::move(sub).error().context("subscribing to the network's gossip"));
        service_topic = std::make_shared<ServiceTopic>(service, control::gossip_topic(membership->network()),
                                                       std::move(*sub), d.net, largest);
        topic = service_topic;
    }
    if (!topic) topic = std::make_shared<NullTopic>();
    std::vector<std::shared_ptr<NetworkListener>> listeners;
    if (tun_gate) listeners.push_back(std::make_shared<GateListener>(tun_gate, d.net));
    if (access_side) listeners.push_back(std::make_shared<AccessListener>(access_side, d.net));
    if (kept_sets) listeners.push_back(std::make_shared<KeeperOnGate>(kept_sets->keeper, d.net));
    membership->set_listeners(std::move(listeners));
    membership->set_links(links);
    membership->refresh();
    topic->join_peers(membership->other_member_ids());
    membership->set_gossip(topic);
    auto loop = std::make_shared<GossipLoop>(membership, topic);
    loop->start();
    // The loop ends with its topic or with the membership's stop; the daemon's stop waits for
    // that end, as a loop still parked on the link store when the contexts stop would keep the
    // store, and with it the loop, alive past the exit.
    auto loop_ended = std::make_shared<async::Watch<bool>>(false);
    asio::co_spawn(
        d.net, [loop]() -> asio::awaitable<void> { co_await loop->run(); },
        [loop_ended](const std::exception_ptr&) { loop_ended->set(true); });
    const auto news =
        membership->with_state([](MembershipState& s) { return std::exchange(s.news_from, {}); });
    if (news) membership->broadcast_blocks(*news);

    // Entries are put in a row (the start-up runs before the API listens, the requests that enter
    // hold the change lock), so nothing can have taken the slot since the test above; it stays,
    // so that a slip in that order never replaces the network in place.
    if (d.network.get().value) {
        if (service_topic) service_topic->close();
        co_return co_await unwind_gate(Error(std::string(kAlreadyInANetwork)));
    }
    auto current = std::make_shared<CurrentNetwork>();
    current->network = membership->network();
    current->membership = membership;
    current->gossip_loop_ended = loop_ended;
    if (tun_gate) {
        current->gate = tun_gate;
        current->member_engine = tun_gate->engine;
        current->member = std::make_shared<EngineDataPlane>(tun_gate->engine, d.net);
        d.data_plane_cell->set(tun_gate->engine);
        current->stop_gates = [tun_gate, cell = d.data_plane_cell, net = d.net,
                               access_side]() -> asio::awaitable<void> {
            co_await stop_gate(tun_gate, cell, net);
            if (access_side) co_await async::run_on(net, [&] { access_side->stop(); });
        };
    } else {
        current->stop_gates = []() -> asio::awaitable<void> { co_return; };
    }
    if (service_topic) current->quit_gossip = [service_topic] { service_topic->close(); };
    if (access_side) {
        current->access = access_watch;
        current->access_gate = access_side;
    }
    current->socks = std::move(socks);
    current->sets = std::move(kept_sets);
    if (config->forwarding.enabled) {
        if (!d.exit_resolver) d.exit_resolver = std::make_shared<SystemResolver>();
        streams::membership_cell_set(*d.stream_exit, streams::StreamExit{membership->me(),
                                                                         definition_source(membership),
                                                                         d.exit_resolver,
                                                                         {}});
    } else {
        streams::membership_cell_set(*d.stream_exit, std::nullopt);
    }
    d.network.set(std::move(current));
    co_return Status{};
}

asio::awaitable<Status> enter_with_stored_chain(
    Node& d, control::Chain stored, std::optional<std::vector<control::SignedBlock>> file_blocks) {
    if (d.network.get().value) co_return std::unexpected(Error(std::string(kAlreadyInANetwork)));
    auto membership = membership_for(d, std::move(stored));
    if (file_blocks) {
        if (auto applied = membership->apply_outside_blocks(*file_blocks); applied)
            log_chain_file_outcome(*applied);
        else log::warn(kDaemonTarget, fmt::format("ignoring the chain file: {}", applied.error().joined()));
    }
    co_return co_await enter_network(d, std::move(membership));
}

void daemon_log_chain_file_outcome(const OutsideOutcome& outcome) { log_chain_file_outcome(outcome); }

}  // namespace qv::daemon::core
