#pragma once
// What the tests of the overlay interface in a VRF share, on this host (in a namespace) and in
// the VM: the interface asked for in VRF n with addresses in the overlay's ranges, whether the
// kernel has VRF at all, whether a table holds no route, and a datagram sent from a socket bound
// to a device.

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "netlink/routes.hpp"
#include "netlink/socket.hpp"
#include "netlink/support/netns.hpp"
#include "tun/interface.hpp"

namespace qv::tun::testing {

inline bool has(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

// The overlay's ranges, which hold the interface's addresses below.
inline const IpPrefix kOverlayV4 = *IpPrefix::parse("10.73.0.0/16");
inline const IpPrefix kOverlayV6 = *IpPrefix::parse("fd73:1:2::/48");

// The overlay interface `name` in VRF `vrf`, at 10.73.4.7 and fd73:1:2::7 with `routes`; plain
// packets on reads, so that a test reads them as they are.
inline InterfaceRequest in_vrf(const char* name, std::uint32_t vrf, std::vector<IpPrefix> routes = {}) {
    InterfaceRequest r;
    r.name = name;
    r.vrf = vrf;
    r.ipv4 = IpPrefix::parse("10.73.4.7/16");
    r.ipv6 = IpPrefix::parse("fd73:1:2::7/48");
    r.routes = std::move(routes);
    r.offload = false;
    return r;
}

// Whether routing table `table` of the calling thread's namespace holds no IPv4 route.
inline bool table_is_empty(std::uint32_t table) {
    auto nl = netlink::open();
    if (!nl) return false;
    auto routes = netlink::table_routes_list(**nl, table);
    return routes && routes->empty();
}

// Whether the kernel makes a VRF device in `ns` (it is removed again).
inline bool kernel_has_vrf(const netlink::testing::Netns& ns) {
    const bool made =
        netlink::testing::run(fmt::format("ip -n {} link add qvprobe type vrf table 99", ns.name)).first;
    if (made) ns.ip("link del qvprobe");
    return made;
}

// Sends `payload` to `to` from a new UDP socket, bound to the device `device` unless empty; the
// errno of a failed send, 0 on success.
inline int send_udp(std::string_view device, const sockaddr_in& to, std::string_view payload = "x") {
    const int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (s < 0) return errno;
    if (!device.empty() && ::setsockopt(s, SOL_SOCKET, SO_BINDTODEVICE, device.data(),
                                        static_cast<socklen_t>(device.size())) != 0) {
        const int e = errno;
        ::close(s);
        return e;
    }
    const ssize_t n =
        ::sendto(s, payload.data(), payload.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
    const int e = n < 0 ? errno : 0;
    ::close(s);
    return e;
}

}  // namespace qv::tun::testing
