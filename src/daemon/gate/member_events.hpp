#pragma once
// Member events: one task per followed member or wired router asks the engine for a connection,
// marks the member reachable while one is up and unreachable once it closed, and logs each
// change once.

#include <chrono>
#include <memory>

#include <asio/awaitable.hpp>

#include "daemon/gate/state.hpp"
#include "p2p/types.hpp"

namespace qv::daemon::gate {

// Least time between two connection attempts of a followed member whose attempts fail at
// once: the engine paces its own dials, but an attempt refused without a dial would spin.
inline constexpr std::chrono::seconds kRetryFloor{1};

asio::awaitable<void> member_events_task(p2p::NodeId id, std::shared_ptr<Choice> choice);

}  // namespace qv::daemon::gate
