// One QUIC connection on ngtcp2: setup, packets in, timers, closing. The rest of it is in
// conn_callbacks.cpp (the library's callbacks), conn_write.cpp (the write loop, the probe byte,
// GSO trains), conn_datagrams.cpp, conn_streams.cpp, conn_stats.cpp and conn_stall.cpp (probing a
// path that went dark).
//
// Terms: a connection is handshaking, up (a listener's once its handshake completed and the
// admission check passed, a dialler's once the handshake is confirmed), closing (our
// CONNECTION_CLOSE is kept and answers the peer's packets), draining (the peer closed), closed.
// The deadline is the library's expiry, or the end of the closing or draining period.
// Steps: init_client()/init_server() build the library's connection and TLS; on_packet() feeds
// it, after_read() then acts on what the callbacks deferred and writes; the timer runs the
// library's expiry and writes; closing sends the CONNECTION_CLOSE, destroy() frees it all.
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

namespace {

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
    // The library offers by default to take packets without the fixed bit (RFC 9287), and then a
    // peer's library clears it on every packet of half its connections. Our sockets also carry
    // punching messages and tell them from QUIC by that bit: keep it set.
    p.grease_quic_bit = 0;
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
    last_rx = now();
    dgram_out.set_limit(t.datagram_queue);
    remote = to;
    socklen_t rlen = to_sockaddr(to, remote_ss);
    set_locals();
    path.local = local_for(reinterpret_cast<const sockaddr*>(&remote_ss));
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
    last_rx = now();
    dgram_out.set_limit(t.datagram_queue);
    remote = from;
    socklen_t rlen = to_sockaddr(from, remote_ss);
    set_locals();
    path.local = local_for(reinterpret_cast<const sockaddr*>(&remote_ss));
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

void ConnImpl::on_packet(const std::uint8_t* data, std::size_t len, const sockaddr* from,
                         socklen_t from_len) {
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
    std::memcpy(&rss, from, from_len);
    ngtcp2_path p{local_for(from), {reinterpret_cast<sockaddr*>(&rss), from_len}, nullptr};
    ngtcp2_pkt_info pi{};
    const std::uint64_t ts = now();
    int rv = ngtcp2_conn_read_pkt(conn, &p, &pi, data, len, ts);
    if (rv == 0) {
        last_rx = ts;
        heard = true;
        sync_path();
        return;
    }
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
        enter_closed(std::move(why));
        state = State::draining;
        arm_timer();
        return;
    }
    if (rv == NGTCP2_ERR_RECV_VERSION_NEGOTIATION || rv == NGTCP2_ERR_DROP_CONN) {
        enter_closed({CloseReason::Kind::transport, true, 0, "dropped"});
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
    path_heard(now());
    if (state != State::up && state != State::handshaking) return;
    settle_fates();
    write();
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
        if (auto due = stall_due()) expiry = std::min(expiry, *due);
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
        enter_closed(
            {CloseReason::Kind::timed_out, false, 0, rv == NGTCP2_ERR_IDLE_CLOSE ? "idle" : "handshake"});
        destroy();
        return;
    }
    if (rv != 0) {
        close_liberr(rv);
        return;
    }
    if (auto due = stall_due(); due && *due <= now()) send_path_probe(now());
    settle_fates();
    write();
}

void ConnImpl::enter_closed(CloseReason why) {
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
    enter_closed(std::move(reason));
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
    if (state != State::closed) enter_closed({CloseReason::Kind::endpoint_closed, false, 0, ""});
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

void ConnImpl::set_locals() {
    std::memcpy(&local_ss, &sock->local_raw(), sizeof local_ss);
    // 100::ffff:ffff:ffff:ffff with the socket's port: no route has it.
    sockaddr_in6 label{};
    label.sin6_family = AF_INET6;
    label.sin6_port = htons(sock->local().port());
    label.sin6_addr.s6_addr[0] = 0x01;
    for (int i = 8; i < 16; ++i) label.sin6_addr.s6_addr[i] = 0xff;
    std::memset(&relay_local_ss, 0, sizeof relay_local_ss);
    std::memcpy(&relay_local_ss, &label, sizeof label);
}

ngtcp2_addr ConnImpl::local_for(const sockaddr* remote_addr) {
    if (is_relay_sockaddr(remote_addr))
        return {reinterpret_cast<sockaddr*>(&relay_local_ss), sizeof(sockaddr_in6)};
    return {reinterpret_cast<sockaddr*>(&local_ss), sock->local_raw_len()};
}

void ConnImpl::sync_path() {
    if (!conn) return;
    const ngtcp2_path* cur = ngtcp2_conn_get_path(conn);
    if (!cur || !cur->remote.addr || cur->remote.addrlen > sizeof remote_ss) return;
    if (cur->remote.addrlen == path.remote.addrlen &&
        std::memcmp(cur->remote.addr, &remote_ss, cur->remote.addrlen) == 0)
        return;
    std::memset(&remote_ss, 0, sizeof remote_ss);
    std::memcpy(&remote_ss, cur->remote.addr, cur->remote.addrlen);
    path.remote.addrlen = cur->remote.addrlen;
    remote = from_sockaddr(cur->remote.addr);
    path.local = local_for(cur->remote.addr);
    ++path_gen;
    sig.notify_all();
    if (ep->relays) ep->relays->path_moved(*this);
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
