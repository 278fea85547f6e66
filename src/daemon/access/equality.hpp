#pragma once
// The access router's records under the one structural equality (ipc/equality.hpp): a router
// rebuilt with new inputs against the one in force, the sets read again against those held.

#include "daemon/access/router.hpp"
#include "ipc/equality.hpp"

namespace qv::daemon::access {

// Name by bytes, prefixes in order, hash by all its bytes: two sets alike but for the hash differ,
// and so do two of one hash under other names.
bool equal(const Set& a, const Set& b);
bool equal(const Planned& a, const Planned& b);
bool equal(const Computing& a, const Computing& b);
// The three table numbers first, then the routes, the sets, the held copies, the destinations and
// the plan. The written table is built from the destinations alone, so theirs decides it. A plan
// equals only a plan (a router in computed mode never
// equals one in written mode); the same plan object is equal without a look inside.
bool equal(const Router& a, const Router& b);

}  // namespace qv::daemon::access
