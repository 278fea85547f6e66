#pragma once
// The overlay interface's TUN device as the engine's packet device. With offload on, one read
// of the device may carry a TCP super-packet; it is cut here into the packets the wire would
// have carried, each straight into the engine's buffer, so that the engine sees, counts and
// fragments every packet as without offload while the kernel is read a few dozen times less
// often. Batches of received packets go the other way joined (tun/coalesce.hpp): one write
// per run of a flow.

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
        if (cut_.left() == 0) {
            auto n = co_await device_.read_packet(read_buf_);
            if (!n) co_return std::unexpected(n.error());
            // A read the cut refuses goes on as an empty packet, which the engine counts as
            // malformed.
            if (!cut_.start(ByteView(read_buf_.data(), *n))) co_return std::size_t{0};
        }
        const std::size_t len = cut_.next_size();
        if (len <= buf.size()) co_return cut_.cut(buf);
        // Longer than the caller's buffer (a packet beyond the MTU): what fits goes on, cut short.
        oversized_.resize(len);
        cut_.cut(oversized_);
        std::memcpy(buf.data(), oversized_.data(), buf.size());
        co_return buf.size();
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
    tun::TunDevice device_;
    std::vector<std::uint8_t> read_buf_;  // the last read, cut packet by packet into the caller's buffers
    tun::OffloadCut cut_;
    Bytes oversized_;
};

}  // namespace qv::dataplane
