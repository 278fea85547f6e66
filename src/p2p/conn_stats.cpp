// The path statistics of a connection.
//
// Terms: packets sent are counted by the write loop; lost packets are those of datagrams
// (counted once per packet from the datagram fates) and those of stream data and probe bytes
// (the library's per-stream counts, kept for the streams it has closed); a congestion event is
// a new recovery period of the library's congestion controller.
// Steps: note_congestion() after each write; fill_path() when the application asks.

#include <algorithm>

#include "p2p/detail/impl.hpp"

namespace qv::p2p::detail {

void ConnImpl::note_congestion() {
    ngtcp2_conn_stat st;
    ngtcp2_conn_get_conn_stat(conn, &st);
    if (st.congestion_recovery_start_ts != UINT64_MAX &&
        st.congestion_recovery_start_ts != last_recovery_ts && st.congestion_recovery_start_ts != 0) {
        last_recovery_ts = st.congestion_recovery_start_ts;
        ++congestion_events;
    }
}

void ConnImpl::fill_path(PathInfo& out) const {
    out.remote = remote;
    out.generation = path_gen;
    if (ep->relays) out.relay_url = ep->relays->url_of(remote);
    if (!conn) return;
    ngtcp2_conn_stat st;
    ngtcp2_conn_get_conn_stat(const_cast<ngtcp2_conn*>(conn), &st);
    out.rtt = std::chrono::microseconds(st.smoothed_rtt / 1000);
    out.stats.mtu = static_cast<std::uint16_t>(
        std::min<std::size_t>(ngtcp2_conn_get_path_max_tx_udp_payload_size(const_cast<ngtcp2_conn*>(conn)),
                              65535));
    out.stats.cwnd = st.cwnd;
    out.stats.sent_packets = sent_packets;
    auto* cn = const_cast<ngtcp2_conn*>(conn);
    std::uint64_t stream_lost = closed_streams_lost;
    for (const auto& [id, st] : streams) stream_lost += ngtcp2_conn_get_stream_loss_count(cn, id);
    if (probe_stream >= 0) stream_lost += ngtcp2_conn_get_stream_loss_count(cn, probe_stream);
    out.stats.lost_packets = lost_packets + stream_lost;
    out.stats.congestion_events = congestion_events;
}
}  // namespace qv::p2p::detail
