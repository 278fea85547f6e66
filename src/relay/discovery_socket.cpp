#include "relay/discovery_socket.hpp"

#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>

namespace qv::relay {

namespace {

int enable(int fd, int level, int name) {
    const int on = 1;
    return ::setsockopt(fd, level, name, &on, sizeof on);
}

// Room for one of each pktinfo message.
constexpr std::size_t kControlRoom = CMSG_SPACE(sizeof(in_pktinfo)) + CMSG_SPACE(sizeof(in6_pktinfo));

}  // namespace

Status discovery_socket_prepare(asio::ip::udp::socket& socket) {
    const int fd = socket.native_handle();
    const bool v6 = socket.local_endpoint().protocol() == asio::ip::udp::v6();
    // IPv4 datagrams reach a dual-stack IPv6 socket too, and say their address the IPv4 way.
    if (enable(fd, IPPROTO_IP, IP_PKTINFO) != 0 && !v6)
        return fail_os(errno, "asking the discovery socket for each datagram's address");
    if (v6 && enable(fd, IPPROTO_IPV6, IPV6_RECVPKTINFO) != 0)
        return fail_os(errno, "asking the discovery socket for each datagram's address");
    socket.non_blocking(true);
    return {};
}

std::optional<DiscoveryDatagram> discovery_receive(asio::ip::udp::socket& socket,
                                                   std::span<std::uint8_t> buf) {
    DiscoveryDatagram d;
    iovec iov{buf.data(), buf.size()};
    alignas(cmsghdr) unsigned char control[kControlRoom];
    msghdr msg{};
    msg.msg_name = d.from.data();
    msg.msg_namelen = static_cast<socklen_t>(d.from.capacity());
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    const ssize_t n = ::recvmsg(socket.native_handle(), &msg, MSG_DONTWAIT);
    if (n < 0) return std::nullopt;
    d.from.resize(msg.msg_namelen);
    d.size = static_cast<std::size_t>(n);
    for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c)) {
        if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_PKTINFO) {
            in_pktinfo info;
            std::memcpy(&info, CMSG_DATA(c), sizeof info);
            asio::ip::address_v4::bytes_type b;
            std::memcpy(b.data(), &info.ipi_addr, b.size());
            d.to = asio::ip::address_v4(b);
            d.interface = static_cast<unsigned>(info.ipi_ifindex);
        } else if (c->cmsg_level == IPPROTO_IPV6 && c->cmsg_type == IPV6_PKTINFO) {
            in6_pktinfo info;
            std::memcpy(&info, CMSG_DATA(c), sizeof info);
            asio::ip::address_v6::bytes_type b;
            std::memcpy(b.data(), &info.ipi6_addr, b.size());
            d.to = asio::ip::address_v6(b);
            d.interface = info.ipi6_ifindex;
        }
    }
    // A multicast or broadcast destination is no address to answer from.
    if (d.to &&
        (d.to->is_multicast() || (d.to->is_v4() && d.to->to_v4() == asio::ip::address_v4::broadcast())))
        d.to.reset();
    return d;
}

bool discovery_answer(asio::ip::udp::socket& socket, const DiscoveryDatagram& datagram,
                      std::span<const std::uint8_t> data) {
    iovec iov{const_cast<std::uint8_t*>(data.data()), data.size()};
    alignas(cmsghdr) unsigned char control[kControlRoom] = {};
    msghdr msg{};
    msg.msg_name = const_cast<sockaddr*>(datagram.from.data());
    msg.msg_namelen = static_cast<socklen_t>(datagram.from.size());
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    if (datagram.to) {
        msg.msg_control = control;
        cmsghdr* c = reinterpret_cast<cmsghdr*>(control);
        if (datagram.to->is_v4()) {
            in_pktinfo info{};
            const auto b = datagram.to->to_v4().to_bytes();
            std::memcpy(&info.ipi_spec_dst, b.data(), b.size());
            c->cmsg_level = IPPROTO_IP;
            c->cmsg_type = IP_PKTINFO;
            c->cmsg_len = CMSG_LEN(sizeof info);
            std::memcpy(CMSG_DATA(c), &info, sizeof info);
            msg.msg_controllen = CMSG_SPACE(sizeof info);
        } else {
            in6_pktinfo info{};
            const auto v6 = datagram.to->to_v6();
            const auto b = v6.to_bytes();
            std::memcpy(&info.ipi6_addr, b.data(), b.size());
            // Routing picks the way out, except for a link-local address, which names its link.
            if (v6.is_link_local()) info.ipi6_ifindex = datagram.interface;
            c->cmsg_level = IPPROTO_IPV6;
            c->cmsg_type = IPV6_PKTINFO;
            c->cmsg_len = CMSG_LEN(sizeof info);
            std::memcpy(CMSG_DATA(c), &info, sizeof info);
            msg.msg_controllen = CMSG_SPACE(sizeof info);
        }
    }
    return ::sendmsg(socket.native_handle(), &msg, MSG_DONTWAIT) == static_cast<ssize_t>(data.size());
}

}  // namespace qv::relay
