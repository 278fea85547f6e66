#pragma once
// The status report: the daemon's description of itself, built from a snapshot of each part it
// names. Nothing here fails: what cannot be read is reported absent, empty or zero.

#include <chrono>
#include <string>
#include <vector>

#include "base/socket_addr.hpp"
#include "daemon/gate/state.hpp"
#include "daemon/node/node.hpp"
#include "dataplane/engine.hpp"
#include "ipc/records.hpp"
#include "p2p/endpoint.hpp"

namespace qv::daemon::core {

// What the report reads elsewhere than in the daemon object: the endpoint's sockets, the
// relays of its own address and the TUN gate's peers (read on the endpoint's strand by the
// caller: the peers' connections belong there), and the clock.
struct StatusInputs {
    std::vector<SocketAddr> sockets;
    std::vector<std::string> relays;
    std::chrono::steady_clock::time_point now;
    std::vector<dataplane::PeerSnapshot> gate_peers;
    // The endpoint's latest network check; none before its first (and without relays).
    std::optional<p2p::NetReport> net;
    // An attached device's record, or a router's access side, asked of its owner.
    std::optional<ipc::AccessInfo> access;
};

// The status report's `net` record: the two families' mapping merged (unknown only when both
// are), the latencies the session's first ("Https"), then discovery's over IPv4 ("QadIpv4") and
// IPv6 ("QadIpv6"), each in microseconds.
ipc::NetInfo net_info(const p2p::NetReport& r);

ipc::NodeInfo status_reply_build(const Node& d, const StatusInputs& in);

// The router's record of the report: where its ways come from, its sets, each route's way now
// and why, the sets named but not held, and the computed table; none on a node that computes no
// table.
std::optional<ipc::RouterInfo> router_info(const gate::Choice& c);

// The kept copy of the configuration of an attachment, "{config}.attached": absent when it
// cannot be read; its network absent when it does not read as TOML with a text `access.network`.
std::optional<ipc::AttachmentInfo> attachment_info(const std::filesystem::path& config_path);

}  // namespace qv::daemon::core
