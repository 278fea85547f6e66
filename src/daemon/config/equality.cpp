/*
 * Delegates to the ipc equality helpers; the two record types list their fields by member pointer,
 * so a field added to either goes uncompared until it is listed here too.
 */
#include "daemon/config/equality.hpp"

namespace qv::daemon::config {

bool equal(const RouteTarget& a, const RouteTarget& b) { return ipc::equal(a.v, b.v); }

bool equal(const RouteHop& a, const RouteHop& b) { return ipc::equal(a.router, b.router); }

bool equal(const RouterRoute& a, const RouterRoute& b) {
    return ipc::fields_equal(a, b, &RouterRoute::to, &RouterRoute::via);
}

bool equal(const AccessRouter& a, const AccessRouter& b) {
    return ipc::fields_equal(a, b, &AccessRouter::name, &AccessRouter::id, &AccessRouter::relay,
                             &AccessRouter::direct);
}

}  // namespace qv::daemon::config
