#include "gossip/gossip.hpp"

#include <algorithm>
#include <utility>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/system_error.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "base/hex.hpp"
#include "base/log.hpp"
#include "crypto/blake3.hpp"
#include "crypto/random.hpp"
#include "gossip/service.hpp"

namespace qv::gossip {

namespace {
constexpr std::string_view kLog = "quorvanetd::gossip";
}  // namespace

Bytes alpn() { return Bytes(kAlpn.begin(), kAlpn.end()); }

std::string event_text(const Event& e) {
    if (auto* u = std::get_if<NeighborUp>(&e)) return fmt::format("NeighborUp({})", short_id(u->id));
    if (auto* d = std::get_if<NeighborDown>(&e)) return fmt::format("NeighborDown({})", short_id(d->id));
    if (auto* r = std::get_if<Received>(&e))
        return fmt::format("Received({} bytes from {})", r->content.size(), short_id(r->delivered_from));
    return "Lagged";
}

namespace detail {
namespace {

using std::chrono::milliseconds;

// Application codes of a link's stream when it ends.
constexpr std::uint64_t kCodeDone = 0;      // left, replaced, or no longer wanted
constexpr std::uint64_t kCodeProtocol = 1;  // a frame we cannot take
constexpr std::uint64_t kCodeFlood = 2;     // more messages than a neighbour may send

// A join and its answer are small (a refusal's list of peers is the largest, about 2 KiB): a
// peer that has not joined cannot make this node hold a message-sized buffer.
constexpr std::uint32_t kControlFrameLimit = 4096;

std::size_t incoming_cap(const Settings& s) { return s.active_view_size * 2; }

// Who dialled a link: of two links between the same pair, the one dialled by the smaller id is
// kept, so both sides keep the same one.
const p2p::NodeId& dialler(const Service& svc, const Link& l) { return l.dialled_by_me ? svc.me : l.peer; }

void spawn(const std::shared_ptr<Service>& svc, asio::awaitable<void> task) {
    asio::co_spawn(svc->endpoint->executor(), std::move(task), asio::detached);
}

void push_event(Topic& t, Event ev) {
    if (t.ended) return;
    t.events.push(std::move(ev));
    t.events_sig.notify_all();
}

asio::awaitable<void> sleep_for(milliseconds d) {
    asio::steady_timer timer(co_await asio::this_coro::executor, d);
    asio::error_code ec;
    co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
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
void enqueue(Link& l, const std::shared_ptr<const Bytes>& frame, const Settings& s, bool message = true) {
    if (l.state == Link::State::closed) return;
    if (l.queued_bytes + frame->size() > s.max_queued_bytes ||
        (message && !l.send_limit.take(1, Clock::now()))) {
        if (l.dropped++ == 0)
            log::debug(kLog, "a neighbour's queue or rate is full, dropping messages for it",
                       {log::field("peer", short_id(l.peer))});
        return;
    }
    l.queued_bytes += frame->size();
    l.queue.push_back(frame);
    l.sig.notify_all();
}

// A sample of the topic's peers for a neighbour list: active ones first, then known ones.
std::vector<p2p::NodeId> sample_peers(const Topic& t, const Settings& s, const p2p::NodeId& except) {
    std::vector<p2p::NodeId> act, known;
    for (auto& [id, l] : t.active)
        if (id != except) act.push_back(id);
    for (auto& [id, k] : t.known)
        if (id != except && !t.active.contains(id)) known.push_back(id);
    auto pick = [](std::vector<p2p::NodeId>& v, std::size_t n) {
        for (std::size_t i = 0; i < v.size() && i < n; ++i)
            std::swap(v[i], v[i + crypto::random_below(v.size() - i)]);
        if (v.size() > n) v.resize(n);
    };
    const std::size_t n_act = std::max<std::size_t>(s.shuffle_active_view_count, 1);
    const std::size_t n_known = std::max<std::size_t>(s.shuffle_passive_view_count, 1);
    pick(act, n_act);
    pick(known, n_known);
    act.insert(act.end(), known.begin(), known.end());
    if (act.size() > kMaxListedPeers) act.resize(kMaxListedPeers);
    return act;
}

void send_neighbors(Topic& t, Link& l, const Settings& s) {
    auto frame = std::make_shared<const Bytes>(encode_frame(NeighborsFrame{sample_peers(t, s, l.peer)}));
    enqueue(l, frame, s, false);
}

// Peers a neighbour or a refusal listed become known (within the reserve's size).
void learn(const Service& svc, Topic& t, const std::vector<p2p::NodeId>& peers) {
    std::size_t unpinned = 0;
    for (auto& [id, k] : t.known)
        if (!k.pinned) ++unpinned;
    for (auto& id : peers) {
        if (id == svc.me || t.known.contains(id)) continue;
        if (unpinned >= svc.settings.passive_view_size) {
            // Full: one reserve peer that is not a neighbour makes room, at random.
            std::vector<p2p::NodeId> spare;
            for (auto& [kid, k] : t.known)
                if (!k.pinned && !t.active.contains(kid) && !t.pending.contains(kid)) spare.push_back(kid);
            if (spare.empty()) return;
            t.known.erase(spare[crypto::random_below(spare.size())]);
            --unpinned;
        }
        t.known.emplace(id, KnownPeer{});
        ++unpinned;
    }
    t.wake.notify_all();
}

void dial_failed(const Service& svc, Topic& t, const p2p::NodeId& peer) {
    auto it = t.known.find(peer);
    if (it == t.known.end()) return;
    auto& k = it->second;
    k.backoff = k.backoff.count() == 0 ? svc.settings.dial_retry
                                       : std::min(k.backoff * 2, svc.settings.dial_retry_max);
    k.next_try = Clock::now() + k.backoff;
}

// Ends a link: out of the views, its stream closed, its connection released. `announce` gives
// the subscriber a NeighborDown when the link was up (not when a newer link of the same peer
// replaces it).
// `l` is taken by value: callers pass the views' own entries, which this erases.
void end_link(Topic& t, std::shared_ptr<Link> l, std::uint64_t code, std::string_view why,
              bool announce = true) {
    if (l->state == Link::State::closed) return;
    const bool was_up = l->state == Link::State::up;
    l->state = Link::State::closed;
    if (auto it = t.active.find(l->peer); it != t.active.end() && it->second == l) {
        t.active.erase(it);
        if (was_up && announce) push_event(t, NeighborDown{l->peer});
    }
    if (auto it = t.pending.find(l->peer); it != t.pending.end() && it->second == l) t.pending.erase(it);
    if (l->stream) {
        if (code == kCodeDone) (void)l->stream->finish();
        else l->stream->reset(code);
        l->stream->stop(code);
    }
    l->queue.clear();
    l->queued_bytes = 0;
    l->sig.notify_all();
    release_conn(l->conn);
    if (was_up)
        log::debug(kLog, "gossip link down", {log::field("peer", short_id(l->peer)), log::field("why", why)});
    t.wake.notify_all();
}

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

const std::shared_ptr<const Bytes>& heartbeat() {
    static const auto frame = std::make_shared<const Bytes>(encode_frame(NeighborsFrame{}));
    return frame;
}

asio::awaitable<void> link_writer(std::shared_ptr<Topic> t, std::shared_ptr<Link> l,
                                  milliseconds keep_alive) {
    auto quiet_until = Clock::now() + keep_alive;
    while (l->state == Link::State::up) {
        std::shared_ptr<const Bytes> frame;
        if (!l->queue.empty()) {
            frame = l->queue.front();
            l->queue.pop_front();
        } else if (Clock::now() >= quiet_until) {
            frame = heartbeat();
            l->queued_bytes += frame->size();
        } else {
            co_await l->sig.wait_until(quiet_until);
            continue;
        }
        quiet_until = Clock::now() + keep_alive;
        auto w = co_await l->stream->write(*frame);
        if (l->state != Link::State::up) break;
        l->queued_bytes -= std::min(l->queued_bytes, frame->size());
        if (!w) end_link(*t, l, kCodeProtocol, w.error().joined());
    }
}

void on_data(const std::shared_ptr<Service>& svc, Topic& t, const std::shared_ptr<Link>& from,
             Bytes content) {
    const auto now = Clock::now();
    if (!t.seen.insert(crypto::blake3(content), now)) return;
    auto frame = std::make_shared<const Bytes>(encode_data_frame(content));
    for (auto& [id, l] : t.active)
        if (l != from) enqueue(*l, frame, svc->settings);
    push_event(t, Received{std::move(content), from->peer});
}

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
        if (!l->limit.take(1, Clock::now())) {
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

// Keeps a broadcast made without neighbours for the first one.
void hold(Topic& t, Bytes content, const Settings& s) {
    t.held_bytes += content.size();
    t.held.push_back(std::move(content));
    while (t.held_bytes > s.max_queued_bytes) {
        t.held_bytes -= t.held.front().size();
        t.held.pop_front();
    }
}

// The held broadcasts go to the first neighbour, as if made now.
void send_held(Topic& t, Link& l, const Settings& s) {
    const auto now = Clock::now();
    for (auto& content : t.held) {
        if (!t.seen.insert(crypto::blake3(content), now)) continue;
        enqueue(l, std::make_shared<const Bytes>(encode_data_frame(content)), s);
    }
    t.held.clear();
    t.held_bytes = 0;
}

// A link becomes a neighbour: the writer starts, it gets our list (and, the first, what was
// broadcast alone), the subscriber hears of it.
void activate(const std::shared_ptr<Service>& svc, const std::shared_ptr<Topic>& t,
              const std::shared_ptr<Link>& l, bool announce) {
    l->state = Link::State::up;
    const bool first = t->active.empty();
    t->active[l->peer] = l;
    if (auto it = t->known.find(l->peer); it != t->known.end()) {
        it->second.backoff = milliseconds(0);
        it->second.next_try = Clock::now();
    }
    spawn(svc, link_writer(t, l, svc->settings.keep_alive));
    send_neighbors(*t, *l, svc->settings);
    if (first) send_held(*t, *l, svc->settings);
    if (announce) push_event(*t, NeighborUp{l->peer});
    log::debug(kLog, "gossip link up", {log::field("peer", short_id(l->peer))});
}

asio::awaitable<void> serve_connection(std::shared_ptr<Service> svc, std::shared_ptr<ConnEntry> entry);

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
                                    svc->settings.peer_message_burst);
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
            enqueue(*a->second, heartbeat(), svc->settings, false);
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

// Keeps a topic's active view filled, forgets old message hashes, and exchanges neighbour lists.
asio::awaitable<void> upkeep(std::shared_ptr<Service> svc, std::shared_ptr<Topic> t) {
    const auto& s = svc->settings;
    auto next_evict = Clock::now() + s.cache_evict_interval;
    auto next_shuffle = Clock::now() + s.shuffle_interval;
    while (svc->open && t->open) {
        auto now = Clock::now();
        bool explore = false;
        if (now >= next_evict) {
            t->seen.expire(now);
            next_evict = now + s.cache_evict_interval;
        }
        if (now >= next_shuffle) {
            for (auto& [id, l] : t->active) send_neighbors(*t, *l, s);
            explore = true;
            next_shuffle = now + s.shuffle_interval;
        }
        const std::size_t have = t->active.size() + t->pending.size();
        std::size_t want = have < s.active_view_size ? s.active_view_size - have : 0;
        // One more now and then beyond the view's size: two groups that each filled their views
        // among themselves still meet once one of them knows of the other.
        if (explore && want == 0 && t->active.size() <= s.active_view_size && have < incoming_cap(s))
            want = 1;
        auto wake_at = std::min(next_evict, next_shuffle);
        auto start = [&](const p2p::NodeId& id) {
            auto l = std::make_shared<Link>(id, true, s.peer_message_rate, s.peer_message_burst);
            t->pending[id] = l;
            spawn(svc, dial(svc, t, l));
        };
        // Peers the subscriber asked for are dialled once at once, also into a full view.
        for (auto& id : std::exchange(t->asked, {}))
            if (!t->active.contains(id) && !t->pending.contains(id) &&
                t->active.size() + t->pending.size() < incoming_cap(s))
                start(id);
        if (want > 0) {
            std::vector<p2p::NodeId> ready;
            for (auto& [id, k] : t->known) {
                if (id == svc->me || t->active.contains(id) || t->pending.contains(id)) continue;
                if (k.next_try <= now) ready.push_back(id);
                else wake_at = std::min(wake_at, k.next_try);
            }
            for (std::size_t i = 0; i < want && i < ready.size(); ++i) {
                std::swap(ready[i], ready[i + crypto::random_below(ready.size() - i)]);
                if (!t->pending.contains(ready[i])) start(ready[i]);
            }
        }
        co_await t->wake.wait_until(wake_at);
    }
}

void quit_topic(const std::shared_ptr<Topic>& t) {
    t->open = false;
    auto links = t->active;
    for (auto& [id, l] : links) end_link(*t, l, kCodeDone, "left the topic", false);
    auto pending = t->pending;
    for (auto& [id, l] : pending) end_link(*t, l, kCodeDone, "left the topic", false);
    t->pending.clear();
    t->ended = true;
    t->events_sig.notify_all();
    t->wake.notify_all();
}

}  // namespace
}  // namespace detail

Sender::Sender(std::weak_ptr<detail::Topic> topic) : topic_(std::move(topic)) {}

Status Sender::broadcast(Bytes content) {
    auto t = topic_.lock();
    auto svc = t ? t->service.lock() : nullptr;
    if (!svc || !svc->open) return fail("the gossip service has shut down");
    if (!t->open) return fail("the gossip topic was quit");
    if (content.size() > svc->settings.max_message_size)
        return fail("a gossip message of {} bytes is larger than the limit of {} bytes", content.size(),
                    svc->settings.max_message_size);
    // With no neighbour it is held for the first one, not yet remembered as seen. Otherwise it is
    // remembered as seen, so that a copy coming back is neither delivered nor sent again (and
    // the same content broadcast again is not sent twice).
    if (t->active.empty()) {
        detail::hold(*t, std::move(content), svc->settings);
        return Status{};
    }
    if (!t->seen.insert(crypto::blake3(content), Clock::now())) return Status{};
    auto frame = std::make_shared<const Bytes>(encode_data_frame(content));
    for (auto& [id, l] : t->active) detail::enqueue(*l, frame, svc->settings);
    return Status{};
}

Status Sender::join_peers(std::vector<p2p::NodeId> ids) {
    auto t = topic_.lock();
    auto svc = t ? t->service.lock() : nullptr;
    if (!svc || !svc->open) return fail("the gossip service has shut down");
    if (!t->open) return fail("the gossip topic was quit");
    const auto now = Clock::now();
    for (auto& id : ids) {
        if (id == svc->me) continue;
        auto& k = t->known[id];
        k.pinned = true;
        k.next_try = now;
        t->asked.insert(id);
    }
    t->wake.notify_all();
    return Status{};
}

Receiver::Receiver(std::shared_ptr<detail::Topic> topic) : topic_(std::move(topic)) {}
Receiver::~Receiver() = default;

asio::awaitable<std::optional<Result<Event>>> Receiver::next() {
    auto t = topic_;
    for (;;) {
        auto cs = co_await asio::this_coro::cancellation_state;
        if (cs.cancelled() != asio::cancellation_type::none)
            throw asio::system_error(asio::error::operation_aborted);
        if (auto e = t->events.pop()) co_return std::optional<Result<Event>>(std::move(*e));
        if (t->ended) co_return std::nullopt;
        co_await t->events_sig.wait();
    }
}

std::vector<p2p::NodeId> Receiver::neighbors() const {
    std::vector<p2p::NodeId> out;
    for (auto& [id, l] : topic_->active) out.push_back(id);
    return out;
}

Gossip::Gossip(std::shared_ptr<detail::Service> service) : service_(std::move(service)) {}

Gossip::~Gossip() { shutdown(); }

Result<std::shared_ptr<Gossip>> Gossip::create(std::shared_ptr<p2p::Endpoint> endpoint, Settings settings) {
    if (!endpoint) return fail("the gossip service needs an endpoint");
    QV_TRY_VOID(settings.check());
    auto svc = std::make_shared<detail::Service>();
    svc->me = endpoint->id();
    svc->endpoint = std::move(endpoint);
    svc->settings = settings;
    return std::make_shared<Gossip>(std::move(svc));
}

const Settings& Gossip::settings() const { return service_->settings; }

asio::awaitable<Status> Gossip::handle_connection(std::shared_ptr<p2p::Connection> conn) {
    auto svc = service_;
    if (!conn) co_return fail("no connection");
    if (!svc->open) {
        conn->close(0, "gossip shut down");
        co_return fail("the gossip service has shut down");
    }
    if (conn->alpn() != alpn()) co_return fail("not a gossip connection");
    detail::register_conn(svc, std::move(conn));
    co_return Status{};
}

Result<Subscription> Gossip::subscribe(const TopicId& topic, std::vector<p2p::NodeId> bootstrap) {
    auto& svc = service_;
    if (!svc->open) return fail("the gossip service has shut down");
    if (svc->topics.contains(topic)) return fail("already subscribed to this gossip topic");
    auto t = std::make_shared<detail::Topic>(topic, svc, svc->settings);
    for (auto& id : bootstrap)
        if (id != svc->me) t->known[id].pinned = true;
    svc->topics.emplace(topic, t);
    detail::spawn(svc, detail::upkeep(svc, t));
    return Subscription{Sender(t), Receiver(t)};
}

void Gossip::quit(const TopicId& topic) {
    auto it = service_->topics.find(topic);
    if (it == service_->topics.end()) return;
    auto t = it->second;
    service_->topics.erase(it);
    detail::quit_topic(t);
}

void Gossip::shutdown() {
    auto svc = service_;
    if (!svc->open) return;
    svc->open = false;
    auto topics = std::move(svc->topics);
    svc->topics.clear();
    for (auto& [id, t] : topics) detail::quit_topic(t);
    auto conns = std::move(svc->conns);
    svc->conns.clear();
    for (auto& [id, e] : conns) {
        e->dead = true;
        e->conn->close(0, "gossip shut down");
    }
}

}  // namespace qv::gossip
