/*
 * Builds two kernel requests, one for an address on an interface and one for a main-table route.
 * Each fills a fixed header, appends its attributes and passes the message to one helper, which
 * opens a fresh socket for it. A failure comes back with the address or route named; no state is
 * kept between calls.
 */
#include "tun/netlink.hpp"

#include <linux/if_addr.h>
#include <linux/rtnetlink.h>
#include <sys/socket.h>

#include <fmt/format.h>

#include "netlink/socket.hpp"

namespace qv::tun {

namespace {

// One request on a socket of its own.
Status request_alone(const netlink::Message& m) {
    auto nl = netlink::open();
    if (!nl) return std::unexpected(nl.error());
    return netlink::request(**nl, m);
}

}  // namespace

Status interface_address_add(std::uint32_t index, const IpPrefix& address) {
    const bool v6 = address.addr().is_v6();
    ifaddrmsg ifa{};
    ifa.ifa_family = v6 ? AF_INET6 : AF_INET;
    ifa.ifa_prefixlen = address.len();
    ifa.ifa_scope = RT_SCOPE_UNIVERSE;
    ifa.ifa_index = index;
    auto m = netlink::Message::with(RTM_NEWADDR, netlink::kReplaceOrCreate, ifa);
    m.put(IFA_LOCAL, address.addr().data(), address.addr().size());
    // The two attributes differ only on a link with a peer address; the same value in both means
    // there is none.
    m.put(IFA_ADDRESS, address.addr().data(), address.addr().size());
    if (v6) m.put_u32(IFA_FLAGS, IFA_F_NODAD);
    return with_context(request_alone(m), fmt::format("giving the interface {}", address));
}

Status route_add(std::uint32_t index, const IpPrefix& destination,
                 const std::optional<IpAddr>& preferred_source) {
    const IpPrefix net = destination.masked();
    rtmsg rtm{};
    rtm.rtm_family = net.addr().is_v6() ? AF_INET6 : AF_INET;
    rtm.rtm_dst_len = net.len();
    rtm.rtm_table = RT_TABLE_MAIN;
    rtm.rtm_protocol = RTPROT_STATIC;
    rtm.rtm_scope = RT_SCOPE_UNIVERSE;
    rtm.rtm_type = RTN_UNICAST;
    auto m = netlink::Message::with(RTM_NEWROUTE, netlink::kCreateExclusive, rtm);
    m.put(RTA_DST, net.addr().data(), net.addr().size());
    m.put_u32(RTA_OIF, index);
    // Without this attribute the kernel picks the source address itself.
    if (preferred_source) m.put(RTA_PREFSRC, preferred_source->data(), preferred_source->size());
    return with_context(request_alone(m), fmt::format("adding the route {}/{}", net.addr(), net.len()));
}

}  // namespace qv::tun
