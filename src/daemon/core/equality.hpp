#pragma once
// The daemon's records under the one structural equality (ipc/equality.hpp): the configuration's
// `[[route]]` and `[[access.router]]` entries, as the reload compares the running configuration
// with the one read again, and the planned routes of an access router. Order matters throughout:
// the same entries in another order are a change.

#include "daemon/access/router.hpp"
#include "daemon/config/config.hpp"
#include "daemon/core/planned.hpp"
#include "ipc/equality.hpp"

namespace qv::daemon::config {

// A prefix and a set's name differ even where they read alike; prefixes by family, bytes and
// length, names by bytes.
bool equal(const RouteTarget& a, const RouteTarget& b);
// The uplink equals only the uplink; routers by their names' bytes.
bool equal(const RouteHop& a, const RouteHop& b);
bool equal(const RouterRoute& a, const RouterRoute& b);
// Name, id (all 32 bytes), relay (the same URL object, or the same text), direct addresses.
bool equal(const AccessRouter& a, const AccessRouter& b);

}  // namespace qv::daemon::config

namespace qv::daemon::core {

bool equal(const Planned& a, const Planned& b);

}  // namespace qv::daemon::core

namespace qv::daemon::access {

// Name by bytes, prefixes in order, hash by all its bytes: two sets alike but for the hash differ,
// and so do two of one hash under other names.
bool equal(const Set& a, const Set& b);
bool equal(const Planned& a, const Planned& b);
bool equal(const Computing& a, const Computing& b);
// The three table numbers first, then the routes, the sets, the held copies, the destinations and
// the plan. The written table is built from the destinations alone, so theirs decides it. A plan
// equals only a plan (a router in computed mode never equals one in written mode); the same plan
// object is equal without a look inside.
bool equal(const Router& a, const Router& b);

}  // namespace qv::daemon::access
