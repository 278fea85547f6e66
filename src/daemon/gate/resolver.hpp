#pragma once
// The gate's DNS step: with `[resolver]`, the network's DNS front on this node's overlay
// addresses (IPv6, then IPv4), bound to the overlay interface, asking `here` for every name.

#include <memory>
#include <optional>
#include <string>

#include "base/error.hpp"
#include "base/ip.hpp"
#include "daemon/gate/state.hpp"
#include "dns/start.hpp"

namespace qv::daemon::gate {

// None without `[resolver]`; an error is "starting the network's DNS server" over the cause.
Result<std::shared_ptr<dns::FrontServer>> gate_resolver_start(const Routing& routing,
                                                              const std::string& interface,
                                                              const IpAddr& ipv6,
                                                              const std::optional<IpPrefix>& ipv4);

}  // namespace qv::daemon::gate
