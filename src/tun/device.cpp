#include "tun/device.hpp"

#include <fcntl.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <net/if.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

#include <asio/redirect_error.hpp>
#include <asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "base/file.hpp"
#include "tun/coalesce.hpp"
#include "tun/offload.hpp"

namespace qv::tun {

namespace {

Error permission_aware(int err, std::string what) {
    Error e = Error::from_os(err, std::move(what));
    if (err == EPERM || err == EACCES) {
        return Error::from_os(err,
                              fmt::format("creating the overlay interface: {}: it needs CAP_NET_ADMIN (root)",
                                          e.joined()));
    }
    return e;
}

}  // namespace

Result<TunDevice> TunDevice::create(asio::any_io_executor ex, std::string_view name, std::uint16_t mtu,
                                    bool offload) {
    // What the kernel takes, less control and non-ASCII bytes, which would reach logs as they are.
    const bool printable = std::all_of(name.begin(), name.end(),
                                       [](char c) { return c > ' ' && c < 0x7f && c != '/' && c != ':'; });
    if (name.empty() || name.size() >= IFNAMSIZ || !printable || name == "." || name == "..")
        return fail(
            "the interface name {:?} is not a valid name: use 1 to 15 printable ASCII characters without "
            "'/', ':' or spaces",
            name);
    OwnedFd fd(::open("/dev/net/tun", O_RDWR | O_CLOEXEC | O_NONBLOCK));
    if (fd.get() < 0) return std::unexpected(permission_aware(errno, "opening /dev/net/tun"));

    ifreq ifr{};
    std::memcpy(ifr.ifr_name, name.data(), name.size());
    ifr.ifr_flags = static_cast<short>(IFF_TUN | IFF_NO_PI | IFF_TUN_EXCL | (offload ? IFF_VNET_HDR : 0));
    if (::ioctl(fd.get(), TUNSETIFF, &ifr) != 0)
        return std::unexpected(permission_aware(errno, fmt::format("creating the TUN device {}", name)));
    const std::string kernel_name(ifr.ifr_name, ::strnlen(ifr.ifr_name, IFNAMSIZ));
    if (offload) {
        int size = vnet_header_size;
        if (::ioctl(fd.get(), TUNSETVNETHDRSZ, &size) != 0)
            return std::unexpected(
                Error::from_os(errno, fmt::format("setting the virtio-net header of {}", kernel_name)));
        const unsigned features = TUN_F_CSUM | TUN_F_TSO4 | TUN_F_TSO6 | TUN_F_TSO_ECN;
        if (::ioctl(fd.get(), TUNSETOFFLOAD, features) != 0)
            return std::unexpected(
                Error::from_os(errno, fmt::format("turning on the offloads of {}", kernel_name)));
    }

    OwnedFd sock(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (sock.get() < 0)
        return std::unexpected(Error::from_os(errno, "opening a socket for interface settings"));
    ifreq q{};
    std::memcpy(q.ifr_name, kernel_name.data(), kernel_name.size());
    q.ifr_mtu = mtu;
    if (::ioctl(sock.get(), SIOCSIFMTU, &q) != 0)
        return std::unexpected(
            permission_aware(errno, fmt::format("setting the MTU of {} to {}", kernel_name, mtu)));
    if (::ioctl(sock.get(), SIOCGIFFLAGS, &q) != 0)
        return std::unexpected(Error::from_os(errno, fmt::format("reading the flags of {}", kernel_name)));
    q.ifr_flags = static_cast<short>(q.ifr_flags | IFF_UP | IFF_RUNNING);
    if (::ioctl(sock.get(), SIOCSIFFLAGS, &q) != 0)
        return std::unexpected(permission_aware(errno, fmt::format("bringing {} up", kernel_name)));
    if (::ioctl(sock.get(), SIOCGIFINDEX, &q) != 0)
        return std::unexpected(Error::from_os(errno, fmt::format("reading the index of {}", kernel_name)));
    const auto index = static_cast<std::uint32_t>(q.ifr_ifindex);

    asio::error_code ec;
    asio::posix::stream_descriptor sd(ex);
    sd.assign(fd.get(), ec);
    if (ec) return std::unexpected(permission_aware(ec.value(), fmt::format("registering {}", kernel_name)));
    fd.release();
    return TunDevice(std::move(sd), kernel_name, index, mtu, offload);
}

Result<std::optional<std::size_t>> TunDevice::try_read(std::span<std::uint8_t> buf) {
    for (;;) {
        const ssize_t n = ::read(fd_.native_handle(), buf.data(), buf.size());
        if (n >= 0) return static_cast<std::size_t>(n);
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) return std::nullopt;
        return std::unexpected(Error::from_os(errno, fmt::format("reading from {}", name_)));
    }
}

asio::awaitable<Result<std::size_t>> TunDevice::read_packet(std::span<std::uint8_t> buf) {
    for (;;) {
        auto r = try_read(buf);
        if (!r) co_return std::unexpected(std::move(r).error());
        if (*r) co_return **r;
        asio::error_code ec;
        co_await fd_.async_wait(asio::posix::stream_descriptor::wait_read,
                                asio::redirect_error(asio::use_awaitable, ec));
        if (ec) co_return std::unexpected(Error::from_os(ec.value(), fmt::format("waiting for {}", name_)));
    }
}

asio::awaitable<Status> TunDevice::write_packet(ByteView packet) {
    // With offload every write carries a virtio-net header too: all zero, a plain packet whose
    // checksums are complete.
    static const std::uint8_t plain[vnet_header_size] = {};
    const iovec parts[2] = {{const_cast<std::uint8_t*>(plain), vnet_header_size},
                            {const_cast<std::uint8_t*>(packet.data()), packet.size()}};
    const std::size_t want = packet.size() + (offload_ ? vnet_header_size : 0);
    for (;;) {
        const ssize_t n = offload_ ? ::writev(fd_.native_handle(), parts, 2)
                                   : ::write(fd_.native_handle(), packet.data(), packet.size());
        if (n >= 0) {
            if (static_cast<std::size_t>(n) != want)
                co_return fail("short write to TUN: {} of {} bytes", n, want);
            co_return Status{};
        }
        if (errno == EINTR) continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK)
            co_return std::unexpected(Error::from_os(errno, fmt::format("writing to {}", name_)));
        asio::error_code ec;
        co_await fd_.async_wait(asio::posix::stream_descriptor::wait_write,
                                asio::redirect_error(asio::use_awaitable, ec));
        if (ec) co_return std::unexpected(Error::from_os(ec.value(), fmt::format("waiting for {}", name_)));
    }
}

asio::awaitable<TunDevice::BatchResult> TunDevice::write_packets(std::span<const ByteView> packets,
                                                                 std::span<bool> written) {
    BatchResult r;
    const bool mark = written.size() >= packets.size();
    if (!offload_) {
        for (std::size_t i = 0; i < packets.size(); ++i) {
            auto w = co_await write_packet(packets[i]);
            ++r.writes;
            if (mark) written[i] = w.has_value();
            if (w) {
                ++r.written;
            } else {
                ++r.failed;
                if (!r.error) r.error = std::move(w).error();
            }
        }
        co_return r;
    }
    std::vector<CoalescedWrite> writes;
    coalesce_writes(packets, writes);
    std::vector<WritePiece> pieces;
    std::vector<iovec> iov;
    for (const CoalescedWrite& w : writes) {
        write_pieces(w, packets, pieces);
        iov.clear();
        std::size_t want = 0;
        for (const WritePiece& piece : pieces) {
            iov.push_back({const_cast<std::uint8_t*>(piece.data), piece.size});
            want += piece.size;
        }
        std::optional<Error> failure;
        for (;;) {
            const ssize_t n = ::writev(fd_.native_handle(), iov.data(), static_cast<int>(iov.size()));
            ++r.writes;
            if (n >= 0) {
                if (static_cast<std::size_t>(n) != want)
                    failure = Error(fmt::format("short write to TUN: {} of {} bytes", n, want));
                break;
            }
            if (errno == EINTR) continue;
            if (errno != EAGAIN && errno != EWOULDBLOCK) {
                failure = Error::from_os(errno, fmt::format("writing to {}", name_));
                break;
            }
            asio::error_code ec;
            co_await fd_.async_wait(asio::posix::stream_descriptor::wait_write,
                                    asio::redirect_error(asio::use_awaitable, ec));
            if (ec) {
                failure = Error::from_os(ec.value(), fmt::format("waiting for {}", name_));
                break;
            }
        }
        if (mark) std::fill_n(written.begin() + static_cast<std::ptrdiff_t>(w.first), w.count, !failure);
        if (failure) {
            r.failed += w.count;
            if (!r.error) r.error = std::move(failure);
        } else {
            r.written += w.count;
        }
    }
    co_return r;
}

void TunDevice::close() {
    asio::error_code ec;
    fd_.close(ec);
}

}  // namespace qv::tun
