#pragma once
// The datagram queues of one connection, apart from QUIC: what waits to be sent, what
// became of what was sent, and what arrived and waits for the reader. Each is bounded; the
// two queues are rings (base/ring_queue.hpp) that keep the array of their deepest fill.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "base/ring_queue.hpp"
#include "p2p/types.hpp"
#include "proto/buffer.hpp"

namespace qv::p2p::detail {

// Unread incoming datagrams: a reader that stopped reading loses the oldest first.
constexpr std::size_t kMaxUnreadDatagrams = 4096;
constexpr std::size_t kMaxUnreadDatagramBytes = 4u << 20;

// Outgoing datagrams waiting for the congestion window, oldest first. Datagrams are
// unreliable: when the queue is full the oldest one gives way to the newest.
class DatagramOutQueue {
public:
    struct Entry {
        std::uint64_t id;
        proto::PacketBuffer data;
    };
    struct Queued {
        std::uint64_t id;                      // the new datagram's
        std::optional<std::uint64_t> dropped;  // the one that gave way
    };

    explicit DatagramOutQueue(std::size_t limit = 1024) : limit_(limit == 0 ? 1 : limit) {}
    void set_limit(std::size_t limit) { limit_ = limit == 0 ? 1 : limit; }

    Queued push(proto::PacketBuffer data);
    bool empty() const { return q_.empty(); }
    std::size_t size() const { return q_.size(); }
    const Entry& front() const { return q_.front(); }
    // The one after the front, if any.
    const Entry* second() const { return q_.size() > 1 ? &q_[1] : nullptr; }
    void pop() { q_.pop_front(); }
    void clear() { q_.clear(); }
    // Ids handed out so far are below this one; the first id is 1.
    std::uint64_t next_id() const { return next_id_; }

private:
    RingQueue<Entry> q_;
    std::size_t limit_;
    std::uint64_t next_id_ = 1;
};

// The fates of the most recent datagram ids. A slot is taken when its datagram is written
// (pending) and filled when the peer acknowledges it or it is declared lost; a newer id in
// the same slot means the ring has forgotten the older one. The ring is allocated at the first
// datagram with kInitial slots and doubles, up to kSize, whenever an id would take the slot of
// one still pending: it grows with the datagrams in flight, not with the connection count.
class FateRing {
public:
    static constexpr std::size_t kSize = 4096;
    static constexpr std::size_t kInitial = 256;

    enum class State : std::uint8_t { pending, known, forgotten };
    struct Answer {
        State state;
        DatagramFate fate;  // when known
    };

    std::size_t capacity() const { return slots_.size(); }

    // Datagram `id` went out; `joined` when it shares its packet with the datagram before it.
    void sent(std::uint64_t id, bool joined);
    // Records a fate. Returns true when `id` was the first datagram of its packet, so that
    // lost packets are counted once however many datagrams they carried.
    bool record(std::uint64_t id, DatagramFate fate);
    // Written datagrams that still have no fate.
    std::size_t pending() const { return pending_; }
    // Declares every written datagram without a fate lost; returns how many packets they took.
    // For when nothing is in flight any more: the library reports no datagram of a packet it
    // took the frames of for a probe and then found lost.
    std::size_t lose_pending();
    Answer lookup(std::uint64_t id) const;

private:
    struct Slot {
        std::uint64_t id = 0;
        bool has_fate = false;
        bool joined = false;
        DatagramFate fate = DatagramFate::unknown;
    };
    void make_room(std::uint64_t id);
    std::vector<Slot> slots_;
    // Ids go out in order, so every id up to this one was written or given a fate: one whose
    // slot no longer holds it was forgotten (growing the ring empties such slots).
    std::uint64_t newest_ = 0;
    std::size_t pending_ = 0;
};

// Received datagrams waiting for the reader, bounded by count and by bytes.
class DatagramInQueue {
public:
    DatagramInQueue(std::size_t max_count = kMaxUnreadDatagrams,
                    std::size_t max_bytes = kMaxUnreadDatagramBytes)
        : max_count_(max_count), max_bytes_(max_bytes) {}

    // Keeps `d`, dropping the oldest beyond either bound; returns how many were dropped.
    std::size_t push(proto::PacketBuffer d);
    std::optional<proto::PacketBuffer> pop();
    bool empty() const { return q_.empty(); }
    std::size_t size() const { return q_.size(); }
    std::size_t bytes() const { return bytes_; }
    void clear() {
        q_.clear();
        bytes_ = 0;
    }

private:
    RingQueue<proto::PacketBuffer> q_;
    std::size_t bytes_ = 0;
    std::size_t max_count_, max_bytes_;
};

}  // namespace qv::p2p::detail
