/*
 * Brings the router up in one coroutine: the uplink, its lease, the clock, then the LAN. A side
 * that cannot start ends it with an error, while a wait that runs out is only logged and start-up
 * goes on.
 */
#include "router/home_router.hpp"

#include <fmt/format.h>

#include "base/log.hpp"

namespace qv::router {

namespace {
constexpr std::string_view kTarget = "quorvanetd";
}

asio::awaitable<Result<std::unique_ptr<HomeRouter>>> home_router_start(HomeRouterConfig config,
                                                                       asio::any_io_executor ex) {
    auto uplink = uplink_start(config.uplink, ex, config.options);
    if (!uplink)
        co_return std::unexpected(
            uplink.error().context(fmt::format("managing the uplink {}", config.uplink)));
    if (!co_await uplink_wait_for_lease(**uplink, config.lease_wait))
        log::warn(kTarget, "no DHCP lease yet: going on, the client keeps asking",
                  {log::field("interface", config.uplink)});
    // The clock is read first, so a host whose time is already set skips the wait.
    if (!clock_is_set(config.options.clock.now()) &&
        !co_await uplink_wait_for_clock(**uplink, config.clock_wait))
        log::warn(kTarget, "the clock is not set yet: TLS may fail until it is");
    std::unique_ptr<LanHandle> lan;
    if (config.lan) {
        auto up = lan_up(config.lan->interface, config.lan->address, config.state_dir / "lan-leases",
                         **uplink, ex, config.options);
        // Returning here also destroys the local `uplink`, so a LAN that fails does not leave the
        // uplink's handle behind.
        if (!up)
            co_return std::unexpected(
                up.error().context(fmt::format("serving the LAN {}", config.lan->interface)));
        lan = std::move(*up);
    }
    co_return std::make_unique<HomeRouter>(std::move(*uplink), std::move(lan));
}

}  // namespace qv::router
