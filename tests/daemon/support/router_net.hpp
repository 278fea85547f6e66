#pragma once
// What the tests of access routers between daemons in namespaces share (on the host and in the
// VM): a router's configuration, a member whose default route goes via the router "r", an
// Internet namespace behind a router's uplink, and a file of the test's own that is removed when
// the test ends.

#include <filesystem>
#include <string>
#include <utility>

#include "daemon/support/gate_net.hpp"

namespace qv::daemon::testing {

// A router's routing domains and tables: carry in VRF 1001, the access side in 1000, the
// sets' table 1100 and the ways' tables above it.
inline constexpr const char* kRouterTables = R"([interface]
vrf = 1001
[forwarding]
enabled = true
[access]
serve = true
vrf = 1000
tables = 1100
)";

// A member without DNS whose default route goes via the router r.
inline std::string member_via_r() {
    return std::string(GateNet::kNoDns) + R"([[route]]
prefix = "0.0.0.0/0"
via = ["r"]
)";
}

// Whether `cmd` succeeded.
inline bool command_ok(const std::string& cmd) {
    int status = -1;
    command_output(cmd, &status);
    return status == 0;
}

// An Internet namespace behind router i's uplink: `inet` holds `far`, router i holds `near`
// as its default gateway's neighbour; the overlay's ranges route back to the router.
class Internet {
public:
    Internet(const GateNet& net, int router, std::string name, std::string near, std::string far,
             const std::string& pool)
        : name_(std::move(name)) {
        const std::string ns = net.ns(router);
        const std::string veth = fmt::format("qvup{}", router);
        ok = command_ok(fmt::format("ip netns add {}", name_)) &&
             command_ok(fmt::format("ip -n {} link set lo up", name_)) &&
             command_ok(
                 fmt::format("ip -n {} link add {} type veth peer name up0 netns {}", ns, veth, name_)) &&
             command_ok(fmt::format("ip -n {} addr add {}/24 dev {}", ns, near, veth)) &&
             command_ok(fmt::format("ip -n {} link set {} up", ns, veth)) &&
             command_ok(fmt::format("ip -n {} addr add {}/24 dev up0", name_, far)) &&
             command_ok(fmt::format("ip -n {} link set up0 up", name_)) &&
             command_ok(fmt::format("ip -n {} route add default via {}", ns, far)) &&
             command_ok(fmt::format("ip -n {} route add {} via {}", name_, pool, near)) &&
             command_ok(fmt::format("ip netns exec {} sysctl -qw net.ipv4.ip_forward=1", ns)) &&
             // No IPv6 on the uplink: its solicitations would count as traffic there.
             command_ok(
                 fmt::format("ip netns exec {} sysctl -qw net.ipv6.conf.{}.disable_ipv6=1", ns, veth)) &&
             command_ok(fmt::format("ip netns exec {} sysctl -qw net.ipv6.conf.up0.disable_ipv6=1", name_));
    }
    ~Internet() { command_ok(fmt::format("ip netns delete {}", name_)); }
    std::string in(const std::string& cmd, int* status = nullptr) const {
        return command_output(fmt::format("ip netns exec {} {}", name_, cmd), status);
    }
    bool ok = false;

private:
    std::string name_;
};

// Removes `path` at the end of the scope, whatever the test made of it.
struct RemovedAtEnd {
    std::string path;
    explicit RemovedAtEnd(std::string p) : path(std::move(p)) {}
    RemovedAtEnd(const RemovedAtEnd&) = delete;
    RemovedAtEnd& operator=(const RemovedAtEnd&) = delete;
    ~RemovedAtEnd() {
        std::error_code ignored;
        std::filesystem::remove(path, ignored);
    }
};

}  // namespace qv::daemon::testing
