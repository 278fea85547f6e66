#pragma once
// The sets' table: one route per prefix the router's routes name, into a way's table, by the
// host's uplink or unreachable, in the table numbered `tables`. Its rows are rebuilt from the
// router at each call and the table is synced to exactly them; what stood as wanted is kept.

#include <vector>

#include "base/error.hpp"
#include "daemon/access/kernel_writer.hpp"
#include "daemon/access/router.hpp"
#include "netlink/sync.hpp"

namespace qv::daemon::access {

// A planned route's row: its prefixes but the default routes, to nowhere when it has no
// candidate, by the uplink when its first candidate is the uplink, into its way's table when it
// has one, by the uplink when that is among its candidates, else nowhere. A planned route with
// no prefix left gives no row.
std::vector<netlink::PrefixGroup> sets_table_rows(const std::vector<Planned>& planned);

// The changes that bring a table holding the rows of `written` to those of `planned`, prefix by
// prefix, each with what the table routes it by now (a prefix named by several rows takes the
// last one's target, as the sync has it). Rows the two lists hold alike and in the same order are
// compared as wholes, so that a small change of a large plan costs little more than reading it.
std::vector<netlink::PrefixChange> sets_table_changes(const std::vector<Planned>& written,
                                                      const std::vector<Planned>& planned);

// The rows of the sets' table. Computed mode: the rows of the decide list (`sets` plays no part).
// Written mode: what the router's own announcement leaves out, unreachable; then each route but
// a default route, into its way's table when it has one, else unreachable when withheld, else by
// the uplink without the prefixes left out (exact prefixes only).
std::vector<netlink::PrefixGroup> sets_table_router_rows(const Router& router, const SetsPlan& sets);

// Syncs the sets' table to its rows and logs each set the routes name and the counts. A failure
// reads "loading the sets' table {tables}: …" and is the caller's to log.
Status update_sets_table(const Router& router, const SetsPlan& sets, const KernelHost& host);

}  // namespace qv::daemon::access
