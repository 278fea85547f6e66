/*
 * Keeps one connection to a relay alive and passes packets over it, and finds this host's public
 * address by asking a relay over UDP. Client is a thin handle on a shared State, whose run()
 * repeats session() with a growing pause until stop(). A session connects, upgrades from HTTP,
 * answers the relay's challenge and then reads frames, while a writer drains the queue and a
 * watchdog enforces the time limits. These coroutines share plain fields without a lock, so they
 * and the calls on Client must not run at the same time. They hold the State themselves and may
 * outlive the Client, which is why callbacks go through owner and check it for null.
 */
#include "relay/client.hpp"

#include <sys/socket.h>

#include <deque>
#include <tuple>

#include <asio/co_spawn.hpp>
#include <asio/connect.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

#include "base/async/signal.hpp"
#include "base/co_try.hpp"
#include "base/log.hpp"
#include "base/socket_mark.hpp"
#include "base/text.hpp"
#include "base/url.hpp"
#include "crypto/random.hpp"
#include "relay/address.hpp"

namespace qv::relay {

namespace {

constexpr std::string_view kLog = "quorvanet::relay";
// Makes an awaited operation return its error code as the first tuple element instead of throwing.
constexpr auto kTuple = asio::experimental::as_tuple(asio::use_awaitable);
// A threshold and not a hard cap: the writer stops adding frames once a batch has reached it, so
// the last frame may carry the batch past it.
constexpr std::size_t kWriteBatch = 64 * 1024;

}  // namespace

Result<RelayTarget> parse_relay_url(std::string_view text) {
    auto url = Url::parse(text);
    if (!url) return fail("relay URL {}: {}", escape_controls(text), url.error());
    RelayTarget t;
    if (url->scheme() == "https") {
        t.tls = true;
    } else if (url->scheme() != "http") {
        return fail("relay URL {}: the scheme must be http or https, not {}", url->href(),
                    escape_controls(url->scheme()));
    }
    if (!url->has_host() || url->host().empty()) return fail("relay URL {}: no host", url->href());
    // Both schemes let through above have a default port, so there is a value to dereference.
    t.port = *url->port_or_default();
    std::string_view host = url->host();
    t.host_header = url->port() ? fmt::format("{}:{}", host, *url->port()) : std::string(host);
    // The Host header keeps the brackets of an IPv6 literal, but the resolver and TLS take the
    // bare address.
    if (host.starts_with('[')) host = host.substr(1, host.size() - 2);
    t.host = std::string(host);
    t.name = relay_name_of_host(url->host());
    // The serialised URL's path and query: what follows the authority, up to the fragment.
    std::string_view href = url->href();
    auto authority = href.find("://");
    // The search starts after "://" so that the slashes of the scheme are not taken for the path.
    auto slash = href.find('/', authority + 3);
    std::string_view rest = slash == std::string_view::npos ? "/" : href.substr(slash);
    rest = rest.substr(0, rest.find('#'));
    t.target = std::string(rest.empty() ? "/" : rest);
    return t;
}

struct Client::State : std::enable_shared_from_this<Client::State> {
    State(asio::any_io_executor e, const crypto::SecretKey& k, ClientOptions o)
        : ex(e), key(k), options(std::move(o)) {}

    asio::any_io_executor ex;
    crypto::SecretKey key;
    ClientOptions options;
    RelayTarget target;
    Client* owner = nullptr;
    bool stopped = false;
    bool ready = false;
    std::uint64_t sessions = 0;
    std::string last_error;
    std::string cut_reason;  // why the watchdog cut the session under way
    std::optional<SocketAddr> relay_address;
    // Not owning: it points at the stream held by session() and writer(). It is null outside a
    // session, and run() clears it as soon as session() returns.
    Stream* stream = nullptr;
    std::deque<Bytes> queue;
    // The total size of the frames in queue, which send() holds against queue_bytes. It must
    // change with every push and pop.
    std::size_t queued = 0;
    async::Signal wake;      // the writer's: a frame queued, or the session ended
    async::Signal changed;   // wait_connected's
    async::Signal stopping;  // the backoff's: stop() ends it
    // When bytes last arrived and when a write last finished; the watchdog derives the idle cut
    // and the keep-alive from them.
    Clock::time_point last_rx{}, last_tx{};
    Clock::time_point proof_sent{};
    std::optional<Clock::duration> session_rtt;

    void set_state(bool up, const std::string& reason) {
        // Set before anyone is told, so that a send() or connected() made from the callback sees
        // the new state.
        ready = up;
        changed.notify_all();
        if (owner && owner->on_state) owner->on_state(up, reason);
    }

    // Has no size limit of its own: send() applies the limit first, while the proof and
    // keep-alives go in regardless.
    void push(Bytes frame) {
        queued += frame.size();
        queue.push_back(std::move(frame));
        wake.notify_all();
    }

    asio::awaitable<void> run() {
        auto self = shared_from_this();
        auto backoff = options.min_backoff;
        while (!stopped) {
            auto st = co_await session();
            const bool was_ready = ready;
            stream = nullptr;
            // Frames left over must not reach the next session, where the proof has to be the
            // first frame sent. Packets still queued are therefore lost when a connection drops.
            queue.clear();
            queued = 0;
            // The old writer may be asleep on an empty queue; woken, it finds its session over and
            // returns.
            wake.notify_all();
            // After stop() the loop ends without calling on_state.
            if (stopped) break;
            // A cut by the watchdog explains the error it causes.
            last_error = !cut_reason.empty() ? cut_reason
                         : st                ? "the relay closed the connection"
                                             : st.error().joined();
            // Cleared so that it cannot explain the end of a later session.
            cut_reason.clear();
            if (was_ready) {
                set_state(false, last_error);
                // Only a session that reached ready resets the pause; a relay that accepts
                // connections but never the key is still backed off from.
                backoff = options.min_backoff;
            }
            log::debug(kLog, "relay connection ended",
                       {log::field("relay", target.host_header),
                        log::field("error", escape_controls(last_error))});
            // Exponential backoff with jitter, so that many clients of a restarted relay spread out.
            const auto ms = backoff.count();
            // Half of the backoff is fixed and up to half is random: 1000 ms gives a wait between
            // 500 and 1000 ms. stop() ends the wait early through the stopping signal.
            const auto jitter =
                static_cast<long>(crypto::random_below(static_cast<std::uint64_t>(ms / 2 + 1)));
            co_await stopping.wait_until(Clock::now() + std::chrono::milliseconds(ms / 2 + jitter));
            backoff = std::min(backoff * 2, options.max_backoff);
        }
    }

    // Closes the socket of a connect or session that overstays.
    // Before the connection is made it closes the socket; after, it shuts the descriptor down,
    // which also ends a TLS handshake that owns the socket.
    asio::awaitable<void> watchdog(std::shared_ptr<bool> done, std::shared_ptr<asio::ip::tcp::socket*> sock,
                                   std::shared_ptr<int> fd, Clock::time_point connect_deadline) {
        // Keeps the State alive, since this coroutine may still be in its timer when run() has
        // returned.
        auto self = shared_from_this();
        while (!*done) {
            auto now = Clock::now();
            // Until the ready frame, one deadline covers resolving, connecting, TLS, the upgrade
            // and the proof. After it, only silence counts, and each read moves last_rx.
            bool overdue = ready ? now >= last_rx + options.idle_timeout : now >= connect_deadline;
            if (overdue || stopped) {
                if (!stopped)
                    cut_reason = ready ? "the relay went silent" : "the relay did not answer in time";
                if (*sock) {
                    asio::error_code ignored;
                    (*sock)->close(ignored);
                } else if (*fd >= 0) {
                    ::shutdown(*fd, SHUT_RDWR);
                }
                break;
            }
            // A waiting frame will itself show the relay that this side is alive, so no keep-alive
            // is added behind one.
            if (ready && now >= last_tx + options.keep_alive && queue.empty()) {
                Bytes f;
                encode_keep_alive(f);
                push(std::move(f));
            }
            // Four looks per shortest period, at least 5 ms and at most 1 s apart: a keep-alive of
            // 400 ms gives 100 ms, one of 20 s gives 1 s. A limit, or a stop() before the stream
            // exists, is thus noticed about one step late.
            auto step = std::clamp(std::min(options.keep_alive, options.idle_timeout) / 4,
                                   std::chrono::milliseconds(5), std::chrono::milliseconds(1000));
            asio::steady_timer t(ex, step);
            co_await t.async_wait(kTuple);
        }
    }

    // Holds the stream: a write under way outlives the session that made it.
    asio::awaitable<void> writer(std::shared_ptr<Stream> s, std::shared_ptr<bool> done) {
        auto self = shared_from_this();
        Bytes batch;
        // Both tests tie the writer to its own session, so it cannot take frames meant for a later
        // one.
        while (!*done && stream == s.get()) {
            if (queue.empty()) {
                co_await wake.wait();
                continue;
            }
            batch.clear();
            // Frames are copied out before the write, so run() may clear the queue while the write
            // is under way. Small frames share one write this way.
            while (!queue.empty() && batch.size() < kWriteBatch) {
                append(batch, queue.front());
                queued -= queue.front().size();
                queue.pop_front();
            }
            auto st = co_await s->write(batch);
            last_tx = Clock::now();
            if (!st) {
                // Closing the stream makes the read in session() fail, which ends the session and
                // leads to a reconnect.
                s->close();
                break;
            }
        }
    }

    std::optional<ProxyTarget> proxy;

    asio::awaitable<Status> session() {
        // Set by Done on every way out of session(), errors included, and shared because the
        // watchdog and the writer may look at it after this frame is gone.
        auto done = std::make_shared<bool>(false);
        struct Done {
            std::shared_ptr<bool> d;
            ~Done() { *d = true; }
        } mark{done};
        // What the watchdog can cut: the socket object while it still lives in this frame, later
        // only its descriptor. The pointer is set to null before the socket is moved into a
        // stream.
        auto sock_ptr = std::make_shared<asio::ip::tcp::socket*>(nullptr);
        auto fd = std::make_shared<int>(-1);
        asio::ip::tcp::socket sock(ex);
        *sock_ptr = &sock;
        // Started before the name is resolved, so that the deadline counts from the beginning of
        // the session.
        asio::co_spawn(ex, watchdog(done, sock_ptr, fd, Clock::now() + options.connect_timeout),
                       asio::detached);

        // Bounded like the connect: a resolver that never answers holds up no session. Named, not
        // a temporary: g++ 12 destroys some temporaries of a co_await expression twice.
        const TcpVia via{options.resolver, proxy};
        QV_CO_TRY(auto addresses,
                  co_await tcp_via_resolve(via, target.host, target.port, options.connect_timeout));
        std::optional<SocketAddr> reached;
        // Stays as it is when the list of addresses is empty; otherwise the last failed attempt
        // replaces it.
        Error last("no address");
        for (const auto& a : addresses) {
            asio::error_code cec;
            if (proxy) {
                auto through = co_await proxy_tunnel(sock, *proxy, a);
                if (through) {
                    // Through a proxy this is still the relay's address and not the proxy's, as
                    // discovery_target() needs.
                    reached = a;
                    break;
                }
                last = std::move(through).error();
            } else {
                std::tie(cec) = co_await sock.async_connect(tcp_endpoint_of(a), kTuple);
                if (!cec) {
                    reached = a;
                    break;
                }
                last = Error(fmt::format("connecting to {}: {}", target.host_header, cec.message()));
            }
            // A failed attempt leaves the socket open, so a closed one means the watchdog cut it
            // and further addresses are pointless.
            if (!sock.is_open()) break;  // the watchdog's cut
            asio::error_code ignored;
            // async_connect opens a closed socket for the family of its endpoint, so an IPv6
            // address can follow an IPv4 one.
            sock.close(ignored);
        }
        if (!reached) co_return std::unexpected(std::move(last));
        asio::error_code ignored;
        // Frames are already batched by the writer, so small ones need not wait in the kernel for
        // more data.
        sock.set_option(asio::ip::tcp::no_delay(true), ignored);
        *fd = sock.native_handle();
        relay_address = *reached;

        std::shared_ptr<Stream> s;
        if (target.tls) {
            // Loaded on the first TLS session and kept in options for the reconnects.
            if (!options.tls) {
                QV_CO_TRY(auto cred, TlsClientCredentials::load(std::nullopt));
                options.tls = cred;
            }
            *sock_ptr = nullptr;
            auto cred = options.tls;
            std::string host = target.host;
            QV_CO_TRY(auto t, co_await tls_client_stream(std::move(sock), std::move(cred), std::move(host)));
            s = std::move(t);
        } else {
            *sock_ptr = nullptr;
            s = plain_stream(std::move(sock));
        }
        stream = s.get();
        // stop() can only close a stream it can see; one made while stop() ran during the connect
        // or handshake is caught here.
        if (stopped) co_return Status{};

        auto req = upgrade_request(target.target, target.host_header);
        // Written directly, as the writer starts only after the upgrade and so no frame can get in
        // front of it.
        QV_CO_TRY_VOID(co_await s->write(as_bytes(req)));
        std::string head;
        std::array<std::uint8_t, 16384> buf;
        std::optional<std::size_t> head_len;
        while (!(head_len = http_head_length(head))) {
            if (head.size() > kMaxHttpHead) co_return fail("the relay's answer head is over 8 KiB");
            QV_CO_TRY(auto n, co_await s->read_some(buf));
            if (n == 0) co_return fail("the relay closed the connection during the upgrade");
            head.append(reinterpret_cast<const char*>(buf.data()), n);
        }
        QV_CO_TRY_VOID(check_upgrade_response(std::string_view(head).substr(0, *head_len)));

        FrameReader reader;
        // The reads above may have gone past the head into the first frames. These bytes are
        // parsed first, and head must stay unchanged while pending views it.
        ByteView pending = as_bytes(std::string_view(head).substr(*head_len));
        Challenge challenge{};
        bool have_challenge = false;
        asio::co_spawn(ex, writer(s, done), asio::detached);
        for (;;) {
            // Complete frames are taken out first, then pending bytes are fed, and only when both
            // are used up is more read. buf is thus never overwritten while pending still views
            // it.
            auto f = reader.next();
            if (!f) co_return std::unexpected(f.error().context("reading the relay's frames"));
            if (!*f) {
                if (pending.empty()) {
                    if (stopped) co_return Status{};
                    QV_CO_TRY(auto n, co_await s->read_some(buf));
                    if (n == 0) co_return fail("the relay closed the connection");
                    pending = ByteView(buf.data(), n);
                    last_rx = Clock::now();
                }
                pending = pending.subspan(reader.feed(pending));
                continue;
            }
            Frame& fr = **f;
            switch (fr.type) {
            case FrameType::challenge: {
                if (have_challenge) co_return fail("the relay sent a second challenge");
                have_challenge = true;
                challenge = fr.challenge.challenge;
                Bytes p;
                // The signature covers the relay's name along with its challenge, so it answers
                // for this relay only.
                encode_proof(p, key.public_key(), key.sign(proof_message(target.name, challenge)));
                push(std::move(p));
                proof_sent = Clock::now();
                break;
            }
            case FrameType::ready:
                // Ready is valid once, and only after a challenge.
                if (!have_challenge || ready) co_return fail("the relay sent ready out of turn");
                ++sessions;
                // The watchdog's idle and keep-alive periods start here.
                last_rx = last_tx = Clock::now();
                // Counted from queueing the proof, so it includes the write and the relay's own
                // handling as well as the network.
                session_rtt = last_rx - proof_sent;
                set_state(true, {});
                log::debug(kLog, "relay connected", {log::field("relay", target.host_header)});
                break;
            case FrameType::recv:
                if (!ready) co_return fail("the relay sent a packet before accepting the key");
                if (owner && owner->on_packet) owner->on_packet(fr.packet.peer, std::move(fr.packet.data));
                break;
            case FrameType::peer_gone:
                if (owner && owner->on_peer_gone) owner->on_peer_gone(fr.gone.peer);
                break;
            // The read that brought it has already moved last_rx, which is all it is for.
            case FrameType::keep_alive: break;
            case FrameType::close:
                co_return fail("the relay closed the connection: {}", escape_controls(fr.close.reason));
            default:
                co_return fail("the relay sent a {} frame, which only clients send",
                               frame_type_name(fr.type));
            }
            // A callback above may have called stop(); frames already buffered are then left
            // undelivered.
            if (stopped) co_return Status{};
        }
    }
};

Client::Client(asio::any_io_executor ex, const crypto::SecretKey& key, ClientOptions options)
    : state_(std::make_shared<State>(ex, key, std::move(options))) {
    state_->owner = this;
}

Client::~Client() {
    // Stops first, then detaches: coroutines still winding down find no owner and call nothing
    // back.
    stop();
    state_->owner = nullptr;
}

// A bad relay or proxy URL is reported here, before anything runs. Call it once, since each call
// would spawn another run() on the same State.
Status Client::start() {
    QV_TRY(state_->target, parse_relay_url(state_->options.url));
    if (state_->options.proxy) {
        QV_TRY(state_->proxy, parse_proxy_url(*state_->options.proxy));
    }
    asio::co_spawn(state_->ex, state_->run(), asio::detached);
    return {};
}

void Client::stop() {
    if (state_->stopped) return;
    // Set before the signals, so that whoever they wake sees it and leaves.
    state_->stopped = true;
    if (state_->stream) state_->stream->close();
    state_->ready = false;
    state_->wake.notify_all();
    state_->changed.notify_all();
    state_->stopping.notify_all();
}

bool Client::connected() const { return state_->ready; }

// Never waits: false means the packet was dropped because there is no ready session, it is too
// large or the queue is full. True means only that it was queued.
bool Client::send(const NodeId& to, ByteView packet) {
    if (!state_->ready || packet.size() > kMaxPacket) return false;
    if (state_->queued + kFrameHeader + 32 + packet.size() > state_->options.queue_bytes) return false;
    Bytes f;
    f.reserve(kFrameHeader + 32 + packet.size());
    encode_packet(f, FrameType::send, to, packet);
    state_->push(std::move(f));
    return true;
}

asio::awaitable<bool> Client::wait_connected(Clock::time_point deadline) {
    // Its own reference, so the Client may be destroyed during the wait; stop() then wakes it and
    // it returns false.
    auto s = state_;
    while (!s->ready && !s->stopped && Clock::now() < deadline) co_await s->changed.wait_until(deadline);
    co_return s->ready;
}

std::uint64_t Client::sessions() const { return state_->sessions; }
std::string Client::last_error() const { return state_->last_error; }

std::optional<SocketAddr> Client::discovery_target() const {
    // Empty until a first connection is made, then kept across disconnects. The port is replaced
    // in the copy only.
    auto a = state_->relay_address;
    if (a) a->port = state_->options.discovery_port;
    return a;
}

std::optional<Client::Clock::duration> Client::session_rtt() const { return state_->session_rtt; }

asio::awaitable<Result<SocketAddr>> discover_address(asio::ip::udp::socket& socket, SocketAddr relay,
                                                     std::chrono::milliseconds timeout) {
    auto ex = co_await asio::this_coro::executor;
    Nonce nonce;
    crypto::random_bytes(nonce);
    // All tries send the same nonce, so a late answer to an earlier one still counts.
    const auto request = discovery_request(nonce);
    const auto to = to_endpoint<asio::ip::udp::endpoint>(relay);
    const auto deadline = Client::Clock::now() + timeout;
    // With a timeout of 1000 ms, requests go out at about 0, 250, 500 and 750 ms. The minimum
    // keeps the spacing above zero for timeouts under 4 ms.
    const auto spacing = std::max(timeout / 4, std::chrono::milliseconds(1));
    std::array<std::uint8_t, 2048> buf;
    while (Client::Clock::now() < deadline) {
        asio::error_code ec;
        // A failed send is not reported; a later try may still get through.
        socket.send_to(asio::buffer(request), to, 0, ec);
        // Waits for an answer until the next try; a timer cancels the receive.
        asio::steady_timer timer(ex, std::min(deadline, Client::Clock::now() + spacing));
        // Shared: the handler may run after this frame is gone.
        auto timed_out = std::make_shared<bool>(false);
        // A timer that has already expired can still run its handler without an error after
        // cancel(). The flag then keeps it from touching the socket, which may no longer exist.
        timer.async_wait([timed_out, &socket](const asio::error_code& e) {
            if (!e && !*timed_out) {
                *timed_out = true;
                asio::error_code ignored;
                socket.cancel(ignored);
            }
        });
        while (!*timed_out) {
            asio::ip::udp::endpoint from;
            auto [rec, n] = co_await socket.async_receive_from(asio::buffer(buf), from, kTuple);
            if (rec) break;
            // Both sides go through from_endpoint(), so an IPv4-mapped sender matches a plain IPv4
            // relay. Datagrams from elsewhere are skipped without ending the wait.
            if (from_endpoint(from) != from_endpoint(to)) continue;
            if (auto a = parse_discovery_response(ByteView(buf.data(), n), nonce)) {
                *timed_out = true;  // a late handler must not cancel the caller's next receive
                timer.cancel();
                co_return *a;
            }
        }
        *timed_out = true;
        timer.cancel();
    }
    co_return fail("no address-discovery answer from {} in {} ms", relay, timeout.count());
}

}  // namespace qv::relay
