#pragma once
// The `peers` report: the peers of the data-plane engine behind the TUN gate, in the engine's
// order, as the API reports them.

#include <memory>
#include <optional>
#include <vector>

#include "base/error.hpp"
#include "daemon/core/ping.hpp"
#include "dataplane/engine.hpp"
#include "dataplane/report.hpp"
#include "ipc/records.hpp"

namespace qv::daemon {
struct Node;
}

namespace qv::daemon::core {

// A connection's selected path as the API reports it.
ipc::PathInfo path_info_from(const dataplane::PathReport& path);
// One record per peer, in the engine's order.
std::vector<ipc::PeerInfo> peer_infos_from(const std::vector<dataplane::PeerSnapshot>& peers);

// The engine behind the current TUN gate, or why there is none: outside a network, a customer
// device, or a member without a TUN gate.
Result<std::shared_ptr<dataplane::Engine>> current_tun_engine(const Node& d);

// The reply of the `peers` request; an error of the lookup passes through unchanged.
Result<ipc::Reply> peers_request_reply(const Result<std::shared_ptr<dataplane::Engine>>& engine);

}  // namespace qv::daemon::core
