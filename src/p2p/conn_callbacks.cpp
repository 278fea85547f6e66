// The QUIC library's callbacks of a connection.
//
// Terms: `ud` is the connection (ConnImpl) the library hands back; a callback only records
// what happened (state, flags, queues, fates) and wakes waiters, since the library may be
// neither written to nor closed from inside one: after_read() acts on the flags afterwards.
// Steps: connection ids (issued ones are registered in the endpoint's table, retired ones
// unregistered); the handshake (a listener's completes, a dialler's is confirmed); streams
// (opened, data in, data acknowledged, reset, stopped, closed, credit); datagrams (in,
// acknowledged, lost); the peer's reset tokens and path changes.

#include <gnutls/crypto.h>

#include <algorithm>
#include <cstring>

#include "p2p/detail/impl.hpp"

namespace qv::p2p::detail {

CidKey cid_key(const std::uint8_t* data, std::size_t len) {
    CidKey k;
    k.len = static_cast<std::uint8_t>(std::min(len, k.bytes.size()));
    if (k.len != 0) std::memcpy(k.bytes.data(), data, k.len);
    return k;
}
CidKey cid_key(const ngtcp2_cid& cid) { return cid_key(cid.data, cid.datalen); }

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
    (void)path;
    if (res != NGTCP2_PATH_VALIDATION_RESULT_SUCCESS) return 0;
    c->sync_path();
    return 0;
}

}  // namespace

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
    // No stream_stop_sending: the library calls it when this side's own STOP_SENDING goes out,
    // which says nothing of the peer. A peer's STOP_SENDING shows as a refused write instead.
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
}  // namespace qv::p2p::detail
