#include "p2p/detail/udp.hpp"

#include <netinet/in.h>
#include <netinet/udp.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include <fmt/format.h>

#include "p2p/socket_addr.hpp"

#ifndef UDP_SEGMENT
#define UDP_SEGMENT 103
#endif
#ifndef UDP_GRO
#define UDP_GRO 104
#endif

namespace qv::p2p::detail {

namespace {

// QUORVANET_UDP_SEND_THREAD=1 gives each socket its send thread. Off by default: on a loaded
// machine its hand-offs cost more than they save, and where a core is idle it pays only
// beside the TUN device's threads (QUORVANET_DEVICE_THREADS=both), not alone (bench/).
bool send_thread_wanted() {
    const char* v = std::getenv("QUORVANET_UDP_SEND_THREAD");
    return v && std::string_view(v) == "1";
}

}  // namespace

SocketAddr from_sockaddr(const sockaddr* sa) {
    if (sa->sa_family == AF_INET) {
        auto* in = reinterpret_cast<const sockaddr_in*>(sa);
        asio::ip::address_v4::bytes_type b;
        std::memcpy(b.data(), &in->sin_addr, 4);
        return {asio::ip::address_v4(b), ntohs(in->sin_port)};
    }
    auto* in6 = reinterpret_cast<const sockaddr_in6*>(sa);
    asio::ip::address_v6::bytes_type b;
    std::memcpy(b.data(), &in6->sin6_addr, 16);
    return {asio::ip::address_v6(b, in6->sin6_scope_id), ntohs(in6->sin6_port)};
}

socklen_t to_sockaddr(const SocketAddr& a, sockaddr_storage& out) {
    std::memset(&out, 0, sizeof out);
    std::memcpy(&out, a.data(), a.size());
    return static_cast<socklen_t>(a.size());
}

Result<std::unique_ptr<UdpSocket>> UdpSocket::open(asio::any_io_executor ex, const SocketAddr& bind,
                                                   std::optional<std::uint32_t> mark) {
    std::unique_ptr<UdpSocket> s(new UdpSocket(ex));
    asio::error_code ec;
    s->socket_.open(bind.protocol(), ec);
    if (ec)
        return fail_os(ec.value(), fmt::format("opening a UDP socket for {}", bind.address().to_string()));
    int fd = s->socket_.native_handle();
    int one = 1;
    if (bind.address().is_v6()) ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
    // Don't fragment, and don't trust the kernel's path-MTU cache either: a packet too big for
    // the link fails here (EMSGSIZE) instead of going out in fragments, so the QUIC layer's
    // path-MTU probes above the link's MTU are lost, as they must be for the size it settles
    // on to be true.
    int probe = bind.address().is_v6() ? IPV6_PMTUDISC_PROBE : IP_PMTUDISC_PROBE;
    if (bind.address().is_v6() ? ::setsockopt(fd, IPPROTO_IPV6, IPV6_MTU_DISCOVER, &probe, sizeof probe)
                               : ::setsockopt(fd, IPPROTO_IP, IP_MTU_DISCOVER, &probe, sizeof probe))
        return fail_os(errno, "setting path-MTU discovery on a UDP socket");
    if (mark) {
        std::uint32_t m = *mark;
        if (::setsockopt(fd, SOL_SOCKET, SO_MARK, &m, sizeof m) != 0)
            return fail_os(errno, fmt::format("setting the socket mark {}", m));
    }
    // Large buffers: a burst of a congestion window must not overflow them. The forced
    // variants need privileges; fall back to the capped ones.
    int size = 8 << 20;
    if (::setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof size) != 0)
        ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    if (::setsockopt(fd, SOL_SOCKET, SO_SNDBUFFORCE, &size, sizeof size) != 0)
        ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
    s->gro_ = ::setsockopt(fd, IPPROTO_UDP, UDP_GRO, &one, sizeof one) == 0;
    s->socket_.bind(bind, ec);
    if (ec) return fail_os(ec.value(), fmt::format("binding UDP {}", socket_addr_text(bind)));
    s->socket_.non_blocking(true, ec);
    s->local_ = s->socket_.local_endpoint(ec);
    s->local_raw_len_ = to_sockaddr(s->local_, s->local_raw_);
    s->buffers_.resize(kBatch * kSlotSize);
    s->fd_ = fd;
    if (send_thread_wanted()) {
        UdpSocket* raw = s.get();
        s->sender_ = std::make_unique<UdpSender>(
            [raw](const sockaddr* to, socklen_t tolen, const std::uint8_t* data, std::size_t len,
                  std::size_t segment) { raw->send_now(to, tolen, data, len, segment); });
    }
    return s;
}

std::size_t UdpSocket::receive(std::vector<RecvSlot>& slots) {
    slots.resize(kBatch);
    mmsghdr msgs[kBatch];
    iovec iov[kBatch];
    alignas(cmsghdr) char control[kBatch][CMSG_SPACE(sizeof(int))];
    for (std::size_t i = 0; i < kBatch; ++i) {
        iov[i] = {slot_data(i), kSlotSize};
        std::memset(&msgs[i], 0, sizeof msgs[i]);
        msgs[i].msg_hdr.msg_name = &slots[i].from;
        msgs[i].msg_hdr.msg_namelen = sizeof slots[i].from;
        msgs[i].msg_hdr.msg_iov = &iov[i];
        msgs[i].msg_hdr.msg_iovlen = 1;
        msgs[i].msg_hdr.msg_control = control[i];
        msgs[i].msg_hdr.msg_controllen = sizeof control[i];
    }
    int n = ::recvmmsg(socket_.native_handle(), msgs, kBatch, MSG_DONTWAIT, nullptr);
    if (n <= 0) return 0;
    for (int i = 0; i < n; ++i) {
        slots[i].len = msgs[i].msg_len;
        slots[i].segment = 0;
        for (cmsghdr* c = CMSG_FIRSTHDR(&msgs[i].msg_hdr); c; c = CMSG_NXTHDR(&msgs[i].msg_hdr, c)) {
            if (c->cmsg_level == IPPROTO_UDP && c->cmsg_type == UDP_GRO) {
                int seg;
                std::memcpy(&seg, CMSG_DATA(c), sizeof seg);
                slots[i].segment = static_cast<std::size_t>(seg);
            }
        }
    }
    return static_cast<std::size_t>(n);
}

void UdpSocket::send(const sockaddr* to, socklen_t tolen, const std::uint8_t* data, std::size_t len,
                     std::size_t segment) {
    if (divert && is_relay_sockaddr(to)) {
        divert(to, data, len, segment);
        return;
    }
    if (len == 0) return;
    if (sender_) sender_->send(to, tolen, data, len, segment);
    else send_now(to, tolen, data, len, segment);
}

void UdpSocket::send_now(const sockaddr* to, socklen_t tolen, const std::uint8_t* data, std::size_t len,
                         std::size_t segment) {
    const int fd = fd_;
    if (len == 0) return;
    if (segment >= len || (gso_ && segment > 0)) {
        iovec iov{const_cast<std::uint8_t*>(data), len};
        msghdr msg{};
        msg.msg_name = const_cast<sockaddr*>(to);
        msg.msg_namelen = tolen;
        msg.msg_iov = &iov;
        msg.msg_iovlen = 1;
        alignas(cmsghdr) char control[CMSG_SPACE(sizeof(std::uint16_t))] = {};
        if (segment < len) {
            msg.msg_control = control;
            msg.msg_controllen = sizeof control;
            cmsghdr* c = CMSG_FIRSTHDR(&msg);
            c->cmsg_level = IPPROTO_UDP;
            c->cmsg_type = UDP_SEGMENT;
            c->cmsg_len = CMSG_LEN(sizeof(std::uint16_t));
            std::uint16_t seg = static_cast<std::uint16_t>(segment);
            std::memcpy(CMSG_DATA(c), &seg, sizeof seg);
        }
        for (;;) {
            ssize_t r = ::sendmsg(fd, &msg, 0);
            if (r >= 0) return;
            if (errno == EINTR) continue;
            if (segment < len && (errno == EIO || errno == EOPNOTSUPP)) {
                gso_ = false;  // no GSO on this route: send one by one from now on
                break;
            }
            // A segment bigger than the link takes (the path shrank): send the packets one by
            // one, so that those that fit still go.
            if (segment < len && (errno == EMSGSIZE || errno == EINVAL)) break;
            return;  // a full buffer or an unreachable peer: QUIC recovers the loss
        }
    }
    // One packet per message, in one sendmmsg.
    constexpr std::size_t kMax = 64;
    mmsghdr msgs[kMax];
    iovec iov[kMax];
    std::size_t off = 0;
    while (off < len) {
        std::size_t n = 0;
        for (; n < kMax && off < len; ++n) {
            std::size_t l = std::min(segment ? segment : len, len - off);
            iov[n] = {const_cast<std::uint8_t*>(data + off), l};
            std::memset(&msgs[n], 0, sizeof msgs[n]);
            msgs[n].msg_hdr.msg_name = const_cast<sockaddr*>(to);
            msgs[n].msg_hdr.msg_namelen = tolen;
            msgs[n].msg_hdr.msg_iov = &iov[n];
            msgs[n].msg_hdr.msg_iovlen = 1;
            off += l;
        }
        std::size_t i = 0;
        while (i < n) {
            int r = ::sendmmsg(fd, msgs + i, static_cast<unsigned>(n - i), 0);
            if (r > 0) {
                i += static_cast<std::size_t>(r);  // the next call tells why the rest failed, if it does
                continue;
            }
            if (r < 0 && errno == EINTR) continue;
            if (r < 0 && errno == EMSGSIZE) {
                ++i;  // too big for the link (a path-MTU probe): lost, the others still go
                continue;
            }
            break;  // a full buffer or an unreachable peer: QUIC recovers the loss
        }
    }
}

void UdpSocket::close() {
    if (sender_) sender_->stop();
    asio::error_code ec;
    socket_.close(ec);
}

}  // namespace qv::p2p::detail
