/*
 * Accepts relay clients over TCP, forwards packets between those that have proven their node key,
 * and answers address discovery over UDP and, when configured, record lookups over HTTP. Each
 * connection has a reading coroutine, a watchdog for its time limits and, once upgraded, a writer
 * that drains its queue; forwarding means that one connection's reader appends to another's queue.
 * Ending has two stages: close() queues a last frame and starts a grace period, finish() cuts the
 * connection. No lock guards the shared state, so the executor must not run two of these
 * coroutines at the same time.
 */
#include "relay/server.hpp"

#include <sys/socket.h>

#include <deque>
#include <map>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/ip/udp.hpp>
#include <asio/use_awaitable.hpp>

#include "base/async/signal.hpp"
#include "base/clock.hpp"
#include "base/co_try.hpp"
#include "base/hex.hpp"
#include "base/log.hpp"
#include "base/text.hpp"
#include "base/token_bucket.hpp"
#include "crypto/random.hpp"
#include "relay/address.hpp"
#include "relay/discovery_socket.hpp"
#include "relay/protocol.hpp"

namespace qv::relay {

namespace {

constexpr std::string_view kLog = "quorvanet_relay::server";
constexpr auto kTuple = asio::experimental::as_tuple(asio::use_awaitable);
using Clock = std::chrono::steady_clock;
// How long a closing connection may take to write its close frame before it is cut.
constexpr auto kCloseGrace = std::chrono::seconds(2);
// Frames are written in batches of about this much.
constexpr std::size_t kWriteBatch = 64 * 1024;

}  // namespace

// Kept alive by its coroutines and, once authenticated, by the `clients` map. It holds the server
// in turn, a cycle that finish() breaks by taking it out of the map.
struct Conn : std::enable_shared_from_this<Conn> {
    Conn(std::shared_ptr<Server::Impl> s, asio::ip::tcp::socket sock, SocketAddr peer, const ServerOptions& o)
        : server(std::move(s)),
          raw(std::move(sock)),
          remote(peer),
          bucket(o.rate_bytes, o.burst_bytes, Clock::now()) {}

    std::shared_ptr<Server::Impl> server;
    std::optional<asio::ip::tcp::socket> raw;  // until the stream takes it
    int handshake_fd = -1;                     // the socket while TLS holds it, before the stream exists
    std::unique_ptr<Stream> stream;
    SocketAddr remote;
    NodeId id{};
    bool authenticated = false;
    std::deque<Bytes> queue;
    // The sum of the sizes in `queue`; every push, pop and clear must change both together, since
    // the queue limit is checked against this number.
    std::size_t queued = 0;
    async::Signal wake;
    // Set once by close() or finish() and not cleared: frames from the client are ignored from
    // then on, and the writer stops when the queue is empty.
    bool closing = false;
    // The final state, set only by finish(); the loops of all three coroutines end on it.
    bool dead = false;
    Clock::time_point close_deadline{};
    TokenBucket bucket;
    Clock::time_point last_rx = Clock::now();
    Clock::time_point last_tx = Clock::now();
    Clock::time_point started = Clock::now();

    // Queues without checking options.queue_bytes; where the limit matters, handle() checks it
    // first. Forwarded packets pass through here too.
    void push_control(Bytes frame) {
        queued += frame.size();
        queue.push_back(std::move(frame));
        wake.notify_all();
    }
};

struct Server::Impl : std::enable_shared_from_this<Server::Impl> {
    // `options` is declared before `store`, so it is already filled when the store's limits are
    // read from it.
    Impl(asio::any_io_executor e, ServerOptions o)
        : ex(e), options(std::move(o)), acceptor(e), udp(e), store(options.lookup.value_or(LookupLimits{})) {}

    asio::any_io_executor ex;
    ServerOptions options;
    asio::ip::tcp::acceptor acceptor;
    asio::ip::udp::socket udp;
    ServerStats stats;
    std::map<NodeId, std::shared_ptr<Conn>> clients;
    // Weak, so that this list keeps no connection alive. It also covers those still in their
    // handshake, which `clients` does not know.
    std::vector<std::weak_ptr<Conn>> all;  // every live connection, for stop()
    std::size_t live = 0;
    bool stopped = false;
    LookupStore store;
    Clock::time_point last_expiry = Clock::now();

    void close(Conn& c, std::string_view reason) {
        // A second call changes neither the reason nor the deadline, so repeated closes cannot
        // stretch the grace period.
        if (c.closing || c.dead) return;
        c.closing = true;
        c.close_deadline = Clock::now() + kCloseGrace;
        // Undelivered packets are dropped; the close frame goes out alone.
        c.queue.clear();
        c.queued = 0;
        if (c.stream) {
            Bytes f;
            encode_close(f, reason);
            c.push_control(std::move(f));
        } else {
            // Without a stream there is nothing to carry a close frame, so the connection is cut
            // at once.
            finish(c);
        }
        c.wake.notify_all();
    }

    // Runs once per connection, whoever calls first. The caller must hold its own shared_ptr:
    // erasing the map entry may drop another reference, and `c` is still used after that.
    void finish(Conn& c) {
        if (c.dead) return;
        c.dead = true;
        c.closing = true;
        if (c.stream) c.stream->close();
        // A TLS handshake under way owns the socket: shutting it down ends the handshake's
        // reads and writes, and the descriptor stays the handshake's to close.
        if (!c.stream && c.handshake_fd >= 0) ::shutdown(c.handshake_fd, SHUT_RDWR);
        if (c.raw) {
            asio::error_code ignored;
            c.raw->close(ignored);
        }
        if (c.authenticated) {
            auto it = clients.find(c.id);
            // Only the connection's own entry goes. If this node has reconnected, the entry
            // already belongs to the newer connection, and erasing it would make that one
            // unreachable.
            if (it != clients.end() && it->second.get() == &c) clients.erase(it);
        }
        c.wake.notify_all();
    }

    asio::awaitable<void> accept_loop() {
        // Keeps the state alive while the loop is suspended, even when the Server object is gone.
        auto self = shared_from_this();
        while (!stopped) {
            auto [ec, sock] = co_await acceptor.async_accept(kTuple);
            // Checked before `ec`, because stop() closes the acceptor and the resulting error is
            // not worth a warning.
            if (stopped) break;
            if (ec) {
                log::warn(kLog, "accepting a connection failed", {log::field("error", ec.message())});
                // Out of descriptors, say: wait a little rather than spin.
                asio::steady_timer t(ex, std::chrono::milliseconds(100));
                co_await t.async_wait(kTuple);
                continue;
            }
            asio::error_code ignored;
            // Small frames should leave at once rather than wait for more data. Errors are ignored
            // here and below, as the peer may already have gone.
            sock.set_option(asio::ip::tcp::no_delay(true), ignored);
            auto peer = sock.remote_endpoint(ignored);
            ++stats.connections;
            // The bound holds before anything is read: connections that say nothing count too.
            if (live >= options.max_clients) {
                ++stats.refused;
                log::debug(kLog, "refused a connection: the relay is full",
                           {log::field("remote", from_endpoint(peer))});
                sock.close(ignored);
                continue;
            }
            auto c = std::make_shared<Conn>(self, std::move(sock), from_endpoint(peer), options);
            // Swept at each accept, so the list does not grow with the number of connections ever
            // made.
            std::erase_if(all, [](auto& w) { return w.expired(); });
            all.push_back(c);
            // Paired with the decrement at the end of serve(), and raised before the coroutine
            // starts so that the next accept already counts this one.
            ++live;
            asio::co_spawn(ex, serve(c), asio::detached);
            asio::co_spawn(ex, watchdog(c), asio::detached);
        }
    }

    // Closes a connection that does not prove its key in time, goes idle, or does not finish
    // closing; sends keep-alives from the writer's side.
    asio::awaitable<void> watchdog(std::shared_ptr<Conn> c) {
        while (!c->dead) {
            auto now = Clock::now();
            if (c->closing && now >= c->close_deadline) {
                finish(*c);
                break;
            }
            if (c->closing) {
                // Only the grace above is left to run.
            } else if (!c->authenticated && now >= c->started + options.handshake_timeout) {
                ++stats.refused;
                log::info(kLog, "closing a connection that did not authenticate in time",
                          {log::field("remote", c->remote)});
                close(*c, "no proof of the node key in time");
                // Without a stream, close() has already finished the connection; otherwise the
                // loop goes on to enforce the grace period.
                if (!c->stream) break;
            } else if (c->authenticated && now >= c->last_rx + options.idle_timeout) {
                ++stats.idle_closed;
                close(*c, "idle");
            } else if (c->authenticated && now >= c->last_tx + options.keep_alive && c->queue.empty()) {
                // Reached only with an empty queue: waiting frames will do the same job, and a
                // client that reads slowly has at most one keep-alive queued.
                Bytes f;
                encode_keep_alive(f);
                c->push_control(std::move(f));
            }
            // A quarter of the shortest limit, held between 5 ms and 1 s, is how late a limit may
            // be noticed: 2 s gives 500 ms, 10 s would give 2.5 s and becomes 1 s.
            auto step = std::min({options.handshake_timeout, options.idle_timeout, options.keep_alive}) / 4;
            step = std::clamp(step, std::chrono::milliseconds(5), std::chrono::milliseconds(1000));
            asio::steady_timer t(ex, step);
            co_await t.async_wait(kTuple);
        }
    }

    // The only coroutine that writes to the stream after the upgrade, so frames cannot interleave.
    // A batch already being written when close() clears the queue still goes out whole, and the
    // close frame follows on a frame boundary.
    asio::awaitable<void> writer(std::shared_ptr<Conn> c) {
        Bytes batch;
        while (!c->dead) {
            if (c->queue.empty()) {
                // An empty queue while closing means that the close frame has been written, so
                // finish() can follow.
                if (c->closing) break;
                co_await c->wake.wait();
                continue;
            }
            batch.clear();
            // The size is tested before each append, so the last frame may carry the batch past
            // kWriteBatch; a frame is not split.
            while (!c->queue.empty() && batch.size() < kWriteBatch) {
                append(batch, c->queue.front());
                // Bytes leave the count when they enter the batch, not when they are written, so a
                // connection can hold its queue limit plus one batch.
                c->queued -= c->queue.front().size();
                c->queue.pop_front();
            }
            auto st = co_await c->stream->write(batch);
            c->last_tx = Clock::now();
            if (!st) break;
        }
        finish(*c);
    }

    asio::awaitable<void> serve(std::shared_ptr<Conn> c) {
        auto st = co_await run(c);
        // An error after closing has begun is a result of our own close and is not logged.
        if (!st && !c->closing) {
            log::debug(kLog, "relay connection ended",
                       {log::field("remote", c->remote),
                        log::field("error", escape_controls(st.error().joined()))});
        }
        // With a stream open, the connection may outlast this coroutine: the writer or the
        // watchdog finishes it once the close frame is out or the grace is over.
        if (c->stream && !c->dead) {
            if (!c->closing) close(*c, st ? "goodbye" : st.error().joined());
        } else {
            finish(*c);
        }
        --live;
    }

    // Writes straight to the stream, which works only because the writer has not been started yet.
    // finish() also sets `closing`, so serve() neither logs the returned error nor sends a close
    // frame after the HTTP answer.
    asio::awaitable<Status> refuse_http(Conn& c, HttpRefusal r) {
        ++stats.refused;
        auto text = refusal_response(r);
        co_await c.stream->write(as_bytes(text));
        finish(c);
        co_return fail("refused: {}", r.reason);
    }

    asio::awaitable<Status> run(std::shared_ptr<Conn> c) {
        // TLS, when configured, comes first.
        if (options.tls) {
            auto cred = options.tls;
            // Taken before the socket is moved away, so that finish() can still interrupt a
            // handshake that hangs.
            c->handshake_fd = c->raw->native_handle();
            asio::ip::tcp::socket sock = std::move(*c->raw);
            c->raw.reset();
            auto s = co_await tls_server_stream(std::move(sock), std::move(cred));
            // Cleared as soon as the handshake ends: the number could later belong to another
            // descriptor, which finish() must not shut down.
            c->handshake_fd = -1;
            if (!s) {
                ++stats.refused;
                co_return std::unexpected(s.error());
            }
            c->stream = std::move(*s);
        } else {
            c->stream = plain_stream(std::move(*c->raw));
            c->raw.reset();
        }
        // The handshake may have been cut by stop() or the watchdog in the meantime; finish() does
        // its work only once and would not close a stream created after it.
        if (c->dead) co_return fail("closed");

        // The HTTP upgrade.
        std::string head;
        std::array<std::uint8_t, 16384> buf;
        std::optional<std::size_t> head_len;
        while (!(head_len = http_head_length(head))) {
            // This bounds what is held before another read, not the head itself. With 8000 bytes
            // held, a read of up to 16384 more can complete a head of 9000, which is why the
            // length is tested again below.
            if (head.size() > kMaxHttpHead) {
                HttpRefusal r{431, "the request head is over 8 KiB"};
                co_return co_await refuse_http(*c, std::move(r));
            }
            QV_CO_TRY(auto n, co_await c->stream->read_some(buf));
            if (n == 0) co_return fail("closed before the upgrade request");
            head.append(reinterpret_cast<const char*>(buf.data()), n);
        }
        if (options.lookup && *head_len <= kMaxHttpHead) {
            // A head that does not parse here, or has another target, falls through to the upgrade
            // parser, which words the refusal.
            auto plain = parse_request_head(std::string_view(head).substr(0, *head_len));
            if (plain && lookup_target_id(plain->target)) {
                const Bytes rest(head.begin() + static_cast<std::ptrdiff_t>(*head_len), head.end());
                co_return co_await serve_lookup(*c, std::move(*plain), rest);
            }
        }
        // g++ 12 destroys some temporaries of a co_await expression twice: the refusals are named.
        std::optional<HttpRefusal> refusal;
        auto req = parse_upgrade_request(std::string_view(head).substr(0, *head_len));
        if (*head_len > kMaxHttpHead) refusal = HttpRefusal{431, "the request head is over 8 KiB"};
        else if (!req) refusal = req.error();
        if (refusal) co_return co_await refuse_http(*c, std::move(*refusal));

        FrameReader reader;
        // Whatever came after the head is the start of the frames.
        const Bytes carry(head.begin() + static_cast<std::ptrdiff_t>(*head_len), head.end());
        // A view, first into `carry` and later into `buf`; both must stay unchanged until it is
        // used up.
        ByteView pending = carry;

        // Fresh for every connection, so a proof signed for one session does not fit another.
        Challenge challenge;
        crypto::random_bytes(challenge);
        {
            std::string up = upgrade_response();
            Bytes out(up.begin(), up.end());
            encode_challenge(out, challenge);
            // Queued as one piece before the writer starts, so the 101 answer comes first on the
            // wire and the challenge right after it.
            c->push_control(std::move(out));
        }
        asio::co_spawn(ex, writer(c), asio::detached);

        while (!c->dead && !c->closing) {
            // Asked before reading, so that frames which arrived together are all handled first.
            // Two keep-alives in one read are 10 bytes: feed() takes 5, the frame is handled, then
            // feed() takes the other 5.
            auto frame = reader.next();
            if (!frame) {
                if (!c->authenticated) ++stats.refused;
                log::info(kLog, "closing a connection that sent a malformed frame",
                          {log::field("remote", c->remote),
                           log::field("error", escape_controls(frame.error().joined()))});
                close(*c, frame.error().joined());
                // Success, because the fault has been logged and the close frame queued already.
                co_return Status{};
            }
            if (*frame) {
                QV_CO_TRY_VOID(handle(c, std::move(**frame), challenge));
                continue;
            }
            // The reader takes at most one frame's bytes at a time: the rest waits in `pending`.
            if (pending.empty()) {
                QV_CO_TRY(auto n, co_await c->stream->read_some(buf));
                if (n == 0) co_return Status{};
                // Any bytes count as activity, even part of a frame.
                c->last_rx = Clock::now();
                pending = ByteView(buf.data(), n);
            }
            pending = pending.subspan(reader.feed(pending));
        }
        co_return Status{};
    }

    // One lookup request: the answer, then the connection closes. `rest` is what came after the
    // head; the body is read up to its declared length, which is bounded before anything is read.
    asio::awaitable<Status> serve_lookup(Conn& c, HttpRequestHead req, Bytes rest) {
        // run() has already checked that this target holds an id. The connection does not
        // authenticate, so the handshake timeout also limits how long a body may take.
        const auto id = *lookup_target_id(req.target);
        const auto now = Clock::now();
        // Expiry is driven by requests, at most once in 30 seconds, and needs no timer. The steady
        // clock measures the interval, the wall clock judges the records.
        if (now - last_expiry > std::chrono::seconds(30)) {
            store.expire(system_clock()->wall_ms());
            last_expiry = now;
        }
        LookupAnswer answer;
        // Charged before the method is looked at, so malformed requests use up the address's
        // allowance too.
        if (!store.admit(c.remote.ip, now)) {
            answer = {429,
                      text_body("too many lookup requests from this address; try again in a few seconds")};
        } else if (req.method == "GET") {
            answer = req.content_length.value_or(0) == 0 ? store.get(id, system_clock()->wall_ms())
                                                         : LookupAnswer{400, text_body("a GET has no body")};
        } else if (req.method == "PUT") {
            if (!req.content_length) {
                answer = {411, text_body("a record is sent with its Content-Length")};
            } else if (*req.content_length > kMaxRecordSize) {
                // Refused on the declared length alone, without reading the body.
                answer = store.refuse_size(*req.content_length);
            } else {
                Bytes body = std::move(rest);
                std::array<std::uint8_t, 2048> buf;
                while (body.size() < *req.content_length) {
                    QV_CO_TRY(auto n, co_await c.stream->read_some(buf));
                    if (n == 0) co_return fail("closed before the record's end");
                    append(body, ByteView(buf.data(), n));
                }
                // The last read may overshoot: with a length of 100, 60 bytes held and 50 more
                // read, the body is 110 bytes and is refused rather than cut.
                if (body.size() != *req.content_length) {
                    answer = {400, text_body("more bytes than the Content-Length")};
                } else {
                    answer = store.publish(id, body, c.remote.ip, system_clock()->wall_ms());
                    log::debug(kLog,
                               answer.status < 300 ? "address record published" : "address record refused",
                               {log::field("remote", c.remote), log::field("node", short_id(id)),
                                log::field("status", answer.status),
                                log::field("reason", escape_controls(answer.reason()))});
                }
            }
        } else {
            answer = {405, text_body("the lookup service answers GET and PUT")};
        }
        const std::string out =
            http_response(answer.status,
                          answer.status == 200 ? "application/octet-stream" : "text/plain; charset=utf-8",
                          answer.body);
        auto st = co_await c.stream->write(as_bytes(out));
        finish(c);
        co_return st;
    }

    static Bytes text_body(std::string_view text) { return Bytes(text.begin(), text.end()); }

    // Does not suspend, so iterators into `clients` and references to other connections stay valid
    // to the end. Refusals are handled here through close(), and the caller gets success.
    Status handle(const std::shared_ptr<Conn>& c, Frame f, const Challenge& challenge) {
        if (c->closing) return {};
        if (!c->authenticated) {
            if (f.type == FrameType::close) {
                finish(*c);
                return {};
            }
            if (f.type != FrameType::proof) {
                ++stats.refused;
                close(*c,
                      fmt::format("a {} frame before the proof of the node key", frame_type_name(f.type)));
                return {};
            }
            if (auto ok = verify_proof(f.proof, options.names, challenge); !ok) {
                ++stats.refused;
                log::info(kLog, "refused a client's proof",
                          {log::field("remote", c->remote), log::field("node", short_id(f.proof.key)),
                           log::field("error", ok.error().joined())});
                close(*c, ok.error().joined());
                return {};
            }
            c->id = f.proof.key;
            c->authenticated = true;
            ++stats.authenticated;
            if (auto it = clients.find(c->id); it != clients.end()) {
                ++stats.replaced;
                // This copy keeps the old connection alive after its map entry is erased, while
                // close() still works on it.
                auto old = it->second;
                clients.erase(it);
                close(*old, "replaced by a newer connection of this node");
            }
            // Entered before `ready` is queued, so a client that has been told it may send can
            // also be reached.
            clients[c->id] = c;
            Bytes ready;
            encode_ready(ready);
            c->push_control(std::move(ready));
            log::debug(kLog, "client authenticated",
                       {log::field("remote", c->remote), log::field("node", short_id(c->id))});
            return {};
        }
        switch (f.type) {
        case FrameType::send: {
            // Header and node id count as well: 1200 bytes of data cost 1237, and an empty packet
            // still costs 37.
            const double cost = static_cast<double>(kFrameHeader + 32 + f.packet.data.size());
            if (!c->bucket.take(cost, Clock::now())) {
                // Dropped without telling the sender, as is a packet for a full queue; only a
                // missing destination is reported.
                ++stats.dropped_rate;
                return {};
            }
            auto it = clients.find(f.packet.peer);
            // A closing destination counts as absent: a packet queued now would follow its close
            // frame.
            if (it == clients.end() || it->second->closing) {
                ++stats.unknown_destination;
                // A sender that does not read its answers could otherwise grow its own queue with
                // packets to unknown nodes.
                if (c->queued < options.queue_bytes) {
                    Bytes g;
                    encode_peer_gone(g, f.packet.peer, GoneReason::not_connected);
                    c->push_control(std::move(g));
                }
                return {};
            }
            Conn& dest = *it->second;
            Bytes frame;
            frame.reserve(kFrameHeader + 32 + f.packet.data.size());
            // The source is the id this connection has proven, not something the sender states in
            // the frame.
            encode_packet(frame, FrameType::recv, c->id, f.packet.data);
            // The newest packet is dropped and the destination stays connected; what is already
            // queued keeps its order.
            if (dest.queued + frame.size() > options.queue_bytes) {
                ++stats.dropped_queue;
                return {};
            }
            // Counted when queued; a later close() can still discard the packet.
            ++stats.forwarded_packets;
            stats.forwarded_bytes += f.packet.data.size();
            dest.push_control(std::move(frame));
            return {};
        }
        // Nothing to do: run() noted the activity when the bytes arrived.
        case FrameType::keep_alive: return {};
        case FrameType::close:
            log::debug(kLog, "client closed",
                       {log::field("node", short_id(c->id)),
                        log::field("reason", escape_controls(f.close.reason))});
            finish(*c);
            return {};
        // Covers a second proof as well as the types that only the server sends.
        default:
            close(*c, fmt::format("a {} frame is not for the relay", frame_type_name(f.type)));
            return {};
        }
    }

    asio::awaitable<void> discovery_loop() {
        auto self = shared_from_this();
        std::array<std::uint8_t, 2048> buf;
        while (!stopped) {
            auto [ec] = co_await udp.async_wait(asio::socket_base::wait_read, kTuple);
            if (stopped) break;
            if (ec) continue;
            // One wake-up may stand for several datagrams, so the socket is drained before waiting
            // again.
            while (auto got = discovery_receive(udp, buf)) {
                auto nonce = parse_discovery_request(ByteView(buf.data(), got->size));
                if (!nonce) continue;
                auto answer = discovery_response(*nonce, from_endpoint(got->from));
                if (discovery_answer(udp, *got, answer)) ++stats.discovery_answers;
            }
        }
    }
};

Server::Server(asio::any_io_executor ex, ServerOptions options)
    : impl_(std::make_shared<Impl>(ex, std::move(options))) {}

// The coroutines hold the state themselves, so dropping `impl_` alone would leave them running.
Server::~Server() { stop(); }

// Each step runs only if the one before it succeeded, so the error reported is the first. The
// accept loop starts only once the socket is listening.
Status Server::listen(const SocketAddr& address) {
    auto ep = to_endpoint<asio::ip::tcp::endpoint>(address);
    asio::error_code ec;
    impl_->acceptor.open(ep.protocol(), ec);
    if (!ec) impl_->acceptor.set_option(asio::ip::tcp::acceptor::reuse_address(true), ec);
    if (!ec) impl_->acceptor.bind(ep, ec);
    if (!ec) impl_->acceptor.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) return fail_os(ec.value(), fmt::format("listening on {}", address));
    asio::co_spawn(impl_->ex, impl_->accept_loop(), asio::detached);
    return {};
}

Status Server::listen_discovery(const SocketAddr& address) {
    auto ep = to_endpoint<asio::ip::udp::endpoint>(address);
    asio::error_code ec;
    impl_->udp.open(ep.protocol(), ec);
    if (!ec) impl_->udp.bind(ep, ec);
    if (ec) return fail_os(ec.value(), fmt::format("binding the discovery port {}", address));
    // Must come before the loop starts, which receives through this socket.
    if (auto st = discovery_socket_prepare(impl_->udp); !st) return st;
    asio::co_spawn(impl_->ex, impl_->discovery_loop(), asio::detached);
    return {};
}

// Gives the port the system chose when listen() was asked for port 0. If the socket is not open,
// the error is dropped and a default endpoint is converted.
SocketAddr Server::address() const {
    asio::error_code ec;
    return from_endpoint(impl_->acceptor.local_endpoint(ec));
}

SocketAddr Server::discovery_address() const {
    asio::error_code ec;
    return from_endpoint(impl_->udp.local_endpoint(ec));
}

void Server::stop() {
    if (impl_->stopped) return;
    // Set before the sockets are closed, so that the loops see it when their pending waits end.
    // Connections are cut without a close frame, and their coroutines end later on the executor.
    impl_->stopped = true;
    asio::error_code ignored;
    impl_->acceptor.close(ignored);
    impl_->udp.close(ignored);
    for (auto& w : impl_->all)
        if (auto c = w.lock()) impl_->finish(*c);
    impl_->all.clear();
}

const ServerStats& Server::stats() const { return impl_->stats; }
const LookupStore& Server::lookup() const { return impl_->store; }
std::size_t Server::clients() const { return impl_->clients.size(); }

// Zero for an unknown node too; the batch being written is not included.
std::size_t Server::queued_bytes(const NodeId& id) const {
    auto it = impl_->clients.find(id);
    return it == impl_->clients.end() ? 0 : it->second->queued;
}

}  // namespace qv::relay
