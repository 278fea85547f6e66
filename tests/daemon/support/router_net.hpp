#pragma once
// What the tests of access routers between daemons in namespaces share (on the host and in the
// VM): a router's configuration, a member whose default route goes via the router "r", and a
// file of the test's own that is removed when the test ends.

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
