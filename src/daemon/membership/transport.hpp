#pragma once
// The transport settings of the connections the daemon opens to members and customers: the
// endpoint's defaults with the daemon's keep-alive, idle and path values, and the caller's
// congestion controller and packet threshold.

#include <cstdint>
#include <memory>

#include "p2p/types.hpp"

namespace qv::daemon {

std::shared_ptr<const p2p::TransportSettings> transport_config_build(p2p::CongestionControl congestion,
                                                                     std::uint32_t packet_threshold);

}  // namespace qv::daemon
