// The streams of a connection: opening, accepting, the credit given back as they close, and
// what their handles ask (writing within the windows, reading, finishing, resetting, dropping).
//
// Terms: a stream's handle keeps its StreamImpl after the library closed it; a peer-opened
// stream waits in the incoming queue until accepted; stream credit is the peer's allowance to
// open one more stream; flow-control credit is the peer's allowance to send more bytes, given
// back for every byte read; a stream's room is what it may queue before acknowledgements.
// Steps: open_stream() (none while the peer's limit is reached); take_incoming(); once a stream
// is closed both ways and out of the queue, one stream's credit goes back to the peer; a
// write queues what the room allows and waits for acknowledgements; a read hands back credit.

#include <algorithm>

#include "p2p/detail/impl.hpp"

namespace qv::p2p::detail {

namespace {
// A writer may always queue this much, however small the windows.
constexpr std::uint64_t kMinQueue = 1u << 20;
}  // namespace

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

// What one stream may hold is its window; what all streams of a connection may hold together
// is the connection's window: bytes beyond it could not be sent before some are acknowledged.
std::size_t ConnImpl::stream_room(const StreamImpl& s) const {
    const std::uint64_t per_stream = std::max(settings.stream_window, kMinQueue);
    const std::uint64_t per_conn = std::max(settings.connection_window, kMinQueue);
    const std::uint64_t own = s.send.held() >= per_stream ? 0 : per_stream - s.send.held();
    const std::uint64_t shared = stream_bytes_held >= per_conn ? 0 : per_conn - stream_bytes_held;
    return static_cast<std::size_t>(std::min(own, shared));
}

bool ConnImpl::streams_full() const {
    return stream_bytes_held >= std::max(settings.connection_window, kMinQueue);
}

void ConnImpl::release_stream_bytes(std::uint64_t n) {
    const bool was_full = streams_full();
    stream_bytes_held -= n;
    if (was_full) sig.notify_all();  // writers of other streams may go on
}

Result<std::size_t> ConnImpl::write_stream(StreamImpl& s, ByteView data) {
    if (s.closed || state != State::up) return fail("connection lost");
    if (s.stopped_by_peer) return fail("the peer stopped reading (code {})", *s.stopped_by_peer);
    if (s.send.fin_queued()) return fail("the stream is finished");
    const std::size_t n = std::min(data.size(), stream_room(s));
    if (n == 0) return 0;
    s.send.append(data.first(n));
    stream_bytes_held += n;
    schedule_write();
    return n;
}

// This stream's window waits on its own acknowledgements, the connection's on those of any stream.
asio::awaitable<void> ConnImpl::wait_for_room(StreamImpl& s) {
    return streams_full() ? sig.wait() : s.sig.wait();
}

Status ConnImpl::finish_stream(StreamImpl& s) {
    if (s.closed || state != State::up) return fail("connection lost");
    s.send.finish();
    schedule_write();
    return {};
}

std::optional<Result<std::size_t>> ConnImpl::read_stream(StreamImpl& s, std::span<std::uint8_t> buf) {
    if (s.unread() > 0) {
        const std::size_t n = s.take_received(buf);
        // The connection's credit comes back for every byte read, also once the stream closed
        // (a reply is often read after that); the stream's own only while it is open.
        if (conn && n > 0) {
            if (!s.closed) ngtcp2_conn_extend_max_stream_offset(conn, s.id, n);
            ngtcp2_conn_extend_max_offset(conn, n);
            schedule_write();
        }
        return n;
    }
    if (s.rfin) return std::size_t{0};
    if (s.reset_by_peer) return fail("the peer reset the stream (code {})", *s.reset_by_peer);
    if (s.closed || state != State::up) return fail("connection lost");
    return std::nullopt;
}

void ConnImpl::reset_stream(StreamImpl& s, std::uint64_t code) {
    if (s.closed || !conn) return;
    ngtcp2_conn_shutdown_stream_write(conn, s.id, code);
    s.send.abandon();
    schedule_write();
}

void ConnImpl::stop_stream(StreamImpl& s, std::uint64_t code) {
    if (s.closed || !conn) return;
    ngtcp2_conn_shutdown_stream_read(conn, s.id, code);
    schedule_write();
}

void ConnImpl::drop_stream(StreamImpl& s) {
    s.dropped = true;
    if (!conn) return;
    if (!s.closed) {
        if (!s.rfin && !s.reset_by_peer) ngtcp2_conn_shutdown_stream_read(conn, s.id, 0);
        if (!s.send.fin_queued()) ngtcp2_conn_shutdown_stream_write(conn, s.id, 0);
    }
    // Bytes received and never read hold connection credit: give it back.
    if (const std::size_t left = s.discard_received(); left > 0) ngtcp2_conn_extend_max_offset(conn, left);
    schedule_write();
}
}  // namespace qv::p2p::detail
