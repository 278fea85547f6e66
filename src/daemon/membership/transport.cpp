#include "daemon/membership/transport.hpp"

namespace qv::daemon {

std::shared_ptr<const p2p::TransportSettings> transport_config_build(p2p::CongestionControl congestion,
                                                                     std::uint32_t packet_threshold) {
    p2p::TransportSettings s;
    // A path silent for 15 s is gone; keep-alives every 5 s keep a live one from looking so.
    s.keep_alive = std::chrono::seconds(5);
    s.idle_timeout = std::chrono::seconds(15);
    s.max_paths = 8;
    s.congestion = congestion;
    s.packet_threshold = packet_threshold;
    return std::make_shared<const p2p::TransportSettings>(s);
}

}  // namespace qv::daemon
