#pragma once
// The configuration's `[[route]]` and `[[access.router]]` entries under the one structural
// equality (ipc/equality.hpp), as the reload compares the running configuration with the one
// read again and the ticket renewal compares a new ticket's routers with those in force. Order
// matters throughout: the same entries in another order are a change.

#include "daemon/config/config.hpp"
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
