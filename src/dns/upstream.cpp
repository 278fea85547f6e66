/*
 * Carries a UDP question over a reused socket and matches the reply to the coroutine that asked. A
 * query gets a socket by target, registers a Waiter under a fresh id, arms the read wait and then
 * sends. When the socket turns readable, drain stores the outcome in the Waiter and cancels its
 * timer, which resumes the query. The maps, the sockets and the one receive buffer have no lock,
 * so all of this depends on running on one strand.
 */
#include "dns/upstream.hpp"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <unordered_map>

#include <asio/bind_executor.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/ip/udp.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>

#include "base/endian.hpp"
#include "dns/framing.hpp"
#include "dns/socket.hpp"

namespace qv::dns {
namespace {

constexpr auto kResend = std::chrono::milliseconds(700);
constexpr std::size_t kReceiveBuffer = 65535;
constexpr std::size_t kHeader = 12;
// Upstreams are `here` and the routers' view services; past this many, idle ones are closed.
constexpr std::size_t kIdleKept = 64;
constexpr int kBatch = 64;

// The end of the first question of `m` (its name of plain labels, type and class), or none.
std::optional<std::size_t> question_end(ByteView m) {
    // For the name a.example the labels start at 12, 14 and 22, where the zero byte stands; adding
    // that byte and 4 for type and class gives 27, one past the question.
    std::size_t at = kHeader;
    for (;;) {
        if (at >= m.size()) return std::nullopt;
        const std::uint8_t len = m[at];
        if (len == 0) break;
        // A plain label has at most 63 bytes; larger values include compression pointers, which
        // are not followed here.
        if (len > 63) return std::nullopt;
        at += 1 + len;
    }
    at += 1 + 4;
    if (at > m.size()) return std::nullopt;
    return at;
}

std::uint8_t lower(std::uint8_t c) { return c >= 'A' && c <= 'Z' ? static_cast<std::uint8_t>(c + 32) : c; }

// Whether `reply` holds one question, the one `request` asked (the name's letters in either case).
bool same_question(ByteView reply, ByteView request, std::size_t end) {
    if (reply.size() < end || load_be16(reply.data() + 4) != 1) return false;
    // The name with its zero byte ends here; the last 4 bytes, type and class, must match exactly.
    // Length bytes also pass through lower, which leaves them alone since 63 is below 'A'. The
    // request needs no size check, as question_end has already bounded it.
    const std::size_t name_end = end - 4;
    for (std::size_t i = kHeader; i < name_end; ++i)
        if (lower(reply[i]) != lower(request[i])) return false;
    for (std::size_t i = name_end; i < end; ++i)
        if (reply[i] != request[i]) return false;
    return true;
}

// Targets that differ in address, device or mark get separate sockets; no device and an empty
// device name share a key.
std::string target_key(const Target& t) {
    return fmt::format("{}|{}|{}", t.address, t.device.value_or(""), t.marked ? 1 : 0);
}

}  // namespace

// Lives in the frame of the query coroutine, while the socket's map holds a bare pointer to it, so
// it must be out of the map before that frame ends. Setting the outcome and then cancelling the
// timer is how drain wakes the query.
struct Upstreams::Waiter {
    ByteView request;  // as sent, with this socket's id
    std::size_t question_end = 0;
    asio::steady_timer* timer = nullptr;
    std::optional<Result<Bytes>> outcome;
};

struct Upstreams::Socket {
    explicit Socket(const asio::any_io_executor& ex) : socket(ex) {}
    asio::ip::udp::socket socket;
    std::unordered_map<std::uint16_t, Waiter*> waiting;
    // Counts the questions ever given to this socket, not those now waiting.
    std::uint32_t used = 0;
    std::chrono::steady_clock::time_point born = std::chrono::steady_clock::now();
    bool reading = false;
    // Set once the socket has left current_: it takes no new question and closes when waiting is
    // empty.
    bool retired = false;
};

Upstreams::Upstreams(asio::any_io_executor ex, std::shared_ptr<UpstreamCounts> counts, UpstreamLife life)
    : ex_(std::move(ex)), counts_(std::move(counts)), life_(life), buffer_(kReceiveBuffer) {}

Upstreams::~Upstreams() {
    for (auto& [key, s] : current_) {
        asio::error_code ec;
        s->socket.close(ec);
    }
}

// Returns the target's current socket while it is within its life, else opens another. With the
// default of 2048, the question that finds used at 2048 retires the old socket, even if it is
// young.
Result<std::shared_ptr<Upstreams::Socket>> Upstreams::socket_for(const Target& target) {
    const std::string key = target_key(target);
    auto it = current_.find(key);
    if (it != current_.end()) {
        Socket& s = *it->second;
        if (s.used < life_.questions && std::chrono::steady_clock::now() - s.born < life_.age)
            return it->second;
        // Its last question closes it.
        s.retired = true;
        if (s.waiting.empty()) {
            asio::error_code ec;
            s.socket.close(ec);
        }
        current_.erase(it);
    }
    // Only sockets with no question waiting are closed, so the map can grow past the limit while
    // all are busy.
    if (current_.size() >= kIdleKept) {
        for (auto i = current_.begin(); i != current_.end();) {
            if (!i->second->waiting.empty()) {
                ++i;
                continue;
            }
            asio::error_code ec;
            i->second->socket.close(ec);
            i = current_.erase(i);
        }
    }
    const bool v6 = target.address.ip.is_v6();
    QV_TRY(const int fd, dns_target_socket(target, SOCK_DGRAM));
    auto s = std::make_shared<Socket>(ex_);
    const auto protocol = v6 ? asio::ip::udp::v6() : asio::ip::udp::v4();
    asio::error_code ec;
    s->socket.assign(protocol, fd, ec);
    // The Asio socket owns the descriptor only after a successful assign; until then it must be
    // closed by hand, and from then on the Socket's destructor does it.
    if (ec) {
        ::close(fd);
        return std::unexpected(stream_error(ec));
    }
    // Port 0 lets the kernel choose the source port. The connect then limits what is received to
    // this upstream and lets its ICMP errors show up in recv.
    s->socket.bind(asio::ip::udp::endpoint(protocol, 0), ec);
    if (!ec) s->socket.connect(asio_endpoint<asio::ip::udp::endpoint>(target.address), ec);
    if (ec) return std::unexpected(stream_error(ec));
    counts_->sockets.fetch_add(1, std::memory_order_relaxed);
    current_.emplace(key, s);
    return s;
}

// Keeps at most one wait pending per socket, however many queries ask for it. The handler holds
// the Socket, so it outlives its place in current_.
void Upstreams::read_when_ready(const std::shared_ptr<Socket>& s) {
    if (s->reading) return;
    s->reading = true;
    s->socket.async_wait(asio::socket_base::wait_read,
                         asio::bind_executor(ex_, [self = shared_from_this(), s](asio::error_code ec) {
                             s->reading = false;
                             if (ec == asio::error::operation_aborted) return;
                             self->drain(*s);
                             // Datagrams left after a full batch are still readable, so the new
                             // wait completes promptly; with no question waiting, none is armed.
                             if (!s->waiting.empty() && s->socket.is_open()) self->read_when_ready(s);
                         }));
}

// Reads at most kBatch datagrams per wake, so that a busy socket lets other handlers of the strand
// run. The buffer can be shared by all sockets because nothing suspends between the recv and the
// copy of the reply.
void Upstreams::drain(Socket& s) {
    const int fd = s.socket.native_handle();
    for (int i = 0; i < kBatch; ++i) {
        const ssize_t n = ::recv(fd, buffer_.data(), buffer_.size(), MSG_DONTWAIT);
        if (n < 0) {
            if (errno == EAGAIN || errno == EWOULDBLOCK) return;
            if (errno == EINTR) continue;
            // The upstream refused (an ICMP error on the connected socket): every question
            // waiting on it fails as a socket of its own would have.
            const Error e = Error::from_os(errno);
            // The cancel only queues the resumption of each query, so no query touches the map
            // during this loop.
            for (auto& [id, w] : s.waiting) {
                w->outcome = std::unexpected(e);
                w->timer->cancel();
            }
            s.waiting.clear();
            return;
        }
        const ByteView reply(buffer_.data(), static_cast<std::size_t>(n));
        auto it = reply.size() < kHeader ? s.waiting.end() : s.waiting.find(load_be16(reply.data()));
        // A mismatch leaves the question waiting, so the true reply can still arrive after a false
        // one.
        if (it == s.waiting.end() || !same_question(reply, it->second->request, it->second->question_end)) {
            counts_->dropped.fetch_add(1, std::memory_order_relaxed);
            continue;
        }
        Waiter* w = it->second;
        s.waiting.erase(it);
        w->outcome = Bytes(reply.begin(), reply.end());
        w->timer->cancel();
        counts_->replies.fetch_add(1, std::memory_order_relaxed);
    }
}

void Upstreams::leave(const std::shared_ptr<Socket>& s, std::uint16_t id, Waiter* w) {
    auto it = s->waiting.find(id);
    // Once drain has removed this waiter, another query may have drawn the same id; comparing the
    // pointer keeps that one's entry.
    if (it != s->waiting.end() && it->second == w) s->waiting.erase(it);
    if (s->retired && s->waiting.empty()) {
        asio::error_code ec;
        s->socket.close(ec);
    }
}

asio::awaitable<Result<Bytes>> Upstreams::query(Bytes request, Target target) {
    const auto end = question_end(request);
    if (!end) co_return std::unexpected(Error("the question to the upstream does not encode"));
    auto got = socket_for(target);
    if (!got) co_return std::unexpected(std::move(got).error());
    std::shared_ptr<Socket> s = std::move(*got);
    const std::uint16_t asked_id = load_be16(request.data());
    std::uint16_t id = 0;
    // An id already waiting here would leave two questions sharing one map key.
    do {
        id = random_query_id();
    } while (s->waiting.contains(id));
    request[0] = static_cast<std::uint8_t>(id >> 8);
    request[1] = static_cast<std::uint8_t>(id);
    ++s->used;

    asio::steady_timer timer(ex_);
    Waiter w{request, *end, &timer, std::nullopt};
    s->waiting.emplace(id, &w);
    // Runs on every way out, including an exception or the destruction of a suspended coroutine,
    // so that the map keeps no pointer to a dead Waiter.
    struct Leave {
        Upstreams* self;
        const std::shared_ptr<Socket>& s;
        std::uint16_t id;
        Waiter* w;
        ~Leave() { self->leave(s, id, w); }
    } leave{this, s, id, &w};
    auto self = shared_from_this();
    // Armed before the send, so that a quick reply finds a reader.
    read_when_ready(s);
    for (;;) {
        auto [sent, n] = co_await s->socket.async_send(asio::buffer(request),
                                                       asio::experimental::as_tuple(asio::use_awaitable));
        (void)n;
        if (sent && !w.outcome) co_return std::unexpected(stream_error(sent));
        // The reply can come while the send is under way: then there is nothing to wait for.
        if (!w.outcome) {
            // With a device the timer's expiry leads to another send with the same id; without one
            // the timer never expires, and only a reply, an error or a cancellation ends the wait.
            if (target.device) timer.expires_after(kResend);
            else timer.expires_at(asio::steady_timer::time_point::max());
            auto [ec] = co_await timer.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
            // Both drain and a cancelled caller abort the timer; the outcome tells them apart.
            if (!w.outcome && ec == asio::error::operation_aborted)
                co_return std::unexpected(Error("the question was given up"));
        }
        if (!w.outcome) continue;  // over the overlay a first datagram can be lost: sent again
        if (!*w.outcome) co_return std::move(*w.outcome);
        Bytes reply = std::move(**w.outcome);
        // The caller knows only the id it sent, so that one replaces the id drawn for the socket.
        reply[0] = static_cast<std::uint8_t>(asked_id >> 8);
        reply[1] = static_cast<std::uint8_t>(asked_id);
        co_return reply;
    }
}

// A null pool or a TCP question takes the plain path. The given id is used only there, since the
// pool draws its own.
asio::awaitable<Result<Bytes>> pooled_forward(Upstreams* upstreams, Bytes request, Target target,
                                              std::uint16_t id, Transport transport) {
    if (transport == Transport::udp && upstreams)
        co_return co_await upstreams->query(std::move(request), std::move(target));
    co_return co_await dns_forward_query(std::move(request), std::move(target), id, transport);
}

}  // namespace qv::dns
