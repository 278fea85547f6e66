/*
 * Joins fragments into whole packets. `add` first drops what is too old, then rejects a fragment
 * that is bad in itself, then looks up its packet id: a match stores the piece and, on the last
 * one, copies the pieces out in index order; no match opens an entry. The table stays in creation
 * order, and eviction relies on that.
 */
#include "dataplane/reassembly.hpp"

#include <algorithm>
#include <cstring>

namespace qv::dataplane {

// Reserved once: `add` evicts before it appends to a full table, so the entries never outgrow this
// and are not reallocated.
Reassembly::Reassembly(std::uint16_t limit) : limit_(limit) { entries_.reserve(reassembly_entries); }

void Reassembly::expire(MonoTime now, Stats& stats) {
    const auto old = [&](const Partial& p) {
        return p.first_seen <= now && now - p.first_seen >= reassembly_lifetime;
    };
    const auto before = entries_.size();
    std::erase_if(entries_, old);
    if (const auto gone = before - entries_.size()) stats.dropped_fragments.add(gone);
}

Reassembly::Piece Reassembly::keep(const proto::Fragment& f, const proto::PacketBuffer& received) {
    // Room for the fragment header with the longest context form: the datagram is the piece.
    constexpr std::size_t slack = proto::fragment_header_size + 7;
    const std::uint8_t* start = received.data();
    // The view must lie in `received` before that buffer may stand for it; otherwise the stored
    // view would point into memory the entry does not hold.
    const bool inside =
        received && f.piece.data() >= start && f.piece.data() + f.piece.size() <= start + received.size();
    if (inside && received.capacity() <= f.piece.size() + slack) return {received, f.piece};
    proto::PacketBuffer copy = proto::PacketBuffer::copy_of(f.piece);
    // Taken before the return, where the braces move `copy` first and then read `bytes`.
    const ByteView bytes = copy.view();
    return {std::move(copy), bytes};
}

std::optional<proto::PacketBuffer> Reassembly::add(const proto::Fragment& f, MonoTime now, Stats& stats,
                                                   const proto::PacketBuffer& received) {
    expire(now, stats);
    // Bounds `f.index` for the `pieces` array, and makes sure a first fragment never completes a
    // packet.
    if (f.count < 2 || f.count > proto::max_fragments || f.index >= f.count || f.piece.size() > limit_) {
        stats.dropped_malformed.add();
        return std::nullopt;
    }
    auto it = std::find_if(entries_.begin(), entries_.end(),
                           [&](const Partial& p) { return p.packet_id == f.packet_id; });
    if (it != entries_.end()) {
        // With a limit of 1400 and 1000 bytes held, a piece of 500 destroys the packet.
        if (it->count != f.count || it->pieces[f.index].buffer || it->total + f.piece.size() > limit_) {
            entries_.erase(it);
            stats.dropped_malformed.add();
            return std::nullopt;
        }
        it->pieces[f.index] = keep(f, received);
        it->total += static_cast<std::uint32_t>(f.piece.size());
        // Duplicates are refused above, so `received` equal to `count` means every slot below
        // `count` is filled.
        if (++it->received < it->count) return std::nullopt;
        proto::PacketBuffer out = proto::PacketBuffer::make(it->total, [&](std::span<std::uint8_t> bytes) {
            std::size_t at = 0;
            for (const auto& piece : it->pieces) {
                // The loop also visits slots past `count`, which are empty.
                if (piece.bytes.empty()) continue;
                std::memcpy(bytes.data() + at, piece.bytes.data(), piece.bytes.size());
                at += piece.bytes.size();
            }
        });
        entries_.erase(it);
        return out;
    }
    if (entries_.size() >= reassembly_entries) {
        // The front is the oldest, since entries are appended and erasing keeps their order.
        entries_.erase(entries_.begin());
        stats.dropped_fragments.add();
    }
    Partial& p = entries_.emplace_back();
    p.first_seen = now;
    p.packet_id = f.packet_id;
    p.count = f.count;
    p.received = 1;
    p.total = static_cast<std::uint32_t>(f.piece.size());
    p.pieces[f.index] = keep(f, received);
    return std::nullopt;
}

void Reassembly::abandon(Stats& stats) {
    if (!entries_.empty()) stats.dropped_fragments.add(entries_.size());
    entries_.clear();
}

std::size_t Reassembly::held_bytes() const {
    std::size_t n = 0;
    for (const auto& e : entries_) n += e.total;
    return n;
}

std::size_t Reassembly::held_capacity() const {
    std::size_t n = 0;
    for (const auto& e : entries_)
        for (const auto& piece : e.pieces) n += piece.buffer.capacity();
    return n;
}

}  // namespace qv::dataplane
