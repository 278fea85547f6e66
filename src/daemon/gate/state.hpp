#pragma once
// The TUN gate's records: what a network's gate keeps about where every destination goes, what
// it last applied, which members it follows and the tasks that keep all of it current.
//
// The gate and its tasks run on `Choice::ex`, the engine's executor, which is the node's owner:
// the engine, its waits and every record here belong to that one thread, so none takes a lock.

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/cancellation_signal.hpp>

#include "base/async/watch.hpp"
#include "base/ip.hpp"
#include "control/definition.hpp"
#include "control/rules.hpp"
#include "control/types.hpp"
#include "daemon/access/choices.hpp"
#include "daemon/access/install.hpp"
#include "daemon/access/kernel_writer.hpp"
#include "daemon/access/router.hpp"
#include "daemon/config/config.hpp"
#include "daemon/membership/links.hpp"
#include "dataplane/engine.hpp"
#include "p2p/types.hpp"

namespace qv::daemon::gate {

inline constexpr std::string_view kTarget = "quorvanetd::tun_gate";

// An access router's routing state (immutable, shared) and what it wrote into the kernel.
using Router = access::Router;
using Kernel = access::Kernel;
using ComputedNow = access::ComputedNow;
using ChoiceOrigin = access::ChoiceOrigin;
// The access ticket's renewal on a customer device.
struct Renew;
// One pass of the router choice by measurement on a customer device.
struct ChoicePass;

// A member, or a customer device with its own address on the access side (from its ticket).
struct Side {
    enum class Kind : std::uint8_t { member, customer };
    Kind kind = Kind::member;
    std::optional<IpPrefix> ipv4;  // customer only: address with its pool's length

    static Side member() { return {}; }
    static Side customer(std::optional<IpPrefix> ipv4) { return {Kind::customer, std::move(ipv4)}; }
    bool is_member() const { return kind == Kind::member; }
    bool is_customer() const { return kind == Kind::customer; }
    friend bool operator==(const Side&, const Side&) = default;
};

// The address space that belongs to the overlay (the control model's record).
using OverlayRanges = control::OverlayRanges;

// The overlay ranges of the running gate, shared with the daemon core: written by the gate's
// start (and back to none when the bring-up fails or the gate stops), read elsewhere on the owner.
class OverlaySlot {
public:
    const std::optional<OverlayRanges>& get() const { return ranges_; }
    void set(std::optional<OverlayRanges> ranges) { ranges_ = std::move(ranges); }

private:
    std::optional<OverlayRanges> ranges_;
};

// A route as the gate hands it to the engine: a prefix and the members that may carry it, best
// first.
using RouteChoice = config::RouteChoice;

// The router choice's settings: fixed values, none configurable.
struct Settings {
    std::chrono::milliseconds sample{10'000};
    std::chrono::milliseconds window{120'000};
    std::chrono::milliseconds margin{20};
    std::uint32_t margin_divisor = 5;  // never 0
    double loss_bound = 0.05;
    std::uint64_t loss_packets = 20;
    std::chrono::milliseconds min_interval{600'000};
    std::chrono::milliseconds quiet{3'000};
    std::chrono::milliseconds wait_bound{3'600'000};
};

// The gate's routing settings, from the configuration.
struct Routing {
    bool forwarding = false;          // [forwarding] enabled
    std::vector<RouteChoice> routes;  // in configuration order
    std::vector<IpAddr> dns;          // [dns] servers, when it lists addresses
    bool dns_from_exit = false;       // [dns] servers = "exit"
    bool uplink = false;              // what this node carries may leave by the host's uplink
    std::optional<config::Resolver> resolver;
    std::shared_ptr<const Router> router;  // absent: this node serves no access
    // On a customer device that chooses its router by measurement: the settings and the pin.
    std::optional<std::pair<Settings, std::optional<std::string>>> choose;
    std::shared_ptr<Renew> renew;
};

// One route choice with the member it goes via now (none: it has no way now).
struct RouteInEffect {
    RouteChoice choice;
    std::optional<std::string> via;
    friend bool operator==(const RouteInEffect&, const RouteInEffect&) = default;
};

// What the data plane applies now.
struct InEffect {
    std::vector<IpPrefix> forwarding;  // what this node forwards for others
    std::vector<RouteInEffect> routes;
    friend bool operator==(const InEffect&, const InEffect&) = default;
};

// The state last applied.
struct Applied {
    control::Definition state;
    std::set<std::string> unreachable;  // member names the routes treat as unreachable
    std::set<p2p::NodeId> up;           // followed members that are reachable
    InEffect in_effect;
    std::shared_ptr<const Router> router;
    Kernel kernel;
};

struct RouteOrigins {
    std::shared_ptr<const Router> router;
    std::vector<ChoiceOrigin> list;  // one per route choice, same order
};

// The route choices and what this node carries for its network.
struct RoutePlan {
    std::vector<RouteChoice> routes;
    std::vector<IpPrefix> carry;
    std::optional<RouteOrigins> origins;  // exactly when the gate holds a router
};

// A task of the gate that can be aborted on its own (a member's events, the recomputation).
class GateTask {
public:
    GateTask() = default;
    // Starts `body` on `ex`, never inside this call: the caller may be in the middle of changing
    // what the task reads.
    static GateTask spawn(asio::any_io_executor ex, asio::awaitable<void> body);
    // Asks the task to end (terminal cancellation, emitted on its executor). Idempotent.
    void abort() const;
    bool done() const;
    explicit operator bool() const { return state_ != nullptr; }

private:
    struct State {
        asio::any_io_executor ex;
        asio::cancellation_signal signal;
        std::atomic<bool> aborted{false};
        std::atomic<bool> done{false};
    };
    std::shared_ptr<State> state_;
};

struct TrackerSet {
    std::map<p2p::NodeId, GateTask> each;  // the member-events task of each followed member
    std::optional<GateTask> follower;      // the recomputation task
    bool stopped = false;
};

// Shared by the Choice and the gate; the gate's stop sets `stopped` and aborts every task.
struct Trackers {
    TrackerSet set;
};

// A customer device's router choice; all absent at start.
struct DeviceChoice {
    std::optional<std::string> first;  // the router the device's routes go via
    std::optional<std::string> pin;
    std::optional<std::pair<std::optional<std::string>, std::shared_ptr<const ChoicePass>>> last;
};

struct ComputedSlot {
    std::optional<std::uint64_t> digest;  // of the members and sets last computed for
    std::shared_ptr<const ComputedNow> now;
};

// The `states` channel: its version moves whenever the applied state is replaced; it carries no
// value. Closed when the gate stops, which ends its waiters.
class StatesChannel {
public:
    void mark_changed() { watch_.set(closed_.load()); }
    void close() {
        closed_.store(true);
        watch_.set(true);
    }
    std::uint64_t version() const { return watch_.get().version; }
    bool closed() const { return closed_.load(); }
    // Once the version differs from `seen`: the new version, or none when the channel closed.
    asio::awaitable<std::optional<std::uint64_t>> changed(std::uint64_t seen);

private:
    std::atomic<bool> closed_{false};
    async::Watch<bool> watch_{false};  // value: closed
};

// How the gate's tasks wait: a steady timer unless a test puts a hand-driven one in place.
using Sleep = std::function<asio::awaitable<void>(std::chrono::nanoseconds)>;

// The gate's routing state, shared by the gate and its tasks. Built by the gate's start, which
// fills the plain fields before it shares it.
struct Choice {
    p2p::NodeId me{};
    Side side;
    std::optional<IpPrefix> ipv4;  // this node's overlay address with its length
    Routing routing;
    std::shared_ptr<dataplane::Engine> engine;
    asio::any_io_executor ex;        // the engine's executor, where the gate's tasks run
    asio::any_io_executor blocking;  // the blocking pool; none: computations run in place
    std::set<std::string> tracked;   // the followed names at start
    std::optional<std::uint32_t> router_index;

    Applied applied;

    StatesChannel states;
    std::shared_ptr<Links> links;  // present on a member
    std::shared_ptr<Trackers> trackers = std::make_shared<Trackers>();

    ComputedSlot computed;

    async::Watch<std::shared_ptr<const Router>> planned;
    bool settled = false;  // the first installation has written the tables
    // The (table, family) pairs whose default routes the first installation could not bring to
    // its plan; tried again at each later one.
    std::set<access::TableFamily> unsettled;
    DeviceChoice device;

    Sleep sleep;  // empty: a steady timer
    // Where a router writes its tables; none: the host's kernel in this namespace.
    std::optional<access::KernelHost> kernel_host;
};

// The Choice's kernel host, or the host's own kernel.
access::KernelHost choice_kernel_host(const Choice& choice);

// The default-route families sent through the exit and the DNS servers set on the overlay link.
struct ExitRoute {
    std::vector<Family> families;
    std::vector<IpAddr> dns;
};

// A reload that leaves the held sets as they were says so.
void log_sets_unchanged();

// Waits `d` with the Choice's sleep (a steady timer when it has none).
asio::awaitable<void> choice_sleep(const Choice& choice, std::chrono::nanoseconds d);

}  // namespace qv::daemon::gate
