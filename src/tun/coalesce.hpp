#pragma once
// Writes of a device opened with offload: consecutive TCP segments of one flow go into the
// device as one super-packet, which the kernel takes in one write instead of one per segment.
// Only what segmentation would give back exactly is joined: segments of one flow with
// contiguous sequence numbers, equal headers but for the lengths and checksums, valid
// checksums, plain ACKs (a PSH may end the run), each of the first one's size but the last.
// Anything else is written as it is.

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "base/bytes.hpp"
#include "tun/offload.hpp"

namespace qv::tun {

// One write: the virtio-net header, then either a packet as it is (`count` 1, `head_len` 0)
// or the first packet's headers rewritten for the whole run followed by every packet's payload.
struct CoalescedWrite {
    std::array<std::uint8_t, vnet_header_size> vnet{};
    std::array<std::uint8_t, 120> head{};
    std::size_t head_len = 0;  // 0: packet `first` goes as it is
    std::size_t first = 0;     // index of the run's first packet
    std::size_t count = 0;     // packets in the run
};

// Groups `packets`, in order, into writes; `out` is cleared first.
void coalesce_writes(std::span<const ByteView> packets, std::vector<CoalescedWrite>& out);

// The bytes of one write, as (pointer, length) pieces for writev: at most 1 + 1 + count.
struct WritePiece {
    const std::uint8_t* data;
    std::size_t size;
};
void write_pieces(const CoalescedWrite& w, std::span<const ByteView> packets, std::vector<WritePiece>& out);

}  // namespace qv::tun
