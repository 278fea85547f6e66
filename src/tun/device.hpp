#pragma once
// The overlay's TUN device: a layer-3 device on /dev/net/tun that exchanges bare IP packets
// (no packet-information header), opened exclusively so that a stale persistent device of
// the same name is refused instead of silently joined. The device exists while its handle is
// open: it is never made persistent.
//
// Threading: one reader and any number of writers may use a device at once; each write is
// one whole packet. Reads and writes wait for readiness on the device's executor.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/posix/stream_descriptor.hpp>

#include "base/bytes.hpp"
#include "base/error.hpp"

namespace qv::tun {

class TunDevice {
public:
    // Creates the device `name` (at most 15 bytes) with its MTU, brought up, non-blocking and
    // registered with `ex`. With `offload`, every read begins with the virtio-net header and
    // may carry a TCP super-packet (tun/offload.hpp cuts it); writes stay plain packets.
    static Result<TunDevice> create(asio::any_io_executor ex, std::string_view name, std::uint16_t mtu,
                                    bool offload = false);

    TunDevice(TunDevice&&) noexcept = default;
    TunDevice& operator=(TunDevice&&) noexcept = default;
    ~TunDevice() = default;

    // The name as the kernel reports it, and its interface index.
    const std::string& name() const { return name_; }
    std::uint32_t index() const { return index_; }
    std::uint16_t mtu() const { return mtu_; }
    bool offload() const { return offload_; }
    int native_handle() { return raw_.fd >= 0 ? raw_.fd : fd_.native_handle(); }

    // One packet into `buf` (behind its virtio-net header with offload), without waiting; none
    // when no packet is ready.
    Result<std::optional<std::size_t>> try_read(std::span<std::uint8_t> buf);
    // One packet into `buf`, waiting until the device is readable.
    asio::awaitable<Result<std::size_t>> read_packet(std::span<std::uint8_t> buf);
    // The whole packet in one write, waiting while the device would block. A write that takes
    // fewer bytes is an error.
    asio::awaitable<Status> write_packet(ByteView packet);

    // Writes `packets` in order. With offload, runs of TCP segments of one flow go in as one
    // super-packet each; otherwise, and for every other packet, one write per packet. When
    // `written` is given (one flag per packet), each flag tells whether its packet went in.
    struct BatchResult {
        std::size_t written = 0;
        std::size_t failed = 0;
        std::optional<Error> error;  // the first failure
        std::size_t writes = 0;      // system calls made
    };
    asio::awaitable<BatchResult> write_packets(std::span<const ByteView> packets,
                                               std::span<bool> written = {});

    void close();

    // For reads and writes on threads of their own: the device leaves its executor (whose
    // reactor would otherwise wake for every packet that arrives) and from then on is used
    // only through the blocking calls below. The asynchronous calls then fail.
    void leave_executor();
    // One packet into `buf`, blocking until one is there or `stop_fd` becomes readable (then
    // none).
    Result<std::optional<std::size_t>> read_blocking(std::span<std::uint8_t> buf, int stop_fd);
    // write_packets, blocking while the device would block.
    BatchResult write_packets_blocking(std::span<const ByteView> packets, std::span<bool> written = {});

private:
    TunDevice(asio::posix::stream_descriptor fd, std::string name, std::uint32_t index, std::uint16_t mtu,
              bool offload)
        : fd_(std::move(fd)), name_(std::move(name)), index_(index), mtu_(mtu), offload_(offload) {}

    asio::posix::stream_descriptor fd_;
    std::string name_;
    std::uint32_t index_ = 0;
    std::uint16_t mtu_ = 0;
    bool offload_ = false;
    // The descriptor once it has left the executor; closed with the device.
    struct RawFd {
        int fd = -1;
        RawFd() = default;
        RawFd(RawFd&& o) noexcept : fd(std::exchange(o.fd, -1)) {}
        RawFd& operator=(RawFd&& o) noexcept {
            std::swap(fd, o.fd);
            return *this;
        }
        ~RawFd();
    };
    RawFd raw_;
};

// The one write of an engine: `tun_write_packet` as the data path names it.
inline asio::awaitable<Status> tun_write_packet(TunDevice& device, ByteView packet) {
    return device.write_packet(packet);
}

}  // namespace qv::tun
