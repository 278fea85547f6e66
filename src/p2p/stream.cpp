// The internals of one stream: its send buffer and what it received, with the flow-control
// credit both give back.

#include <algorithm>
#include <cstring>

#include "p2p/detail/impl.hpp"

namespace qv::p2p::detail {

namespace {
// A writer may always queue this much, however small the windows.
constexpr std::uint64_t kMinQueue = 1u << 20;
}  // namespace

// What one stream may hold is its window; what all streams of a connection may hold together
// is the connection's window: bytes beyond it could not be sent before some are acknowledged.
std::size_t StreamImpl::room() const {
    const auto& t = conn->settings;
    const std::uint64_t per_stream = std::max(t.stream_window, kMinQueue);
    const std::uint64_t per_conn = std::max(t.connection_window, kMinQueue);
    std::uint64_t a = send.held() >= per_stream ? 0 : per_stream - send.held();
    std::uint64_t b = conn->stream_bytes_held >= per_conn ? 0 : per_conn - conn->stream_bytes_held;
    return static_cast<std::size_t>(std::min(a, b));
}

bool StreamImpl::connection_full() const {
    return conn->stream_bytes_held >= std::max(conn->settings.connection_window, kMinQueue);
}

std::size_t StreamImpl::queue(ByteView data) {
    std::size_t n = std::min(data.size(), room());
    if (n == 0) return 0;
    send.append(data.first(n));
    conn->stream_bytes_held += n;
    conn->schedule_write();
    return n;
}

void StreamImpl::acknowledged(std::uint64_t offset, std::uint64_t len) {
    const std::uint64_t before = send.held();
    const bool conn_was_full = connection_full();
    send.acknowledge(offset, len);
    conn->stream_bytes_held -= before - send.held();
    sig.notify_all();
    if (conn_was_full) conn->sig.notify_all();  // writers of other streams may go on
}

void StreamImpl::clear_send() {
    conn->stream_bytes_held -= send.held();
    send.clear();
}

void StreamImpl::deliver(const std::uint8_t* data, std::size_t len, bool fin) {
    rbuf.insert(rbuf.end(), data, data + len);
    if (fin) rfin = true;
    sig.notify_all();
}

std::size_t StreamImpl::read_some(std::span<std::uint8_t> buf) {
    std::size_t n = std::min(unread(), buf.size());
    if (n == 0) return 0;
    std::memcpy(buf.data(), rbuf.data() + rpos, n);
    rpos += n;
    if (rpos == rbuf.size()) {
        rbuf.clear();
        rpos = 0;
    } else if (rpos > (1u << 20) && rpos * 2 > rbuf.size()) {
        rbuf.erase(rbuf.begin(), rbuf.begin() + static_cast<std::ptrdiff_t>(rpos));
        rpos = 0;
    }
    // The connection's credit comes back for every byte read, also once the stream closed
    // (a reply is often read after that); the stream's own only while it is open.
    if (auto* c = conn->conn) {
        if (!closed) ngtcp2_conn_extend_max_stream_offset(c, id, n);
        ngtcp2_conn_extend_max_offset(c, n);
        conn->schedule_write();
    }
    return n;
}

void StreamImpl::drop() {
    dropped = true;
    auto* c = conn->conn;
    if (!c) return;
    if (!closed) {
        if (!rfin && !reset_by_peer) ngtcp2_conn_shutdown_stream_read(c, id, 0);
        if (!send.fin_queued()) ngtcp2_conn_shutdown_stream_write(c, id, 0);
    }
    // Bytes received and never read hold connection credit: give it back.
    if (std::size_t left = unread(); left > 0) ngtcp2_conn_extend_max_offset(c, left);
    rbuf.clear();
    rbuf.shrink_to_fit();
    rpos = 0;
    conn->schedule_write();
}

}  // namespace qv::p2p::detail
