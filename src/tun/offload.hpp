#pragma once
// Segmentation offload of the TUN device. With the virtio-net header on, the kernel hands the
// device TCP super-packets of up to 64 KiB with one header (and packets whose checksum it left
// to the device); one read then carries what would have been dozens. `offload_split` cuts
// such a read into the packets the wire would have carried, each at most the MSS the kernel
// chose (which keeps within the device's MTU), with every IP and TCP checksum complete.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string_view>

#include "base/bytes.hpp"

namespace qv::tun {

inline constexpr std::size_t vnet_header_size = 10;

// The virtio-net header in front of every packet of a device opened with offload, in the
// host's byte order.
struct VnetHeader {
    std::uint8_t flags = 0;     // 1: the checksum at csum_start + csum_offset is to be completed
    std::uint8_t gso_type = 0;  // 0: none, 1: TCP over IPv4, 4: TCP over IPv6; 0x80: ECN
    std::uint16_t hdr_len = 0;
    std::uint16_t gso_size = 0;  // payload bytes per segment
    std::uint16_t csum_start = 0;
    std::uint16_t csum_offset = 0;
};

// Where the packets of one read go: `packet(len)` gives room for the next packet of exactly
// `len` bytes, which the split then fills.
class PacketSink {
public:
    virtual ~PacketSink() = default;
    virtual std::span<std::uint8_t> packet(std::size_t len) = 0;
};

enum class OffloadError : std::uint8_t {
    short_read,    // less than the virtio-net header
    bad_checksum,  // a checksum position outside the packet
    bad_segment,   // a super-packet that is not TCP of the family named, or without a size
    unknown_type,  // a segmentation type the device did not offer
};
std::string_view offload_error_text(OffloadError e);

// Cuts one read (header and packet) into packets for `sink`; the number of packets.
std::expected<std::size_t, OffloadError> offload_split(ByteView read, PacketSink& sink);

// The same cut one packet at a time, each straight into a buffer of the caller's, so that a
// packet is copied once on its way from the read to where it goes next.
class OffloadCut {
public:
    // Checks the read's header; the number of packets it carries. The read must stay in place
    // until they are all cut; on an error none are left.
    std::expected<std::size_t, OffloadError> start(ByteView read);
    std::size_t left() const { return count_ - next_; }
    // The length of the next packet; cut() writes it into `out`, at least that long.
    std::size_t next_size() const;
    std::size_t cut(std::span<std::uint8_t> out);

private:
    ByteView p_;  // the packet behind the virtio-net header
    bool segmented_ = false;
    bool v6_ = false;
    bool needs_csum_ = false;  // a plain packet's checksum to complete at csum_start_ + csum_offset_
    std::uint16_t csum_start_ = 0, csum_offset_ = 0;
    std::size_t l3_ = 0, l4_ = 0, mss_ = 0;  // a super-packet's header lengths and segment size
    std::uint32_t seq_ = 0;
    std::uint16_t id_ = 0;
    std::size_t count_ = 0, next_ = 0;
};

}  // namespace qv::tun
