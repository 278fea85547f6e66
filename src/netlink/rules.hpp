#pragma once
// The default route's policy rules. Per family six rules (priorities 29037 to 29042) and table
// 29046: specific routes of the main table first, the endpoint's UDP packets and the daemon's
// marked sockets by the main table or nowhere, everything else into table 29046, which holds the
// route through the overlay interface and an unreachable default behind it. With the interface
// gone the host's traffic meets the unreachable default: it fails closed.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "base/ip.hpp"
#include "base/socket_mark.hpp"
#include "netlink/message.hpp"
#include "netlink/socket.hpp"

namespace qv::netlink {

inline constexpr std::uint32_t kSocketMark = kDaemonSocketMark;
inline constexpr std::uint32_t kDefaultRouteTable = 29046;
inline constexpr std::uint32_t kFirstRulePriority = 29037;
inline constexpr std::uint32_t kLastRulePriority = 29042;
inline constexpr std::uint32_t kTableUnreachableMetric = 0xffffffff;

// Writes the rules and table 29046 for one family, then removes the source-port rules of other
// ports. The catch-all rule into table 29046 is written before that removal, so that a failure
// there leaves the host closed, not open; the removal's error is then returned.
Status policy_rules_install(Transport& t, bool v6, std::uint32_t overlay_index, std::uint16_t port);
Status policy_rules_install(bool v6, std::uint32_t overlay_index, std::uint16_t port);

// Removes every rule at the six priorities, whatever its selectors, and both routes of table 29046.
Status policy_rules_reset(Transport& t, bool v6);
Status policy_rules_reset(bool v6);

inline constexpr std::uint32_t kInterfaceRulePriority = 900;

// Traffic arriving on the named interfaces goes into `table`; a source of a family narrows that
// family's rules to it (none: any source).
struct InterfaceRules {
    std::uint32_t table = 0;
    std::optional<IpPrefix> source_v4, source_v6;
};

// Brings the interface rules (priority 900) of the names `keep` and the membership's VRF device
// to `wanted`: the rules of those names, and every rule of the names `drop`, that are not wanted
// are deleted, the missing ones written. Rules at other priorities are never touched. Without
// `wanted` it only deletes.
Status interface_rules_sync(Transport& t, const std::vector<std::string>& keep,
                            const std::vector<std::string>& drop, std::uint32_t vrf,
                            const std::optional<InterfaceRules>& wanted);
Status interface_rules_sync(const std::vector<std::string>& keep, const std::vector<std::string>& drop,
                            std::uint32_t vrf, const std::optional<InterfaceRules>& wanted);

// RTM_NEWRULE, exclusive; a rule that exists already is success.
Status rule_add_if_absent(Transport& t, const Message& rule);

}  // namespace qv::netlink
