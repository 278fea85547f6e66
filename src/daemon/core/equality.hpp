#pragma once
// The daemon's records under the one structural equality (ipc/equality.hpp): the configuration's
// entries (daemon/config/equality.hpp), the access router's records (daemon/access/equality.hpp)
// and the planned routes of the router's installation. Order matters throughout: the same
// entries in another order are a change.

#include "daemon/access/equality.hpp"
#include "daemon/config/equality.hpp"
#include "daemon/core/planned.hpp"
#include "ipc/equality.hpp"

namespace qv::daemon::core {

// The access router's rule for its planned routes.
inline bool equal(const Planned& a, const Planned& b) { return access::equal(a, b); }

}  // namespace qv::daemon::core
