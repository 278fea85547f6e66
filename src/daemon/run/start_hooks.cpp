#include "daemon/run/start_hooks.hpp"

#include <asio/co_spawn.hpp>
#include <asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "daemon/core/handler.hpp"
#include "daemon/core/network.hpp"
#include "daemon/core/reload.hpp"
#include "daemon/customer/startup.hpp"
#include "daemon/kernel/default_route.hpp"

namespace qv::daemon {

StartHooks start_hooks_default() {
    StartHooks h;
    h.home_router = [](Node& d) -> asio::awaitable<Status> {
        const auto config = d.current_config();
        router::HomeRouterConfig wanted;
        wanted.uplink = config->uplink->interface;
        if (config->lan)
            wanted.lan = router::HomeRouterConfig::Lan{config->lan->interface, config->lan->address};
        wanted.state_dir = d.state_dir.root();
        // Its tasks are light (a lease, a clock, a LAN's DHCP): they run on the owner.
        auto started = co_await router::home_router_start(std::move(wanted), d.net);
        if (!started) co_return std::unexpected(std::move(started).error());
        d.home_router = std::move(*started);
        co_return Status{};
    };
    h.remove_stale_default_route_rules = [](const Node&, std::string_view reason) {
        remove_stale_default_route_rules(reason);
    };
    h.attach_as_customer = [](Node& d) -> asio::awaitable<Status> {
        co_return co_await customer::daemon_attach_as_customer(d);
    };
    h.enter_network =
        [](Node& d, control::Chain stored,
           std::optional<std::vector<control::SignedBlock>> file_blocks) -> asio::awaitable<Status> {
        co_return co_await core::enter_with_stored_chain(d, std::move(stored), std::move(file_blocks));
    };
    h.join_with_chain_file = [](Node& d,
                                std::vector<control::SignedBlock> blocks) -> asio::awaitable<Status> {
        auto chain = control::Chain::from_blocks(std::move(blocks));
        if (!chain) co_return std::unexpected(control::to_error(chain.error()));
        auto joined = co_await core::join_by_chain(d, std::move(*chain));
        if (!joined) co_return std::unexpected(std::move(joined).error());
        co_return Status{};
    };
    h.reload = [](Node& d) -> asio::awaitable<Status> {
        auto info = co_await core::daemon_reload(d);
        if (!info) co_return std::unexpected(std::move(info).error());
        co_return Status{};
    };
    // The endpoint's own wait, on its strand; the address in the endpoint's debug form.
    h.home_relay_online = [](Node& d) -> asio::awaitable<std::optional<std::string>> {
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

}  // namespace qv::daemon
