/*
 * Keeps the member tasks in step with the applied state, and turns that state, the records and the
 * wires into a table that is installed on the router. The refresh that first finds links also
 * starts recompute_loop, which refreshes again when the routers change and recomputes when the
 * records or wires do. A computation has three stages: compute_inputs copies from the Choice,
 * compute_run works on the copy alone, and install_table writes the result back. The first and
 * last touch the Choice and belong on its owner's executor, while the middle one may run on the
 * blocking executor.
 */
#include "daemon/gate/refresh.hpp"

#include <algorithm>
#include <array>
#include <chrono>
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
#include "daemon/access/plan.hpp"
#include "daemon/access/sets.hpp"
#include "daemon/gate/apply.hpp"
#include "daemon/gate/member_events.hpp"
#include "daemon/gate/reachability.hpp"

namespace qv::daemon::gate {

namespace {

// Waits for a change of the routers (0), the records (1) or the wires (2), listening from now
// on: only later changes count.
asio::awaitable<void> recompute_loop(std::shared_ptr<Choice> choice) {
    using namespace asio::experimental::awaitable_operators;
    // Used without a null check: refresh and recompute_task both make sure of the links before
    // they start this loop.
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
            // Starting from 2, the order is 2, 0, 1, so all three are examined once.
            const std::size_t i = (start + k) % 3;
            if (now[i] != seen[i]) which = i;
        }
        if (!which) {
            // Returns as soon as one of the three has moved past the version last seen, and the
            // next turn finds out which.
            co_await (links->routers.moved(seen[0]) || links->records.moved(seen[1]) ||
                      links->wires.moved(seen[2]));
            continue;
        }
        // Marks just the one being handled, at the version read before the work. Others that
        // changed, and changes made during the work, are still unseen and get their own turn,
        // while several changes of one source before that reading cost a single run.
        seen[*which] = now[*which];
        if (*which == 0) refresh(choice);
        else co_await compute_table_blocking(choice);
    }
}

}  // namespace

// Works out who should be tracked, then aborts and starts tasks by the difference. Members tracked
// before and after keep their running task, and with it their connection and back-off. Safe to
// repeat with an unchanged state, as it then starts and drops nothing.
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
            // Leaves out this node itself and routers the state does not list. The set also merges
            // a member that is both followed and a router, so that it gets one task.
            if (id != choice.me && control::definition_node_by_id(state, id)) follow.insert(id);
        }
    }
    std::vector<p2p::NodeId> dropped;
    {
        TrackerSet& set = choice.trackers->set;
        // After a stop no task may be started, since nothing would abort it any more.
        if (set.stopped) return;
        for (auto it = set.each.begin(); it != set.each.end();) {
            if (follow.contains(it->first)) {
                ++it;
                continue;
            }
            it->second.abort();
            dropped.push_back(it->first);
            // erase gives the next position; the old iterator is no longer valid after it.
            it = set.each.erase(it);
        }
        for (const auto& id : follow) {
            if (!set.each.contains(id))
                set.each.emplace(id, GateTask::spawn(choice.ex, member_events_task(id, shared)));
        }
        // Started once and kept over later refreshes, including those that the loop itself asks
        // for.
        if (choice.links && !set.follower) {
            set.follower = GateTask::spawn(choice.ex, recompute_loop(shared));
        }
    }
    // Only after the set is up to date: the mark is skipped for a member still in it, so marking
    // before the erase would leave a dropped member reachable.
    for (const auto& id : dropped) set_member_unreachable_unless_tracked(choice, id);
}

// Copies all that a computation needs, so that it can run on another thread while the Choice goes
// on changing. Gives nothing without links or without a router, and then no table is computed.
std::optional<ComputeInputs> compute_inputs(const Choice& choice) {
    if (!choice.links) return std::nullopt;
    const std::shared_ptr<const Router> router = choice.applied.router;
    if (!router) return std::nullopt;
    ComputeInputs in;
    for (const auto& [id, record] : choice.links->records.get().value) in.records.emplace(id, record.wires);
    in.wires = choice.links->wires.get().value;
    in.state = choice.applied.state;
    in.me = choice.me;
    // The router's sets by name, each the copy the chain (else its plan) wants.
    std::set<std::string> names;
    for (const auto& set : router->sets) names.insert(set.name);
    for (const auto& set : router->held) names.insert(set.name);
    for (const auto& name : names) {
        std::optional<access::SetHash> wanted;
        // The hash in the network state comes first; the router's own wish counts only for a name
        // the state does not have.
        if (auto at = in.state.sets.find(name); at != in.state.sets.end()) wanted = at->second;
        else wanted = access::router_wanted_hash(*router, name);
        // A set without a matching copy is left out of the inputs rather than failing the
        // computation.
        if (const access::Set* copy = access::sets_find_by_name(*router, name, wanted))
            in.held.emplace(name, control::HeldSet{copy->prefixes, copy->hash});
    }
    return in;
}

// Reads nothing but its argument, which is what lets it run away from the Choice's owner.
ComputedNow compute_run(const ComputeInputs& in) {
    const auto start = std::chrono::steady_clock::now();
    auto table = std::make_shared<const control::Computed>(
        control::compute_table(in.state, in.held, in.records, in.me, in.wires));
    const auto took = std::max(std::chrono::nanoseconds(0), std::chrono::steady_clock::now() - start);
    log::debug(kTarget, "computed the table",
               {log::field("took_us", std::chrono::duration_cast<std::chrono::microseconds>(took).count()),
                log::field("rows", table->decide.size()), log::field("heap", "-")});
    return ComputedNow{std::move(table), took};
}

// Puts a computed table into effect. A router in computed mode first gets the plan installed in
// the kernel, and only when that yields a new router does the Choice take it over. Without such a
// router the table is still kept for readers of choice.computed.
void install_table(Choice& choice, ComputedNow computed) {
    const std::shared_ptr<const Router> router = choice.applied.router;
    if (router && router->computed_mode() && computed.table) {
        const access::KernelHost host = choice_kernel_host(choice);
        auto plan = std::make_shared<const access::Computing>(
            access::computing_from_table(*computed.table, choice.applied.state, router->tables));
        if (auto installed = access::install_computing(*router, plan, host)) {
            choice.applied.router = std::make_shared<const Router>(std::move(*installed));
            // Applied after the router is replaced, so that the state meets the new plan rather
            // than the old one.
            apply_network_state(choice, nullptr);
            // True for the first installed plan alone: it fills the list of tables whose default
            // routes are to be settled, and later plans work on what is left of it.
            if (!std::exchange(choice.settled, true) && choice.router_index)
                choice.unsettled = access::router_default_route_tables(*choice.applied.router);
            // The call returns what it could not settle, and that remainder is tried again at the
            // next table.
            if (!choice.unsettled.empty() && choice.router_index)
                choice.unsettled = access::settle_default_routes(choice.applied.kernel, *choice.router_index,
                                                                 host, choice.unsettled);
            // Published last, when the state has been applied and the default routes tried with
            // this router.
            choice.planned.set(choice.applied.router);
        } else if (!choice.unsettled.empty() && choice.router_index) {
            // The plan stands; what its first defaults could not settle is tried again.
            choice.unsettled = access::settle_default_routes(choice.applied.kernel, *choice.router_index,
                                                             host, choice.unsettled);
        }
    }
    // Moved from only here, because the plan above is built from the table it holds.
    choice.computed.now = std::make_shared<const ComputedNow>(std::move(computed));
}

// Computes on the calling thread and lets exceptions through to the caller, unlike
// compute_table_blocking.
void compute_table(Choice& choice) {
    auto in = compute_inputs(choice);
    if (!in) return;
    install_table(choice, compute_run(*in));
}

// Runs the same three stages, with the middle one on the blocking executor if there is one. A
// failure derived from std::exception ends as a warning here, so that recompute_loop goes on with
// the next change.
asio::awaitable<void> compute_table_blocking(std::shared_ptr<Choice> choice) {
    try {
        auto in = compute_inputs(*choice);
        if (!in) co_return;
        if (choice->blocking) {
            // Computed there, installed here: the Choice belongs to its owner. Posted there and
            // resumed here by hand, so that the awaiting task goes on on its own executor.
            const auto home = co_await asio::this_coro::executor;
            auto inputs = std::make_shared<const ComputeInputs>(std::move(*in));
            // A named initiation, not a temporary in the co_await: g++ 12 destroys such a
            // temporary twice, and with it the executor it holds.
            auto initiation = [&choice, &home, inputs](auto handler) {
                // The posted work holds its inputs, the way home and the handler by value, and so
                // does not depend on the references that the outer lambda captures.
                asio::post(choice->blocking, [inputs, home, handler = std::move(handler)]() mutable {
                    std::exception_ptr failed;
                    auto result = std::make_shared<ComputedNow>();
                    try {
                        *result = compute_run(*inputs);
                    } catch (...) {
                        // An exception must not escape into the blocking executor's thread; it is
                        // carried back along with the result.
                        failed = std::current_exception();
                    }
                    // The handler resumes the coroutine, so it is called on the home executor and
                    // not on the blocking one.
                    asio::post(home, [handler = std::move(handler), failed, result]() mutable {
                        std::move(handler)(failed, result);
                    });
                });
            };
            // A failure there comes back as the exception, thrown here.
            auto result =
                co_await asio::async_initiate<decltype(asio::use_awaitable),
                                              void(std::exception_ptr, std::shared_ptr<ComputedNow>)>(
                    initiation, asio::use_awaitable);
            // The gate may have been stopped while the table was being computed; the result is
            // then dropped, so that no rules are installed after the stop.
            if (!choice->trackers->set.stopped) install_table(*choice, std::move(*result));
        } else {
            install_table(*choice, compute_run(*in));
        }
    } catch (const std::exception& e) {
        log::warn(kTarget, fmt::format("computing the table: {}", e.what()));
    }
}

// Runs the loop in the caller's own task, and returns at once when there are no links to watch.
asio::awaitable<void> recompute_task(std::shared_ptr<Choice> choice) {
    if (!choice->links) co_return;
    co_await recompute_loop(std::move(choice));
}

}  // namespace qv::daemon::gate
