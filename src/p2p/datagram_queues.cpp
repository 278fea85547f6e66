/*
 * Bounds what a connection remembers of its datagrams by giving up the oldest: both queues append
 * at the back and drop from the front. The outgoing queue's rising ids also place each datagram in
 * the fate table, at the id modulo the table's size. There it goes from sent() to record(), or to
 * lose_pending() if no fate came, and lookup() reads the result. The pending count must change
 * with the slots, since lose_pending() trusts a zero and skips the scan.
 */
#include "p2p/detail/datagram_queues.hpp"

#include <algorithm>

namespace qv::p2p::detail {

DatagramOutQueue::Queued DatagramOutQueue::push(proto::PacketBuffer data) {
    Queued r{next_id_++, std::nullopt};
    q_.push_back({r.id, std::move(data)});
    // The limit is at least 1, so the entry dropped is never the one just added.
    if (q_.size() > limit_) {
        r.dropped = q_.front().id;
        q_.pop_front();
    }
    return r;
}

void FateRing::make_room(std::uint64_t id) {
    if (slots_.empty()) slots_.resize(kInitial);
    newest_ = std::max(newest_, id);
    while (slots_.size() < kSize) {
        const auto& s = slots_[id % slots_.size()];
        if (s.id == 0 || s.id == id || s.has_fate) return;
        // Ids of distinct slots differ modulo the old size, so they differ modulo the new one.
        std::vector<Slot> bigger(slots_.size() * 2);
        // With 256 slots, ids 1 and 257 both want slot 1; with 512 they get slots 1 and 257.
        for (const auto& o : slots_)
            if (o.id != 0) bigger[o.id % bigger.size()] = o;
        slots_.swap(bigger);
    }
}

void FateRing::sent(std::uint64_t id, bool joined) {
    make_room(id);
    auto& s = slots_[id % slots_.size()];
    if (s.id != 0 && !s.has_fate) --pending_;  // forgotten
    s = Slot{id, false, joined, DatagramFate::unknown};
    ++pending_;
}

bool FateRing::record(std::uint64_t id, DatagramFate fate) {
    make_room(id);
    auto& s = slots_[id % slots_.size()];
    if (s.id > id) return false;  // forgotten already
    if (s.id != id) {
        if (s.id != 0 && !s.has_fate) --pending_;           // forgotten
        s = Slot{id, false, false, DatagramFate::unknown};  // never written: dropped while queued
    } else if (!s.has_fate) {
        // Only the first fate lowers the count; a later one for the same id just replaces it.
        --pending_;
    }
    s.has_fate = true;
    s.fate = fate;
    return !s.joined;
}

std::size_t FateRing::lose_pending() {
    if (pending_ == 0) return 0;
    std::size_t packets = 0;
    for (auto& s : slots_) {
        if (s.id == 0 || s.has_fate) continue;
        s.has_fate = true;
        s.fate = DatagramFate::lost;
        if (!s.joined) ++packets;
    }
    pending_ = 0;
    return packets;
}

FateRing::Answer FateRing::lookup(std::uint64_t id) const {
    if (slots_.empty()) return {State::pending, DatagramFate::unknown};
    const auto& s = slots_[id % slots_.size()];
    if (s.id == id)
        return s.has_fate ? Answer{State::known, s.fate} : Answer{State::pending, DatagramFate::unknown};
    // An id above newest_ has not been written yet, so it counts as pending, not forgotten.
    if (s.id > id || id <= newest_) return {State::forgotten, DatagramFate::unknown};
    return {State::pending, DatagramFate::unknown};
}

std::size_t DatagramInQueue::push(proto::PacketBuffer d) {
    bytes_ += d.size();
    q_.push_back(std::move(d));
    std::size_t dropped = 0;
    // The newest datagram stays even when it alone exceeds the byte bound.
    while (q_.size() > 1 && (q_.size() > max_count_ || bytes_ > max_bytes_)) {
        bytes_ -= q_.front().size();
        q_.pop_front();
        ++dropped;
    }
    return dropped;
}

std::optional<proto::PacketBuffer> DatagramInQueue::pop() {
    if (q_.empty()) return std::nullopt;
    proto::PacketBuffer d = q_.take_front();
    bytes_ -= d.size();
    return d;
}

}  // namespace qv::p2p::detail
