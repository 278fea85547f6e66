#pragma once
// The home router as the daemon starts it: the uplink's lease and clock waited for (each only so
// long, with a warning), then the LAN served. One call at start-up, one object held until the
// stop.

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include "base/error.hpp"
#include "base/ip.hpp"
#include "router/lan.hpp"
#include "router/uplink.hpp"

namespace qv::router {

struct HomeRouterConfig {
    std::string uplink;  // [uplink] interface
    struct Lan {
        std::string interface;
        IpPrefix address;
    };
    std::optional<Lan> lan;           // [lan], when set
    std::filesystem::path state_dir;  // "lan-leases" is kept here
    UplinkOptions options;
    std::chrono::milliseconds lease_wait{30000};
    std::chrono::milliseconds clock_wait{10000};
};

class HomeRouter {
public:
    HomeRouter(std::unique_ptr<UplinkHandle> uplink, std::unique_ptr<LanHandle> lan)
        : uplink_(std::move(uplink)), lan_(std::move(lan)) {}
    ~HomeRouter() { stop(); }
    HomeRouter(const HomeRouter&) = delete;
    HomeRouter& operator=(const HomeRouter&) = delete;

    // Ends the LAN's server, then the uplink's client and clock. What they set on the host (the
    // addresses, the route, forwarding, the NAT table) stays, and no lease is released.
    void stop() {
        lan_.reset();
        uplink_.reset();
    }
    UplinkHandle* uplink() { return uplink_.get(); }

private:
    std::unique_ptr<UplinkHandle> uplink_;
    std::unique_ptr<LanHandle> lan_;
};

// Starts the uplink ("managing the uplink {}" on failure), waits for its first lease and, unless
// the clock is set, for the clock, warning when they do not come, then serves the LAN when one
// is configured ("serving the LAN {}" on failure). `ex` is a strand the router's tasks run on.
asio::awaitable<Result<std::unique_ptr<HomeRouter>>> home_router_start(HomeRouterConfig config,
                                                                       asio::any_io_executor ex);

}  // namespace qv::router
