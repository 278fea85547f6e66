// The write loop of a connection: packets from four producers laid end to end into GSO trains.
//
// Terms:
//   train     packets end to end in the endpoint's send buffer for one send, all of the first
//             one's size but the last, to one destination (Train; GsoTrain keeps the sizes)
//   slot      where the next packet is written: right after the train's packets
//   max_pkts  packets a train may hold: what the library's send quantum allows at once (the
//             pacing) once the handshake completed, kMaxTrainPackets before
//   producer  one source of packets, asked in this order at each turn:
//     probe     one byte on our own unidirectional stream, in a packet of its own, after the
//               newest packets of datagrams: the library arms its probe timeout for stream
//               data and not for packets of datagrams alone
//     datagram  queued datagrams, several to a packet where they fit; one queued for a path
//               that carried bigger packets than the current one is lost
//     stream    unsent stream data, stream by stream
//     library   whatever else the library has: acknowledgements, control frames,
//               retransmissions, handshake packets
//   turn      what one producer call gave: a packet, nothing yet (ask again), the end of this
//             write (window, pacing, nothing left), or the library's error
// Steps of write(): turns until one ends the write; each packet is counted and joins the train
// (one for another path, as path validation writes, goes alone); a full or ended train goes
// out, and when paced that ends the write (the timer resumes it); then the last train, the
// pacing time, the congestion count and the timer.

#include <algorithm>
#include <cstring>

#include <asio/post.hpp>

#include "p2p/detail/impl.hpp"

namespace qv::p2p::detail {

namespace {

// The kernel takes at most 64 segments in one UDP GSO send.
constexpr std::size_t kMaxTrainPackets = 64;
// Turns of one write before the rest is posted, so that other work gets the executor.
constexpr std::size_t kMaxWriteTurns = 4096;
// Views of a stream's unsent bytes offered to the library per packet.
constexpr std::size_t kMaxStreamViews = 16;
// With datagrams queued, a probe byte goes once the congestion window has room for fewer
// packets than this: then the packets after the newest byte fit what one acknowledgement
// frees (the window is never under two packets), and a byte can follow them.
constexpr std::size_t kProbeWindowPackets = 2;
// The library refers to the probe byte until it is acknowledged: it outlives every connection.
constexpr std::uint8_t kProbeByte = 0;

// Packets laid in the endpoint's send buffer and sent as GSO trains to the connection's path.
class Train {
public:
    Train(ConnImpl& c, std::size_t max_udp, std::size_t max_pkts) : c_(c), max_pkts_(max_pkts) {
        auto& txbuf = c.ep->txbuf;
        if (txbuf.size() < max_udp * max_pkts) txbuf.resize(max_udp * max_pkts);
        buf_ = slot_ = txbuf.data();
        ngtcp2_path_storage_zero(&ps_);
    }
    Train(const Train&) = delete;  // the path storage points into itself
    Train& operator=(const Train&) = delete;

    std::uint8_t* slot() const { return slot_; }
    // The path of the packet written at slot(): path validation writes for a path not yet current.
    ngtcp2_path* path() { return &ps_.path; }

    // Takes the packet of `len` bytes just written at slot(). True when that sent the train
    // (full, or ended by a shorter packet).
    bool take(std::size_t len) {
        if (!for_current_path()) {
            std::uint8_t* at = slot_;
            flush();
            c_.sock->send(ps_.path.remote.addr, ps_.path.remote.addrlen, at, len, 0);
            return false;
        }
        if (!gso_.accepts(len)) {
            // Longer than the train's packets: the train goes as it is, this one starts the next.
            std::uint8_t* at = slot_;
            flush();
            std::memmove(buf_, at, len);
        }
        gso_.add(len);
        slot_ = buf_ + gso_.bytes();
        if (!gso_.ended() && gso_.count() < max_pkts_) return false;
        flush();
        return true;
    }

    void flush() {
        if (gso_.count() > 0)
            c_.sock->send(reinterpret_cast<const sockaddr*>(&c_.remote_ss), c_.path.remote.addrlen, buf_,
                          gso_.bytes(), gso_.segment());
        slot_ = buf_;
        gso_.clear();
    }

private:
    bool for_current_path() const {
        return ps_.path.remote.addrlen == c_.path.remote.addrlen &&
               std::memcmp(ps_.path.remote.addr, &c_.remote_ss, ps_.path.remote.addrlen) == 0;
    }

    ConnImpl& c_;
    const std::size_t max_pkts_;
    std::uint8_t* buf_;
    std::uint8_t* slot_;
    GsoTrain gso_;
    ngtcp2_path_storage ps_;
};

struct Turn {
    enum Kind { packet, again, done, failed };
    Kind kind;
    ngtcp2_ssize n = 0;  // a packet's length; a failure's library error

    // What a library call returned: a packet, nothing (the end), or an error.
    static Turn of(ngtcp2_ssize n) { return {n > 0 ? packet : n == 0 ? done : failed, n}; }
};

// One write: asks the producers for packets in turn and lays them into trains.
class TrainWriter {
public:
    explicit TrainWriter(ConnImpl& c)
        : c_(c),
          ts_(c.now()),
          max_udp_(ngtcp2_conn_get_max_tx_udp_payload_size(c.conn)),
          completed_(ngtcp2_conn_get_handshake_completed(c.conn) != 0),
          short_overhead_(kShortHeaderOverhead + ngtcp2_conn_get_dcid(c.conn)->datalen),
          dgram_room_(datagram_room()),
          max_pkts_(train_limit()),
          train_(c, max_udp_, max_pkts_) {
        for (auto& [id, s] : c.streams)
            if (s->has_pending() && !s->blocked) streams_.push_back(s);
    }

    void run() {
        for (std::size_t turns = 1;; ++turns) {
            if (turns > kMaxWriteTurns) {
                c_.schedule_write();
                break;
            }
            const Turn t = next_turn();
            if (t.kind == Turn::again) continue;
            if (t.kind == Turn::done) break;
            if (t.kind == Turn::failed) {
                train_.flush();
                c_.close_liberr(static_cast<int>(t.n));
                return;
            }
            count_packet();
            if (train_.take(static_cast<std::size_t>(t.n)) && paced()) break;  // the timer resumes
        }
        train_.flush();
        if (completed_) ngtcp2_conn_update_pkt_tx_time(c_.conn, ts_);
        c_.note_congestion();
        c_.arm_timer();
    }

private:
    std::size_t train_limit() const {
        if (!completed_) return kMaxTrainPackets;
        return std::clamp<std::size_t>(ngtcp2_conn_get_send_quantum(c_.conn) / max_udp_, 1, kMaxTrainPackets);
    }
    std::size_t datagram_room() const {
        const std::size_t udp = ngtcp2_conn_get_path_max_tx_udp_payload_size(c_.conn);
        const std::size_t overhead = short_overhead_ + kDatagramFrameOverhead;
        return udp > overhead ? udp - overhead : 0;
    }
    bool paced() const { return completed_ && max_pkts_ < kMaxTrainPackets; }
    bool up() const { return c_.state == ConnImpl::State::up; }

    Turn next_turn() {
        if (probe_due()) return probe();
        if (up() && !c_.dgram_out.empty()) return datagram();
        if (up() && next_stream_ < streams_.size()) return stream();
        return library();
    }

    // A probe byte goes after the newest packets of datagrams: before the last packets the
    // congestion window admits while datagrams are queued, and at the end of a write while no
    // byte is unacknowledged (one that is keeps the probe timeout armed, and once it is
    // acknowledged the write that follows sends another).
    bool probe_due() const {
        if (!up() || !probing_ || !c_.dgrams_unprobed || packet_has_dgram_ ||
            c_.probe_stream == kProbeRefused)
            return false;
        if (!c_.dgram_out.empty()) return ngtcp2_conn_get_cwnd_left(c_.conn) < kProbeWindowPackets * max_udp_;
        return next_stream_ >= streams_.size() && c_.probe_sent == c_.probe_acked;
    }

    Turn probe() {
        const ngtcp2_ssize n = write_probe_byte();
        if (n == 0 || (n < 0 && !ngtcp2_err_is_fatal(static_cast<int>(n)))) {
            probing_ = false;  // the window or flow control: the next write tries again
            return {Turn::again};
        }
        packet_is_probe_ = true;
        return Turn::of(n);
    }

    ngtcp2_ssize write_probe_byte() {
        if (c_.probe_stream == kProbeNotOpen) {
            std::int64_t id;
            c_.probe_stream = ngtcp2_conn_open_uni_stream(c_.conn, &id, nullptr) == 0 ? id : kProbeRefused;
            if (c_.probe_stream == kProbeRefused) return 0;
        }
        ngtcp2_vec v{const_cast<std::uint8_t*>(&kProbeByte), 1};
        ngtcp2_pkt_info pi{};
        ngtcp2_ssize ndata = -1;
        const auto n = ngtcp2_conn_writev_stream(c_.conn, train_.path(), &pi, train_.slot(), max_udp_, &ndata,
                                                 NGTCP2_WRITE_STREAM_FLAG_NONE, c_.probe_stream, &v, 1, ts_);
        if (ndata > 0) c_.probe_sent += static_cast<std::uint64_t>(ndata);
        if (n == NGTCP2_ERR_STREAM_SHUT_WR || n == NGTCP2_ERR_STREAM_NOT_FOUND)
            c_.probe_stream = kProbeRefused;  // the peer stopped it
        return n;
    }

    Turn datagram() {
        const auto& [id, d] = c_.dgram_out.front();
        if (d.size() > dgram_room_) {
            // Queued while the path carried bigger packets (a move to another path starts its
            // packet size over): the library would refuse it without an error at every write,
            // and hold up the queue behind it.
            c_.fates.record(id, DatagramFate::lost);
            c_.dgram_out.pop();
            c_.sig.notify_all();
            return {Turn::again};
        }
        // More to come in this packet only when the next datagram can share it: otherwise the
        // library would be called once more just to close the packet.
        const auto* next = c_.dgram_out.second();
        const bool share =
            next && d.size() + next->data.size() + short_overhead_ + 2 * kDatagramFrameOverhead <= max_udp_;
        ngtcp2_vec v{const_cast<std::uint8_t*>(d.data()), d.size()};
        ngtcp2_pkt_info pi{};
        int accepted = 0;
        const auto n =
            ngtcp2_conn_writev_datagram(c_.conn, train_.path(), &pi, train_.slot(), max_udp_, &accepted,
                                        share ? NGTCP2_WRITE_DATAGRAM_FLAG_MORE
                                              : NGTCP2_WRITE_DATAGRAM_FLAG_NONE,
                                        id, &v, d.empty() ? 0 : 1, ts_);
        if (accepted) {
            c_.fates.sent(id, packet_has_dgram_);
            packet_has_dgram_ = true;
            c_.dgram_out.pop();
        }
        if (n == NGTCP2_ERR_WRITE_MORE) return {Turn::again};
        if (n == 0 && !accepted) return {Turn::done};  // congestion window or pacing
        return Turn::of(n);
    }

    Turn stream() {
        StreamImpl& s = *streams_[next_stream_];
        if (!s.has_pending() || s.blocked || s.closed) {
            ++next_stream_;
            return {Turn::again};
        }
        std::array<ByteView, kMaxStreamViews> views;
        const std::size_t nvec = s.send.unsent(views);
        std::array<ngtcp2_vec, kMaxStreamViews> vec;
        std::uint64_t offered = s.send.sent();
        for (std::size_t i = 0; i < nvec; ++i) {
            vec[i] = {const_cast<std::uint8_t*>(views[i].data()), views[i].size()};
            offered += views[i].size();
        }
        const bool fin = s.send.fin_queued() && offered >= s.send.queued();
        ngtcp2_pkt_info pi{};
        ngtcp2_ssize ndata = -1;
        const auto n =
            ngtcp2_conn_writev_stream(c_.conn, train_.path(), &pi, train_.slot(), max_udp_, &ndata,
                                      fin ? NGTCP2_WRITE_STREAM_FLAG_FIN : NGTCP2_WRITE_STREAM_FLAG_NONE,
                                      s.id, vec.data(), nvec, ts_);
        if (n == NGTCP2_ERR_STREAM_DATA_BLOCKED) {
            s.blocked = true;
            ++next_stream_;
            return {Turn::again};
        }
        if (n == NGTCP2_ERR_STREAM_SHUT_WR || n == NGTCP2_ERR_STREAM_NOT_FOUND) {
            // The peer's STOP_SENDING (the library answered it with RESET_STREAM): a writer
            // waiting for room learns it now.
            s.stopped_by_peer = s.stopped_by_peer.value_or(0);
            s.sig.notify_all();
            c_.sig.notify_all();
            ++next_stream_;
            return {Turn::again};
        }
        if (ndata >= 0) s.send.mark_sent(static_cast<std::uint64_t>(ndata), fin);
        packet_is_probe_ = ndata >= 0;
        return Turn::of(n);
    }

    Turn library() {
        ngtcp2_pkt_info pi{};
        return Turn::of(ngtcp2_conn_write_pkt(c_.conn, train_.path(), &pi, train_.slot(), max_udp_, ts_));
    }

    // A packet of datagrams leaves them unprobed until a packet that elicits the probe
    // timeout (a probe byte's, or stream data's) follows.
    void count_packet() {
        if (packet_has_dgram_) c_.dgrams_unprobed = true;
        else if (packet_is_probe_) c_.dgrams_unprobed = false;
        packet_has_dgram_ = false;
        packet_is_probe_ = false;
        ++c_.sent_packets;
    }

    ConnImpl& c_;
    const std::uint64_t ts_;
    const std::size_t max_udp_;
    const bool completed_;
    const std::size_t short_overhead_;
    const std::size_t dgram_room_;  // the largest datagram a packet on the current path carries
    const std::size_t max_pkts_;
    Train train_;
    std::vector<std::shared_ptr<StreamImpl>> streams_;  // with data to send when the write began
    std::size_t next_stream_ = 0;
    bool probing_ = true;            // false once a probe byte could not go: not again this write
    bool packet_has_dgram_ = false;  // the packet being built carries a datagram already
    bool packet_is_probe_ = false;   // a probe byte's or stream data's: it elicits a probe timeout
};

}  // namespace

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
    TrainWriter(*this).run();
}

}  // namespace qv::p2p::detail
