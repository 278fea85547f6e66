/*
 * Starts a node as a customer of a network and keeps its routers current. The start picks a
 * ticket, admits that ticket's routers as peers, starts the TUN gate on the node's network
 * executor, spawns the renewal loop on the gate's executor, and publishes the role on the node
 * last. The renewal reaches the daemon through DaemonRenewWorld, which repeats the admission and
 * hands the gate a new definition when routers change. The role and the renewal share one router
 * list, so a change made by the renewal shows in the role.
 */
#include "daemon/customer/startup.hpp"

#include <sys/stat.h>

#include <cerrno>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "base/async/runtime.hpp"
#include "base/clock.hpp"
#include "base/file.hpp"
#include "base/hex.hpp"
#include "base/log.hpp"
#include "base/text.hpp"
#include "control/network_id.hpp"
#include "daemon/customer/renew.hpp"
#include "daemon/gate/reachability.hpp"
#include "daemon/gate/routing_config.hpp"
#include "daemon/gate/start.hpp"
#include "daemon/membership/admission.hpp"

namespace qv::daemon::customer {
namespace {

std::vector<std::string> names_of(const std::vector<config::AccessRouter>& routers) {
    std::vector<std::string> out;
    for (const auto& r : routers) out.push_back(r.name);
    return out;
}

// Two absent addresses are the same, while one present and one absent differ. The length counts
// too, so one address with /24 and with /16 is a difference.
bool same_address(const std::optional<IpPrefix>& a, const std::optional<IpPrefix>& b) {
    if (!a || !b) return !a && !b;
    return a->addr() == b->addr() && a->len() == b->len();
}

// The routers as the only peers, and their addresses in the endpoint's book.
void admit_routers(const Admission& admission, const std::vector<config::AccessRouter>& routers,
                   const std::vector<config::Hint>& hints) {
    // Built from nothing on each call, so a router that is missing from the new list has no role
    // afterwards, and a repeated id takes one entry.
    decltype(AdmissionTable::roles) roles;
    for (const auto& r : routers) roles[r.id] = Role::Access;
    // The new roles are in the table before the connections it hands back are closed with the
    // not-a-member code.
    auto to_close = admitted_set_roles(admission.table()->table, std::move(roles));
    for (auto& c : to_close) admission.close_connection(c, kNotAMemberCode, kRemoved);
    std::vector<p2p::NodeAddr> addrs;
    for (const auto& r : routers) addrs.push_back(renew_router_endpoint_addr(r, hints));
    endpoint_lookup_add_members(admission, addrs);
}

// Needs `config.access` to be set, because the pin is read through it without a check. The start
// has tested this before it calls.
gate::Routing customer_routing(const config::Config& config, const std::vector<config::AccessRouter>& routers,
                               std::shared_ptr<gate::Renew> renew) {
    gate::Routing r;
    r.forwarding = false;
    const auto names = names_of(routers);
    // Both address families get a default route, each offered by the same routers in the same
    // order. The names must match the node names that customer_definition gives the gate.
    r.routes = {gate::RouteChoice{*IpPrefix::parse("0.0.0.0/0"), names},
                gate::RouteChoice{*IpPrefix::parse("::/0"), names}};
    // An explicit server list in the configuration is used as it is; any other setting takes DNS
    // from the exit.
    if (const auto* list = std::get_if<std::vector<IpAddr>>(&config.dns.servers)) r.dns = *list;
    else r.dns_from_exit = true;
    r.uplink = false;
    // Asks the gate for a router choice with default settings and the configured pin. The start
    // later runs the renewal on that choice's executor, so it depends on this being set.
    r.choose = std::pair{gate::Settings{}, config.access->pin};
    r.renew = std::move(renew);
    return r;
}

// The daemon's side of the renewal: the system's clock, the gate's router and notices, the
// registrar's client and the daemon's admission. Runs on the gate's executor, the owner.
class DaemonRenewWorld final : public RenewWorld {
public:
    DaemonRenewWorld(std::weak_ptr<gate::TunGate> gate, RegistrarClient client, crypto::SecretKey key,
                     control::NetworkId network, std::string registrar, std::shared_ptr<Admission> admission,
                     std::vector<config::Hint> hints, std::optional<IpPrefix> ipv4,
                     std::shared_ptr<std::vector<config::AccessRouter>> routers)
        : gate_(std::move(gate)),
          client_(std::move(client)),
          key_(std::move(key)),
          network_(network),
          registrar_(std::move(registrar)),
          admission_(std::move(admission)),
          hints_(std::move(hints)),
          ipv4_(std::move(ipv4)),
          routers_(std::move(routers)) {}
    Instant now() const override { return system_clock()->now(); }
    std::uint64_t wall_ms() const override { return system_clock()->wall_ms(); }
    asio::awaitable<bool> wait_wake(gate::Renew& renew, Instant deadline) override {
        co_return co_await renew.wake.wait_until(deadline);
    }
    // Waits with the latest time point the clock can express, which in practice means without a
    // deadline.
    asio::awaitable<void> wait_carried(gate::Renew& renew) override {
        co_await renew.carried.wait_until(async::Signal::Clock::time_point::max());
    }
    // Gives no name once the gate is gone or when it has no choice. Locking the weak pointer keeps
    // the gate alive for the length of the call.
    std::optional<std::string> current_router() override {
        auto g = gate_.lock();
        if (!g || !g->choice) return std::nullopt;
        return gate::current_router_name(*g->choice);
    }
    asio::awaitable<AskOutcome> ask(std::uint64_t now_secs) override {
        co_return co_await registrar_ask(client_, key_, network_, registrar_, now_secs);
    }
    // Switches the daemon to a new router list: first who may connect, then the shared list, then
    // the gate's routing. The first two happen even when the gate is already gone. The routers are
    // thus admitted as peers before the gate is told to route through them.
    void put_in_force(const std::vector<config::AccessRouter>& routers) override {
        admit_routers(*admission_, routers, hints_);
        *routers_ = routers;
        auto g = gate_.lock();
        if (!g || !g->choice) return;
        // Read before the gate is given the new definition, while the choice still reflects the
        // old one.
        const auto held = gate::current_router_name(*g->choice);
        auto& device = g->choice->device;
        const auto bears = [&](const std::string& name) {
            return std::any_of(routers.begin(), routers.end(), [&](const auto& r) { return r.name == name; });
        };
        // Keeps the device on its present router across the change where that is possible. With
        // routers a and b, b held and no pin, a new list of b and c sets `first` to b. If c is
        // pinned, the pin is in the new list and `first` is left alone; if b is not in the new
        // list, it is left alone as well.
        if (!(device.pin && bears(*device.pin)) && held && bears(*held)) device.first = held;
        // Only the routers change here; the network and the device's address stay those of the
        // start.
        gate::tun_gate_on_network_changed(*g, customer_definition(AccessTarget{routers, network_, ipv4_}));
    }

private:
    // Weak, so that the renewal task, which owns this object, does not by itself keep the gate
    // alive.
    std::weak_ptr<gate::TunGate> gate_;
    RegistrarClient client_;
    crypto::SecretKey key_;
    control::NetworkId network_;
    std::string registrar_;
    std::shared_ptr<Admission> admission_;
    std::vector<config::Hint> hints_;
    std::optional<IpPrefix> ipv4_;
    // The same vector that CustomerRole::routers points to, so assigning through it updates the
    // role without touching the node.
    std::shared_ptr<std::vector<config::AccessRouter>> routers_;
};

// Takes the gate by value, so the coroutine's own frame keeps it alive until the stop has run on
// `net`, even if the caller drops its reference meanwhile.
asio::awaitable<void> stop_customer_gate(std::shared_ptr<gate::TunGate> gate, asio::any_io_executor net) {
    co_await async::run_on(net, [&] { gate::tun_gate_stop(*gate); });
}

}  // namespace

std::chrono::nanoseconds config_file_age(const std::filesystem::path& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return std::chrono::nanoseconds{0};
    // Seconds and nanoseconds are added first and then cast to the system clock's own tick, which
    // may be coarser than a nanosecond.
    const auto mtime =
        std::chrono::system_clock::time_point(std::chrono::duration_cast<std::chrono::system_clock::duration>(
            std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
    const auto now = std::chrono::system_clock::now();
    if (mtime > now) return std::chrono::nanoseconds{0};
    return std::chrono::duration_cast<std::chrono::nanoseconds>(now - mtime);
}

// Runs the kept ticket through a chain of checks and falls back to the configuration at the first
// that fails: readable, UTF-8, well formed, a valid ticket, kept for these routers, for this
// network and address, and with relays that parse. None of the failures reaches the caller as an
// error.
TicketInUse ticket_in_use(const AccessTarget& configured, const std::filesystem::path& path,
                          std::chrono::nanoseconds config_age, std::uint64_t now_ms) {
    // Carries no fetch time, which is how the caller tells a configured ticket from a kept one.
    const TicketInUse from_config{configured, config_age, std::nullopt};
    const auto where = log::field("path", path_text(path));
    auto text = read_file(path, kKeptTicketLimit);
    if (!text) {
        // No file is the ordinary case of a device that has kept no ticket, so it is not logged.
        // Other read errors are.
        if (text.error().os_error() == ENOENT) return from_config;
        log::warn(kRenewTarget, fmt::format("the registrar's ticket kept: {}", text.error().joined()),
                  {where});
        return from_config;
    }
    if (!is_utf8(*text)) {
        log::warn(kRenewTarget,
                  fmt::format("the registrar's ticket kept: reading {}: not UTF-8 text", path_text(path)),
                  {where});
        return from_config;
    }
    auto kept = kept_ticket_parse(*text);
    if (!kept) {
        log::warn(kRenewTarget,
                  fmt::format("the registrar's ticket kept, put aside: {}",
                              kept.error().context("its form").joined()),
                  {where});
        return from_config;
    }
    auto ticket = control::access_ticket_parse(kept->ticket);
    if (!ticket) {
        log::warn(kRenewTarget,
                  fmt::format("the registrar's ticket kept, put aside: {}",
                              ticket.error().to_error().context("its ticket").joined()),
                  {where});
        return from_config;
    }
    // The record names the routers it stands in for. The configured ids are compared in sorted
    // order, so listing the same routers in another order or under other names still matches,
    // while a configuration with another router puts the kept ticket aside.
    if (kept->in_place_of != router_ids_text(configured.routers)) {
        log::info(
            kRenewTarget,
            "the registrar's ticket kept is for other routers than the configuration's, which a new attach "
            "wrote: put aside");
        return from_config;
    }
    if (ticket->network != configured.network || !same_address(ticket->ipv4, configured.ipv4)) {
        log::info(kRenewTarget, "the registrar's ticket kept is for another network or address: put aside");
        return from_config;
    }
    auto routers = routers_from_ticket(ticket->routers);
    if (!routers) {
        log::warn(kRenewTarget,
                  fmt::format("the registrar's ticket kept, put aside: {}", routers.error().joined()),
                  {where});
        return from_config;
    }
    const std::uint64_t fetched_ms = kept->fetched * 1000;
    // The record holds seconds and the clock gives milliseconds. Fetched at 1000 and read at
    // 1090500 ms, the ticket is 90500 ms old. A fetch time ahead of the clock gives zero, where
    // the unsigned subtraction would wrap.
    const auto age =
        now_ms > fetched_ms ? std::chrono::milliseconds(now_ms - fetched_ms) : std::chrono::milliseconds(0);
    // Only the routers come from the kept ticket. The network and address were just found equal to
    // the configured ones, so those are used.
    return TicketInUse{AccessTarget{std::move(*routers), configured.network, configured.ipv4}, age,
                       kept->fetched};
}

// Attaches the node, or returns an error with `customer_gate` still unset, so that a later try is
// not refused as attached already. The steps are ordered: peers are admitted before the gate
// starts, and the node's customer fields are set only after everything else is ready.
asio::awaitable<Status> daemon_attach_as_customer(Node& d) {
    const auto config = d.current_config();
    if (!config->access || !config->access->network)
        co_return fail("[access] attaches this node to no network");
    if (!d.endpoint) co_return fail("the node has no peer-to-peer endpoint");
    if (d.customer_gate) co_return fail("attached already");
    // A reference into `config`, which therefore has to live across the awaits below.
    const config::Access& access = *config->access;
    const std::vector<config::Hint> hints = config->hint;
    const AccessTarget configured{access.router, *access.network, access.ipv4};
    const TicketInUse in_use = ticket_in_use(configured, d.state_dir.access_ticket(),
                                             config_file_age(d.config_path), system_clock()->wall_ms());
    const AccessTarget& target = in_use.target;

    // One object shared by the gate's routing, the renewal loop and the role. It stays null
    // without a registrar, and the status report then shows an empty ticket record.
    std::shared_ptr<gate::Renew> renew;
    if (access.registrar) renew = std::make_shared<gate::Renew>();

    // The admission's book is the endpoint's, as a member's is.
    auto admission = d.admission;
    // Attached only if there is no book yet. The pointer made here shares ownership of the
    // endpoint while pointing at its book, so the book cannot outlive the endpoint that contains
    // it.
    if (!admission->lookup())
        admission->attach(std::shared_ptr<p2p::AddressBook>(d.endpoint, &d.endpoint->address_book()), d.net);
    co_await async::run_on(d.net, [&] { admit_routers(*admission, target.routers, hints); });

    // An existing slot is reused, so whoever already holds it sees the overlay of this gate too.
    if (!d.overlay) d.overlay = std::make_shared<gate::OverlaySlot>();
    gate::StartRequest request;
    request.routing = customer_routing(*config, target.routers, renew);
    request.endpoint = d.endpoint;
    request.interface = config->interface;
    request.overlay = d.overlay;
    request.state = customer_definition(target);
    request.transport = gate::wire_transport(*config);
    request.side = gate::Side::customer(target.ipv4);
    if (d.blocking) request.blocking = d.blocking->get_executor();
    auto start = gate::tun_gate_start(std::move(request));
    // Spawned on the node's network executor so that the gate's start runs there, while this
    // coroutine waits for its result on its own executor.
    auto on_strand = asio::co_spawn(d.net, std::move(start), asio::use_awaitable);
    auto started = co_await std::move(on_strand);
    if (!started) {
        co_await async::run_on(d.net, [&] { connections_close_removed(*admission); });
        co_return std::unexpected(std::move(started).error());
    }
    auto tun_gate = std::make_shared<gate::TunGate>(std::move(*started));

    log::info(kDaemonTarget, "attached: a customer of the network, its default routes via its routers",
              {log::field("network", control::network_id_to_text(target.network)),
               log::field("routers", quoted_list(names_of(target.routers)))});

    // Before the renewal task starts on the gate's executor, the status's only other user.
    if (renew) {
        renew->status.registrar = access.registrar;
        // The status keeps milliseconds, the unit the report subtracts in, while the ticket's
        // fetch time is in seconds.
        if (in_use.fetched) renew->status.fetched = *in_use.fetched * 1000;
    }
    auto routers = std::make_shared<std::vector<config::AccessRouter>>(target.routers);
    if (access.registrar) {
        auto client = registrar_client_make(*config, *access.registrar);
        // A client that cannot be made costs only the renewal. The device stays attached through
        // the routers of its present ticket.
        if (!client) {
            log::warn(kDaemonTarget,
                      fmt::format("the registrar will not be asked: {}", client.error().joined()));
        } else {
            RenewContext ctx;
            ctx.registrar = *access.registrar;
            // `configured` is the list from the configuration, while `in_force` may come from the
            // kept ticket. The two differ once a renewal has brought other routers.
            ctx.configured = access.router;
            ctx.in_force = target.routers;
            ctx.ticket_path = d.state_dir.access_ticket();
            ctx.renew = renew;
            ctx.network = target.network;
            ctx.ipv4 = target.ipv4;
            ctx.age = in_use.age;
            ctx.world =
                std::make_shared<DaemonRenewWorld>(tun_gate, std::move(*client), d.key, target.network,
                                                   *access.registrar, admission, hints, target.ipv4, routers);
            // The gate's executor owns the choice and the renewal status, so the loop runs there
            // and can touch both without a lock. Detached, because nothing here waits for its end.
            asio::co_spawn(tun_gate->choice->ex, renew_loop_run(std::move(ctx)), asio::detached);
        }
    }

    auto role = std::make_shared<CustomerRole>(CustomerRole{tun_gate, target.network, renew, routers});
    // The three fields are set in one step on the network executor, so code running there cannot
    // find the gate without its role or its stop function.
    co_await async::run_on(d.net, [&] {
        d.customer_gate = std::make_shared<EngineDataPlane>(tun_gate->engine, d.net);
        d.customer = role;
        // Holds the gate and the executor by value. Calling it only makes the awaitable; the gate
        // stops when that is awaited.
        d.stop_customer_gate = [gate = tun_gate, net = d.net]() { return stop_customer_gate(gate, net); };
    });
    co_return Status{};
}

}  // namespace qv::daemon::customer
