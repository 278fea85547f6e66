#pragma once
// Keeping the owner's copy and the local daemon's chain in step around a change: before signing,
// the copy is brought up to the daemon's chain of the same network (a fork is refused unless
// forced); after signing, the whole chain is handed to the daemon. Every text goes to standard
// error.

#include <optional>

#include "base/error.hpp"
#include "cli/owner/daemon.hpp"
#include "cli/owner/output.hpp"
#include "cli/owner/store.hpp"

namespace qv::cli {

// The status names this store's network.
bool daemon_in_network(const OwnerStore& store, const std::optional<DaemonStatus>& status);

// Asks for the daemon's chain only when it is a member of this network; whatever goes wrong on
// the daemon's side leaves the copy as it is. Fails only with the store's error (a fork without
// `force`, a failed save), and nothing is signed then.
OwnerResult<void> owner_sync_with_daemon(OwnerStore& store, OwnerDaemon* daemon,
                                         const std::optional<DaemonStatus>& status, bool force,
                                         OwnerOutput& out);

// Hands the chain to the daemon when it is a member of this network, or with `publish_anyway`
// (the node added is the daemon's own, which joins with this chain). True when the daemon now
// holds this copy's head. Never fails: what happened is said on `out`.
bool owner_publish_block(const OwnerStore& store, OwnerDaemon* daemon,
                         const std::optional<DaemonStatus>& status, bool publish_anyway, OwnerOutput& out);

}  // namespace qv::cli
