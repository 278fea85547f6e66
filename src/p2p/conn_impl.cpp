// One QUIC connection on ngtcp2: callbacks, packet I/O, timers, closing.
//
// Rules of ngtcp2 kept here: no write and no close from inside its callbacks (they set flags
// that after_read() acts on); every connection id the library issues is registered in the
// endpoint's table; stream data stays in our buffers until acknowledged.

#include <gnutls/crypto.h>

#include <algorithm>
#include <cstring>

#include <asio/post.hpp>
#include <fmt/format.h>

#include "p2p/detail/impl.hpp"

namespace qv::p2p::detail {

Status setup_tls(ConnImpl& c, const TlsIdentity& id, const std::vector<Bytes>& alpns);

std::string cid_key(const std::uint8_t* data, std::size_t len) {
    return std::string(reinterpret_cast<const char*>(data), len);
}
std::string cid_key(const ngtcp2_cid& cid) { return cid_key(cid.data, cid.datalen); }

namespace {

ConnImpl* self(void* user_data) { return static_cast<ConnImpl*>(user_data); }

void rand_cb(std::uint8_t* dest, std::size_t len, const ngtcp2_rand_ctx*) {
    (void)gnutls_rnd(GNUTLS_RND_RANDOM, dest, len);
}

int get_new_cid(ngtcp2_conn*, ngtcp2_cid* cid, std::uint8_t* token, std::size_t cidlen, void* ud) {
    auto* c = self(ud);
    if (gnutls_rnd(GNUTLS_RND_RANDOM, cid->data, cidlen) != 0) return NGTCP2_ERR_CALLBACK_FAILURE;
    cid->datalen = cidlen;
    if (ngtcp2_crypto_generate_stateless_reset_token(token, c->ep->reset_secret.data(),
                                                     c->ep->reset_secret.size(), cid) != 0)
        return NGTCP2_ERR_CALLBACK_FAILURE;
    auto key = cid_key(*cid);
    c->cids.push_back(key);
    c->ep->register_cid(key, c->shared_from_this());
    return 0;
}

int remove_cid(ngtcp2_conn*, const ngtcp2_cid* cid, void* ud) {
    auto* c = self(ud);
    auto key = cid_key(*cid);
    c->ep->unregister_cid(key);
    std::erase(c->cids, key);
    return 0;
}

int handshake_completed(ngtcp2_conn*, void* ud) {
    auto* c = self(ud);
    // The server's handshake is confirmed when it completes; the admission check runs after
    // this read, outside the callback. A client waits for confirmation.
    if (c->server) c->completed_pending = true;
    return 0;
}

int handshake_confirmed(ngtcp2_conn*, void* ud) {
    auto* c = self(ud);
    if (!c->server && c->id_proven && c->state == ConnImpl::State::handshaking) {
        c->state = ConnImpl::State::up;
        auto* params = ngtcp2_conn_get_remote_transport_params(c->conn);
        c->max_remote_dgram = params->max_datagram_frame_size;
        if (params->stateless_reset_token_present) c->add_reset_token(params->stateless_reset_token);
        if (c->dial_sig) c->dial_sig->notify_all();
        c->sig.notify_all();
    }
    return 0;
}

std::shared_ptr<StreamImpl> find_stream(ConnImpl* c, std::int64_t id) {
    auto it = c->streams.find(id);
    return it == c->streams.end() ? nullptr : it->second;
}

// The incoming queue needs no bound of its own: a peer-opened stream's credit goes back to
// the peer only once the stream has left the queue and closed, so the queue holds at most
// max_bidi_streams, and their unread bytes at most the connection window.
int stream_open(ngtcp2_conn*, std::int64_t id, void* ud) {
    auto* c = self(ud);
    if (!ngtcp2_is_bidi_stream(id)) return 0;
    auto s = std::make_shared<StreamImpl>();
    s->conn = c->shared_from_this();
    s->id = id;
    s->remote = true;
    s->waiting = true;
    c->streams[id] = s;
    c->incoming_streams.push_back(s);
    c->sig.notify_all();
    return 0;
}

int recv_stream_data(ngtcp2_conn* conn, std::uint32_t flags, std::int64_t id, std::uint64_t,
                     const std::uint8_t* data, std::size_t len, void* ud, void*) {
    auto s = find_stream(self(ud), id);
    if (!s || s->closed || s->dropped) {
        // Nobody reads it: give the credit back at once.
        ngtcp2_conn_extend_max_stream_offset(conn, id, len);
        ngtcp2_conn_extend_max_offset(conn, len);
        return 0;
    }
    s->deliver(data, len, flags & NGTCP2_STREAM_DATA_FLAG_FIN);
    return 0;
}

int acked_stream_data_offset(ngtcp2_conn*, std::int64_t id, std::uint64_t offset, std::uint64_t len, void* ud,
                             void*) {
    auto* c = self(ud);
    if (id == c->probe_stream) {
        c->probe_acked = std::max(c->probe_acked, offset + len);
        return 0;
    }
    if (auto s = find_stream(c, id)) s->acknowledged(offset, len);
    return 0;
}

int stream_close(ngtcp2_conn* conn, std::uint32_t flags, std::int64_t id, std::uint64_t code, void* ud,
                 void*) {
    auto* c = self(ud);
    // The library forgets a stream's count with the stream, which is still there now.
    c->closed_streams_lost += ngtcp2_conn_get_stream_loss_count(conn, id);
    auto s = find_stream(c, id);
    if (!s) return 0;
    if (!s->rfin && (flags & NGTCP2_STREAM_CLOSE_FLAG_APP_ERROR_CODE_SET) && !s->reset_by_peer)
        s->reset_by_peer = code;
    c->on_stream_closed(*s);
    c->streams.erase(id);  // the stream's handle keeps the object
    return 0;
}

int stream_reset(ngtcp2_conn*, std::int64_t id, std::uint64_t, std::uint64_t code, void* ud, void*) {
    auto* c = self(ud);
    if (auto s = find_stream(c, id)) {
        s->reset_by_peer = code;
        s->sig.notify_all();
        c->sig.notify_all();
    }
    return 0;
}

int stream_stop_sending(ngtcp2_conn*, std::int64_t id, std::uint64_t code, void* ud, void*) {
    auto* c = self(ud);
    if (auto s = find_stream(c, id)) {
        s->stopped_by_peer = code;
        s->sig.notify_all();
        c->sig.notify_all();  // a writer waiting for the connection's room
    }
    return 0;
}

int extend_max_stream_data(ngtcp2_conn*, std::int64_t id, std::uint64_t, void* ud, void*) {
    auto s = find_stream(self(ud), id);
    if (s) s->blocked = false;
    return 0;
}

int extend_max_local_streams_bidi(ngtcp2_conn*, std::uint64_t, void* ud) {
    self(ud)->sig.notify_all();
    return 0;
}

int recv_datagram(ngtcp2_conn*, std::uint32_t, const std::uint8_t* data, std::size_t len, void* ud) {
    auto* c = self(ud);
    c->dgram_in.push(proto::PacketBuffer::copy_of(ByteView(data, len)));
    c->notify_pending = true;
    return 0;
}

int ack_datagram(ngtcp2_conn*, std::uint64_t id, void* ud) {
    auto* c = self(ud);
    c->fates.record(id, DatagramFate::acked);
    c->notify_pending = true;
    return 0;
}

int lost_datagram(ngtcp2_conn*, std::uint64_t id, void* ud) {
    auto* c = self(ud);
    if (c->fates.record(id, DatagramFate::lost)) ++c->lost_packets;
    c->notify_pending = true;
    return 0;
}

int recv_stateless_reset(ngtcp2_conn*, const ngtcp2_pkt_stateless_reset*, void* ud) {
    self(ud)->got_reset = true;
    return 0;
}

int dcid_status(ngtcp2_conn*, int type, std::uint64_t, const ngtcp2_cid*, const std::uint8_t* token,
                void* ud) {
    if (!token) return 0;
    if (type == NGTCP2_CONNECTION_ID_STATUS_TYPE_ACTIVATE) self(ud)->add_reset_token(token);
    else self(ud)->remove_reset_token(token);
    return 0;
}

int path_validation(ngtcp2_conn*, std::uint32_t, const ngtcp2_path* path, ngtcp2_path_validation_result res,
                    void* ud) {
    auto* c = self(ud);
    if (res != NGTCP2_PATH_VALIDATION_RESULT_SUCCESS) return 0;
    auto addr = from_sockaddr(path->remote.addr);
    if (addr != c->remote) {
        c->remote = addr;
        ++c->path_gen;
        c->sig.notify_all();
    }
    return 0;
}

ngtcp2_callbacks make_callbacks(bool server) {
    ngtcp2_callbacks cb{};
    if (server) {
        cb.recv_client_initial = ngtcp2_crypto_recv_client_initial_cb;
    } else {
        cb.client_initial = ngtcp2_crypto_client_initial_cb;
        cb.recv_retry = ngtcp2_crypto_recv_retry_cb;
    }
    cb.recv_crypto_data = ngtcp2_crypto_recv_crypto_data_cb;
    cb.encrypt = ngtcp2_crypto_encrypt_cb;
    cb.decrypt = ngtcp2_crypto_decrypt_cb;
    cb.hp_mask = ngtcp2_crypto_hp_mask_cb;
    cb.update_key = ngtcp2_crypto_update_key_cb;
    cb.delete_crypto_aead_ctx = ngtcp2_crypto_delete_crypto_aead_ctx_cb;
    cb.delete_crypto_cipher_ctx = ngtcp2_crypto_delete_crypto_cipher_ctx_cb;
    cb.get_path_challenge_data = ngtcp2_crypto_get_path_challenge_data_cb;
    cb.version_negotiation = ngtcp2_crypto_version_negotiation_cb;
    cb.rand = rand_cb;
    cb.get_new_connection_id = get_new_cid;
    cb.remove_connection_id = remove_cid;
    cb.handshake_completed = handshake_completed;
    cb.handshake_confirmed = handshake_confirmed;
    cb.stream_open = stream_open;
    cb.recv_stream_data = recv_stream_data;
    cb.acked_stream_data_offset = acked_stream_data_offset;
    cb.stream_close = stream_close;
    cb.stream_reset = stream_reset;
    cb.stream_stop_sending = stream_stop_sending;
    cb.extend_max_stream_data = extend_max_stream_data;
    cb.extend_max_local_streams_bidi = extend_max_local_streams_bidi;
    cb.recv_datagram = recv_datagram;
    cb.ack_datagram = ack_datagram;
    cb.lost_datagram = lost_datagram;
    cb.path_validation = path_validation;
    cb.recv_stateless_reset = recv_stateless_reset;
    cb.dcid_status = dcid_status;
    return cb;
}

ngtcp2_cc_algo cc_algo(CongestionControl c) {
    switch (applied_congestion(c)) {
    case CongestionControl::reno: return NGTCP2_CC_ALGO_RENO;
    case CongestionControl::bbr: return NGTCP2_CC_ALGO_BBR;
    case CongestionControl::bbr2: return NGTCP2_CC_ALGO_BBR2;
    default: return NGTCP2_CC_ALGO_CUBIC;
    }
}

void trace(void*, const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    std::vfprintf(stderr, fmt, ap);
    va_end(ap);
    std::fputc('\n', stderr);
}

void fill_settings(ngtcp2_settings& s, ngtcp2_transport_params& p, const TransportSettings& t,
                   std::uint64_t ts) {
    ngtcp2_settings_default(&s);
    s.initial_ts = ts;
    s.cc_algo = cc_algo(t.congestion);
    if (std::getenv("QV_P2P_TRACE")) s.log_printf = trace;
    ngtcp2_transport_params_default(&p);
    p.initial_max_stream_data_bidi_local = t.stream_window;
    p.initial_max_stream_data_bidi_remote = t.stream_window;
    // One unidirectional stream each way, the probe stream; its bytes are discarded.
    p.initial_max_stream_data_uni = 64 * 1024;
    p.initial_max_data = t.connection_window;
    p.initial_max_streams_bidi = t.max_bidi_streams;
    p.initial_max_streams_uni = 1;
    p.max_idle_timeout = static_cast<ngtcp2_duration>(t.idle_timeout.count()) * NGTCP2_MILLISECONDS;
    // Nothing bigger than an Ethernet path's UDP payload is ever sent, so nothing bigger is
    // accepted: a peer may not fill the unread queue with 64 KiB datagrams.
    p.max_udp_payload_size = kMaxUdpPayload;
    p.max_datagram_frame_size = std::min<std::uint64_t>(t.max_datagram_frame_size, kMaxUdpPayload);
    p.active_connection_id_limit = 4;
}

}  // namespace

ConnImpl::ConnImpl(std::shared_ptr<EndpointImpl> e, UdpSocket* s, bool srv)
    : ep(std::move(e)), sock(s), server(srv), timer(ep->ex) {}

ConnImpl::~ConnImpl() {
    if (conn) ngtcp2_conn_del(conn);
    if (tls) gnutls_deinit(tls);
}

Status ConnImpl::init_client(const NodeId& expected, const SocketAddr& to, const std::vector<Bytes>& alpns,
                             const TransportSettings& t, std::chrono::milliseconds limit) {
    expected_id = expected;
    settings = t;
    dgram_out.set_limit(t.datagram_queue);
    remote = to;
    std::memcpy(&local_ss, &sock->local_raw(), sizeof local_ss);
    socklen_t rlen = to_sockaddr(to, remote_ss);
    path.local = {reinterpret_cast<sockaddr*>(&local_ss), sock->local_raw_len()};
    path.remote = {reinterpret_cast<sockaddr*>(&remote_ss), rlen};
    ngtcp2_cid dcid, scid;
    dcid.datalen = 18;
    scid.datalen = kCidLen;
    (void)gnutls_rnd(GNUTLS_RND_RANDOM, dcid.data, dcid.datalen);
    (void)gnutls_rnd(GNUTLS_RND_RANDOM, scid.data, scid.datalen);
    ngtcp2_settings s;
    ngtcp2_transport_params p;
    fill_settings(s, p, t, now());
    s.handshake_timeout = static_cast<ngtcp2_duration>(limit.count()) * NGTCP2_MILLISECONDS;
    auto cb = make_callbacks(false);
    if (int rv = ngtcp2_conn_client_new(&conn, &dcid, &scid, &path, NGTCP2_PROTO_VER_V1, &cb, &s, &p, nullptr,
                                        this);
        rv != 0)
        return fail("creating a QUIC connection: {}", ngtcp2_strerror(rv));
    if (t.keep_alive.count() > 0)
        ngtcp2_conn_set_keep_alive_timeout(conn, static_cast<ngtcp2_duration>(t.keep_alive.count()) *
                                                     NGTCP2_MILLISECONDS);
    QV_TRY_VOID(setup_tls(*this, *ep->tls, alpns));
    auto key = cid_key(scid);
    cids.push_back(key);
    ep->register_cid(key, shared_from_this());
    return {};
}

Status ConnImpl::init_server(const ngtcp2_pkt_hd& hd, const SocketAddr& from, const TransportSettings& t,
                             const ngtcp2_cid* odcid) {
    settings = t;
    dgram_out.set_limit(t.datagram_queue);
    remote = from;
    std::memcpy(&local_ss, &sock->local_raw(), sizeof local_ss);
    socklen_t rlen = to_sockaddr(from, remote_ss);
    path.local = {reinterpret_cast<sockaddr*>(&local_ss), sock->local_raw_len()};
    path.remote = {reinterpret_cast<sockaddr*>(&remote_ss), rlen};
    ngtcp2_cid scid;
    scid.datalen = kCidLen;
    (void)gnutls_rnd(GNUTLS_RND_RANDOM, scid.data, scid.datalen);
    ngtcp2_settings s;
    ngtcp2_transport_params p;
    fill_settings(s, p, t, now());
    // A dialler whose address is unproven may be a spoofed one that never answers: give it up
    // soon, so a flood of first packets does not hold the handshake slots for long.
    validated = odcid != nullptr;
    s.handshake_timeout = validated ? 10 * NGTCP2_SECONDS : 3 * NGTCP2_SECONDS;
    if (validated) {
        p.original_dcid = *odcid;
        p.retry_scid = hd.dcid;
        p.retry_scid_present = 1;
        s.token = hd.token;
    } else {
        p.original_dcid = hd.dcid;
    }
    if (ngtcp2_crypto_generate_stateless_reset_token(p.stateless_reset_token, ep->reset_secret.data(),
                                                     ep->reset_secret.size(), &scid) != 0)
        return fail("deriving a stateless reset token");
    p.stateless_reset_token_present = 1;
    auto cb = make_callbacks(true);
    if (int rv =
            ngtcp2_conn_server_new(&conn, &hd.scid, &scid, &path, hd.version, &cb, &s, &p, nullptr, this);
        rv != 0)
        return fail("creating a QUIC connection: {}", ngtcp2_strerror(rv));
    if (t.keep_alive.count() > 0)
        ngtcp2_conn_set_keep_alive_timeout(conn, static_cast<ngtcp2_duration>(t.keep_alive.count()) *
                                                     NGTCP2_MILLISECONDS);
    QV_TRY_VOID(setup_tls(*this, *ep->tls, ep->cfg.alpns));
    for (auto key : {cid_key(scid), cid_key(hd.dcid)}) {
        cids.push_back(key);
        ep->register_cid(key, shared_from_this());
    }
    return {};
}

void ConnImpl::on_packet(const std::uint8_t* data, std::size_t len, const SocketAddr& from,
                         const sockaddr* from_raw, socklen_t from_len) {
    if (state == State::closing) {
        // Answer a peer that did not hear our close, at most once per received batch.
        if (!close_pkt.empty() && !write_scheduled) {
            sock->send(reinterpret_cast<const sockaddr*>(&remote_ss), path.remote.addrlen, close_pkt.data(),
                       close_pkt.size(), 0);
        }
        return;
    }
    if (state == State::draining || state == State::closed || !conn) return;
    sockaddr_storage rss;
    std::memcpy(&rss, from_raw, from_len);
    ngtcp2_path p{path.local, {reinterpret_cast<sockaddr*>(&rss), from_len}, nullptr};
    (void)from;
    ngtcp2_pkt_info pi{};
    int rv = ngtcp2_conn_read_pkt(conn, &p, &pi, data, len, now());
    if (rv == 0) return;
    if (rv == NGTCP2_ERR_DRAINING) {
        ngtcp2_connection_close_error ccerr;
        ngtcp2_conn_get_connection_close_error(conn, &ccerr);
        CloseReason why;
        why.by_peer = true;
        why.code = ccerr.error_code;
        if (ccerr.reason && ccerr.reasonlen)
            why.reason.assign(reinterpret_cast<char*>(ccerr.reason), ccerr.reasonlen);
        why.kind = ccerr.type == NGTCP2_CONNECTION_CLOSE_ERROR_CODE_TYPE_APPLICATION
                       ? CloseReason::Kind::application
                       : CloseReason::Kind::transport;
        if (got_reset) why = {CloseReason::Kind::reset, true, 0, ""};
        enter_closed(std::move(why), false);
        state = State::draining;
        arm_timer();
        return;
    }
    if (rv == NGTCP2_ERR_RECV_VERSION_NEGOTIATION || rv == NGTCP2_ERR_DROP_CONN) {
        enter_closed({CloseReason::Kind::transport, true, 0, "dropped"}, false);
        destroy();
        return;
    }
    if (rv == NGTCP2_ERR_CRYPTO || ngtcp2_err_is_fatal(rv) || rv < 0) close_liberr(rv);
}

void ConnImpl::flush_notify() {
    if (!notify_pending) return;
    notify_pending = false;
    sig.notify_all();
}

void ConnImpl::after_read() {
    flush_notify();
    if (completed_pending && state == State::handshaking) {
        completed_pending = false;
        if (!id_proven) {
            close_app(0x100, "no proven node id");
            return;
        }
        max_remote_dgram = ngtcp2_conn_get_remote_transport_params(conn)->max_datagram_frame_size;
        state = State::up;
        ep->admit(shared_from_this());
        if (state != State::up) return;
    }
    settle_fates();
    write();
}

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
        // A probe byte goes after the newest packet of datagrams: at the end of each write, and
        // before the last packets the congestion window admits, so that when the window is full
        // the packets after the newest byte fit what one acknowledgement frees (the window is
        // never under two packets) and a byte can follow them then.
        const bool probe_now =
            state == State::up && probing && dgrams_unprobed && !packet_has_dgram && probe_stream != -2 &&
            (dgram_out.empty() ? cand >= candidates.size() : ngtcp2_conn_get_cwnd_left(conn) < 2 * max_udp);
        if (probe_now) {
            nwrite = write_probe(p, max_udp, ts);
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
            nwrite = ngtcp2_conn_writev_datagram(conn, nullptr, &pi, p, max_udp, &accepted, flags, id, &v,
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
            nwrite = ngtcp2_conn_writev_stream(conn, nullptr, &pi, p, max_udp, &ndata, flags, s->id, vec,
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
            nwrite = ngtcp2_conn_write_pkt(conn, nullptr, &pi, p, max_udp, ts);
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
    ngtcp2_conn_stat st;
    ngtcp2_conn_get_conn_stat(conn, &st);
    if (st.congestion_recovery_start_ts != UINT64_MAX &&
        st.congestion_recovery_start_ts != last_recovery_ts && st.congestion_recovery_start_ts != 0) {
        last_recovery_ts = st.congestion_recovery_start_ts;
        ++congestion_events;
    }
    arm_timer();
}

ngtcp2_ssize ConnImpl::write_probe(std::uint8_t* dest, std::size_t len, std::uint64_t ts) {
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
    auto n = ngtcp2_conn_writev_stream(conn, nullptr, &pi, dest, len, &ndata, NGTCP2_WRITE_STREAM_FLAG_NONE,
                                       probe_stream, &v, 1, ts);
    if (ndata > 0) probe_sent += static_cast<std::uint64_t>(ndata);
    if (n == NGTCP2_ERR_STREAM_SHUT_WR || n == NGTCP2_ERR_STREAM_NOT_FOUND)
        probe_stream = -2;  // the peer stopped it
    return n;
}

// Setting the timer costs a system call (about 4 us here), and the library's expiry moves
// with nearly every packet. So the timer moves only when the deadline comes earlier; one
// that fires before the deadline (which moved later meanwhile) finds it not due yet and is
// set again, once, where setting it at every move would have cost one call per move. A
// deadline already due needs no timer: the work is posted.
void ConnImpl::arm_timer() {
    if (!conn) return;
    std::uint64_t expiry;
    if (state == State::closing || state == State::draining) {
        if (close_deadline == UINT64_MAX) close_deadline = now() + 3 * ngtcp2_conn_get_pto(conn);
        expiry = close_deadline;
    } else {
        expiry = ngtcp2_conn_get_expiry(conn);
    }
    deadline = expiry;
    if (expiry == UINT64_MAX) return;  // an armed timer fires, finds nothing due, and stays off
    const std::uint64_t t = now();
    if (expiry <= t) {
        if (!due_posted) {
            due_posted = true;
            asio::post(ep->ex, [w = weak_from_this()] {
                if (auto c = w.lock()) {
                    c->due_posted = false;
                    c->on_deadline();
                }
            });
        }
        return;
    }
    if (armed_at <= expiry) return;  // fires early, or on time
    armed_at = expiry;
    ++timer_sets;
    timer.expires_after(std::chrono::nanoseconds(expiry - t));
    timer.async_wait([w = weak_from_this()](const asio::error_code& ec) {
        if (ec) return;  // set again, or cancelled
        if (auto c = w.lock()) {
            c->armed_at = UINT64_MAX;
            c->on_deadline();
        }
    });
}

void ConnImpl::on_deadline() {
    if (deadline == UINT64_MAX) return;
    if (now() < deadline) {
        arm_timer();  // early: the deadline moved later meanwhile
        return;
    }
    deadline = UINT64_MAX;
    on_timer();
}

void ConnImpl::on_timer() {
    if (!conn) return;
    if (state == State::closing || state == State::draining) {
        destroy();
        return;
    }
    int rv = ngtcp2_conn_handle_expiry(conn, now());
    flush_notify();
    if (rv == NGTCP2_ERR_IDLE_CLOSE || rv == NGTCP2_ERR_HANDSHAKE_TIMEOUT) {
        enter_closed({CloseReason::Kind::timed_out, false, 0,
                      rv == NGTCP2_ERR_IDLE_CLOSE ? "idle" : "handshake"},
                     false);
        destroy();
        return;
    }
    if (rv != 0) {
        close_liberr(rv);
        return;
    }
    settle_fates();
    write();
}

void ConnImpl::enter_closed(CloseReason why, bool) {
    if (!reason) reason = std::move(why);
    bool was_handshaking = state == State::handshaking;
    state = State::closed;
    if (was_handshaking && server && ep->handshaking > 0) --ep->handshaking;
    dgram_out.clear();
    for (auto& [id, s] : streams) s->sig.notify_all();
    sig.notify_all();
    if (dial_sig) dial_sig->notify_all();
}

void ConnImpl::close_app(std::uint64_t code, std::string_view text) {
    if (!conn || (state != State::up && state != State::handshaking)) return;
    ngtcp2_connection_close_error ccerr;
    ngtcp2_connection_close_error_default(&ccerr);
    ngtcp2_connection_close_error_set_application_error(&ccerr, code,
                                                        reinterpret_cast<const std::uint8_t*>(text.data()),
                                                        text.size());
    send_close(ccerr, {CloseReason::Kind::application, false, code, std::string(text)});
}

void ConnImpl::close_liberr(int liberr) {
    if (!conn || (state != State::up && state != State::handshaking)) {
        return;
    }
    ngtcp2_connection_close_error ccerr;
    ngtcp2_connection_close_error_default(&ccerr);
    if (liberr == NGTCP2_ERR_CRYPTO)
        ngtcp2_connection_close_error_set_transport_error_tls_alert(&ccerr, ngtcp2_conn_get_tls_alert(conn),
                                                                    nullptr, 0);
    else ngtcp2_connection_close_error_set_transport_error_liberr(&ccerr, liberr, nullptr, 0);
    send_close(ccerr, {CloseReason::Kind::transport, false, ccerr.error_code, ngtcp2_strerror(liberr)});
}

// Writes the CONNECTION_CLOSE once and keeps it for the closing period, in which every packet
// from the peer is answered with it; without a packet the connection is gone at once.
void ConnImpl::send_close(const ngtcp2_connection_close_error& ccerr, CloseReason reason) {
    close_pkt.resize(std::max<std::size_t>(ngtcp2_conn_get_max_tx_udp_payload_size(conn), 1200));
    ngtcp2_pkt_info pi{};
    auto n = ngtcp2_conn_write_connection_close(conn, nullptr, &pi, close_pkt.data(), close_pkt.size(),
                                                &ccerr, now());
    enter_closed(std::move(reason), true);
    if (n > 0) {
        close_pkt.resize(static_cast<std::size_t>(n));
        sock->send(reinterpret_cast<const sockaddr*>(&remote_ss), path.remote.addrlen, close_pkt.data(),
                   close_pkt.size(), 0);
        state = State::closing;
        arm_timer();
    } else {
        close_pkt.clear();
        destroy();
    }
}

void ConnImpl::destroy() {
    if (state != State::closed) enter_closed({CloseReason::Kind::endpoint_closed, false, 0, ""}, false);
    state = State::closed;
    timer.cancel();
    auto keep = shared_from_this();
    for (auto& k : cids) ep->unregister_cid(k);
    cids.clear();
    for (auto& k : reset_tokens) {
        if (auto it = ep->by_reset_token.find(k); it != ep->by_reset_token.end() && it->second.lock() == keep)
            ep->by_reset_token.erase(it);
    }
    reset_tokens.clear();
    for (auto& [id, s] : streams) {
        s->closed = true;
        s->clear_send();
        s->sig.notify_all();
    }
    streams.clear();
    incoming_streams.clear();
    if (conn) {
        ngtcp2_conn_del(conn);
        conn = nullptr;
    }
    if (tls) {
        gnutls_deinit(tls);
        tls = nullptr;
    }
    sig.notify_all();
}

void ConnImpl::add_reset_token(const std::uint8_t* token) {
    auto key = cid_key(token, NGTCP2_STATELESS_RESET_TOKENLEN);
    if (std::find(reset_tokens.begin(), reset_tokens.end(), key) != reset_tokens.end()) return;
    reset_tokens.push_back(key);
    ep->by_reset_token[key] = weak_from_this();
}

void ConnImpl::remove_reset_token(const std::uint8_t* token) {
    auto key = cid_key(token, NGTCP2_STATELESS_RESET_TOKENLEN);
    if (std::erase(reset_tokens, key) == 0) return;
    if (auto it = ep->by_reset_token.find(key);
        it != ep->by_reset_token.end() && it->second.lock().get() == this)
        ep->by_reset_token.erase(it);
}

std::uint64_t ConnImpl::now() const { return ep->clock->now(); }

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

Result<std::shared_ptr<StreamImpl>> ConnImpl::open_stream() {
    if (state != State::up || !conn) return fail("connection lost");
    std::int64_t id;
    int rv = ngtcp2_conn_open_bidi_stream(conn, &id, nullptr);
    if (rv == NGTCP2_ERR_STREAM_ID_BLOCKED) return std::shared_ptr<StreamImpl>{};
    if (rv != 0) return fail("opening a stream: {}", ngtcp2_strerror(rv));
    auto s = std::make_shared<StreamImpl>();
    s->conn = shared_from_this();
    s->id = id;
    streams[id] = s;
    return s;
}

std::shared_ptr<StreamImpl> ConnImpl::take_incoming() {
    if (incoming_streams.empty()) return nullptr;
    auto s = std::move(incoming_streams.front());
    incoming_streams.pop_front();
    s->waiting = false;
    if (s->closed) give_back_stream(*s);
    return s;
}

void ConnImpl::on_stream_closed(StreamImpl& s) {
    s.closed = true;
    s.clear_send();
    s.sig.notify_all();
    sig.notify_all();
    if (!s.waiting) give_back_stream(s);
}

// The peer may open one more stream once one of its streams is closed and out of the queue.
void ConnImpl::give_back_stream(StreamImpl& s) {
    if (!s.remote || !conn) return;
    s.remote = false;  // once
    ngtcp2_conn_extend_max_streams_bidi(conn, 1);
    schedule_write();
}

void ConnImpl::fill_path(PathInfo& out) const {
    out.remote = remote;
    out.generation = path_gen;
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

std::string ConnImpl::failure_text() const {
    if (wrong_key)
        return server ? "the peer's key is not a valid node id" : "the peer's key is not the node id dialled";
    if (!reason) return "connection failed";
    if (reason->kind == CloseReason::Kind::transport && reason->code == 0x178)
        return "the peer accepts none of the protocol labels offered";
    if (reason->by_peer) return "closed by the peer: " + reason->text();
    return reason->text();
}

}  // namespace qv::p2p::detail
