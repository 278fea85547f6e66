/*
 * Defines equality for four access records by naming the fields that ipc::fields_equal compares; a
 * field added to a record takes no part until it is named here.
 */
#include "daemon/access/equality.hpp"

namespace qv::daemon::access {

bool equal(const Set& a, const Set& b) {
    return ipc::fields_equal(a, b, &Set::name, &Set::prefixes, &Set::hash);
}

bool equal(const Planned& a, const Planned& b) {
    return ipc::fields_equal(a, b, &Planned::route, &Planned::table, &Planned::next_hop, &Planned::uplink);
}

bool equal(const Computing& a, const Computing& b) {
    return ipc::fields_equal(a, b, &Computing::decide, &Computing::carry, &Computing::names, &Computing::rows,
                             &Computing::chain);
}

bool equal(const Router& a, const Router& b) {
    // `installed` and `installed_uplinks` are not named, so routers differing only in them compare
    // equal.
    return ipc::fields_equal(a, b, &Router::decide, &Router::carry, &Router::tables, &Router::routes,
                             &Router::sets, &Router::held, &Router::destinations, &Router::computing);
}

}  // namespace qv::daemon::access
