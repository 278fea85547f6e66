/*
 * Opens a TUN interface, brings it up and moves whole IP packets through its non-blocking
 * descriptor. Reads go through try_read; batch writes are laid out by BatchPlan, sent by
 * write_whole and tallied by note. The system call is tried first and readiness awaited after it
 * would block, on the executor in the coroutines and in poll in the blocking calls. The descriptor
 * sits in fd_ until leave_executor moves it to raw_; native_handle finds it in either place, while
 * the coroutines wait on fd_ and so need it there.
 */
#include "tun/device.hpp"

#include <fcntl.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <net/if.h>
#include <poll.h>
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

// Wraps errno with `what`; for EPERM and EACCES the joined text is wrapped once more with the
// capability hint, keeping the same code. Callers must pass errno before another call can change
// it.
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
    // IFNAMSIZ counts the terminating NUL, so with its Linux value of 16 a 15-byte name passes and
    // a 16-byte one fails. This bound also keeps the memcpy below inside ifr_name.
    if (name.empty() || name.size() >= IFNAMSIZ || !printable || name == "." || name == "..")
        return fail(
            "the interface name {:?} is not a valid name: use 1 to 15 printable ASCII characters without "
            "'/', ':' or spaces",
            name);
    OwnedFd fd(::open("/dev/net/tun", O_RDWR | O_CLOEXEC | O_NONBLOCK));
    if (fd.get() < 0) return std::unexpected(permission_aware(errno, "opening /dev/net/tun"));

    // Zeroed so that the copied name, which brings no NUL of its own, ends up terminated.
    ifreq ifr{};
    std::memcpy(ifr.ifr_name, name.data(), name.size());
    // IFF_VNET_HDR changes the format of each read and write, so it has to agree with offload_,
    // which later decides whether writes carry the header.
    ifr.ifr_flags = static_cast<short>(IFF_TUN | IFF_NO_PI | IFF_TUN_EXCL | (offload ? IFF_VNET_HDR : 0));
    if (::ioctl(fd.get(), TUNSETIFF, &ifr) != 0)
        return std::unexpected(permission_aware(errno, fmt::format("creating the TUN device {}", name)));
    // The kernel writes the final name back, and it can differ from the request: a name such as
    // "tun%d" comes back with a number. The later ioctls and messages must use this one.
    const std::string kernel_name(ifr.ifr_name, ::strnlen(ifr.ifr_name, IFNAMSIZ));
    if (offload) {
        // Fixes the header length that the kernel puts before each packet and expects on writes;
        // it must equal the vnet_header_size used in write_packet and coalesce_writes, or packet
        // bytes would be taken for header bytes.
        int size = vnet_header_size;
        if (::ioctl(fd.get(), TUNSETVNETHDRSZ, &size) != 0)
            return std::unexpected(
                Error::from_os(errno, fmt::format("setting the virtio-net header of {}", kernel_name)));
        // The kernel takes the segmentation flags only together with TUN_F_CSUM, since cutting a
        // super-packet means completing checksums.
        const unsigned features = TUN_F_CSUM | TUN_F_TSO4 | TUN_F_TSO6 | TUN_F_TSO_ECN;
        if (::ioctl(fd.get(), TUNSETOFFLOAD, features) != 0)
            return std::unexpected(
                Error::from_os(errno, fmt::format("turning on the offloads of {}", kernel_name)));
    }

    // MTU, flags and index are interface settings, reached through an ordinary socket rather than
    // the TUN descriptor. The socket is never bound and closes when create returns.
    OwnedFd sock(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (sock.get() < 0)
        return std::unexpected(Error::from_os(errno, "opening a socket for interface settings"));
    ifreq q{};
    std::memcpy(q.ifr_name, kernel_name.data(), kernel_name.size());
    // ifr_mtu, ifr_flags and ifr_ifindex share one union in ifreq, so each result must be used
    // before the next request overwrites it; only the name carries over. The MTU is set before the
    // interface comes up.
    q.ifr_mtu = mtu;
    if (::ioctl(sock.get(), SIOCSIFMTU, &q) != 0)
        return std::unexpected(
            permission_aware(errno, fmt::format("setting the MTU of {} to {}", kernel_name, mtu)));
    if (::ioctl(sock.get(), SIOCGIFFLAGS, &q) != 0)
        return std::unexpected(Error::from_os(errno, fmt::format("reading the flags of {}", kernel_name)));
    // Adds to the flags just read, because SIOCSIFFLAGS takes the full set and would clear those
    // left out.
    q.ifr_flags = static_cast<short>(q.ifr_flags | IFF_UP | IFF_RUNNING);
    if (::ioctl(sock.get(), SIOCSIFFLAGS, &q) != 0)
        return std::unexpected(permission_aware(errno, fmt::format("bringing {} up", kernel_name)));
    if (::ioctl(sock.get(), SIOCGIFINDEX, &q) != 0)
        return std::unexpected(Error::from_os(errno, fmt::format("reading the index of {}", kernel_name)));
    const auto index = static_cast<std::uint32_t>(q.ifr_ifindex);

    asio::error_code ec;
    asio::posix::stream_descriptor sd(ex);
    // Until assign succeeds the OwnedFd still owns the descriptor and closes it on an error
    // return. Releasing it afterwards leaves asio as the single owner and avoids a double close.
    sd.assign(fd.get(), ec);
    if (ec) return std::unexpected(permission_aware(ec.value(), fmt::format("registering {}", kernel_name)));
    fd.release();
    return TunDevice(std::move(sd), kernel_name, index, mtu, offload);
}

// Shared by read_packet and read_blocking. An empty optional means that nothing is ready, which is
// distinct from an error; an interrupted read is repeated at once.
Result<std::optional<std::size_t>> TunDevice::try_read(std::span<std::uint8_t> buf) {
    for (;;) {
        const ssize_t n = ::read(native_handle(), buf.data(), buf.size());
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
        // redirect_error turns a failed wait, such as one cancelled by close, into a returned
        // Error instead of an exception. After a good wait the loop reads again, since readiness
        // does not promise a packet.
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
            // Each write is one packet to the device, so a remainder could not be sent by a second
            // write: it would arrive as a packet of its own.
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

namespace {

// One write of a whole packet (with offload: its virtio-net header and pieces): done, an
// error, or none yet because the device would block.
struct Attempt {
    bool again = false;
    std::optional<Error> error;
};

Attempt write_whole(int fd, const iovec* iov, int count, std::size_t want, const std::string& name) {
    for (;;) {
        const ssize_t n = ::writev(fd, iov, count);
        if (n >= 0) {
            if (static_cast<std::size_t>(n) != want)
                return {false, Error(fmt::format("short write to TUN: {} of {} bytes", n, want))};
            return {};
        }
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) return {true, std::nullopt};
        return {false, Error::from_os(errno, fmt::format("writing to {}", name))};
    }
}

// The writes of one batch: single packets, or with offload the runs that coalesce_writes
// joins, each as its iovec list.
class BatchPlan {
public:
    // Keeps views, not copies: the packets' bytes must stay unchanged until the last write is
    // done. writes_ is filled here once and not touched again, so the iovecs may point into its
    // header arrays.
    BatchPlan(std::span<const ByteView> packets, bool offload) : packets_(packets), offload_(offload) {
        if (offload_) coalesce_writes(packets_, writes_);
    }
    std::size_t size() const { return offload_ ? writes_.size() : packets_.size(); }
    // Lays out write `i`; the packets it carries are first() .. first() + count().
    void prepare(std::size_t i) {
        iov_.clear();
        want_ = 0;
        if (!offload_) {
            first_ = i;
            count_ = 1;
            iov_.push_back({const_cast<std::uint8_t*>(packets_[i].data()), packets_[i].size()});
            want_ = packets_[i].size();
            return;
        }
        const CoalescedWrite& w = writes_[i];
        first_ = w.first;
        count_ = w.count;
        write_pieces(w, packets_, pieces_);
        for (const WritePiece& piece : pieces_) {
            iov_.push_back({const_cast<std::uint8_t*>(piece.data), piece.size});
            // Example: three joined segments of 1440 bytes with 40 bytes of headers give five
            // pieces and a want_ of vnet_header_size + 40 + 3 * 1400.
            want_ += piece.size;
        }
    }
    const iovec* iov() const { return iov_.data(); }
    int iov_count() const { return static_cast<int>(iov_.size()); }
    std::size_t want() const { return want_; }
    std::size_t first() const { return first_; }
    std::size_t count() const { return count_; }

private:
    std::span<const ByteView> packets_;
    bool offload_;
    std::vector<CoalescedWrite> writes_;
    std::vector<WritePiece> pieces_;
    std::vector<iovec> iov_;
    std::size_t want_ = 0, first_ = 0, count_ = 0;
};

void note(TunDevice::BatchResult& r, const BatchPlan& plan, std::span<bool> written,
          std::optional<Error> failure) {
    // A joined run succeeds or fails as a whole: if packets 4 to 6 went in one failed write, all
    // three flags become false and failed grows by 3. An empty `written` skips this.
    if (written.size() >= plan.first() + plan.count())
        std::fill_n(written.begin() + static_cast<std::ptrdiff_t>(plan.first()), plan.count(), !failure);
    if (failure) {
        r.failed += plan.count();
        if (!r.error) r.error = std::move(failure);
    } else {
        r.written += plan.count();
    }
}

}  // namespace

asio::awaitable<TunDevice::BatchResult> TunDevice::write_packets(std::span<const ByteView> packets,
                                                                 std::span<bool> written) {
    BatchResult r;
    // A span too short for the batch is dropped entirely, so no flag is set rather than some.
    if (written.size() < packets.size()) written = {};
    BatchPlan plan(packets, offload_);
    for (std::size_t i = 0; i < plan.size(); ++i) {
        plan.prepare(i);
        std::optional<Error> failure;
        for (;;) {
            Attempt a = write_whole(fd_.native_handle(), plan.iov(), plan.iov_count(), plan.want(), name_);
            // Attempts that would have blocked count too, so writes can exceed the number of
            // planned writes.
            ++r.writes;
            if (!a.again) {
                failure = std::move(a.error);
                break;
            }
            asio::error_code ec;
            // The coroutine may be suspended here, so the caller must keep the packets and flags
            // alive until it finishes.
            co_await fd_.async_wait(asio::posix::stream_descriptor::wait_write,
                                    asio::redirect_error(asio::use_awaitable, ec));
            if (ec) {
                failure = Error::from_os(ec.value(), fmt::format("waiting for {}", name_));
                break;
            }
        }
        // A failure is recorded and the batch goes on with the next write.
        note(r, plan, written, std::move(failure));
    }
    co_return r;
}

TunDevice::BatchResult TunDevice::write_packets_blocking(std::span<const ByteView> packets,
                                                         std::span<bool> written) {
    BatchResult r;
    if (written.size() < packets.size()) written = {};
    BatchPlan plan(packets, offload_);
    for (std::size_t i = 0; i < plan.size(); ++i) {
        plan.prepare(i);
        std::optional<Error> failure;
        for (;;) {
            Attempt a = write_whole(native_handle(), plan.iov(), plan.iov_count(), plan.want(), name_);
            ++r.writes;
            if (!a.again) {
                failure = std::move(a.error);
                break;
            }
            pollfd p{native_handle(), POLLOUT, 0};
            // An interrupted poll is no failure; it leads to another write attempt.
            if (::poll(&p, 1, -1) < 0 && errno != EINTR) {
                failure = Error::from_os(errno, fmt::format("waiting for {}", name_));
                break;
            }
        }
        note(r, plan, written, std::move(failure));
    }
    return r;
}

Result<std::optional<std::size_t>> TunDevice::read_blocking(std::span<std::uint8_t> buf, int stop_fd) {
    for (;;) {
        auto r = try_read(buf);
        // stop_fd is looked at only when no packet is ready, so waiting packets are handed out
        // first, one per call.
        if (!r || *r) return r;
        pollfd p[2] = {{native_handle(), POLLIN, 0}, {stop_fd, POLLIN, 0}};
        if (::poll(p, 2, -1) < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(Error::from_os(errno, fmt::format("waiting for {}", name_)));
        }
        // Any event on stop_fd ends the wait, hang-up and error included. It is not read here, so
        // it stays readable for later calls.
        if (p[1].revents != 0) return std::optional<std::size_t>{};
    }
}

void TunDevice::leave_executor() {
    // A second call, or one on a closed device, changes nothing.
    if (raw_.fd >= 0 || !fd_.is_open()) return;
    // release cancels pending waits and gives up ownership without closing; RawFd closes the
    // descriptor from now on.
    raw_.fd = fd_.release();
}

TunDevice::RawFd::~RawFd() {
    if (fd >= 0) ::close(fd);
}

void TunDevice::close() {
    asio::error_code ec;
    fd_.close(ec);
    // Move assignment swaps, so the temporary takes the old descriptor and closes it as it is
    // destroyed. Whichever holder is empty is left as it is, and a repeated close does no harm.
    raw_ = RawFd{};
}

}  // namespace qv::tun
