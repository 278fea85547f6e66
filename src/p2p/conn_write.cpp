// The write loop of a connection: packets from the library into GSO trains onto the socket.
//
// Terms: a train is packets laid end to end for one send, all of the first one's size but the
// last; `max_pkts` is what the library's send quantum allows at once (64 before the handshake
// completes); the probe byte is one byte on our own unidirectional stream, sent in a packet of
// its own, because the library arms its probe timeout for stream data and not for packets of
// datagrams alone.
// Steps of write(): queued datagrams (several to a packet where they fit), with a probe byte
// before the last packets the congestion window admits and after the newest datagrams; then
// stream data, stream by stream; then whatever else the library has (acknowledgements,
// control frames, retransmissions); a train goes out when it is full or ends; then the pacing
// time, the congestion count and the timer.

#include <algorithm>
#include <cstring>

#include <asio/post.hpp>

#include "p2p/detail/impl.hpp"

namespace qv::p2p::detail {

void ConnImpl::schedule_write() {
    if (write_scheduled || !conn) return;
    write_scheduled = true;
    asio::post(ep->ex, [w = weak_from_this()] {
        if (auto c = w.lock()) {
            c->write_scheduled = false;
            c->write();
        }
    });
}

void ConnImpl::write() {
    if (!conn || (state != State::up && state != State::handshaking)) return;
    const std::uint64_t ts = now();
    const std::size_t max_udp = ngtcp2_conn_get_max_tx_udp_payload_size(conn);
    const bool completed = ngtcp2_conn_get_handshake_completed(conn);
    const std::size_t short_overhead = kShortHeaderOverhead + ngtcp2_conn_get_dcid(conn)->datalen;
    std::size_t max_pkts = 64;
    if (completed) {
        std::size_t q = ngtcp2_conn_get_send_quantum(conn);
        max_pkts = std::clamp<std::size_t>(q / max_udp, 1, 64);
    }
    auto& txbuf = ep->txbuf;
    if (txbuf.size() < max_udp * max_pkts) txbuf.resize(max_udp * max_pkts);
    std::uint8_t* const buf = txbuf.data();
    std::uint8_t* p = buf;
    GsoTrain train;
    auto flush = [&] {
        if (train.count() > 0) {
            sock->send(reinterpret_cast<const sockaddr*>(&remote_ss), path.remote.addrlen, buf, train.bytes(),
                       train.segment());
        }
        p = buf;
        train.clear();
    };
    std::size_t rounds = 0;
    // The path of each packet: path validation writes packets for a path not yet current.
    ngtcp2_path_storage ps;
    ngtcp2_path_storage_zero(&ps);
    std::vector<std::shared_ptr<StreamImpl>> candidates;
    for (auto& [id, s] : streams)
        if (s->has_pending() && !s->blocked) candidates.push_back(s);
    std::size_t cand = 0;
    bool packet_has_dgram = false;  // the packet being built carries a datagram already
    bool probing = true;            // false once a probe byte could not go: not again this time
    bool packet_is_probe = false;   // a probe byte's or stream data's: it elicits a probe timeout
    for (;;) {
        if (++rounds > 4096) {  // give the loop back to other work now and then
            schedule_write();
            break;
        }
        ngtcp2_pkt_info pi{};
        ngtcp2_ssize nwrite = 0;
        // A probe byte goes after the newest packets of datagrams: before the last packets the
        // congestion window admits, so that when the window is full the packets after the
        // newest byte fit what one acknowledgement frees (the window is never under two
        // packets) and a byte can follow them then; and at the end of a write while no byte is
        // unacknowledged (one that is keeps the probe timeout armed, and once it is
        // acknowledged the write that follows sends another).
        const bool probe_now = state == State::up && probing && dgrams_unprobed && !packet_has_dgram &&
                               probe_stream != -2 &&
                               (dgram_out.empty() ? cand >= candidates.size() && probe_sent == probe_acked
                                                  : ngtcp2_conn_get_cwnd_left(conn) < 2 * max_udp);
        if (probe_now) {
            nwrite = write_probe(p, max_udp, ts, &ps.path);
            if (nwrite == 0 || (nwrite < 0 && !ngtcp2_err_is_fatal(static_cast<int>(nwrite)))) {
                probing = false;  // the window or flow control: the next write tries again
                continue;
            }
            packet_is_probe = true;
        } else if (state == State::up && !dgram_out.empty()) {
            const auto& [id, d] = dgram_out.front();
            ngtcp2_vec v{const_cast<std::uint8_t*>(d.data()), d.size()};
            int accepted = 0;
            // More to come in this packet only when the next datagram can share it: otherwise
            // the library would be called once more just to close the packet.
            const auto* next = dgram_out.second();
            const bool share =
                next && d.size() + next->data.size() + short_overhead + 2 * kDatagramFrameOverhead <= max_udp;
            std::uint32_t flags = share ? NGTCP2_WRITE_DATAGRAM_FLAG_MORE : NGTCP2_WRITE_DATAGRAM_FLAG_NONE;
            nwrite = ngtcp2_conn_writev_datagram(conn, &ps.path, &pi, p, max_udp, &accepted, flags, id, &v,
                                                 d.empty() ? 0 : 1, ts);
            if (accepted) {
                fates.sent(id, packet_has_dgram);
                packet_has_dgram = true;
                dgram_out.pop();
            }
            if (nwrite == NGTCP2_ERR_WRITE_MORE) continue;
            if (nwrite == 0 && !accepted) break;  // congestion window or pacing
        } else if (state == State::up && cand < candidates.size()) {
            auto& s = candidates[cand];
            if (!s->has_pending() || s->blocked || s->closed) {
                ++cand;
                continue;
            }
            std::array<ByteView, 16> views;
            std::size_t nvec = s->send.unsent(views);
            ngtcp2_vec vec[16];
            for (std::size_t i = 0; i < nvec; ++i)
                vec[i] = {const_cast<std::uint8_t*>(views[i].data()), views[i].size()};
            std::uint64_t offered = s->send.sent();
            for (std::size_t i = 0; i < nvec; ++i) offered += views[i].size();
            bool all = offered >= s->send.queued();
            std::uint32_t flags = NGTCP2_WRITE_STREAM_FLAG_NONE;
            if (s->send.fin_queued() && all) flags |= NGTCP2_WRITE_STREAM_FLAG_FIN;
            ngtcp2_ssize ndata = -1;
            nwrite = ngtcp2_conn_writev_stream(conn, &ps.path, &pi, p, max_udp, &ndata, flags, s->id, vec,
                                               nvec, ts);
            if (nwrite == NGTCP2_ERR_STREAM_DATA_BLOCKED) {
                s->blocked = true;
                ++cand;
                continue;
            }
            if (nwrite == NGTCP2_ERR_STREAM_SHUT_WR || nwrite == NGTCP2_ERR_STREAM_NOT_FOUND) {
                s->stopped_by_peer = s->stopped_by_peer.value_or(0);
                ++cand;
                continue;
            }
            if (ndata >= 0)
                s->send.mark_sent(static_cast<std::uint64_t>(ndata), flags & NGTCP2_WRITE_STREAM_FLAG_FIN);
            if (nwrite == 0) break;
            packet_is_probe = ndata >= 0;
        } else {
            nwrite = ngtcp2_conn_write_pkt(conn, &ps.path, &pi, p, max_udp, ts);
        }
        if (nwrite < 0) {
            flush();
            close_liberr(static_cast<int>(nwrite));
            return;
        }
        if (nwrite == 0) break;
        if (packet_has_dgram) dgrams_unprobed = true;
        else if (packet_is_probe) dgrams_unprobed = false;
        packet_has_dgram = false;
        packet_is_probe = false;
        ++sent_packets;
        const auto len = static_cast<std::size_t>(nwrite);
        if (ps.path.remote.addrlen != path.remote.addrlen ||
            std::memcmp(ps.path.remote.addr, &remote_ss, ps.path.remote.addrlen) != 0) {
            // For another path (a validation's): alone, to that path.
            std::uint8_t* at = p;
            flush();
            sock->send(ps.path.remote.addr, ps.path.remote.addrlen, at, len, 0);
            continue;
        }
        if (!train.accepts(len)) {
            // Longer than the train's packets: the train goes as it is, this one starts the next.
            std::uint8_t* at = p;
            flush();
            std::memmove(buf, at, len);
        }
        train.add(len);
        p = buf + train.bytes();
        if (train.ended() || train.count() >= max_pkts) {
            flush();
            if (max_pkts < 64 && completed) break;  // paced: the timer resumes
        }
    }
    flush();
    if (completed) ngtcp2_conn_update_pkt_tx_time(conn, ts);
    note_congestion();
    arm_timer();
}

ngtcp2_ssize ConnImpl::write_probe(std::uint8_t* dest, std::size_t len, std::uint64_t ts, ngtcp2_path* path) {
    if (probe_stream == -1) {
        std::int64_t id;
        probe_stream = ngtcp2_conn_open_uni_stream(conn, &id, nullptr) == 0 ? id : -2;
        if (probe_stream < 0) return 0;
    }
    // The library refers to the byte until it is acknowledged: it must outlive the connection.
    static const std::uint8_t kProbeByte = 0;
    ngtcp2_vec v{const_cast<std::uint8_t*>(&kProbeByte), 1};
    ngtcp2_pkt_info pi{};
    ngtcp2_ssize ndata = -1;
    auto n = ngtcp2_conn_writev_stream(conn, path, &pi, dest, len, &ndata, NGTCP2_WRITE_STREAM_FLAG_NONE,
                                       probe_stream, &v, 1, ts);
    if (ndata > 0) probe_sent += static_cast<std::uint64_t>(ndata);
    if (n == NGTCP2_ERR_STREAM_SHUT_WR || n == NGTCP2_ERR_STREAM_NOT_FOUND)
        probe_stream = -2;  // the peer stopped it
    return n;
}
}  // namespace qv::p2p::detail
