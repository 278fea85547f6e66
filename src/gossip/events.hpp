#pragma once
// The subscriber's queue of events: bounded; when it is full, new events are dropped and the
// subscriber reads one Lagged where they would have been.

#include <cstddef>
#include <deque>
#include <optional>

#include "gossip/gossip.hpp"

namespace qv::gossip {

class EventQueue {
public:
    explicit EventQueue(std::size_t capacity) : capacity_(capacity) {}

    void push(Event e);
    // The next event, or nothing when none waits.
    std::optional<Event> pop();
    bool empty() const { return events_.empty() && !lagged_; }
    std::size_t size() const { return events_.size(); }

private:
    std::size_t capacity_;
    std::deque<Event> events_;
    bool lagged_ = false;  // events were dropped after the last one queued
};

}  // namespace qv::gossip
