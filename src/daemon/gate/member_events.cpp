/*
 * Runs the life of one tracked member as a loop: look the member up in the applied state, ask the
 * engine for a connection, mark it reachable, wait for the close, mark it unreachable and start
 * over. Members whose names decide routes are retried quickly, while wired routers back off
 * between attempts. The marks go through set_member_reachable, which moves the routes. The loop
 * ends when the engine has stopped or when the wait for a new state reports that none will come.
 */
#include "daemon/gate/member_events.hpp"

#include <algorithm>
#include <limits>
#include <optional>
#include <string>

#include <asio/experimental/awaitable_operators.hpp>
#include <fmt/format.h>

#include "base/log.hpp"
#include "control/definition.hpp"
#include "daemon/gate/apply.hpp"
#include "daemon/gate/reachability.hpp"

namespace qv::daemon::gate {

namespace {

struct Look {
    std::string name;
    bool followed = false;
};

// Gives nothing when the applied state does not list the member. Whether it is followed is decided
// by name and looked up afresh on each turn, so a new state can change how the member is retried
// and logged.
std::optional<Look> look_up(Choice& choice, const p2p::NodeId& id) {
    const control::Node* node = control::definition_node_by_id(choice.applied.state, id);
    if (!node) return std::nullopt;
    return Look{node->name, followed_names(choice, choice.applied.state.nodes).contains(node->name)};
}

// 2, 4, 8, 16, 32 and then 64 s.
std::chrono::seconds backoff(std::uint32_t attempts) {
    // The cap keeps the shift small however far attempts has counted.
    return std::chrono::seconds(std::uint64_t{1} << std::min<std::uint32_t>(attempts, 6));
}

// Asks without dialing, to cut a back-off short when a connection comes up some other way. The
// answer is dropped, since the loop asks again anyway.
asio::awaitable<void> connected_or_given_up(std::shared_ptr<dataplane::Engine> engine, p2p::NodeId id) {
    (void)co_await engine->peer_connection(id, dataplane::WaitMode::never_dial,
                                           engine->now() + dataplane::dial_limit);
}

}  // namespace

asio::awaitable<void> member_events_task(p2p::NodeId id, std::shared_ptr<Choice> shared) {
    using namespace asio::experimental::awaitable_operators;
    // The reference holds as long as the task does, because shared lives in the coroutine's frame.
    Choice& choice = *shared;
    const std::shared_ptr<dataplane::Engine> engine = choice.engine;
    bool been_reachable = false;
    bool reported_out = false;
    std::uint32_t attempts = 0;
    // When the last failed attempt of a followed member began: the next waits out the floor.
    std::optional<dataplane::MonoTime> failed_at;
    for (;;) {
        // Read before the lookup: a state that arrives during the lookup or the dial then differs
        // from seen, and the waits below return at once instead of missing it.
        const std::uint64_t seen = choice.states.version();
        const auto look = look_up(choice, id);
        if (!look) {
            if (!co_await choice.states.changed(seen)) co_return;
            continue;
        }
        const auto field = log::field(look->followed ? "via" : "router", look->name);
        if (look->followed && failed_at) {
            const auto since = engine->now() - *failed_at;
            // The floor counts from the start of the failed attempt: one refused after 0.1 s waits
            // 0.9 s more, one that took 5 s does not wait.
            if (since < kRetryFloor) co_await choice_sleep(choice, kRetryFloor - since);
        }
        const auto began = engine->now();
        auto got = co_await engine->peer_connection(id, dataplane::WaitMode::dial_when_allowed,
                                                    began + dataplane::dial_limit);
        if (got) {
            got->link.reset();  // the engine keeps its own
            attempts = 0;
            failed_at.reset();
            if (!look->followed) log::info(kTarget, "a wire to it: a link", {field});
            else if (been_reachable)
                log::info(kTarget, "reachable again: the routes it comes first in go via it", {field});
            else log::info(kTarget, "reachable: the routes it comes first in go via it", {field});
            been_reachable = true;
            set_member_reachable(choice, id, true);
            co_await engine->connection_closed(id);
            if (engine->stopped()) co_return;
            if (look->followed)
                log::warn(kTarget, "its connection closed: its routes go by their next way meanwhile",
                          {field});
            else log::info(kTarget, "its wire closed: no link to it meanwhile", {field});
            // The close was just logged, so the failed attempts that follow it are not logged as
            // well.
            reported_out = true;
            set_member_reachable(choice, id, false);
            continue;
        }
        if (engine->stopped()) co_return;
        // The engine does not know this peer, so asking again is of no use before the state
        // changes.
        if (got.error().kind == dataplane::PingError::Kind::unknown_peer) {
            if (!co_await choice.states.changed(seen)) co_return;
            continue;
        }
        if (!reported_out) {
            const std::string why = got.error().text();
            if (look->followed)
                log::warn(kTarget,
                          fmt::format("unreachable ({}): its routes go by their next way meanwhile", why),
                          {field});
            else log::debug(kTarget, fmt::format("no wire ({}): no link to it meanwhile", why), {field});
            reported_out = true;
        }
        if (look->followed) {
            failed_at = began;
            continue;
        }
        // Stops at the maximum, since wrapping to 0 would start the back-off over. Counted before
        // the wait, so the first failure waits 2 s.
        if (attempts < std::numeric_limits<std::uint32_t>::max()) ++attempts;
        // Whichever ends first cancels the other, and the loop then asks for the connection again.
        co_await (choice_sleep(choice, backoff(attempts)) || connected_or_given_up(engine, id));
    }
}

}  // namespace qv::daemon::gate
