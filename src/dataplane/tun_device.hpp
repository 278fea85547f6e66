#pragma once
// The overlay interface's TUN device as the engine's packet device. With offload on, one read
// of the device may carry a TCP super-packet; it is cut here into the packets the wire would
// have carried and handed out one by one, so that the engine sees, counts and fragments every
// packet as without offload while the kernel is read a few dozen times less often. Batches of
// received packets go the other way joined (tun/coalesce.hpp): one write per run of a flow.

#include <algorithm>
#include <cstring>
#include <vector>

#include "dataplane/engine.hpp"
#include "tun/device.hpp"
#include "tun/offload.hpp"

namespace qv::dataplane {

class TunPacketDevice final : public PacketDevice {
public:
    explicit TunPacketDevice(tun::TunDevice device) : device_(std::move(device)) {
        if (device_.offload()) read_buf_.resize(tun::vnet_header_size + 65536);
    }
    std::uint16_t mtu() const override { return device_.mtu(); }
    asio::awaitable<Result<std::size_t>> read_packet(std::span<std::uint8_t> buf) override {
        if (!device_.offload()) co_return co_await device_.read_packet(buf);
        if (split_.next == split_.used) {
            auto n = co_await device_.read_packet(read_buf_);
            if (!n) co_return std::unexpected(n.error());
            split_.used = split_.next = 0;
            // A read the cut refuses goes on as an empty packet, which the engine counts as
            // malformed.
            if (!tun::offload_split(ByteView(read_buf_.data(), *n), split_)) co_return std::size_t{0};
            if (split_.used == 0) co_return std::size_t{0};
        }
        const Bytes& p = split_.packets[split_.next++];
        const std::size_t len = std::min(p.size(), buf.size());
        std::memcpy(buf.data(), p.data(), len);
        co_return len;
    }
    asio::awaitable<Status> write_packet(ByteView packet) override {
        return tun::tun_write_packet(device_, packet);
    }
    // With offload, runs of one TCP flow go in as one super-packet each.
    asio::awaitable<std::optional<Error>> write_packets(std::span<const ByteView> packets,
                                                        std::span<bool> written) override {
        auto r = co_await device_.write_packets(packets, written);
        co_return std::move(r.error);
    }
    tun::TunDevice& device() { return device_; }

private:
    // The packets of the last read, their buffers kept for the next one.
    struct Split : tun::PacketSink {
        std::vector<Bytes> packets;
        std::size_t used = 0;
        std::size_t next = 0;
        std::span<std::uint8_t> packet(std::size_t len) override {
            if (used == packets.size()) packets.emplace_back();
            packets[used].resize(len);
            return packets[used++];
        }
    };

    tun::TunDevice device_;
    std::vector<std::uint8_t> read_buf_;
    Split split_;
};

}  // namespace qv::dataplane
