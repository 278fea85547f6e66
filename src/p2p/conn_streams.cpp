// The streams of a connection: opening, accepting, and the credit given back as they close.
//
// Terms: a stream's handle keeps its StreamImpl after the library closed it; a peer-opened
// stream waits in the incoming queue until accepted; credit is the peer's allowance to open
// one more stream.
// Steps: open_stream() (none while the peer's limit is reached); take_incoming(); once a stream
// is closed both ways and out of the queue, one stream's credit goes back to the peer.

#include "p2p/detail/impl.hpp"

namespace qv::p2p::detail {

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
}  // namespace qv::p2p::detail
