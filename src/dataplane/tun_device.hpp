#pragma once
// The overlay interface's TUN device as the engine's packet device.

#include "dataplane/engine.hpp"
#include "tun/device.hpp"

namespace qv::dataplane {

class TunPacketDevice final : public PacketDevice {
public:
    explicit TunPacketDevice(tun::TunDevice device) : device_(std::move(device)) {}
    std::uint16_t mtu() const override { return device_.mtu(); }
    asio::awaitable<Result<std::size_t>> read_packet(std::span<std::uint8_t> buf) override {
        return device_.read_packet(buf);
    }
    asio::awaitable<Status> write_packet(ByteView packet) override { return tun::tun_write_packet(device_, packet); }
    tun::TunDevice& device() { return device_; }

private:
    tun::TunDevice device_;
};

}  // namespace qv::dataplane
