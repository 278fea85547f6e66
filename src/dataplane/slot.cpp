/*
 * Keeps a peer's slot consistent as connections open, carry datagrams, fail and end. Each event
 * updates the held connections and the record of what was heard, then `choose` derives `current`
 * from them; a change to `ours` or `theirs` first clears that record, since it describes the old
 * pair. Operations close nothing themselves: handles to be closed, and packets left waiting after
 * a failure, go back to the caller. The activity stamp works apart from this state, through an
 * atomic.
 */
#include "dataplane/slot.hpp"

#include <algorithm>
#include <limits>

namespace qv::dataplane {

bool PacketQueue::push_dropping_oldest(proto::PacketBuffer b) {
    bool dropped = false;
    if (full()) {
        // Dropping first keeps the ring within its 64 places: with head 63 and size 64, head
        // becomes 0 and size 63, and the new datagram lands at index 63, the place just freed.
        items_[head_] = proto::PacketBuffer();
        head_ = (head_ + 1) % slot_queue_limit;
        --size_;
        dropped = true;
    }
    items_[(head_ + size_) % slot_queue_limit] = std::move(b);
    ++size_;
    return dropped;
}

std::optional<proto::PacketBuffer> PacketQueue::pop_front() {
    if (size_ == 0) return std::nullopt;
    proto::PacketBuffer b = std::move(items_[head_]);
    // An explicit reset, so a vacated place holds no buffer.
    items_[head_] = proto::PacketBuffer();
    head_ = (head_ + 1) % slot_queue_limit;
    --size_;
    return b;
}

void PacketQueue::clear() {
    for (auto& b : items_) b = proto::PacketBuffer();
    head_ = size_ = 0;
}

PacketQueue PacketQueue::take() {
    PacketQueue out = std::move(*this);
    // Moving copies `head_` and `size_` as plain integers, so this queue would still claim its old
    // datagrams without the clear.
    clear();
    return out;
}

namespace {

Position other(Position p) { return p == Position::ours ? Position::theirs : Position::ours; }

Position find(const SlotState& s, const Link* link) {
    if (s.ours && s.ours->link.get() == link) return Position::ours;
    if (s.theirs && s.theirs->link.get() == link) return Position::theirs;
    return Position::none;
}

void clear_heard(SlotState& s) {
    s.heard_ours = s.heard_theirs = false;
    s.last_heard = Position::none;
}

// Sets `current`; on the lower id's side, once its own dial is heard last, takes the peer's
// dials (`theirs` and any redial) out to be closed.
std::vector<LinkHandle> choose(SlotState& s, bool lower) {
    const bool ours = s.ours.has_value(), theirs = s.theirs.has_value();
    // With one connection or none there is nothing to settle, so what was heard does not matter.
    if (!ours || !theirs) {
        s.current = ours ? Position::ours : theirs ? Position::theirs : Position::none;
        return {};
    }
    Position pick;
    std::vector<LinkHandle> close;
    if (lower && s.heard_ours && s.last_heard == Position::ours) {
        // The handles are moved out before the entries are destroyed, so the caller can still
        // close them.
        close.push_back(std::move(s.theirs->link));
        for (auto& r : s.redials) close.push_back(std::move(r.link));
        s.theirs.reset();
        s.redials.clear();
        clear_heard(s);
        // `last_connected` must not go on naming a position that was just emptied.
        if (s.last_connected == Position::theirs) s.last_connected = Position::none;
        pick = Position::ours;
    } else if (lower ? s.heard_ours : s.heard_theirs) {
        // Both nodes settle on the same connection here: `ours` on the lower side is `theirs` on
        // the other. The higher side stays on `theirs` once heard, even if `ours` is heard later.
        pick = lower ? Position::ours : Position::theirs;
    } else {
        pick = s.last_heard != Position::none ? s.last_heard : s.last_connected;
    }
    // Both are open here, so neither rule leaves the slot without a carrier.
    s.current = s.open(pick) ? pick : Position::ours;
    return close;
}

// Redial `i` takes the place of `theirs`: the same change of connections as a new one arriving
// there. Gives back what it held.
std::optional<HeldConnection> promote_redial(SlotState& s, std::size_t i, bool lower) {
    std::optional<HeldConnection> old = std::move(s.theirs);
    s.theirs = std::move(s.redials[i]);
    s.redials.erase(s.redials.begin() + static_cast<std::ptrdiff_t>(i));
    clear_heard(s);
    s.last_connected = Position::theirs;
    // The result can be ignored: with the heard flags just cleared, `choose` cannot reach the
    // branch that closes connections.
    choose(s, lower);
    return old;
}

std::optional<std::size_t> find_redial(const SlotState& s, const Link* link) {
    for (std::size_t i = 0; i < s.redials.size(); ++i)
        if (s.redials[i].link.get() == link) return i;
    return std::nullopt;
}

}  // namespace

LinkHandle slot_connected(SlotState& s, Position which, LinkHandle link, bool lower, MonoTime now) {
    s.error.reset();
    // A redial only waits: `current` and the heard flags stay as they are. A fifth one pushes out
    // the oldest.
    if (which == Position::theirs && s.theirs) {
        s.redials.push_back(HeldConnection{std::move(link), now, 0});
        if (s.redials.size() <= slot_redial_limit) return nullptr;
        LinkHandle out = std::move(s.redials.front().link);
        s.redials.erase(s.redials.begin());
        return out;
    }
    clear_heard(s);
    s.last_connected = which;
    auto& at = s.at(which);
    // Taken out before the assignment below overwrites it; null when the position was empty.
    LinkHandle old = at ? std::move(at->link) : nullptr;
    at = HeldConnection{std::move(link), now, 0};
    choose(s, lower);
    return old;
}

SlotHeard slot_heard(SlotState& s, const Link* link, bool lower) {
    SlotHeard out;
    if (const auto i = find_redial(s, link)) {
        // The dialer sends on the attempt it kept: the older connection and the other
        // attempts are done.
        for (std::size_t j = 0; j < s.redials.size(); ++j)
            if (j != *i) out.redialed.push_back(std::move(s.redials[j].link));
        // Reduces the list to the attempt that was heard, so it is promoted from index 0. It is
        // then found as `theirs` below, and this same datagram counts as heard there.
        HeldConnection kept = std::move(s.redials[*i]);
        s.redials.clear();
        s.redials.push_back(std::move(kept));
        if (auto old = promote_redial(s, 0, lower)) out.redialed.push_back(std::move(old->link));
        out.changed = true;
    }
    const Position p = find(s, link);
    // Flags are kept only while two connections compete. A promotion made above is still reported
    // through `changed`.
    if (p == Position::none || !s.ours || !s.theirs) return out;
    const bool before_ours = s.heard_ours, before_theirs = s.heard_theirs;
    const Position before_last = s.last_heard;
    (p == Position::ours ? s.heard_ours : s.heard_theirs) = true;
    s.last_heard = p;
    // Further datagrams on the connection heard last change nothing, so a steady stream skips
    // `choose`.
    if (before_ours == s.heard_ours && before_theirs == s.heard_theirs && before_last == s.last_heard)
        return out;
    out.changed = true;
    out.redundant = choose(s, lower);
    return out;
}

Position slot_connection_closed(SlotState& s, const Link* link, bool lower) {
    if (const auto i = find_redial(s, link)) {
        s.redials.erase(s.redials.begin() + static_cast<std::ptrdiff_t>(*i));
        return Position::none;
    }
    const Position p = find(s, link);
    if (p == Position::none) return p;
    if (p == Position::theirs && !s.redials.empty()) {
        // The newest redial takes over and older ones keep waiting. The returned connection is the
        // one that ended, so it is simply dropped.
        promote_redial(s, s.redials.size() - 1, lower);
        return p;
    }
    s.at(p).reset();
    // The survivor becomes the newest only if the ended connection was; otherwise the value
    // already names the survivor or none.
    if (s.last_connected == p) s.last_connected = s.open(other(p)) ? other(p) : Position::none;
    clear_heard(s);
    choose(s, lower);
    return p;
}

std::chrono::seconds slot_backoff_delay(std::uint32_t attempts) {
    // Attempts 0 and 1 give 1 s, 4 gives 8 s, 7 and above give 64 s. Capping the exponent keeps
    // the shift within 64 bits however long the series.
    const std::uint32_t exp = std::min<std::uint32_t>(attempts == 0 ? 0 : attempts - 1, 16);
    return std::chrono::seconds(std::min<std::uint64_t>(std::uint64_t{1} << exp, 64));
}

SlotFailure slot_failed(SlotState& s, std::string error, bool reset, MonoTime now) {
    // A reset counts this failure as the first, so the delay is 1 s. Otherwise the count stops at
    // its maximum instead of wrapping to a short delay.
    if (reset) s.attempts = 1;
    else if (s.attempts < std::numeric_limits<std::uint32_t>::max()) ++s.attempts;
    const auto delay = slot_backoff_delay(s.attempts);
    s.dialing = false;
    s.retry_at = now + delay;
    s.error = std::move(error);
    return {s.queue.take(), delay, s.attempts};
}

PacketQueue slot_retry_soon(SlotState& s, std::string error, MonoTime now) {
    // `attempts` is left alone, so this failure neither lengthens nor restarts the backoff series.
    s.dialing = false;
    s.retry_at = now + std::chrono::seconds(1);
    s.error = std::move(error);
    return s.queue.take();
}

SlotStatus slot_status(const SlotState& s, MonoTime now) {
    // The order matters: an open connection hides a dial in progress, which hides a pending retry.
    if (s.open(s.current)) {
        const HeldConnection& h = *s.at(s.current);
        SlotConnected c;
        c.max_datagram = h.link ? h.link->max_datagram() : std::nullopt;
        c.since = now > h.since ? std::chrono::nanoseconds(now - h.since) : std::chrono::nanoseconds(0);
        c.path = h.link ? h.link->path_report() : std::nullopt;
        c.dialed_by_us = s.current == Position::ours;
        c.spare = s.ours.has_value() && s.theirs.has_value();
        return c;
    }
    if (s.dialing) return SlotDialing{};
    // Once the retry time has come the slot reads as idle, even though `error` is still stored.
    if (s.retry_at && *s.retry_at > now) return SlotBackoff{*s.retry_at - now, s.error.value_or("")};
    return SlotIdle{};
}

std::vector<LinkHandle> slot_close(SlotState& s) {
    s.current = s.last_connected = Position::none;
    clear_heard(s);
    std::vector<LinkHandle> out;
    if (s.ours) out.push_back(std::move(s.ours->link));
    if (s.theirs) out.push_back(std::move(s.theirs->link));
    for (auto& r : s.redials) out.push_back(std::move(r.link));
    // A moved-from entry would still count as open, with a null link, so each is reset.
    s.ours.reset();
    s.theirs.reset();
    s.redials.clear();
    return out;
}

std::uint64_t activity_stamp(MonoTime started, MonoTime now) {
    // Stamps start at 1 because 0 means no activity yet; 250 ms after the start gives 251.
    if (now < started) return 1;
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now - started).count();
    const auto u = static_cast<std::uint64_t>(ms);
    return u == std::numeric_limits<std::uint64_t>::max() ? u : u + 1;
}

void Slot::touch(MonoTime started, MonoTime now) {
    const std::uint64_t stamp = activity_stamp(started, now);
    // With 251 stored, a stamp of 750 is skipped and 751 is written.
    const std::uint64_t old = last_activity_.load(std::memory_order_relaxed);
    // The first activity is always written: within the first 500 ms of the engine the rule
    // alone would leave a busy peer shown as never active.
    if (old == 0 || (stamp >= old && stamp - old >= 500))
        last_activity_.store(stamp, std::memory_order_relaxed);
}

std::optional<std::chrono::nanoseconds> Slot::idle_for(MonoTime started, MonoTime now) const {
    const std::uint64_t stamp = last_activity_.load(std::memory_order_relaxed);
    if (stamp == 0) return std::nullopt;
    // Undoes the added 1: stamp 251 read at 1000 ms gives 750 ms idle. Since `touch` skips small
    // steps, the result can exceed the true idle time by up to about half a second.
    const MonoTime at = started + std::chrono::milliseconds(stamp - 1);
    return at > now ? std::chrono::nanoseconds(0) : std::chrono::nanoseconds(now - at);
}

}  // namespace qv::dataplane
