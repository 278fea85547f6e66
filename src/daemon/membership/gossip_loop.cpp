/*
 * Runs the membership's side of a gossip topic. In run(), one coroutine handles queued events,
 * does the timed work that is due, then sleeps until the next deadline, a wake or a change of the
 * wires; a second one only moves events from the topic into the shared queue. Some deadlines live
 * in the loop (announcing, rejoining, the links timer), others in the membership's state (reply,
 * ask, record), so they are read afresh before each sleep. start() must come before the first
 * handle_due(), since it sets the loop's own deadlines and decides whether links are handled at
 * all.
 */
#include "daemon/membership/gossip_loop.hpp"

#include <deque>
#include <utility>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/post.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "base/hex.hpp"
#include "base/log.hpp"
#include "daemon/membership/jitter.hpp"

namespace qv::daemon {

namespace {
constexpr std::string_view T = kMembershipTarget;

// Joins several lambdas into one visitor, from which std::visit picks by type. An alternative that
// no lambda accepts is a compile error, so a new kind of event cannot be forgotten here.
template <class... F>
struct Overload : F... {
    using F::operator()...;
};
}  // namespace

std::string event_text(const TopicEvent& e) {
    return std::visit(
        Overload{
            [](const topic::NeighborUp& u) { return fmt::format("NeighborUp({})", short_id(u.id)); },
            [](const topic::NeighborDown& d) { return fmt::format("NeighborDown({})", short_id(d.id)); },
            [](const topic::Received& r) {
                return fmt::format("Received({} bytes from {})", r.content.size(),
                                   short_id(r.delivered_from));
            },
            [](const topic::Lagged&) { return std::string("Lagged"); },
            [](const topic::Error& x) { return fmt::format("Error({})", x.text); },
            [](const topic::End&) { return std::string("End"); },
        },
        e);
}

GossipLoop::GossipLoop(std::shared_ptr<Membership> membership, std::shared_ptr<GossipTopic> topic)
    : m_(std::move(membership)), topic_(std::move(topic)) {}

void GossipLoop::start() {
    const Instant now = m_->now();
    // Events tell only of changes, so neighbours the topic already has are taken over first.
    for (const auto& id : topic_->neighbors()) neighbors_.insert(id);
    // The first announcement falls at a random point in the first half interval, so that nodes
    // started together do not all announce together.
    announce_at_ = saturating_add(now, random_duration_up_to(m_->announce_interval() / 2));
    backoff_ = kRejoinFirst;
    rejoin_at_ = saturating_add(now, backoff_);
    links_source_ = m_->links();
    // Noting the version now means that only later changes of the wires count as news; the first
    // record is scheduled below in any case.
    if (links_source_) wires_seen_ = links_source_->wires.version();
    links_at_ = saturating_add(now, kLinkTimerBase + random_duration_up_to(kLinkTimerSpread));
    if (links_source_) {
        m_->with_state(
            [&](MembershipState& s) { s.record.asking_until = saturating_add(now, kAskingWindow); });
        m_->schedule_record(Millis(0), true);
    }
}

Instant GossipLoop::next_deadline() const {
    Instant next = announce_at_;
    // The rejoin time counts only while alone. With neighbours present it may lie in the past, and
    // including it would make the loop spin without sleeping.
    if (alone()) next = std::min(next, rejoin_at_);
    if (links_source_) next = std::min(next, links_at_);
    m_->with_state([&](const MembershipState& s) {
        if (s.reply) next = std::min(next, *s.reply);
        if (s.ask) next = std::min(next, *s.ask);
        if (s.record.due) next = std::min(next, *s.record.due);
    });
    return next;
}

void GossipLoop::handle_due() {
    const Instant now = m_->now();
    if (alone() && rejoin_at_ <= now) {
        if (auto sender = m_->gossip_sender()) sender->join_peers(m_->other_member_ids());
        // Doubled before use: the first rejoin comes kRejoinFirst after the start, the next twice
        // that later, and so on up to kRejoinMost.
        backoff_ = std::min(backoff_ * 2, kRejoinMost);
        rejoin_at_ = saturating_add(now, backoff_);
    }
    if (announce_at_ <= now) {
        m_->announce();
        const Millis interval = m_->announce_interval();
        // Half the interval plus a random part of up to a whole one: 60 s gives a gap of 30 to 90
        // s, which averages the interval.
        announce_at_ = saturating_add(saturating_add(now, interval / 2), random_duration_up_to(interval));
    }
    std::optional<std::uint64_t> reply_from;
    bool ask = false, record_due = false;
    // Reply and ask are taken and cleared in one visit to the state and acted on after it, so each
    // deadline fires once. The record's deadline is only noted here: send_wires() clears it, or
    // the branch for a node that is alone.
    m_->with_state([&](MembershipState& s) {
        if (s.reply && *s.reply <= now) {
            s.reply.reset();
            reply_from = std::exchange(s.reply_from, std::nullopt);
        }
        if (s.ask && *s.ask <= now) {
            s.ask.reset();
            ask = true;
        }
        if (s.record.due && *s.record.due <= now) record_due = true;
    });
    if (reply_from) m_->broadcast_blocks(*reply_from);
    if (ask) m_->announce();
    if (links_source_) {
        // Compares versions, not contents, so several changes since the last look lead to one
        // scheduling. The deadline is then read again, because schedule_record() may have made the
        // record due in this very pass.
        const std::uint64_t v = links_source_->wires.version();
        if (v != wires_seen_) {
            wires_seen_ = v;
            m_->schedule_record(Millis(0), true);
            record_due = m_->with_state(
                [&](const MembershipState& s) { return s.record.due && *s.record.due <= now; });
        }
    }
    if (record_due) {
        // With no neighbour there is nobody to send to. The deadline must still be cleared, or
        // next_deadline() would keep returning a time already past; first_neighbor() schedules a
        // new record later.
        if (alone()) m_->with_state([](MembershipState& s) { s.record.due.reset(); });
        else send_wires();
    }
    if (links_source_ && links_at_ <= now) {
        m_->links_current();
        m_->schedule_record(Millis(0), true);
        links_at_ = saturating_add(now, kLinkTimerBase + random_duration_up_to(kLinkTimerSpread));
    }
}

void GossipLoop::send_wires() {
    auto links = m_->links();
    if (!links) return;
    const std::set<p2p::NodeId> wires = links->wires.get().value;
    const Instant now = m_->now();
    const std::uint64_t wall = m_->clock().wall_ms();
    std::uint64_t time = 0;
    bool asks = false;
    m_->with_state([&](MembershipState& s) {
        RecordDue& r = s.record;
        r.due.reset();
        r.last = now;
        // Keeps this node's record times strictly rising even when the wall clock stalls or steps
        // back: after 1000, a wall time of 990 gives 1001. Receivers tell old records from newer
        // ones by this number.
        r.time = std::max(wall, r.time + 1);
        time = r.time;
        // Asks for the others' records only when there is news and the asking window is still
        // open. Clearing `news` afterwards keeps a later record from asking on the strength of the
        // same news.
        asks = r.news && r.asking_until && *r.asking_until > now;
        r.news = false;
    });
    log::debug(T, "sending our links", {log::field("wires", wires.size()), log::field("asks", asks)});
    auto sender = m_->gossip_sender();
    if (!sender) return;
    auto msg =
        m_->sign_message(control::Wires{std::vector<p2p::NodeId>(wires.begin(), wires.end()), asks}, time);
    if (msg) Membership::broadcast(*sender, std::move(*msg));
}

bool GossipLoop::handle_event(const TopicEvent& event) {
    if (auto* up = std::get_if<topic::NeighborUp>(&event)) {
        log::debug(T, "gossip neighbor up", {log::field("peer", short_id(up->id))});
        backoff_ = kRejoinFirst;
        // Must be read before the insertion, which ends the state it tests.
        const bool was_alone = alone();
        neighbors_.insert(up->id);
        if (was_alone) first_neighbor();
    } else if (auto* down = std::get_if<topic::NeighborDown>(&event)) {
        log::debug(T, "gossip", {log::field("event", event_text(event))});
        // If this was the last neighbour, rejoin_at_ counts again. It has often passed by then, in
        // which case the handle_due() that follows rejoins at once.
        neighbors_.erase(down->id);
    } else if (std::holds_alternative<topic::Lagged>(event)) {
        log::debug(T, "gossip", {log::field("event", event_text(event))});
        // The lost events may have told of neighbours that came or went: only the topic's own
        // list has them now.
        const bool was_alone = alone();
        const auto current = topic_->neighbors();
        neighbors_ = std::set<p2p::NodeId>(current.begin(), current.end());
        if (was_alone && !alone()) {
            backoff_ = kRejoinFirst;
            first_neighbor();
        }
    } else if (auto* err = std::get_if<topic::Error>(&event)) {
        log::debug(T, "gossip error", {log::field("err", err->text)});
    } else if (std::holds_alternative<topic::End>(event)) {
        log::warn(T, "the gossip topic closed");
        // Returning false is what ends the loop in run(); every other event, errors included, lets
        // it go on.
        return false;
    } else if (auto* r = std::get_if<topic::Received>(&event)) {
        handle_message(r->content, r->delivered_from);
    }
    return true;
}

// The first neighbour after none: this node's links record goes out at once, asking for theirs.
void GossipLoop::first_neighbor() {
    if (!links_source_) return;
    const Instant now = m_->now();
    m_->with_state([&](MembershipState& s) { s.record.asking_until = saturating_add(now, kAskingWindow); });
    m_->schedule_record(Millis(0), true);
}

void GossipLoop::handle_message(const Bytes& content, const p2p::NodeId& from) {
    auto read = control::read_gossip_message(content);
    if (!read) {
        log::debug(T, "undecodable gossip message",
                   {log::field("peer", short_id(from)), log::field("err", read.error().to_string())});
        return;
    }
    const control::GossipMessage& m = read->message;
    // Messages for another network are dropped without a log line.
    if (m.network != m_->network()) return;
    std::visit(Overload{
                   [&](const control::Announce& a) { m_->handle_announce(m.sender, m.time, a); },
                   [&](const control::Blocks& b) { m_->handle_blocks(m.sender, b); },
                   [&](const control::Wires& w) { handle_wires(m, w); },
               },
               m.payload);
}

void GossipLoop::handle_wires(const control::GossipMessage& m, const control::Wires& w) {
    // This node's own record is ignored should it come back through the topic.
    if (!links_source_ || m.sender == m_->me()) return;
    const Instant now = m_->now();
    bool member = false;
    LinkTaken taken = LinkTaken::Old;
    std::optional<std::set<p2p::NodeId>> routers;
    std::optional<LinkRecordMap> records;
    m_->with_state([&](MembershipState& s) {
        // Senders missing from the current definition are ignored: their record is not stored and
        // their ask gets no answer.
        if (!control::definition_node_by_id(s.chain.state(), m.sender)) return;
        member = true;
        taken = link_record_take(s.links.records, m.sender, m.time,
                                 std::set<p2p::NodeId>(w.wires.begin(), w.wires.end()), now);
        // Routers are collected again only for a sender's first record, while the records are
        // copied for a newer one as well. An old record changes nothing, yet its ask is still
        // answered below.
        if (taken == LinkTaken::First) routers = m_->links_collect(s);
        if (taken == LinkTaken::First || taken == LinkTaken::Newer) records = s.links.records;
    });
    if (!member) return;
    // Published after the visit to the state has ended, from copies made during it, so whoever the
    // channels wake does not run inside with_state().
    if (routers) links_source_->routers.set_if_changed(std::move(*routers));
    if (records) links_source_->records.set(std::move(*records));
    log::debug(T, "links",
               {log::field("node", short_id(m.sender)), log::field("wires", w.wires.size()),
                log::field("asks", w.asks), log::field("taken", link_taken_text(taken))});
    // The random delay spreads out the answers of the nodes that heard the same ask.
    if (w.asks) m_->schedule_record(random_duration_up_to(kReplyDelay), false);
}

asio::awaitable<void> GossipLoop::run() {
    using namespace asio::experimental::awaitable_operators;
    auto ex = co_await asio::this_coro::executor;
    // Timer, flags and queue are shared because the reader coroutine and posted wakes can outlive
    // this one.
    auto timer = std::make_shared<asio::steady_timer>(ex);
    auto woken = std::make_shared<bool>(false);
    auto done = std::make_shared<bool>(false);
    auto events = std::make_shared<std::deque<TopicEvent>>();
    // Weak: the membership may keep its waker past the loop, and a timer it kept would be
    // destroyed from inside the context's shutdown.
    auto wake = [ex, weak = std::weak_ptr(timer), woken] {
        asio::post(ex, [weak, woken] {
            auto timer = weak.lock();
            if (!timer) return;
            *woken = true;
            timer->cancel();
        });
    };
    m_->set_waker(wake);
    start();
    asio::co_spawn(
        ex,
        [topic = topic_, events, timer, woken, done]() -> asio::awaitable<void> {
            for (;;) {
                TopicEvent e = co_await topic->next_event();
                // Checked after each wait: once the loop has finished, an event that still arrives
                // is discarded and the reader ends.
                if (*done) co_return;
                const bool end = std::holds_alternative<topic::End>(e);
                events->push_back(std::move(e));
                *woken = true;
                timer->cancel();
                if (end) co_return;
            }
        },
        asio::detached);
    // A stop is noticed only here, so it takes effect after the next wake, event or deadline.
    while (!m_->stopped()) {
        bool ended = false;
        while (!events->empty() && !ended) {
            TopicEvent e = std::move(events->front());
            events->pop_front();
            ended = !handle_event(e);
        }
        if (ended) break;
        handle_due();
        // Cancelling a timer ends only a wait already begun. A wake that came earlier is
        // remembered by the flag, and the pass is repeated instead of sleeping through it.
        if (*woken) {
            *woken = false;
            continue;
        }
        timer->expires_at(next_deadline());
        asio::error_code ec;
        // A change of the wires ends the wait as well; the wait on them ends with this one.
        if (links_source_) {
            // Waiting from wires_seen_ catches a change made since handle_due() last looked, and
            // the next pass then finds the version different.
            co_await (timer->async_wait(asio::redirect_error(asio::use_awaitable, ec)) ||
                      links_source_->wires.moved(wires_seen_));
        } else {
            co_await timer->async_wait(asio::redirect_error(asio::use_awaitable, ec));
        }
        *woken = false;
    }
    *done = true;
    m_->set_waker({});
}

}  // namespace qv::daemon
