#pragma once
// Link records: which members each member says it holds a direct link ("wire") to, as the
// latest of its link messages told, kept for 180 s from their arrival; and the watched values
// that route control reads and writes.

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <utility>
#include <vector>

#include "daemon/membership/clock.hpp"
#include "p2p/types.hpp"

namespace qv::daemon {

// A record goes when no newer one came for this long.
inline constexpr std::chrono::seconds kLinkRecordAge{180};

// One current value; readers see its version move on every replacement and are told by
// callback. Thread-safe; callbacks run on the writer's thread, without the lock held.
template <class T>
class Watch {
public:
    explicit Watch(T initial = {}) : value_(std::move(initial)) {}

    T get() const {
        std::lock_guard lock(mutex_);
        return value_;
    }
    std::uint64_t version() const {
        std::lock_guard lock(mutex_);
        return version_;
    }
    // Replaces the value and wakes the readers.
    void set(T value) {
        std::vector<std::function<void()>> wake;
        {
            std::lock_guard lock(mutex_);
            value_ = std::move(value);
            ++version_;
            wake = listeners_;
        }
        for (auto& f : wake) f();
    }
    // Replaces and wakes only when the value differs; true when it did.
    bool set_if_changed(T value) {
        {
            std::lock_guard lock(mutex_);
            if (value_ == value) return false;
        }
        set(std::move(value));
        return true;
    }
    void on_change(std::function<void()> f) {
        std::lock_guard lock(mutex_);
        listeners_.push_back(std::move(f));
    }

private:
    mutable std::mutex mutex_;
    T value_;                                       // guarded by mutex_
    std::uint64_t version_ = 0;                     // guarded by mutex_
    std::vector<std::function<void()>> listeners_;  // guarded by mutex_
};

struct LinkRecord {
    std::set<p2p::NodeId> wires;
    std::uint64_t time = 0;  // the sender's wall clock, milliseconds
    Instant arrived{};
    friend bool operator==(const LinkRecord&, const LinkRecord&) = default;
};

using LinkRecordMap = std::map<p2p::NodeId, LinkRecord>;

struct LinkStore {
    LinkRecordMap records;
};

enum class LinkTaken : std::uint8_t { First, Old, Refreshed, Newer };
const char* link_taken_text(LinkTaken t);

// Takes a member's link message into `records`: a later time replaces the held record, an
// equal or earlier one changes nothing.
LinkTaken link_record_take(LinkRecordMap& records, const p2p::NodeId& sender, std::uint64_t time,
                           std::set<p2p::NodeId> wires, Instant now);

// The three channels shared with route control.
struct Links {
    Watch<std::set<p2p::NodeId>> routers;  // members that count as routers
    Watch<std::set<p2p::NodeId>> wires;    // this node's direct links, written by route control
    Watch<LinkRecordMap> records;          // a copy of the held records
};

}  // namespace qv::daemon
