/*
 * Runs the router's side that customers attach to, as a small state machine held in status_. Each
 * network state enters through update, which either brings the side up (interface, routes, engine,
 * in that order) or swaps new customer settings into the running engine. The engine is shared
 * outwards through the slot, and each change of the side's state is told to the watch. The reports
 * read status_ and the engine's live peers and counters, so they belong on the same executor as
 * the updates.
 */
#include "daemon/gate/access_gate.hpp"

#include <fmt/format.h>

#include "base/log.hpp"
#include "control/addressing.hpp"
#include "control/rules.hpp"
#include "daemon/gate/access_prefixes.hpp"
#include "daemon/gate/access_settings.hpp"
#include "daemon/gate/bring_up.hpp"
#include "dataplane/p2p_link.hpp"
#include "dataplane/stats.hpp"
#include "dataplane/tun_device.hpp"
#include "netlink/routes.hpp"
#include "netlink/socket.hpp"

namespace qv::daemon::gate {
namespace {

constexpr std::string_view kAccessTarget = "quorvanetd::access";

std::string pool_text(const std::optional<IpPrefix>& p) { return p ? fmt::format("Some({})", *p) : "None"; }

// Without a router callback a null router is passed on, and the prefixes are then collected with
// no held sets.
std::vector<IpPrefix> served_prefixes(const AccessSideSettings& s, const control::Definition& state) {
    const auto router = s.router ? s.router() : nullptr;
    return access_collect_prefixes(router.get(), state.nodes);
}

}  // namespace

AccessHost access_host_kernel(std::shared_ptr<p2p::Endpoint> endpoint, asio::any_io_executor ex) {
    AccessHost h;
    h.create = [ex](const tun::InterfaceRequest& r)
        -> Result<std::pair<std::string, std::shared_ptr<dataplane::PacketDevice>>> {
        QV_TRY(tun::OverlayInterface made, tun::overlay_interface_create(ex, r));
        std::string name = made.name;
        return std::pair{std::move(name),
                         std::make_shared<dataplane::TunPacketDevice>(std::move(made.device))};
    };
    // The VRF device is brought up before the route is added, because the route needs that
    // device's interface index.
    h.route_back = [](std::uint32_t table, const IpPrefix& p, std::uint32_t vrf) -> Status {
        QV_TRY(const std::uint32_t index, netlink::vrf_device_up(vrf));
        QV_TRY(auto nl, netlink::open());
        return netlink::route_back_in_table(*nl, table, p, vrf, index);
    };
    h.dialer = std::make_shared<dataplane::EndpointDialer>(std::move(endpoint));
    return h;
}

IpPrefix access_ipv4_of_pool(const IpPrefix& pool) {
    const std::uint32_t net = control::prefix_network_address(pool).v4_u32();
    const std::uint32_t first = net == 0xffffffffu ? net : net + 1;
    return IpPrefix(IpAddr::v4(first), pool.len());
}

// status_ is not set here: it starts as the variant's first alternative, AccessSideDown, and that
// is what lets the first update try a bring-up.
AccessGate::AccessGate(asio::any_io_executor ex, p2p::NodeId me, control::NetworkId network,
                       AccessSideSettings settings, AccessHost host, std::shared_ptr<EngineCell> slot,
                       std::shared_ptr<AccessWatch> watch)
    : ex_(std::move(ex)),
      me_(me),
      network_(network),
      settings_(std::move(settings)),
      host_(std::move(host)),
      slot_(std::move(slot)),
      watch_(std::move(watch)) {}

// States of another network are ignored. Once the side has failed or stopped, neither branch
// matches, so later states have no effect.
void AccessGate::update(const control::Definition& state) {
    if (state.network != network_) return;
    if (std::holds_alternative<AccessSideDown>(status_)) bring_up(state);
    else if (std::holds_alternative<AccessSideUp>(status_)) apply(state);
}

void AccessGate::bring_up(const control::Definition& state) {
    // Leaving here keeps the side down rather than failed, so the next state is looked at again.
    if (!state.customer_pool && state.customers.size() == 0) return;
    std::optional<IpPrefix> ipv4;
    if (state.customer_pool) ipv4 = access_ipv4_of_pool(*state.customer_pool);
    const IpAddr ipv6 = control::overlay_customer_v6_address(network_);
    // Failure is recorded for the status report and also told to the watch; each caller returns at
    // once, so nothing after the failing step runs.
    const auto failed = [&](const Error& e) {
        const std::string text = e.joined();
        log::error(kAccessTarget, fmt::format("the access side cannot come up: {}", text));
        status_ = AccessSideFailed{text};
        if (watch_) watch_->set(AccessFailed{text});
    };
    // The settings and the name are worked out before the host is asked for anything, so a state
    // they refuse creates no interface.
    auto overlay = overlay_prefix_of_network(state, me_, ipv4, ipv6, served_prefixes(settings_, state));
    if (!overlay) return failed(overlay.error().to_error());
    auto name = interface_name_with_suffix(settings_.interface, "a");
    if (!name) return failed(name.error());
    tun::InterfaceRequest request;
    request.name = *name;
    request.mtu = settings_.mtu;
    request.ipv4 = ipv4;
    request.ipv6 = IpPrefix(ipv6, 64);
    request.vrf = settings_.decide;
    auto made = host_.create(request);
    if (!made) return failed(made.error().context(fmt::format("creating the access interface {}", *name)));
    // The IPv6 prefix is there in any case, the pool's only if there is a pool. It is masked
    // because a route needs the network address, not a host's.
    std::vector<IpPrefix> access_prefixes{control::overlay_customer_v6_prefix(network_)};
    if (state.customer_pool) access_prefixes.push_back(state.customer_pool->masked());
    // Each prefix is routed in table 254 and in the carry table, which makes two routes without a
    // pool and four with one. They lead into the decide VRF, where the access interface is.
    for (const auto& p : access_prefixes)
        for (const std::uint32_t table : {254u, settings_.carry})
            if (auto routed = host_.route_back(table, p, settings_.decide); !routed)
                return failed(routed.error());
    dataplane::EngineOptions options;
    options.label = Bytes(kAccessLabel.begin(), kAccessLabel.end());
    options.transport = settings_.wire;
    options.check_peers = true;
    // The engine gets the device made above and takes over the overlay settings, so `overlay` must
    // not be used after this.
    auto engine =
        dataplane::Engine::create(ex_, host_.dialer, made->second, std::move(*overlay), std::move(options));
    if (!engine) return failed(engine.error());
    // The slot is filled before the watch hears that the side is up, so whoever acts on that news
    // finds the engine in place.
    slot_->set(*engine);
    log::info(kAccessTarget, "access side up: the network's customers attach here",
              {log::field("interface", made->first), log::field("ipv4", pool_text(ipv4)),
               log::field("ipv6", ipv6),
               log::field("customers", static_cast<std::uint64_t>(state.customers.size()))});
    status_ = AccessSideUp{*engine, made->first, ipv4, ipv6, state.customer_pool, state.customers.size()};
    if (watch_) watch_->set(AccessUp{std::make_shared<EngineDataPlane>(*engine, ex_)});
}

// Called only while the side is up; std::get would throw in another state.
void AccessGate::apply(const control::Definition& state) {
    auto& up = std::get<AccessSideUp>(status_);
    // The interface keeps the addresses it was created with, so a new pool is only reported.
    // up.pool is left alone, and the warning comes again with each state until a restart.
    if (state.customer_pool != up.pool)
        log::warn(kAccessTarget, "the customer pool changed; restart the daemon to apply it",
                  {log::field("state", pool_text(state.customer_pool)),
                   log::field("interface", pool_text(up.pool))});
    // Uses the addresses from the bring-up, not the new state's pool, so that the settings match
    // the interface.
    auto overlay = overlay_prefix_of_network(state, me_, up.ipv4, up.ipv6, served_prefixes(settings_, state));
    // The engine goes on with its earlier customers when the new settings are refused.
    if (!overlay) {
        log::warn(kAccessTarget,
                  fmt::format("cannot apply the network's customers: {}", overlay.error().text()));
        return;
    }
    // Swapping works on the running engine instead of making a new one. An update that adds and
    // removes no customer is not logged.
    auto swapped = up.engine->swap_settings(std::move(*overlay));
    if (!swapped) {
        log::warn(kAccessTarget,
                  fmt::format("cannot apply the network's customers: {}", swapped.error().text()));
    } else if (!swapped->added.empty() || !swapped->removed.empty()) {
        log::info(kAccessTarget, "customers changed",
                  {log::field("added", static_cast<std::uint64_t>(swapped->added.size())),
                   log::field("removed", static_cast<std::uint64_t>(swapped->removed.size())),
                   log::field("customers", static_cast<std::uint64_t>(state.customers.size()))});
    }
    up.customers = state.customers.size();
}

// Can be called in any state, since the engine is stopped only if there is one. AccessSideStopped
// is what makes update ignore later states, and emptying the slot keeps the handler from finding
// the stopped engine.
void AccessGate::stop() {
    if (auto* up = std::get_if<AccessSideUp>(&status_)) up->engine->stop();
    status_ = AccessSideStopped{};
    if (slot_) slot_->set(nullptr);
    if (watch_) watch_->set(AccessStopped{});
}

std::vector<dataplane::PeerSnapshot> AccessGate::customers() const {
    const auto* up = std::get_if<AccessSideUp>(&status_);
    return up ? up->engine->peer_snapshots() : std::vector<dataplane::PeerSnapshot>{};
}

// While the side is not up, the record goes out with its default values.
ipc::AccessServing AccessGate::serving() const {
    ipc::AccessServing s;
    const auto* up = std::get_if<AccessSideUp>(&status_);
    if (!up) return s;
    s.interface = up->interface;
    if (up->ipv4) s.ipv4 = up->ipv4->addr();
    s.ipv6 = up->ipv6;
    s.customers = up->customers;
    // `customers` is the count from the network's state, while `attached` counts the peers
    // connected right now, so the two may differ.
    for (const auto& p : up->engine->peer_snapshots())
        if (std::holds_alternative<dataplane::SlotConnected>(p.status)) ++s.attached;
    for (const auto& [name, value] : dataplane::stats_counters(up->engine->stats))
        s.counters.emplace_back(std::string(name), value);
    return s;
}

}  // namespace qv::daemon::gate
