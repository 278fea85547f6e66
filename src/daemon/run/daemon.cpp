#include "daemon/run/daemon.hpp"

#include <asio/co_spawn.hpp>
#include <asio/dispatch.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "base/async/runtime.hpp"
#include "base/log.hpp"
#include "daemon/config/load.hpp"
#include "daemon/core/handler.hpp"
#include "daemon/core/network.hpp"
#include "daemon/core/reload.hpp"
#include "daemon/kernel/default_route.hpp"

namespace qv::daemon {

asio::awaitable<Status> EngineDataPlane::outbound_loop() {
    // The loop belongs to the engine, not to whoever waits for it: a cancelled wait must not
    // cut it in the middle of a packet, so it runs as its own task and reports its end.
    auto end = std::make_shared<async::Watch<std::optional<Status>>>();
    // The handler holds the engine, whose member coroutine points at it, until the loop ends.
    asio::co_spawn(ex_, engine_->outbound_loop(), [end, engine = engine_](std::exception_ptr e, Status s) {
        if (e) s = fail("the outbound loop ended by an exception");
        end->set(std::move(s));
    });
    auto s = co_await end->wait_for([](const std::optional<Status>& v) { return v.has_value(); });
    co_return std::move(*s);
}

std::string EngineDataPlane::stats_text() const { return dataplane::stats_debug_text(engine_->stats); }

StartHooks start_hooks_default() {
    StartHooks h;
    h.home_router = [](Daemon& d) -> asio::awaitable<Status> {
        const auto config = d.current_config();
        co_return std::unexpected(
            not_built("the home router")
                .context(fmt::format("managing the uplink {}", config->uplink->interface)));
    };
    h.remove_stale_default_route_rules = [](const Daemon&, std::string_view reason) {
        remove_stale_default_route_rules(reason);
    };
    h.attach_as_customer = [](Daemon&) -> asio::awaitable<Status> {
        co_return std::unexpected(not_built("the customer role"));
    };
    h.enter_network =
        [](Daemon& d, control::Chain stored,
           std::optional<std::vector<control::SignedBlock>> file_blocks) -> asio::awaitable<Status> {
        co_return co_await core::enter_with_stored_chain(d, std::move(stored), std::move(file_blocks));
    };
    h.join_with_chain_file = [](Daemon& d,
                                std::vector<control::SignedBlock> blocks) -> asio::awaitable<Status> {
        auto chain = control::Chain::from_blocks(std::move(blocks));
        if (!chain) co_return std::unexpected(control::to_error(chain.error()));
        auto joined = co_await core::join_by_chain(d, std::move(*chain));
        if (!joined) co_return std::unexpected(std::move(joined).error());
        co_return Status{};
    };
    h.reload = [](Daemon& d) -> asio::awaitable<Status> {
        auto info = co_await core::daemon_reload(d);
        if (!info) co_return std::unexpected(std::move(info).error());
        co_return Status{};
    };
    // The endpoint's own wait, on its strand; the address in the endpoint's debug form.
    h.home_relay_online = [](Daemon& d) -> asio::awaitable<std::optional<std::string>> {
        auto ep = d.endpoint;
        if (!ep) co_return std::nullopt;
        // A task of the strand, so that the wait runs there; a named value into the co_await.
        auto on_strand = asio::co_spawn(d.net, ep->wait_home_relay(), asio::use_awaitable);
        auto addr = co_await std::move(on_strand);
        if (!addr) co_return std::nullopt;
        co_return p2p::node_addr_text(*addr);
    };
    return h;
}

asio::awaitable<void> endpoint_close(Daemon& d, std::string_view reason) {
    co_await async::run_on(d.net, [&d, reason] {
        // The gossip service belongs to this strand: shut here, not on whichever thread lets go
        // of it last (the daemon's own end runs on another), where its shutdown would race the
        // topics' tasks still running here.
        if (auto& service = d.gossip->service) {
            service->shutdown();
            service.reset();
        }
        d.endpoint->close(reason);
    });
}

std::optional<std::string> engine_stats_text(const Daemon& d) {
    if (d.customer_gate) return d.customer_gate->stats_text();
    auto net = d.network.get().value;
    if (!net || !net->member) return std::nullopt;
    return net->member->stats_text();
}

}  // namespace qv::daemon
