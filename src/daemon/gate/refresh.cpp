#include "daemon/gate/refresh.hpp"

#include <array>
#include <exception>
#include <random>
#include <vector>

#include <asio/async_result.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/post.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "base/log.hpp"
#include "control/definition.hpp"
#include "daemon/gate/apply.hpp"
#include "daemon/gate/member_events.hpp"
#include "daemon/gate/reachability.hpp"

namespace qv::daemon::gate {

namespace {

// Waits for a change of the routers (0), the records (1) or the wires (2), listening from now
// on: only later changes count.
asio::awaitable<void> recompute_loop(std::shared_ptr<Choice> choice) {
    using namespace asio::experimental::awaitable_operators;
    const std::shared_ptr<Links> links = choice->links;
    const auto versions = [&links] {
        return std::array{links->routers.version(), links->records.version(), links->wires.version()};
    };
    std::array<std::uint64_t, 3> seen = versions();
    std::minstd_rand random(std::random_device{}());
    for (;;) {
        const auto now = versions();
        // Examined from a random one, so that none is preferred when several changed.
        const std::size_t start = random() % 3;
        std::optional<std::size_t> which;
        for (std::size_t k = 0; k < 3 && !which; ++k) {
            const std::size_t i = (start + k) % 3;
            if (now[i] != seen[i]) which = i;
        }
        if (!which) {
            co_await (links->routers.moved(seen[0]) || links->records.moved(seen[1]) ||
                      links->wires.moved(seen[2]));
            continue;
        }
        seen[*which] = now[*which];
        if (*which == 0) refresh(choice);
        else co_await compute_table_blocking(choice);
    }
}

}  // namespace

void refresh(const std::shared_ptr<Choice>& shared) {
    Choice& choice = *shared;
    std::set<p2p::NodeId> follow;
    {
        const control::Definition& state = choice.applied.state;
        std::vector<p2p::NodeId> candidates;
        for (const auto& name : followed_names(choice, state.nodes)) {
            if (const control::Node* n = control::definition_node_by_name(state, name))
                candidates.push_back(n->id);
        }
        if (choice.links) {
            for (const auto& id : choice.links->routers.get().value) candidates.push_back(id);
        }
        for (const auto& id : candidates) {
            if (id != choice.me && control::definition_node_by_id(state, id)) follow.insert(id);
        }
    }
    std::vector<p2p::NodeId> dropped;
    {
        TrackerSet& set = choice.trackers->set;
        if (set.stopped) return;
        for (auto it = set.each.begin(); it != set.each.end();) {
            if (follow.contains(it->first)) {
                ++it;
                continue;
            }
            it->second.abort();
            dropped.push_back(it->first);
            it = set.each.erase(it);
        }
        for (const auto& id : follow) {
            if (!set.each.contains(id))
                set.each.emplace(id, GateTask::spawn(choice.ex, member_events_task(id, shared)));
        }
        if (choice.links && !set.follower) {
            set.follower = GateTask::spawn(choice.ex, recompute_loop(shared));
        }
    }
    for (const auto& id : dropped) set_member_unreachable_unless_tracked(choice, id);
}

void compute_table(Choice& choice) {
    if (!choice.links) return;
    // Copied before `applied` is taken, so that the membership is never held up by a computation.
    const auto records = choice.links->records.get().value;
    const auto wires = choice.links->wires.get().value;
    // Only a router computes a table; the access router brings it.
    if (!choice.applied.router) return;
}

asio::awaitable<void> compute_table_blocking(std::shared_ptr<Choice> choice) {
    try {
        if (choice->blocking) {
            // Posted there and resumed here by hand: the awaiting task must go on on its own
            // executor, never on the pool's thread.
            const auto home = co_await asio::this_coro::executor;
            // A named initiation, not a temporary in the co_await: g++ 12 destroys such a
            // temporary twice, and with it the executor it holds.
            auto initiation = [&choice, &home](auto handler) {
                asio::post(choice->blocking, [choice, home, handler = std::move(handler)]() mutable {
                    std::exception_ptr failed;
                    try {
                        compute_table(*choice);
                    } catch (...) {
                        failed = std::current_exception();
                    }
                    asio::post(home, [handler = std::move(handler), failed]() mutable {
                        std::move(handler)(failed);
                    });
                });
            };
            co_await asio::async_initiate<decltype(asio::use_awaitable), void(std::exception_ptr)>(
                initiation, asio::use_awaitable);
        } else {
            compute_table(*choice);
        }
    } catch (const std::exception& e) {
        log::warn(kTarget, fmt::format("computing the table: {}", e.what()));
    }
}

asio::awaitable<void> recompute_task(std::shared_ptr<Choice> choice) {
    if (!choice->links) co_return;
    co_await recompute_loop(std::move(choice));
}

}  // namespace qv::daemon::gate
