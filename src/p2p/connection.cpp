// The public handles of a connection and its streams over the internals: each call goes to the
// connection (ConnImpl), which checks the state, acts on the library's connection and schedules
// the write that carries it; the handles wait where it says to.

#include <asio/co_spawn.hpp>

#include "p2p/detail/impl.hpp"
#include "p2p/endpoint.hpp"

namespace qv::p2p {

using detail::ConnImpl;
using detail::StreamImpl;

// ---- Connection ----

Connection::Connection(std::shared_ptr<ConnImpl> impl) : impl_(std::move(impl)) {}

Connection::~Connection() {
    // Only an established connection is closed here; one still in its handshake or already ending
    // is left as it is.
    if (impl_->is_up()) impl_->close_app(0, "");
}

const NodeId& Connection::remote_id() const { return impl_->peer_id(); }
const Bytes& Connection::alpn() const { return impl_->label(); }
bool Connection::dialled() const { return impl_->dialled(); }
const TransportSettings& Connection::settings() const { return impl_->transport(); }
CongestionControl Connection::congestion() const { return applied_congestion(impl_->transport().congestion); }

std::expected<std::uint64_t, DatagramError> Connection::send_datagram(proto::PacketBuffer data) {
    return impl_->send_datagram(std::move(data));
}

std::expected<std::uint64_t, DatagramError> Connection::send_datagram(ByteView data) {
    // The bytes are copied into a packet buffer first, so the caller's view need not outlive the
    // call.
    return impl_->send_datagram(proto::PacketBuffer::copy_of(data));
}

std::optional<proto::PacketBuffer> Connection::try_read_datagram() { return impl_->take_datagram(); }

asio::awaitable<Result<proto::PacketBuffer>> Connection::read_datagram() {
    // This copy keeps the internals alive across the waits, even if the handle is destroyed
    // meanwhile.
    auto c = impl_;
    for (;;) {
        // The queue is asked before the state, so datagrams still unread when the connection ends
        // are handed out before the failure.
        if (auto d = c->take_datagram()) co_return std::move(*d);
        if (!c->is_up()) co_return fail("connection lost");
        // The signal stands for any change on the connection, so each wake-up goes back to check
        // for the one wanted here.
        co_await c->changed();
    }
}

std::size_t Connection::max_datagram_size() const { return impl_->is_up() ? impl_->max_datagram_size() : 0; }

std::size_t Connection::queued_datagrams() const { return impl_->queued_datagrams(); }

asio::awaitable<DatagramFate> Connection::datagram_fate(std::uint64_t id) {
    auto c = impl_;
    for (;;) {
        // The state is not looked at: this wait ends only with a fate, and fate_of() gives none
        // while the datagram is pending.
        if (auto f = c->fate_of(id)) co_return *f;
        co_await c->changed();
    }
}

asio::awaitable<Result<std::shared_ptr<Stream>>> Connection::open_stream() {
    auto c = impl_;
    for (;;) {
        auto s = c->open_stream();
        // There are three outcomes: an error ends the call, a stream is wrapped in a handle, and a
        // success holding a null pointer means waiting.
        if (!s) co_return std::unexpected(std::move(s).error());
        if (*s) co_return std::make_shared<Stream>(std::move(*s));
        co_await c->changed();  // the peer's stream limit: wait for more credit
    }
}

asio::awaitable<Result<std::shared_ptr<Stream>>> Connection::accept_stream() {
    auto c = impl_;
    for (;;) {
        // As with datagrams, streams already queued are handed out before a lost connection is
        // reported.
        if (auto s = c->take_incoming()) co_return std::make_shared<Stream>(std::move(s));
        if (!c->is_up()) co_return fail("connection lost");
        co_await c->changed();
    }
}

void Connection::close(std::uint64_t code, std::string_view reason) { impl_->close_app(code, reason); }

std::optional<CloseReason> Connection::close_reason() const { return impl_->close_reason(); }

asio::awaitable<CloseReason> Connection::closed() {
    auto c = impl_;
    while (!c->close_reason()) co_await c->changed();
    co_return *c->close_reason();
}

std::optional<PathInfo> Connection::path() const {
    if (!impl_->is_up()) return std::nullopt;
    PathInfo p;
    impl_->fill_path(p);
    return p;
}

std::optional<std::chrono::microseconds> Connection::rtt() const {
    auto p = path();
    if (!p) return std::nullopt;
    return p->rtt;
}

asio::awaitable<std::optional<PathInfo>> Connection::path_event(std::uint64_t seen) {
    auto c = impl_;
    for (;;) {
        if (!c->is_up()) co_return std::nullopt;
        // Generations start at 1, so a `seen` of 0 returns the current path at once. A caller that
        // saw 3 while the path moved on to 5 gets one answer, the newest path.
        if (c->path_generation() != seen) co_return path();
        co_await c->changed();
    }
}

// ---- Stream ----

Stream::Stream(std::shared_ptr<StreamImpl> impl) : impl_(std::move(impl)) {}

Stream::~Stream() {
    // A stream dropped before its end: stop both directions so the peer is not left waiting.
    impl_->conn->drop_stream(*impl_);
}

std::int64_t Stream::id() const { return impl_->id; }

asio::awaitable<Status> Stream::write(ByteView data) {
    auto s = impl_;
    auto& c = *s->conn;
    while (!data.empty()) {
        // Only what fits is taken. With 100 bytes and room for 60, the first pass queues 60, the
        // next gets 0 and waits, and the last 40 follow as room appears. The caller's bytes must
        // stay valid until this coroutine ends.
        auto n = c.write_stream(*s, data);
        if (!n) co_return std::unexpected(std::move(n).error());
        if (*n > 0) data = data.subspan(*n);
        else co_await c.wait_for_room(*s);
    }
    // Everything is queued by now, but not necessarily sent or acknowledged.
    co_return Status{};
}

Status Stream::finish() { return impl_->conn->finish_stream(*impl_); }

asio::awaitable<Result<std::size_t>> Stream::read(std::span<std::uint8_t> buf) {
    auto s = impl_;
    auto& c = *s->conn;
    for (;;) {
        // An empty optional means there is nothing to report yet, while a result of 0 bytes is an
        // answer: the end of the peer's data.
        if (auto r = c.read_stream(*s, buf)) co_return std::move(*r);
        co_await c.wait_for_data(*s);
    }
}

// Takes no bytes from the stream. It also returns on the end of the data or an error, which the
// next read() then reports.
asio::awaitable<void> Stream::readable() {
    auto s = impl_;
    auto& c = *s->conn;
    while (!c.stream_readable(*s)) co_await c.wait_for_data(*s);
}

asio::awaitable<Result<Bytes>> Stream::read_to_end(std::size_t limit) {
    Bytes out;
    std::vector<std::uint8_t> buf(64 * 1024);
    for (;;) {
        auto n = co_await read(buf);
        // An error drops what was gathered so far: the caller gets the whole stream or none of it.
        if (!n) co_return std::unexpected(std::move(n).error());
        if (*n == 0) co_return out;
        // Checked before appending, so `out` never passes the limit: with a limit of 10 and 8
        // bytes held, 2 more fit and 3 fail. The bytes of the failing read have already left the
        // stream.
        if (out.size() + *n > limit) co_return fail("the stream is longer than {} bytes", limit);
        out.insert(out.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*n));
    }
}

void Stream::reset(std::uint64_t code) { impl_->conn->reset_stream(*impl_, code); }

void Stream::stop(std::uint64_t code) { impl_->conn->stop_stream(*impl_, code); }

}  // namespace qv::p2p
