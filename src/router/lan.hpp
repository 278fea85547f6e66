#pragma once
// The LAN's side of the home router: the interface up with the router's address, the NAT table,
// forwarding, and the DHCP server task that keeps its leases in a file across restarts.

#include <filesystem>
#include <memory>
#include <string>

#include <asio/any_io_executor.hpp>

#include "base/async/task_set.hpp"
#include "base/error.hpp"
#include "base/ip.hpp"
#include "router/lan_server.hpp"
#include "router/uplink.hpp"

namespace qv::router {

// The running DHCP server; dropping it (or stop()) ends the task.
class LanHandle {
public:
    explicit LanHandle(asio::any_io_executor ex) : tasks_(ex) {}
    void stop() { tasks_.stop(); }
    async::TaskSet& tasks() { return tasks_; }

private:
    async::TaskSet tasks_;
};

// In this order: the LAN interface up with `address`, the NAT table through nft, then IPv4
// forwarding (so a refused ruleset never leaves the host forwarding without its filter), the
// server's socket, the kept leases, the server task on `ex`.
Result<std::unique_ptr<LanHandle>> lan_up(const std::string& interface, const IpPrefix& address,
                                          std::filesystem::path leases_path, const UplinkHandle& uplink,
                                          asio::any_io_executor ex, UplinkOptions options = {});

// The kept leases: a regular file only, at most kLeasesFileLimit bytes of it read; lines that do
// not read are skipped, so a damaged file gives what could be read.
LeaseMap leases_read(const std::filesystem::path& path);

}  // namespace qv::router
