#pragma once
// The uplink's side of the home router: the DHCPv4 client that takes the uplink's address,
// default route and name servers, the application of each lease to the host, and the clock task
// that sets the time from the lease's time servers.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <asio/any_io_executor.hpp>

#include "base/async/task_set.hpp"
#include "base/error.hpp"
#include "router/lease.hpp"
#include "router/sntp.hpp"

namespace qv::router {

// Where the host's files are: tests point these into a folder of their own, and the daemon's
// host fixture gives a private /etc.
struct HostPaths {
    std::filesystem::path sysfs_net = "/sys/class/net";
    std::filesystem::path proc_ipv4 = "/proc/sys/net/ipv4";
    std::filesystem::path resolv_conf = "/etc/resolv.conf";
};

// The wall clock and the setter of the system clock: arguments, so that tests move time and
// catch steps without touching the host's clock.
struct WallClock {
    std::function<WallNanos()> now;
    std::function<Status(WallNanos)> set;
};
WallClock system_wall_clock();

struct UplinkOptions {
    HostPaths paths;
    WallClock clock = system_wall_clock();
    std::string public_time_host = kPublicTimeHost;
    // How long the carrier is waited for before asking anyway (100 reads, 50 ms apart).
    int carrier_polls = 100;
    std::chrono::milliseconds carrier_poll{50};
};

// The uplink's tasks and what they report. Dropping it stops the client and then the clock task;
// the lease channel then reads closed, and readers keep what they had.
class UplinkHandle {
public:
    UplinkHandle(std::string interface, asio::any_io_executor ex);
    ~UplinkHandle();
    UplinkHandle(const UplinkHandle&) = delete;
    UplinkHandle& operator=(const UplinkHandle&) = delete;

    const std::string& interface() const { return interface_; }
    const std::shared_ptr<LeaseChannel>& leases() const { return leases_; }
    const std::shared_ptr<ClockChannel>& clock() const { return clock_; }

    asio::awaitable<std::optional<Lease>> wait_lease(std::chrono::milliseconds within) {
        return router::wait_lease(*leases_, within);
    }
    asio::awaitable<bool> wait_clock(std::chrono::milliseconds within) {
        return router::wait_clock(*clock_, within);
    }

    // The tasks, client first; separate sets so that the client stops before the clock task.
    async::TaskSet& client_tasks() { return *client_; }
    async::TaskSet& clock_tasks() { return *clock_task_; }

private:
    std::string interface_;
    std::shared_ptr<LeaseChannel> leases_;
    std::shared_ptr<ClockChannel> clock_;
    std::unique_ptr<async::TaskSet> client_, clock_task_;
};

// Brings lo and the uplink up, opens the client's socket and starts the client and clock tasks
// on `ex` (a strand). Fails, with nothing started, when the uplink has no valid name, no index,
// no hardware address, or the socket cannot be had.
Result<std::unique_ptr<UplinkHandle>> uplink_start(const std::string& interface, asio::any_io_executor ex,
                                                   UplinkOptions options = {});

// The start-up's names for the two waits.
inline asio::awaitable<std::optional<Lease>> uplink_wait_for_lease(UplinkHandle& h,
                                                                   std::chrono::milliseconds within) {
    return h.wait_lease(within);
}
inline asio::awaitable<bool> uplink_wait_for_clock(UplinkHandle& h, std::chrono::milliseconds within) {
    return h.wait_clock(within);
}

// The time limit of attempt `i` (from 0) of a DISCOVER or REQUEST: 4 s doubled, at most 64 s.
std::chrono::seconds dhcp_attempt_limit(unsigned i);
// The limit of one renewal or rebinding attempt with `remaining` left before the entry's end.
std::chrono::nanoseconds dhcp_renewal_limit(std::chrono::nanoseconds remaining);
// The cap on every lease timer: ten years.
inline constexpr std::chrono::seconds kLeaseTimerCap{315360000};

// The step of the clock task: the clock right, stepped, or the error. Logs as the clock does.
Status step_clock(const SntpAnswer& answer, const std::string& server, const WallClock& clock);

}  // namespace qv::router
