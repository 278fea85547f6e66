#include "daemon/run/main_loop.hpp"

#include <csignal>
#include <cstring>

#include <asio/dispatch.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/experimental/deferred.hpp>
#include <asio/experimental/parallel_group.hpp>
#include <asio/signal_set.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "base/async/task_set.hpp"
#include "base/log.hpp"
#include "daemon/membership/membership.hpp"

namespace qv::daemon {
namespace {

using namespace asio::experimental::awaitable_operators;

// How long the stop waits for the membership's gossip loop to end once woken (a few hops on the
// packet thread, far less than this).
constexpr auto kGossipLoopEndBound = std::chrono::seconds(2);

constexpr std::string_view kTarget = "quorvanetd";

// Carries an arm's error through the operator that runs two arms together.
struct ArmFailed {
    Error error;
};

asio::awaitable<void> wait_forever() {
    asio::steady_timer t(co_await asio::this_coro::executor, asio::steady_timer::time_point::max());
    co_await t.async_wait(asio::use_awaitable);
}

asio::awaitable<Status> access_arm(std::shared_ptr<AccessWatch> access) {
    if (!access) co_return Status{};
    auto now = access->get();
    for (;;) {
        if (std::holds_alternative<AccessNotUp>(now.value)) {
            now = co_await access->changed(now.version);
            continue;
        }
        if (auto* up = std::get_if<AccessUp>(&now.value)) {
            auto r = co_await up->engine->outbound_loop();
            if (!r)
                co_return std::unexpected(
                    std::move(r).error().context("the access side's data plane stopped"));
            if (up->engine->stopped()) co_return Status{};
            co_return fail("the access side's data plane stopped");
        }
        if (auto* failed = std::get_if<AccessFailed>(&now.value))
            co_return fail("the access side: {}", failed->text);
        co_return Status{};  // stopped
    }
}

asio::awaitable<void> member_arm(std::shared_ptr<DataPlane> plane) {
    auto r = co_await run_data_plane_block(*plane);
    if (!r) throw ArmFailed{std::move(r).error()};
}

asio::awaitable<void> access_arm_or_throw(std::shared_ptr<AccessWatch> access) {
    auto r = co_await access_arm(std::move(access));
    if (!r) throw ArmFailed{std::move(r).error()};
}

asio::awaitable<void> watch_into(Node& d, async::Watch<std::optional<Status>>& end) {
    end.set(co_await data_plane_watch(d));
}

}  // namespace

asio::awaitable<Status> run_data_plane_block(DataPlane& plane) {
    auto r = co_await plane.outbound_loop();
    if (!r) co_return std::unexpected(std::move(r).error().context("data plane stopped"));
    if (plane.stopped()) co_return Status{};
    co_return fail("data plane stopped");
}

asio::awaitable<Status> data_plane_watch(Node& d) {
    if (d.customer_gate) {
        auto r = co_await run_data_plane_block(*d.customer_gate);
        if (!r) co_return r;
        // The customer's gate stops only at the daemon's stop: nothing more to follow.
        co_await wait_forever();
        co_return Status{};
    }
    // The value comes with its version, so a network entered after this read still ends the
    // wait below: no wake-up is lost between the read and the wait.
    auto net = co_await d.network.wait_for([](const auto& n) { return n != nullptr; });
    if (net->member) {
        // The first arm to fail ends both; the other then ends by its cancellation, so the
        // error is the first exception in the order of ending.
        auto ex = co_await asio::this_coro::executor;
        auto [order, e0, e1] =
            co_await asio::experimental::make_parallel_group(
                asio::co_spawn(ex, member_arm(net->member), asio::experimental::deferred),
                asio::co_spawn(ex, access_arm_or_throw(net->access), asio::experimental::deferred))
                .async_wait(asio::experimental::wait_for_one_error(), asio::use_awaitable);
        const std::exception_ptr ended[2] = {e0, e1};
        for (std::size_t i : order) {
            if (!ended[i]) continue;
            try {
                std::rethrow_exception(ended[i]);
            } catch (ArmFailed& f) {
                co_return std::unexpected(std::move(f.error));
            }
        }
    }
    // Every data plane of this network ended as its gate asked, or it has none: wait for the
    // slot to move on rather than run a stopped engine's loop again.
    co_await d.network.wait_for([&](const auto& n) { return n != net; });
    co_return Status{};
}

StopSignals::StopSignals(asio::any_io_executor ex) : set(ex) {
    asio::error_code ec;
    for (int sig : {SIGTERM, SIGHUP, SIGINT}) {
        set.add(sig, ec);
        if (ec) {
            registered = fail_os(ec.value(), fmt::format("registering the handler of {}", ::strsignal(sig)));
            return;
        }
    }
}

asio::awaitable<Status> daemon_main_loop(Node& d, std::function<asio::awaitable<void>()> stop_api,
                                         Notify notify) {
    StopSignals signals(co_await asio::this_coro::executor);
    // Named, not a temporary, into the co_await: g++ 12 would destroy a temporary twice.
    auto loop = daemon_main_loop(d, signals, std::move(stop_api), std::move(notify));
    co_return co_await std::move(loop);
}

asio::awaitable<Status> daemon_main_loop(Node& d, StopSignals& stop_signals,
                                         std::function<asio::awaitable<void>()> stop_api, Notify notify) {
    auto ex = co_await asio::this_coro::executor;
    Status reason = stop_signals.registered;
    asio::signal_set& signals = stop_signals.set;
    async::TaskSet watchers(ex);
    async::Watch<std::optional<Status>> watcher_end;
    auto spawn_watcher = [&] {
        watcher_end.set(std::nullopt);
        watchers.spawn(watch_into(d, watcher_end), "data-plane watcher");
    };
    if (reason) {
        spawn_watcher();
        notify("READY=1");
        for (;;) {
            auto seen = watcher_end.get();
            if (seen.value) {
                if (!*seen.value) {
                    reason = std::move(*seen.value);
                    break;
                }
                spawn_watcher();
                continue;
            }
            auto event =
                co_await (signals.async_wait(asio::use_awaitable) || watcher_end.changed(seen.version));
            if (event.index() == 1) continue;
            const int sig = std::get<0>(event);
            if (sig != SIGHUP) break;
            // One reload at a time; a signal that comes meanwhile waits for the next turn.
            if (auto r = co_await d.hooks.reload(d); !r)
                log::error(kTarget, fmt::format("reload failed, keeping the current configuration: {}",
                                                r.error().joined()));
        }
    }

    // The stop.
    signals.cancel();
    watchers.stop();
    notify("STOPPING=1");
    log::info(kTarget, "shutting down", {log::field("stats", engine_stats_text(d).value_or("none"))});
    co_await stop_api();
    if (!reason) {
        log::warn(kTarget, "stopping on an error, as after a crash: what fails closed stays");
    } else {
        if (auto net = d.network.get().value; net && net->stop_gates) co_await net->stop_gates();
        if (d.customer_gate && d.stop_customer_gate) co_await d.stop_customer_gate();
    }
    // The membership's loops end before the endpoint they gossip through: a loop left waiting on
    // the link store would keep the store, and with it the loop, alive past the exit. The stop
    // only wakes the loop; its end is waited for, within a bound.
    if (auto net = d.network.get().value; net && net->membership) {
        net->membership->stop();
        // A chain adopted just before the stop is on disk before the process ends.
        co_await net->membership->chain_file_flushed();
        if (net->gossip_loop_ended) {
            asio::steady_timer bound(co_await asio::this_coro::executor, kGossipLoopEndBound);
            co_await (net->gossip_loop_ended->wait_for([](bool ended) { return ended; }) ||
                      bound.async_wait(asio::use_awaitable));
        }
    }
    if (d.endpoint) co_await endpoint_close(d, "shutting down");
    co_await watchers.ended();
    co_return reason;
}

}  // namespace qv::daemon
