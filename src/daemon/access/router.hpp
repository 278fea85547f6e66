#pragma once
// An access router's records: its written routes with the prefixes they stand for, the sets it
// reads and holds, its table numbers, the plan a computation gives it, and what it wrote into
// the kernel's tables. A `Router` is immutable once built and shared by reference; any change
// builds a new one.
//
// Two modes, fixed when the router is built: written, when the configuration writes [[route]]
// entries, and computed, when it writes none and the router follows the table computation's
// plan (`computing` is present exactly then, empty until the first plan is installed).

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "base/error.hpp"
#include "base/ip.hpp"
#include "base/shared_list.hpp"
#include "control/routes.hpp"
#include "control/types.hpp"
#include "daemon/config/config.hpp"
#include "netlink/routes.hpp"

namespace qv::daemon::access {

using NodeId = control::NodeId;
using SetHash = control::SetHash;
using Destination = control::Destination;

// A route of the router: to a prefix or a [[set]] by name, via routers, then perhaps the uplink
// (only last; the configuration check sees to it).
using RouterRoute = config::RouterRoute;
using RouteTarget = config::RouteTarget;
using RouteHop = config::RouteHop;
// A route as the engine is given it: a prefix and the members that may carry it, best first.
using RouteChoice = config::RouteChoice;

// A prefix set as the router reads or holds it.
struct Set {
    std::string name;
    SharedList<IpPrefix> prefixes;  // canonical order; copies share the list
    SetHash hash{};
    friend bool operator==(const Set&, const Set&) = default;
};

// The written table: each route's destination prefixes, by (family, length), keyed by the
// network address; a later route naming the same prefix takes its entry.
class Written {
public:
    Written() = default;
    explicit Written(const std::vector<SharedList<IpPrefix>>& destinations);

    struct Hit {
        IpPrefix prefix;    // the entry
        std::size_t route;  // its route's index
        friend bool operator==(const Hit&, const Hit&) = default;
    };
    // The longest entry that contains `p` and is at least `min_len` long.
    std::optional<Hit> lookup(const IpPrefix& p, std::uint8_t min_len = 0) const;
    std::optional<Hit> lookup(const IpAddr& a) const;
    bool empty() const { return groups_[0].empty() && groups_[1].empty(); }
    std::size_t size() const;

private:
    struct Group {
        std::uint8_t len = 0;
        std::map<IpAddr, std::size_t> at;  // network address -> route index
    };
    std::array<std::vector<Group>, 2> groups_;  // per family, longest first
};

// One default route of the host's uplink, copied into a table; a floating one only backs up
// the table's other routes.
struct Uplink {
    std::uint32_t table = 0;
    bool ipv4 = true;  // else IPv6
    bool floating = false;
    friend bool operator==(const Uplink&, const Uplink&) = default;
    friend auto operator<=>(const Uplink& a, const Uplink& b) {
        return std::tie(a.table, a.ipv4, a.floating) <=> std::tie(b.table, b.ipv4, b.floating);
    }
};

// The way written for one route.
struct KernelWay {
    enum class Kind : std::uint8_t { uplink, routers, unreachable };
    Kind kind = Kind::unreachable;
    std::vector<std::string> routers;  // routers only

    static KernelWay uplink() { return {Kind::uplink, {}}; }
    static KernelWay unreachable() { return {}; }
    static KernelWay through(std::vector<std::string> names) { return {Kind::routers, std::move(names)}; }
    friend bool operator==(const KernelWay&, const KernelWay&) = default;
};

// The sets' table's plan: the routes that neither have a way's table nor are let out here, and
// what this router's own announcement leaves out.
struct SetsPlan {
    std::set<std::size_t> withheld;  // route indexes
    std::vector<IpPrefix> left_out;  // prefix order, no duplicates
    friend bool operator==(const SetsPlan&, const SetsPlan&) = default;
};

// What the gate wrote into the kernel's tables, and only what took effect: every write
// changes what differs from it.
struct Kernel {
    std::set<std::pair<std::uint32_t, IpPrefix>> into_interface;            // (table, prefix)
    std::set<std::tuple<std::uint32_t, IpPrefix, std::uint32_t>> into_vrf;  // (table, prefix, way's table)
    std::set<IpPrefix> carry_unreachable;
    std::vector<KernelWay> ways;  // per route, in route order
    std::set<Uplink> uplinks;
    SetsPlan sets;
    std::vector<std::vector<std::string>> why;             // per route: why its ways were passed over
    std::set<std::pair<std::string, std::string>> unheld;  // (member, set) named but not held
    friend bool operator==(const Kernel&, const Kernel&) = default;
};

// A planned route of a computed table.
struct Planned {
    control::Route route;
    std::optional<std::uint32_t> table;   // the way's table it uses; at most 64 routes get one
    std::optional<std::string> next_hop;  // the member name of its first way's next hop
    bool uplink = false;                  // this router's own uplink is one of its candidates
    friend bool operator==(const Planned&, const Planned&) = default;
};

// A computed table turned into the router's plan. An empty one stands for no plan yet.
struct Computing {
    std::vector<Planned> decide;          // the access side's table
    std::vector<Planned> carry;           // the routers' interface's table
    std::map<NodeId, std::string> names;  // the names reasons give routers
    std::vector<control::Row> rows;
    std::map<std::string, SetHash> chain;  // the hash the chain gives each set name
    friend bool operator==(const Computing&, const Computing&) = default;
};

// The computed table in use; readers share it and never copy it.
struct ComputedNow {
    std::shared_ptr<const control::Computed> table;
    std::chrono::nanoseconds took{0};
};

struct Router {
    std::vector<RouterRoute> routes;  // written mode only, in configuration order
    std::vector<Set> sets;            // the [[set]] entries
    std::vector<Set> held;            // copies kept from other members
    // Per route, the prefixes its `to` stands for: in prefix order, without duplicates.
    std::vector<SharedList<IpPrefix>> destinations;
    Written written;
    std::shared_ptr<const Computing> computing;  // present exactly in computed mode
    std::uint32_t decide = 0;                    // [access] vrf: where customers' packets are decided
    std::uint32_t carry = 0;                     // [interface] vrf: where what routers hand on is carried
    std::uint32_t tables = 0;  // [access] tables: the sets' table, then carry's and the ways'
    // Computed mode: the plan whose rows the sets' and carry's tables hold exactly, and the main
    // table's default routes their uplink rows were written by; none where that is not known
    // (before the first installation, after a failed write), and then the next one syncs whole.
    std::shared_ptr<const Computing> installed;
    netlink::MainDefaults installed_uplinks;

    bool computed_mode() const { return computing != nullptr; }
};

// Written mode. A set destination stands for the prefixes of the first [[set]] of its name, or
// for nothing when there is none. Both constructors refuse `tables` = 4294967295: carry's table
// would have no number of its own and its sync would take the sets' table's routes.
Result<Router> router_new(std::vector<RouterRoute> routes, std::vector<Set> sets, std::uint32_t decide,
                          std::uint32_t carry, std::uint32_t tables);
// Computed mode, with an empty plan.
Result<Router> router_new_computed(std::vector<Set> sets, std::uint32_t decide, std::uint32_t carry,
                                   std::uint32_t tables);
// Computed mode takes the plan; written mode drops it and stays as it was.
Router router_with_computing(const Router& router, std::shared_ptr<const Computing> computing);

// The routers route `i` names, in order, without the uplink. `i` must be a route's index.
std::vector<std::string> router_route_router_names(const std::vector<RouterRoute>& routes, std::size_t i);

// Table numbers. None wraps past 4294967295: a router's `tables` is below it, so carry's table
// has a number of its own; a way's table that would pass it does not exist.
std::uint32_t router_sets_table(const Router& router);
std::uint32_t router_carry_table(const Router& router);
// The i-th table after carry's (i from 0), when it fits.
std::optional<std::uint32_t> way_table_number(std::uint32_t tables, std::size_t i);
// A written route's way's table: only for a set or a prefix of non-zero length whose via list
// begins with a router.
std::optional<std::uint32_t> router_way_table(const Router& router, std::size_t i);

// The destination is a set, or a prefix of non-zero length: not a family's default route.
bool route_is_specific(const RouterRoute& route);

// Node ids compared without an early exit.
bool node_id_equal(const NodeId& a, const NodeId& b);

}  // namespace qv::daemon::access
