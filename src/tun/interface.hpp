#pragma once
// The overlay interface: the TUN device with its name and MTU, the node's IPv4 address as a host
// address with a route to the overlay's IPv4 network through it (this address as the preferred
// source), the IPv6 address with its own prefix length, and the further routes that lead into
// the overlay. Dropping the interface closes the device, which removes it together with its
// addresses and routes.
//
// It sits in the host's own routing tables, or in a VRF of its own: enslaved to the VRF device
// "qvvrf{n}" (made if missing; a device of that name that is not a VRF of table n is refused),
// its routes in table n, which also holds unreachable routes for the node's own networks and
// for both defaults, so that nothing the table does not route leaks to the host's tables. A
// kernel without VRF support fails with "making the VRF qvvrf{n}: " and its error.
//
// Nothing is rolled back on a failure: the device is closed on the way out, which removes
// what hangs on it; a VRF device made on the way stays.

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
    // The VRF and its table's number; none: the host's own tables, routes exclusive there.
    std::optional<std::uint32_t> vrf;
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
