#pragma once
// Joins the fragments of packets that arrive on one connection. The table is bounded: at most
// 32 incomplete packets, each at most `limit` bytes (the overlay interface's MTU), each kept
// less than a second from its first fragment. Whatever it gives up only moves counters:
// `dropped_fragments` for packets that expire, are evicted or are left at the end, and
// `dropped_malformed` for fragments that contradict their packet (another count, a piece seen
// twice, more bytes than the limit), which destroy the packet.
//
// One table per connection, used by its inbound task alone: no lock. Time is passed in.

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "dataplane/stats.hpp"
#include "proto/buffer.hpp"
#include "proto/datagram.hpp"

namespace qv::dataplane {

using MonoTime = std::chrono::steady_clock::time_point;

inline constexpr std::size_t reassembly_entries = 32;
inline constexpr std::chrono::seconds reassembly_lifetime{1};

class Reassembly {
public:
    explicit Reassembly(std::uint16_t limit);

    // The complete packet once the fragment is its last missing piece. `now` is read once per
    // datagram by the caller. `received` may name the datagram that holds the piece: a
    // datagram of about the piece's own size is kept instead of copied, since it costs no
    // more memory; any other piece is copied into a buffer of its own.
    std::optional<proto::PacketBuffer> add(const proto::Fragment& f, MonoTime now, Stats& stats,
                                           const proto::PacketBuffer& received = {});

    // The connection ended: every incomplete packet counts in `dropped_fragments`.
    void abandon(Stats& stats);

    std::size_t size() const { return entries_.size(); }
    std::uint16_t limit() const { return limit_; }
    // Bytes of the pieces held, and of the buffers that hold them, for checks of the memory bound.
    std::size_t held_bytes() const;
    std::size_t held_capacity() const;

private:
    struct Piece {
        proto::PacketBuffer buffer;  // null while the slot is empty
        ByteView bytes;              // inside `buffer`
    };
    struct Partial {
        MonoTime first_seen;
        std::uint32_t total = 0;
        std::array<Piece, proto::max_fragments> pieces;
        std::uint32_t packet_id = 0;
        std::uint8_t count = 0;
        std::uint8_t received = 0;
    };

    void expire(MonoTime now, Stats& stats);
    static Piece keep(const proto::Fragment& f, const proto::PacketBuffer& received);

    std::vector<Partial> entries_;  // creation order, oldest first; capacity fixed at 32
    std::uint16_t limit_;
};

// The table's call as its inbound task makes it.
inline std::optional<proto::PacketBuffer> reassemble_fragment(Reassembly& table, const proto::Fragment& f,
                                                              MonoTime now, Stats& stats) {
    return table.add(f, now, stats);
}

}  // namespace qv::dataplane
