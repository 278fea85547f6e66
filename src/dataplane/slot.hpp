#pragma once
// A peer's connection record. A slot holds at most one connection dialled by this node
// (`ours`) and one dialled by the peer (`theirs`), chooses the one that carries outgoing
// packets, keeps the packets that wait for a connection, and remembers the last failure with
// its retry time.
//
// Two nodes that dial each other at once settle on the dial of the node with the smaller id:
// that node closes the other connection as redundant once a datagram arrives on its own dial;
// the other node sends on that dial from the first datagram it hears there and never closes
// anything itself. Until then each side sends on the connection it heard from last, else on
// the newest.
//
// A dial runs several attempts at once (through the relay and direct), and each may complete
// its handshake here before the dialer keeps one and drops the others. So a connection the
// peer dials while `theirs` is open waits beside it: it takes `theirs`' place, and the older
// one is closed as "redialed", once a datagram arrives on it or when `theirs` ends.
//
// The slot_* operations take the state with the slot's mutex held by the caller; none waits.
// Connections are matched by identity. Time is passed in.

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "dataplane/log_series.hpp"
#include "dataplane/reassembly.hpp"
#include "dataplane/report.hpp"
#include "dataplane/stats.hpp"
#include "p2p/types.hpp"
#include "proto/buffer.hpp"

namespace qv::dataplane {

// A data-plane connection as the slot sees it. The engine wraps the endpoint's connections in
// it; two handles are the same connection when they point to the same object.
class Link {
public:
    virtual ~Link() = default;
    // The largest datagram the connection takes now; none when it takes none.
    virtual std::optional<std::size_t> max_datagram() const = 0;
    virtual std::optional<PathReport> path_report() const = 0;
};
using LinkHandle = std::shared_ptr<Link>;

enum class Position : std::uint8_t { none, ours, theirs };

struct HeldConnection {
    LinkHandle link;
    MonoTime since;
    std::uint32_t packet_id = 0;  // the next fragmented packet's id; wraps
};

inline constexpr std::size_t slot_queue_limit = 64;
// Newer connections of the peer held beside `theirs`; past it the oldest is closed.
inline constexpr std::size_t slot_redial_limit = 4;

// Datagrams waiting for a connection, oldest first; at most 64, held in place.
class PacketQueue {
public:
    std::size_t size() const { return size_; }
    bool empty() const { return size_ == 0; }
    bool full() const { return size_ == slot_queue_limit; }
    // Appends; when full, drops the oldest first and says so.
    bool push_dropping_oldest(proto::PacketBuffer b);
    std::optional<proto::PacketBuffer> pop_front();
    const proto::PacketBuffer& operator[](std::size_t i) const {
        return items_[(head_ + i) % slot_queue_limit];
    }
    void clear();
    // Moves every datagram out, leaving this queue empty.
    PacketQueue take();

private:
    std::array<proto::PacketBuffer, slot_queue_limit> items_;
    std::size_t head_ = 0;
    std::size_t size_ = 0;
};

struct SlotState {
    PacketQueue queue;
    std::optional<HeldConnection> ours;
    std::optional<HeldConnection> theirs;
    std::vector<HeldConnection> redials;  // the peer's newer dials, oldest first, while `theirs` is open
    std::optional<std::string> error;
    std::optional<MonoTime> retry_at;
    std::uint32_t attempts = 0;
    bool heard_ours = false;
    bool heard_theirs = false;
    Position last_connected = Position::none;
    Position last_heard = Position::none;
    bool dialing = false;
    Position current = Position::none;
    ConnectionLogs logs;  // what the engine says of the peer's connections, once a series

    std::optional<HeldConnection>& at(Position p) { return p == Position::ours ? ours : theirs; }
    const std::optional<HeldConnection>& at(Position p) const { return p == Position::ours ? ours : theirs; }
    bool open(Position p) const { return p != Position::none && at(p).has_value(); }
    // The connection that carries outgoing packets, if any.
    HeldConnection* carrying() { return open(current) ? &*at(current) : nullptr; }
};

struct SlotConnected {
    std::optional<std::size_t> max_datagram;
    std::chrono::nanoseconds since{0};
    std::optional<PathReport> path;
    bool dialed_by_us = false;
    bool spare = false;
};
struct SlotDialing {};
struct SlotBackoff {
    std::chrono::nanoseconds retry_in{0};
    std::string error;
};
struct SlotIdle {};
using SlotStatus = std::variant<SlotConnected, SlotDialing, SlotBackoff, SlotIdle>;

// Stores a connection at `which`, or beside `theirs` as a redial; gives back the one it
// replaces or the redial it pushes out (to be closed as "redialed").
LinkHandle slot_connected(SlotState& s, Position which, LinkHandle link, bool lower, MonoTime now);

struct SlotHeard {
    bool changed = false;
    std::vector<LinkHandle> redundant;  // the peer's dials, closed on the lower id's side
    std::vector<LinkHandle> redialed;   // replaced by the redial that was heard
};
// A datagram arrived on `link`.
SlotHeard slot_heard(SlotState& s, const Link* link, bool lower);

// Removes an ended connection; the position it held, or none when the slot did not hold it
// (or held it as a redial). A redial takes the place of an ended `theirs`.
Position slot_connection_closed(SlotState& s, const Link* link, bool lower);

struct SlotFailure {
    PacketQueue queue;
    std::chrono::seconds delay{0};
    std::uint32_t attempts = 0;
};
// The peer refused a connection: backs off 1, 2, 4 … 64 s over failures in a row; `reset`
// starts a new series.
SlotFailure slot_failed(SlotState& s, std::string error, bool reset, MonoTime now);
// A failure that retries after one second.
PacketQueue slot_retry_soon(SlotState& s, std::string error, MonoTime now);

std::chrono::seconds slot_backoff_delay(std::uint32_t attempts);

SlotStatus slot_status(const SlotState& s, MonoTime now);

// Takes every connection out (ours first, redials last); the queue, error and retry time stay.
std::vector<LinkHandle> slot_close(SlotState& s);

// A peer's slot, shared by the engine's view and the peer's tasks. Every counter has a line
// of its own so that the outbound loop and the inbound tasks of many peers never share one.
class alignas(128) Slot {
public:
    Slot(const p2p::NodeId& id, bool lower) : id_(id), lower_(lower) {}
    Slot(const Slot&) = delete;
    Slot& operator=(const Slot&) = delete;

    Counter tx_packets;
    Counter tx_bytes;
    Counter rx_packets;
    Counter rx_bytes;

    const p2p::NodeId& id() const { return id_; }
    bool lower() const { return lower_; }

    std::mutex mutex;
    SlotState state;  // guarded by mutex

    std::uint64_t generation() const { return generation_.get(); }
    void advance_generation() { generation_.add(); }

    // Records activity at `now`: 1 + the whole milliseconds since `started` (1 before it),
    // written first and then only when it moved by 500 or more, so a busy peer writes twice a
    // second.
    void touch(MonoTime started, MonoTime now);
    // Time since the last activity; none when there was none.
    std::optional<std::chrono::nanoseconds> idle_for(MonoTime started, MonoTime now) const;

private:
    alignas(128) std::atomic<std::uint64_t> last_activity_{0};
    alignas(128) Counter generation_;
    p2p::NodeId id_;
    bool lower_;
};

std::uint64_t activity_stamp(MonoTime started, MonoTime now);

}  // namespace qv::dataplane
