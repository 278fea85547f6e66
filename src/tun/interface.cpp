#include "tun/interface.hpp"

#include <utility>

#include "netlink/routes.hpp"
#include "netlink/socket.hpp"
#include "tun/netlink.hpp"

namespace qv::tun {

namespace {

// A route into the overlay: its network and the preferred source, if any.
using RouteEntry = std::pair<IpPrefix, std::optional<IpAddr>>;

// The IPv4 network first, with the node's address as its source, then the further routes.
std::vector<RouteEntry> route_list(const InterfaceRequest& request) {
    std::vector<RouteEntry> routes;
    if (request.ipv4) routes.emplace_back(request.ipv4->masked(), request.ipv4->addr());
    for (const IpPrefix& r : request.routes) routes.emplace_back(r.masked(), std::nullopt);
    return routes;
}

Status place_in_host(const TunDevice& device, const InterfaceRequest& request) {
    if (request.ipv4) QV_TRY_VOID(interface_address_add(device.index(), IpPrefix(request.ipv4->addr(), 32)));
    if (request.ipv6) QV_TRY_VOID(interface_address_add(device.index(), *request.ipv6));
    for (const auto& [prefix, source] : route_list(request))
        QV_TRY_VOID(route_add(device.index(), prefix, source));
    return {};
}

// The addresses follow the enslaving: moving a device into a VRF cycles it, which would drop
// its IPv6 addresses. Each network of the node's own ends in an unreachable route below the
// routes through the device, so that an address of the overlay nobody holds is refused in the
// VRF instead of falling through to the next rule.
Status place_in_vrf(const TunDevice& device, const InterfaceRequest& request, std::uint32_t n) {
    QV_TRY(const std::uint32_t vrf, netlink::vrf_device_up(n));
    QV_TRY(auto nl, netlink::open());
    QV_TRY_VOID(netlink::interface_into_vrf(*nl, device.index(), vrf));
    if (request.ipv4) QV_TRY_VOID(interface_address_add(device.index(), IpPrefix(request.ipv4->addr(), 32)));
    if (request.ipv6) QV_TRY_VOID(interface_address_add(device.index(), *request.ipv6));
    if (request.ipv4) QV_TRY_VOID(netlink::route_unreachable_in_table(*nl, n, request.ipv4->masked()));
    if (request.ipv6) QV_TRY_VOID(netlink::route_unreachable_in_table(*nl, n, request.ipv6->masked()));
    for (const auto& [prefix, source] : route_list(request))
        QV_TRY_VOID(
            netlink::route_in_table(*nl, n, prefix, device.index(), std::nullopt, source, std::nullopt));
    return {};
}

}  // namespace

Result<OverlayInterface> overlay_interface_create(asio::any_io_executor ex, const InterfaceRequest& request) {
    QV_TRY(TunDevice device, TunDevice::create(std::move(ex), request.name, request.mtu, request.offload));
    if (request.vrf) QV_TRY_VOID(place_in_vrf(device, request, *request.vrf));
    else QV_TRY_VOID(place_in_host(device, request));
    std::string name = device.name();
    const std::uint16_t mtu = device.mtu();
    return OverlayInterface{std::move(name), std::move(device), mtu};
}

}  // namespace qv::tun
