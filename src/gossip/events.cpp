#include "gossip/events.hpp"

namespace qv::gossip {

void EventQueue::push(Event e) {
    // The Lagged marker takes a place of its own, so that it stands between the events before the
    // loss and those after it.
    if (lagged_ && events_.size() < capacity_) {
        events_.emplace_back(std::in_place_type<Lagged>);  // in place: g++ 12 with sanitizers warns otherwise
        lagged_ = false;
    }
    if (!lagged_ && events_.size() < capacity_) {
        events_.push_back(std::move(e));
        return;
    }
    // Lost; one marker stands for every event lost in a row.
    if (!events_.empty() && std::holds_alternative<Lagged>(events_.back())) return;
    lagged_ = true;
}

std::optional<Event> EventQueue::pop() {
    if (!events_.empty()) {
        Event e = std::move(events_.front());
        events_.pop_front();
        return e;
    }
    if (lagged_) {
        lagged_ = false;
        return std::optional<Event>(std::in_place, std::in_place_type<Lagged>);
    }
    return std::nullopt;
}

}  // namespace qv::gossip
