// A neighbour link's stream and the connection it runs on.
//
// Terms: a connection (ConnEntry) of the gossip label carries one stream per topic link; its
// users are the links and the joins being answered on it, and it is closed a little after the
// last one goes. A link is `joining` until the join is answered, `up` while frames flow, and
// `closed` after.
// Steps: `dial` opens a connection (or takes one), a stream, and sends a join; `serve_join`
// answers a peer's join with an accept or a refusal. Once up, `link_writer` sends the queue
// (and a heartbeat when the link was quiet for the keep-alive), and `link_reader` takes frames
// within the neighbour's rate, handing messages to the broadcast and lists to the views.
// `join_watchdog` gives up a join that took too long.

#include "gossip/link.hpp"

#include <algorithm>
#include <utility>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "base/hex.hpp"
#include "base/log.hpp"
#include "gossip/broadcast.hpp"
#include "gossip/view.hpp"

namespace qv::gossip::detail {
namespace {

constexpr std::string_view kLog = "quorvanetd::gossip";

// A join and its answer are small (a refusal's list of peers is the largest, about 2 KiB): a
// peer that has not joined cannot make this node hold a message-sized buffer.
constexpr std::uint32_t kControlFrameLimit = 4096;

using std::chrono::milliseconds;

// Reads exactly buf.size() bytes; false at the end of the stream before the first byte.
asio::awaitable<Result<bool>> read_exact(p2p::Stream& s, std::span<std::uint8_t> buf) {
    std::size_t got = 0;
    while (got < buf.size()) {
        auto n = co_await s.read(buf.subspan(got));
        if (!n) co_return std::unexpected(std::move(n).error());
        if (*n == 0) {
            if (got == 0) co_return false;
            co_return fail("the stream ended inside a frame");
        }
        got += *n;
    }
    co_return true;
}

}  // namespace

void spawn(const std::shared_ptr<Service>& svc, asio::awaitable<void> task) {
    asio::co_spawn(svc->endpoint->executor(), std::move(task), asio::detached);
}

asio::awaitable<void> sleep_for(milliseconds d) {
    asio::steady_timer timer(co_await asio::this_coro::executor, d);
    asio::error_code ec;
    co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
}

asio::awaitable<void> wait_until(const Service& svc, async::Signal& sig, Instant deadline) {
    if (deadline == Instant::max()) {
        co_await sig.wait();
        co_return;
    }
    const auto left = std::max(deadline - svc.clock->now(), Instant::duration::zero());
    const auto real = std::chrono::steady_clock::now();
    co_await sig.wait_until(left >= Instant::max() - real ? Instant::max() : real + left);
}

void release_conn(const std::shared_ptr<ConnEntry>& entry) {
    if (!entry || entry->users == 0) return;
    if (--entry->users > 0 || entry->dead) return;
    auto linger = [](std::shared_ptr<ConnEntry> e) -> asio::awaitable<void> {
        co_await sleep_for(e->linger);
        if (e->users > 0 || e->dead) co_return;
        e->dead = true;
        e->conn->close(0, "no gossip links");
    };
    asio::co_spawn(entry->ex, linger(entry), asio::detached);
}

void use_conn(const std::shared_ptr<ConnEntry>& entry) {
    ++entry->users;
    entry->ever_used = true;
}

// Queues a frame for a neighbour; dropped when the neighbour's queue is full or, for messages,
// when this node already sent it as many as it may.
void enqueue(const Service& svc, Link& l, const std::shared_ptr<const Bytes>& frame, bool message) {
    if (l.state == Link::State::closed) return;
    if (l.queued_bytes + frame->size() > svc.settings.max_queued_bytes ||
        (message && !l.send_limit.take(1, svc.clock->now()))) {
        if (l.dropped++ == 0)
            log::debug(kLog, "a neighbour's queue or rate is full, dropping messages for it",
                       {log::field("peer", short_id(l.peer))});
        return;
    }
    l.queued_bytes += frame->size();
    l.queue.push_back(frame);
    l.sig.notify_all();
}
// The next frame; nothing at the end of the stream.
asio::awaitable<Result<std::optional<Frame>>> read_frame(p2p::Stream& s, std::uint32_t limit) {
    std::array<std::uint8_t, 4> header{};
    auto more = co_await read_exact(s, header);
    if (!more) co_return std::unexpected(std::move(more).error());
    if (!*more) co_return std::nullopt;
    auto n = frame_length(header, limit);
    if (!n) co_return std::unexpected(std::move(n).error());
    Bytes body(*n);
    auto whole = co_await read_exact(s, body);
    if (!whole) co_return std::unexpected(std::move(whole).error());
    if (!*whole) co_return fail("the stream ended inside a frame");
    auto f = decode_frame(body);
    if (!f) co_return std::unexpected(std::move(f).error());
    co_return std::move(*f);
}

namespace {

// A link still joining when its time is up is given up.
asio::awaitable<void> join_watchdog(std::shared_ptr<Service> svc, std::shared_ptr<Topic> t,
                                    std::shared_ptr<Link> l) {
    co_await sleep_for(svc->settings.neighbor_request_timeout);
    if (l->state != Link::State::joining) co_return;
    if (t) {
        if (l->dialled_by_me) dial_failed(*svc, *t, l->peer);
        end_link(*t, l, kCodeProtocol, "no answer to the join");
    } else {
        l->state = Link::State::closed;
        l->stream->reset(kCodeProtocol);
        l->stream->stop(kCodeProtocol);
        release_conn(l->conn);
    }
}

}  // namespace

const std::shared_ptr<const Bytes>& heartbeat() {
    static const auto frame = std::make_shared<const Bytes>(encode_frame(NeighborsFrame{}));
    return frame;
}

asio::awaitable<void> link_writer(std::shared_ptr<Service> svc, std::shared_ptr<Topic> t,
                                  std::shared_ptr<Link> l) {
    const milliseconds keep_alive = svc->settings.keep_alive;
    auto quiet_until = svc->clock->now() + keep_alive;
    while (l->state == Link::State::up) {
        std::shared_ptr<const Bytes> frame;
        if (!l->queue.empty()) {
            frame = l->queue.front();
            l->queue.pop_front();
        } else if (svc->clock->now() >= quiet_until) {
            frame = heartbeat();
            l->queued_bytes += frame->size();
        } else {
            co_await wait_until(*svc, l->sig, quiet_until);
            continue;
        }
        quiet_until = svc->clock->now() + keep_alive;
        auto w = co_await l->stream->write(*frame);
        if (l->state != Link::State::up) break;
        l->queued_bytes -= std::min(l->queued_bytes, frame->size());
        if (!w) end_link(*t, l, kCodeProtocol, w.error().joined());
    }
}

namespace {

// Reads a link's frames while it is up.
asio::awaitable<void> link_reader(std::shared_ptr<Service> svc, std::shared_ptr<Topic> t,
                                  std::shared_ptr<Link> l) {
    const auto limit = frame_limit(svc->settings.max_message_size);
    while (l->state == Link::State::up) {
        auto f = co_await read_frame(*l->stream, limit);
        if (l->state != Link::State::up) break;
        if (!f) {
            end_link(*t, l, kCodeProtocol, f.error().joined());
            break;
        }
        if (!*f) {
            end_link(*t, l, kCodeDone, "the neighbour left");
            break;
        }
        // Every frame counts: lists cost work too.
        if (!l->limit.take(1, svc->clock->now())) {
            log::debug(kLog, "closing a neighbour that sends too fast",
                       {log::field("peer", short_id(l->peer))});
            end_link(*t, l, kCodeFlood, "flooding");
            break;
        }
        if (auto* d = std::get_if<DataFrame>(&**f)) {
            if (d->content.size() > svc->settings.max_message_size) {
                end_link(*t, l, kCodeProtocol, "a message larger than the limit");
                break;
            }
            on_data(svc, *t, l, std::move(d->content));
        } else if (auto* n = std::get_if<NeighborsFrame>(&**f)) {
            learn(*svc, *t, n->peers);
        } else {
            end_link(*t, l, kCodeProtocol, "an unexpected frame");
            break;
        }
    }
}

}  // namespace

std::shared_ptr<ConnEntry> register_conn(const std::shared_ptr<Service>& svc,
                                         std::shared_ptr<p2p::Connection> c) {
    auto entry = std::make_shared<ConnEntry>();
    entry->conn = std::move(c);
    entry->ex = svc->endpoint->executor();
    entry->linger = svc->settings.neighbor_request_timeout;
    svc->conns.emplace(entry->conn->remote_id(), entry);
    spawn(svc, serve_connection(svc, entry));
    return entry;
}

std::shared_ptr<ConnEntry> find_conn(Service& svc, const p2p::NodeId& peer) {
    auto [b, e] = svc.conns.equal_range(peer);
    for (auto it = b; it != e; ++it)
        if (!it->second->dead && !it->second->conn->close_reason()) return it->second;
    return nullptr;
}

// Dials a peer for a link that is already pending (so that no other dial of it starts).
asio::awaitable<void> dial(std::shared_ptr<Service> svc, std::shared_ptr<Topic> t, std::shared_ptr<Link> l) {
    const p2p::NodeId peer = l->peer;
    auto gone = [&] { return l->state == Link::State::closed || !svc->open || !t->open; };
    auto entry = find_conn(*svc, peer);
    if (!entry) {
        p2p::NodeAddr addr{peer, {}, std::nullopt};
        auto c = co_await svc->endpoint->connect(addr, alpn(), {}, {}, svc->settings.dial_timeout);
        if (!c) {
            log::debug(kLog, "cannot dial a gossip peer",
                       {log::field("peer", short_id(peer)), log::field("err", c.error().joined())});
            if (gone()) co_return;
            dial_failed(*svc, *t, peer);
            end_link(*t, l, kCodeDone, "dial failed");
            co_return;
        }
        if (!svc->open) {
            (*c)->close(0, "gossip shut down");
            co_return;
        }
        entry = register_conn(svc, std::move(*c));
    }
    use_conn(entry);
    l->conn = entry;
    if (gone()) {
        release_conn(entry);
        co_return;
    }
    auto s = co_await entry->conn->open_stream();
    if (!s || gone()) {
        if (!gone()) dial_failed(*svc, *t, peer);
        end_link(*t, l, kCodeDone, "no stream");
        co_return;
    }
    l->stream = *s;
    spawn(svc, join_watchdog(svc, t, l));
    const JoinFrame join_frame{t->id};
    const Bytes join = encode_frame(join_frame);
    auto w = co_await l->stream->write(join);
    if (gone()) co_return;
    if (!w) {
        dial_failed(*svc, *t, peer);
        end_link(*t, l, kCodeDone, "join not sent");
        co_return;
    }
    auto f = co_await read_frame(*l->stream, kControlFrameLimit);
    if (gone()) co_return;
    if (!f || !*f) {
        log::debug(kLog, "a gossip peer did not answer our join",
                   {log::field("peer", short_id(peer)),
                    log::field("err", f ? std::string("the stream ended") : f.error().joined())});
        dial_failed(*svc, *t, peer);
        end_link(*t, l, kCodeProtocol, "no answer to the join");
        co_return;
    }
    if (auto* r = std::get_if<RefuseFrame>(&**f)) {
        log::debug(kLog, "a gossip peer refused us",
                   {log::field("peer", short_id(peer)), log::field("why", refuse_text(r->reason))});
        dial_failed(*svc, *t, peer);
        end_link(*t, l, kCodeDone, "refused");
        learn(*svc, *t, r->peers);
        co_return;
    }
    if (!std::holds_alternative<AcceptFrame>(**f)) {
        dial_failed(*svc, *t, peer);
        end_link(*t, l, kCodeProtocol, "an unexpected answer to the join");
        co_return;
    }
    t->pending.erase(peer);
    bool announce = true;
    if (auto it = t->active.find(peer); it != t->active.end()) {
        // The peer's own link came up meanwhile; keep the one the smaller id dialled.
        if (dialler(*svc, *it->second) < svc->me) {
            end_link(*t, l, kCodeDone, "duplicate");
            co_return;
        }
        end_link(*t, it->second, kCodeDone, "replaced", false);
        announce = false;
    }
    activate(svc, t, l, announce);
    co_await link_reader(svc, t, l);
}

namespace {

// Answers a join with a refusal and ends the stream.
asio::awaitable<void> refuse(std::shared_ptr<Link> l, RefuseReason why, std::vector<p2p::NodeId> peers) {
    l->state = Link::State::closed;
    RefuseFrame frame{why, std::move(peers)};
    const Bytes bytes = encode_frame(frame);
    co_await l->stream->write(bytes);
    (void)l->stream->finish();
    l->stream->stop(kCodeDone);
    release_conn(l->conn);
}

// The answer to a peer's join on a new stream.
asio::awaitable<void> serve_join(std::shared_ptr<Service> svc, std::shared_ptr<ConnEntry> entry,
                                 std::shared_ptr<p2p::Stream> stream) {
    const auto peer = entry->conn->remote_id();
    auto l = std::make_shared<Link>(peer, false, svc->settings.peer_message_rate,
                                    svc->settings.peer_message_burst, svc->clock->now());
    l->stream = stream;
    l->conn = entry;
    use_conn(entry);
    spawn(svc, join_watchdog(svc, nullptr, l));
    auto f = co_await read_frame(*stream, kControlFrameLimit);
    if (l->state != Link::State::joining) co_return;
    const JoinFrame* join = f && *f ? std::get_if<JoinFrame>(&**f) : nullptr;
    if (!join || !svc->open) {
        l->state = Link::State::closed;
        stream->reset(kCodeProtocol);
        stream->stop(kCodeProtocol);
        release_conn(entry);
        co_return;
    }
    auto it = svc->topics.find(join->topic);
    if (it == svc->topics.end() || !it->second->open) {
        co_await refuse(l, RefuseReason::not_subscribed, std::vector<p2p::NodeId>());
        co_return;
    }
    auto t = it->second;
    bool announce = true;
    if (auto a = t->active.find(peer); a != t->active.end()) {
        // A peer dials again only when it lost the link it dialled; of ours, the smaller dialler wins.
        if (!a->second->dialled_by_me || peer < svc->me) {
            end_link(*t, a->second, kCodeDone, "replaced", false);
            announce = false;
        } else {
            // A peer that restarted dials again while our link to its old self looks up: a frame
            // on that link now draws the new endpoint's reset, and the next join finds room.
            enqueue(*svc, *a->second, heartbeat(), false);
            co_await refuse(l, RefuseReason::duplicate, std::vector<p2p::NodeId>());
            co_return;
        }
    } else if (auto p = t->pending.find(peer); p != t->pending.end()) {
        if (svc->me < peer) {
            co_await refuse(l, RefuseReason::duplicate, std::vector<p2p::NodeId>());
            co_return;
        }
        end_link(*t, p->second, kCodeDone, "the peer dialled us too");
    } else if (t->active.size() + t->pending.size() + t->accepting >= incoming_cap(svc->settings)) {
        auto others = sample_peers(*t, svc->settings, peer);
        co_await refuse(l, RefuseReason::full, std::move(others));
        co_return;
    }
    const Bytes accept = encode_frame(AcceptFrame{});
    ++t->accepting;
    auto w = co_await stream->write(accept);
    --t->accepting;
    if (l->state != Link::State::joining) co_return;  // given up by the watchdog meanwhile
    if (!w || !t->open) {
        l->state = Link::State::closed;
        release_conn(entry);
        t->wake.notify_all();
        co_return;
    }
    activate(svc, t, l, announce);
    co_await link_reader(svc, t, l);
}

}  // namespace

// Takes the streams a peer opens on a gossip connection until it closes. A connection that no
// stream uses within the join timeout is closed.
asio::awaitable<void> serve_connection(std::shared_ptr<Service> svc, std::shared_ptr<ConnEntry> entry) {
    spawn(svc, [](std::shared_ptr<Service> svc, std::shared_ptr<ConnEntry> entry) -> asio::awaitable<void> {
        co_await sleep_for(svc->settings.neighbor_request_timeout);
        if (!entry->ever_used && !entry->dead) {
            entry->dead = true;
            entry->conn->close(0, "no gossip links");
        }
    }(svc, entry));
    for (;;) {
        auto s = co_await entry->conn->accept_stream();
        if (!s) break;
        if (!svc->open || entry->dead) {
            (*s)->reset(kCodeDone);
            (*s)->stop(kCodeDone);
            continue;
        }
        spawn(svc, serve_join(svc, entry, std::move(*s)));
    }
    entry->dead = true;
    auto [b, e] = svc->conns.equal_range(entry->conn->remote_id());
    for (auto it = b; it != e; ++it) {
        if (it->second == entry) {
            svc->conns.erase(it);
            break;
        }
    }
}
}  // namespace qv::gossip::detail
