#pragma once
// The prefixes the network's members route, which the access side lets its customers send to:
// each member's own routes and the prefixes of the sets it names, as this router holds them,
// with public prefixes folded into a family's default route when one is routed.

#include <span>
#include <vector>

#include "base/ip.hpp"
#include "control/node.hpp"
#include "daemon/access/router.hpp"

namespace qv::daemon::gate {

// The default routes first (0.0.0.0/0 before ::/0), then the rest sorted (IPv4 first, by
// address, then length) without duplicates. A prefix whose first or last address is special
// stays beside its family's default route. `router` may be none: no set is held then.
std::vector<IpPrefix> access_collect_prefixes(const access::Router* router,
                                              std::span<const control::Node> members);

}  // namespace qv::daemon::gate
