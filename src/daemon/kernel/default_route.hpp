#pragma once
// The fail-closed default route across the daemon's lifetimes. A gate that sends everything
// through an exit has the kernel hold, per address family, policy rules and a table that make
// the host's traffic fail closed while the overlay is down (netlink/rules.hpp). They outlive the
// process that wrote them when it dies or stops on an error, and on purpose across a planned
// restart. Here: their removal at start (what an earlier run left) and at a gate's stop (unless
// a restart is marked); `quorvanetd reset` uses the same removal.

#include <array>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.hpp"
#include "base/error.hpp"
#include "daemon/kernel/restart_mark.hpp"

namespace qv::daemon {

enum class AddressFamily { v4, v6 };
inline constexpr std::array kAddressFamilies{AddressFamily::v4, AddressFamily::v6};

// "V4" or "V6", as messages and log fields write a family.
std::string_view family_text(AddressFamily family);

// What the removals ask of the host: the overlay interfaces present (under `sys_class_net`),
// and the removal of one family's rules and routes (empty: netlink::policy_rules_reset over a
// socket of its own). Tests point them at a folder of their own and at the recording fake.
struct DefaultRouteHost {
    std::filesystem::path sys_class_net = "/sys/class/net";
    std::function<Status(AddressFamily)> reset_family;

    // Another daemon's overlay interfaces, sorted.
    std::vector<std::string> overlay_interfaces() const;
    Status reset(AddressFamily family) const;
};

// At start: removes both families' rules and routes unless another daemon's overlay interface
// is present, then says so with `reason`. Never fails: a refused removal is logged and the other
// family is still tried.
void remove_stale_default_route_rules(std::string_view reason, const DefaultRouteHost& host = {});

// At a gate's stop, or when its bring-up fails after it began to write the default route: the
// rules of `families` are removed, unless the list is not empty and the restart mark holds at the
// clock's now. Never fails: a refused removal is a warning and the next family is still tried.
void default_route_rules_at_stop(const std::vector<AddressFamily>& families, const Clock& clock,
                                 const RestartMark& mark = restart_mark(), const DefaultRouteHost& host = {});
void default_route_rules_at_stop(const std::vector<AddressFamily>& families);

}  // namespace qv::daemon
