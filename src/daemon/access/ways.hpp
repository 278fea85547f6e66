#pragma once
// An access router's ways: for each route, whether it leaves through other routers, by the
// host's uplink or not at all, with why the routers before were passed over; and the kernel plan
// that follows (routes into the overlay interface and into the ways' tables, the uplink's copies,
// carry's discard routes, the sets' plan). Pure: nothing here touches the kernel.

#include <cstddef>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "base/ip.hpp"
#include "control/definition.hpp"
#include "control/node.hpp"
#include "daemon/access/router.hpp"

namespace qv::daemon::access {

// A route as the engine was handed it: entries without both a prefix and a member are not
// used here.
struct EngineRoute {
    std::optional<IpPrefix> prefix;
    std::optional<std::string> via;
    friend bool operator==(const EngineRoute&, const EngineRoute&) = default;
};

// The tables the router's plan uses: `decide`, then every way's table (computed mode: each
// planned route's that has one, the decide list's then the carry list's; written mode: each
// route's, in route order). Repeats stay.
std::vector<std::uint32_t> router_tables_in_use(const Router& router);

// The uplink's default-route copies the written routes ask for: the first IPv4 and the first
// IPv6 default route that lists the uplink, into `decide` (floating when the uplink is not
// alone); then, for every route with a way's table whose via ends with the uplink, a floating
// copy of each family into that table.
std::vector<std::pair<std::size_t, Uplink>> router_uplink_routes(const Router& router);

// Why one router of a route's via list was passed over.
struct PassedOverContext {
    std::span<const control::Node> nodes;
    NodeId me{};
    const std::set<std::string>& unreachable;
};
// One reason per name, in order, up to the stop name.
std::vector<std::string> router_passed_over_reasons(const Router& router, std::size_t index,
                                                    std::span<const std::string> names,
                                                    const std::optional<std::string>& stop,
                                                    const PassedOverContext& context);
std::vector<std::string> fmt_passed_over_reason(const Router& router, std::span<const std::string> names,
                                                std::size_t index, const RouteTarget& to,
                                                std::span<const control::Node> nodes, const NodeId& me,
                                                const std::set<std::string>& unreachable,
                                                const std::optional<std::string>& stop);

// The uplink's default-route copies a computed plan asks for: a floating copy of each family
// into the table of a planned route that may leave by the uplink; a plain copy into the list's
// own table (`decide` or `carry`) for a default route that leaves by the uplink first, or may
// and has no way's table.
std::set<Uplink> computing_uplink_routes(const Computing& plan, std::uint32_t decide, std::uint32_t carry);

// The room of the ways' tables that a plan may give its routes.
inline constexpr std::size_t kWaysTablesRoom = 64;

// A way as the logs and reports say it: "by r1, r2", "by the uplink" or "unreachable".
std::string fmt_carry_way(const KernelWay& way);

// The kernel plan of a router for one network state. Written mode: from the written routes; a
// route to a set goes via routers that name the set or announce its prefixes one by one.
// Computed mode: from the plan, whose routes to another router stand only when the engine sends
// every prefix of theirs to that route's next hop.
Kernel router_compute_ways(const Router& router, const control::Definition& state, const NodeId& me,
                           const std::set<std::string>& unreachable,
                           std::span<const EngineRoute> engine_routes);

}  // namespace qv::daemon::access
