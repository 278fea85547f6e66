#pragma once
// The overlay interface in the host's own routing tables: the TUN device with its name and MTU,
// the node's IPv4 address as a host address with a route to the overlay's IPv4 network
// through it (this address as the preferred source), the IPv6 address with its own prefix
// length, and the further routes that lead into the overlay. Dropping the interface closes
// the device, which removes it together with its addresses and routes.
//
// Nothing is rolled back on a failure: the device is closed on the way out, which removes
// what hangs on it.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <asio/any_io_executor.hpp>

#include "base/error.hpp"
#include "base/ip.hpp"
#include "tun/device.hpp"

namespace qv::tun {

struct InterfaceRequest {
    std::string name;
    std::vector<IpPrefix> routes;  // written in this order, after the IPv4 network
    std::optional<IpPrefix> ipv4;  // this node's address with the overlay network's length
    std::optional<IpPrefix> ipv6;  // this node's address with its prefix length
    std::uint16_t mtu = 1280;
    // Reads may carry TCP super-packets (tun/offload.hpp): far fewer reads and writes for TCP.
    bool offload = true;
};

struct OverlayInterface {
    std::string name;  // as the kernel reports it
    TunDevice device;
    std::uint16_t mtu = 0;
};

Result<OverlayInterface> overlay_interface_create(asio::any_io_executor ex, const InterfaceRequest& request);

}  // namespace qv::tun
