// The peer views of a topic.
//
// Terms: the active view (`active`) holds the neighbours whose links are up; `pending` the
// links this node dialled that wait for an answer; `known` the reserve of peers to dial
// (bootstrap and joined peers are pinned in it, those neighbours list come and go within
// passive_view_size). A link is kept once per peer: of two, the one the smaller id dialled.
// Steps: `upkeep` dials known peers while the view has room (one more now and then, so that
// groups that filled their views meet), retries failed dials with a doubling backoff, sends
// each neighbour a sample of the views every shuffle interval and forgets old message hashes.
// `learn` takes the peers a list names; `activate` and `end_link` move a link in and out of
// the view and tell the subscriber.

#include "gossip/view.hpp"

#include <algorithm>
#include <utility>

#include "base/hex.hpp"
#include "base/log.hpp"
#include "crypto/random.hpp"
#include "gossip/broadcast.hpp"
#include "gossip/link.hpp"

namespace qv::gossip::detail {
namespace {

constexpr std::string_view kLog = "quorvanetd::gossip";

}  // namespace

using std::chrono::milliseconds;

std::size_t incoming_cap(const Settings& s) { return s.active_view_size * 2; }

// Who dialled a link: of two links between the same pair, the one dialled by the smaller id is
// kept, so both sides keep the same one.
const p2p::NodeId& dialler(const Service& svc, const Link& l) { return l.dialled_by_me ? svc.me : l.peer; }

void push_event(Topic& t, Event ev) {
    if (t.ended) return;
    t.events.push(std::move(ev));
    t.events_sig.notify_all();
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

void send_neighbors(const Service& svc, Topic& t, Link& l) {
    auto frame =
        std::make_shared<const Bytes>(encode_frame(NeighborsFrame{sample_peers(t, svc.settings, l.peer)}));
    enqueue(svc, l, frame, false);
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
    k.next_try = svc.clock->now() + k.backoff;
}

// Ends a link: out of the views, its stream closed, its connection released. `announce` gives
// the subscriber a NeighborDown when the link was up (not when a newer link of the same peer
// replaces it).
// `l` is taken by value: callers pass the views' own entries, which this erases.
void end_link(Topic& t, std::shared_ptr<Link> l, std::uint64_t code, std::string_view why, bool announce) {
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

// A link becomes a neighbour: the writer starts, it gets our list (and, the first, what was
// broadcast alone), the subscriber hears of it.
void activate(const std::shared_ptr<Service>& svc, const std::shared_ptr<Topic>& t,
              const std::shared_ptr<Link>& l, bool announce) {
    l->state = Link::State::up;
    const bool first = t->active.empty();
    t->active[l->peer] = l;
    if (auto it = t->known.find(l->peer); it != t->known.end()) {
        it->second.backoff = milliseconds(0);
        it->second.next_try = svc->clock->now();
    }
    spawn(svc, link_writer(svc, t, l));
    send_neighbors(*svc, *t, *l);
    if (first) send_held(*svc, *t, *l);
    if (announce) push_event(*t, NeighborUp{l->peer});
    log::debug(kLog, "gossip link up", {log::field("peer", short_id(l->peer))});
}

// Keeps a topic's active view filled, forgets old message hashes, and exchanges neighbour lists.
asio::awaitable<void> upkeep(std::shared_ptr<Service> svc, std::shared_ptr<Topic> t) {
    const auto& s = svc->settings;
    auto next_evict = svc->clock->now() + s.cache_evict_interval;
    auto next_shuffle = svc->clock->now() + s.shuffle_interval;
    while (svc->open && t->open) {
        auto now = svc->clock->now();
        bool explore = false;
        if (now >= next_evict) {
            t->seen.expire(now);
            next_evict = now + s.cache_evict_interval;
        }
        if (now >= next_shuffle) {
            for (auto& [id, l] : t->active) send_neighbors(*svc, *t, *l);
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
            auto l = std::make_shared<Link>(id, true, s.peer_message_rate, s.peer_message_burst, now);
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
        co_await wait_until(*svc, t->wake, wake_at);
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

}  // namespace qv::gossip::detail
