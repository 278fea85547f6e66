// The datagram path of a connection, outside the write loop.
//
// Terms: an id is handed out per datagram queued (from 1, in order); a fate (acknowledged,
// lost, connection lost, unknown) is recorded in the fate ring when the library reports it;
// the largest datagram is what the path's UDP payload and the peer's frame limit allow.
// Steps: send_datagram() checks and queues (the oldest queued one is dropped, and lost, beyond
// the queue's bound) and schedules a write; fate_of() answers from the ring; settle_fates()
// gives the datagrams the library left without a fate theirs once nothing is in flight.

#include <algorithm>

#include "p2p/detail/impl.hpp"

namespace qv::p2p::detail {

// With nothing in flight, every datagram written has had its fate, but the library reports
// none for the datagrams of a packet whose frames it took back for a probe and then found lost.
void ConnImpl::settle_fates() {
    if (fates.pending() == 0 || !conn) return;
    ngtcp2_conn_stat st;
    ngtcp2_conn_get_conn_stat(conn, &st);
    if (st.bytes_in_flight != 0) return;
    lost_packets += fates.lose_pending();
    sig.notify_all();
}

std::size_t ConnImpl::max_datagram_size() const {
    if (!conn || (state != State::up && state != State::handshaking)) return 0;
    if (max_remote_dgram == 0 || settings.max_datagram_frame_size == 0) return 0;
    std::size_t udp = ngtcp2_conn_get_path_max_tx_udp_payload_size(conn);
    // Short header: 1 flag byte, the peer's connection id, up to 4 bytes of packet number,
    // the 16-byte AEAD tag; the DATAGRAM frame: type and a 2-byte length.
    std::size_t dcid = ngtcp2_conn_get_dcid(conn)->datalen;
    std::size_t overhead = kShortHeaderOverhead + dcid + kDatagramFrameOverhead;
    std::size_t by_path = udp > overhead ? udp - overhead : 0;
    std::size_t by_peer = max_remote_dgram > 3 ? static_cast<std::size_t>(max_remote_dgram - 3) : 0;
    return std::min(by_path, by_peer);
}

std::expected<std::uint64_t, DatagramError> ConnImpl::send_datagram(proto::PacketBuffer data) {
    if (state != State::up || !conn) return std::unexpected(DatagramError::connection_lost);
    if (settings.max_datagram_frame_size == 0) return std::unexpected(DatagramError::disabled);
    if (max_remote_dgram == 0) return std::unexpected(DatagramError::unsupported_by_peer);
    if (data.size() > max_datagram_size()) return std::unexpected(DatagramError::too_large);
    auto q = dgram_out.push(std::move(data));
    if (q.dropped) {
        fates.record(*q.dropped, DatagramFate::lost);
        sig.notify_all();
    }
    schedule_write();
    return q.id;
}

std::optional<DatagramFate> ConnImpl::fate_of(std::uint64_t id) const {
    if (id == 0 || id >= dgram_out.next_id()) return DatagramFate::connection_lost;  // never handed out
    auto a = fates.lookup(id);
    if (a.state == FateRing::State::known) return a.fate;
    if (a.state == FateRing::State::forgotten) return DatagramFate::unknown;
    if (state != State::up) return DatagramFate::connection_lost;
    return std::nullopt;
}
}  // namespace qv::p2p::detail
