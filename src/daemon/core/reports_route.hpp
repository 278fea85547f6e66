#pragma once
// The `route` report: how this router routes one address, as lines a person reads:
//   10.1.2.3  in 10.0.0.0/8 (office)
//   written    office via r1, uplink: by r1
//   computed   via r1, r2 (by r1, 2 hops)
//     r1  lets it out by office's 10.0.0.0/8
//     r2 (this router)  leaves it out (10.1.0.0/16)
//   carry      via r1
// The TUN gate owns what it reads (its computed table, the access router's state, the kernel's
// ways); it lends them through RouteSource, under its own lock.

#include <cstddef>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "base/ip.hpp"
#include "control/definition.hpp"
#include "control/routes.hpp"
#include "daemon/access/ways.hpp"
#include "dataplane/engine.hpp"
#include "ipc/records.hpp"

namespace qv::daemon {
struct Node;
}

namespace qv::daemon::core {

inline constexpr std::string_view kComputesNoTable =
    "this node computes no table: it is no router with routes of its own ([access] serve and [[route]] "
    "to/via), or forwards for no one";

// One [[route]] entry as the router holds it; a via without a name is the uplink.
struct WrittenRouteView {
    control::Destination to;
    std::vector<std::optional<std::string>> via;
};

// The way the kernel's tables send a written route now.
using KernelWay = access::KernelWay;

// The access router's route state, as far as the report reads it.
struct RouterView {
    std::vector<WrittenRouteView> routes;     // in the configuration's order
    control::HeldSets sets;                   // the sets it knows, configured and held, by name
    std::map<IpPrefix, std::size_t> written;  // each written prefix with the index of its route
    bool computing = false;                   // no [[route]] written: the routes are computed
};

struct RouteInputs {
    IpAddr address;
    const p2p::NodeId& me;
    const control::Computed& computed;
    const RouterView& router;
    const control::Definition& definition;
    const std::vector<KernelWay>& kernel;  // by the index of the written route
};

// "by r1, r2", "by the uplink", "unreachable".
using access::fmt_carry_way;

// The report's lines: destination, written, computed, the members that let the destination
// out or leave it out, carry.
std::vector<std::string> route_lines(const RouteInputs& in);

// What the TUN gate lends the report. It builds the lines with route_lines while it holds its
// state still; none when it holds no computed table or no router state.
class RouteSource {
public:
    virtual ~RouteSource() = default;
    virtual std::optional<std::vector<std::string>> route_lines_for(const IpAddr& address) const = 0;
};

// The current TUN gate's route source: none without a gate that holds a router. Ask it on the
// gate's owner, as every reader of the gate's records does.
std::shared_ptr<const RouteSource> current_route_source(const Node& d);

// The reply of the `route` request: the errors of the TUN gate's lookup pass through; a gate
// without a table or a router answers that it computes none.
Result<ipc::Reply> route_report(const Result<std::shared_ptr<dataplane::Engine>>& gate,
                                const std::shared_ptr<const RouteSource>& source, const IpAddr& address);

}  // namespace qv::daemon::core
