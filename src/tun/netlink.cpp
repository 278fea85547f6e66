#include "tun/netlink.hpp"

#include <libmnl/libmnl.h>
#include <linux/if_addr.h>
#include <linux/rtnetlink.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <memory>
#include <vector>

#include <fmt/format.h>

namespace qv::tun {

namespace {

struct SocketCloser {
    void operator()(mnl_socket* s) const { mnl_socket_close(s); }
};

// Sends one request and waits for its acknowledgement; the kernel's error as an OS error.
Status request(nlmsghdr* nlh) {
    std::unique_ptr<mnl_socket, SocketCloser> nl(mnl_socket_open2(NETLINK_ROUTE, SOCK_CLOEXEC));
    if (!nl) return std::unexpected(Error::from_os(errno, "opening a routing-netlink socket"));
    if (mnl_socket_bind(nl.get(), 0, MNL_SOCKET_AUTOPID) < 0)
        return std::unexpected(Error::from_os(errno, "binding a routing-netlink socket"));
    const unsigned portid = mnl_socket_get_portid(nl.get());
    const unsigned seq = nlh->nlmsg_seq;
    if (mnl_socket_sendto(nl.get(), nlh, nlh->nlmsg_len) < 0)
        return std::unexpected(Error::from_os(errno, "sending a routing-netlink request"));
    std::vector<char> buf(MNL_SOCKET_BUFFER_SIZE);
    for (;;) {
        const ssize_t n = mnl_socket_recvfrom(nl.get(), buf.data(), buf.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(Error::from_os(errno, "reading a routing-netlink answer"));
        }
        const int r = mnl_cb_run(buf.data(), static_cast<size_t>(n), seq, portid, nullptr, nullptr);
        if (r == MNL_CB_ERROR) return std::unexpected(Error::from_os(errno));
        if (r == MNL_CB_STOP) return {};
    }
}

nlmsghdr* header(std::vector<char>& buf, std::uint16_t type, std::uint16_t flags) {
    nlmsghdr* nlh = mnl_nlmsg_put_header(buf.data());
    nlh->nlmsg_type = type;
    nlh->nlmsg_flags = flags;
    nlh->nlmsg_seq = static_cast<std::uint32_t>(std::time(nullptr));
    return nlh;
}

}  // namespace

Status interface_address_add(std::uint32_t index, const IpPrefix& address) {
    std::vector<char> buf(MNL_SOCKET_BUFFER_SIZE);
    nlmsghdr* nlh = header(buf, RTM_NEWADDR, NLM_F_REQUEST | NLM_F_ACK | NLM_F_REPLACE | NLM_F_CREATE);
    auto* ifa = static_cast<ifaddrmsg*>(mnl_nlmsg_put_extra_header(nlh, sizeof(ifaddrmsg)));
    const bool v6 = address.addr().is_v6();
    ifa->ifa_family = v6 ? AF_INET6 : AF_INET;
    ifa->ifa_prefixlen = address.len();
    ifa->ifa_flags = 0;
    ifa->ifa_scope = RT_SCOPE_UNIVERSE;
    ifa->ifa_index = index;
    const auto len = static_cast<std::uint16_t>(address.addr().size());
    mnl_attr_put(nlh, IFA_LOCAL, len, address.addr().data());
    mnl_attr_put(nlh, IFA_ADDRESS, len, address.addr().data());
    if (v6) mnl_attr_put_u32(nlh, IFA_FLAGS, IFA_F_NODAD);
    return with_context(request(nlh), fmt::format("giving the interface {}", address));
}

Status route_add(std::uint32_t index, const IpPrefix& destination, const std::optional<IpAddr>& preferred_source) {
    const IpPrefix net = destination.masked();
    std::vector<char> buf(MNL_SOCKET_BUFFER_SIZE);
    nlmsghdr* nlh = header(buf, RTM_NEWROUTE, NLM_F_REQUEST | NLM_F_ACK | NLM_F_EXCL | NLM_F_CREATE);
    auto* rtm = static_cast<rtmsg*>(mnl_nlmsg_put_extra_header(nlh, sizeof(rtmsg)));
    rtm->rtm_family = net.addr().is_v6() ? AF_INET6 : AF_INET;
    rtm->rtm_dst_len = net.len();
    rtm->rtm_table = RT_TABLE_MAIN;
    rtm->rtm_protocol = RTPROT_STATIC;
    rtm->rtm_scope = RT_SCOPE_UNIVERSE;
    rtm->rtm_type = RTN_UNICAST;
    const auto len = static_cast<std::uint16_t>(net.addr().size());
    mnl_attr_put(nlh, RTA_DST, len, net.addr().data());
    mnl_attr_put_u32(nlh, RTA_OIF, index);
    if (preferred_source)
        mnl_attr_put(nlh, RTA_PREFSRC, static_cast<std::uint16_t>(preferred_source->size()), preferred_source->data());
    return with_context(request(nlh), fmt::format("adding the route {}/{}", net.addr(), net.len()));
}

}  // namespace qv::tun
