/*
 * Makes the TCP and UDP descriptors for DNS and sets the options that have to precede binding.
 * Both public creators open a socket, run a configuring lambda that stops at its first failure,
 * and hand the descriptor and status to one helper that closes it on error. On success the caller
 * owns a non-blocking descriptor, not yet bound to an address or connected.
 */
#include "dns/socket.hpp"

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

namespace qv::dns {
namespace {

Status set_int(int fd, int level, int option, int value) {
    if (::setsockopt(fd, level, option, &value, sizeof value) != 0)
        return std::unexpected(Error::from_os(errno));
    return {};
}

Status bind_device(int fd, const std::string& device) {
    if (::setsockopt(fd, SOL_SOCKET, SO_BINDTODEVICE, device.data(), static_cast<socklen_t>(device.size())) !=
        0)
        return std::unexpected(Error::from_os(errno));
    return {};
}

// Adds the flag to those already set, since F_SETFL replaces the whole set.
Status nonblocking(int fd) {
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0) return std::unexpected(Error::from_os(errno));
    if (!(flags & O_NONBLOCK) && ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0)
        return std::unexpected(Error::from_os(errno));
    return {};
}

// Close-on-exec is set at creation, leaving no gap in which another thread's exec could inherit
// the descriptor.
Result<int> make(bool v6, int type) {
    const int fd = ::socket(v6 ? AF_INET6 : AF_INET, type | SOCK_CLOEXEC,
                            type == SOCK_DGRAM ? IPPROTO_UDP : IPPROTO_TCP);
    if (fd < 0) return std::unexpected(Error::from_os(errno));
    return fd;
}

// The status already carries its errno, so close cannot overwrite the reported cause.
Result<int> closing_on_error(int fd, Status s) {
    if (!s) {
        ::close(fd);
        return std::unexpected(std::move(s).error());
    }
    return fd;
}

}  // namespace

asio::ip::address asio_address(const IpAddr& ip) {
    if (ip.is_v4()) return asio::ip::address_v4(ip.v4_bytes());
    return asio::ip::address_v6(ip.v6_bytes());
}

Result<int> dns_server_socket(bool v6, const std::string& device, int type) {
    QV_TRY(const int fd, make(v6, type));
    auto configure = [&]() -> Status {
        QV_TRY_VOID(bind_device(fd, device));
        if (v6) {
            // Without this an IPv6 wildcard socket would also claim the IPv4 port and clash with
            // an IPv4 one.
            QV_TRY_VOID(set_int(fd, IPPROTO_IPV6, IPV6_V6ONLY, 1));
            // Lets bind succeed for an address the device does not have yet.
            QV_TRY_VOID(set_int(fd, IPPROTO_IPV6, IPV6_FREEBIND, 1));
        } else {
            QV_TRY_VOID(set_int(fd, IPPROTO_IP, IP_FREEBIND, 1));
        }
        return nonblocking(fd);
    };
    return closing_on_error(fd, configure());
}

Result<int> dns_client_socket(bool v6, const std::optional<std::string>& device, int type) {
    QV_TRY(const int fd, make(v6, type));
    auto configure = [&]() -> Status {
        // With no device given, routing picks the interface.
        if (device) QV_TRY_VOID(bind_device(fd, *device));
        return nonblocking(fd);
    };
    return closing_on_error(fd, configure());
}

}  // namespace qv::dns
