#include "daemon/node/node.hpp"

#include <asio/co_spawn.hpp>
#include <asio/dispatch.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "base/async/runtime.hpp"
#include "base/log.hpp"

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

bool config_asks_default_route(const config::Config& c) {
    if (c.access && c.access->network) return true;
    if (c.interface.vrf) return false;
    for (const auto& r : c.route)
        if (r.prefix && r.prefix->len() == 0) return true;
    return false;
}

bool daemon_has_default_route(const Node& d) {
    if (!config_asks_default_route(*d.current_config())) return false;
    if (d.customer_gate) return true;
    const auto net = d.network.get().value;
    return net && net->member;
}

asio::awaitable<void> endpoint_close(Node& d, std::string_view reason) {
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

std::optional<std::string> engine_stats_text(const Node& d) {
    if (d.customer_gate) return d.customer_gate->stats_text();
    auto net = d.network.get().value;
    if (!net || !net->member) return std::nullopt;
    return net->member->stats_text();
}

}  // namespace qv::daemon
