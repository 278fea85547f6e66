#include "tun/interface.hpp"

#include <utility>

#include "tun/netlink.hpp"

namespace qv::tun {

Result<OverlayInterface> overlay_interface_create(asio::any_io_executor ex, const InterfaceRequest& request) {
    QV_TRY(TunDevice device, TunDevice::create(std::move(ex), request.name, request.mtu, request.offload));
    if (request.ipv4) QV_TRY_VOID(interface_address_add(device.index(), IpPrefix(request.ipv4->addr(), 32)));
    if (request.ipv6) QV_TRY_VOID(interface_address_add(device.index(), *request.ipv6));

    std::vector<std::pair<IpPrefix, std::optional<IpAddr>>> routes;
    if (request.ipv4) routes.emplace_back(request.ipv4->masked(), request.ipv4->addr());
    for (const IpPrefix& r : request.routes) routes.emplace_back(r.masked(), std::nullopt);
    for (const auto& [prefix, source] : routes) QV_TRY_VOID(route_add(device.index(), prefix, source));

    std::string name = device.name();
    const std::uint16_t mtu = device.mtu();
    return OverlayInterface{std::move(name), std::move(device), mtu};
}

}  // namespace qv::tun
