#pragma once
// The forwarding report: what changed in what this node forwards for others, whether the
// kernel's switches let it, and for each member route whether it is in use and via whom, or why
// not. Only changes are logged, so a steady state writes nothing.

#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "daemon/gate/state.hpp"

namespace qv::daemon::gate {

// The kernel's forwarding switches; tests point them elsewhere.
struct ForwardingSwitches {
    std::filesystem::path ipv4 = "/proc/sys/net/ipv4/ip_forward";
    std::filesystem::path ipv6 = "/proc/sys/net/ipv6/conf/all/forwarding";
};

void report_forwarding(const InEffect& before, const InEffect& now, const std::set<std::string>& followed,
                       const ForwardingSwitches& switches = {});

// Whether a switch file lets packets through: off when unreadable or exactly "0" once trimmed.
bool forwarding_switch_on(const std::filesystem::path& path);

}  // namespace qv::daemon::gate
